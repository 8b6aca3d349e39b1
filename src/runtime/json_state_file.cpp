/*
 * Loads JSON object files that users and OpenClaw also edit. An absent or blank file gives an
 * empty result, while one that cannot be read or parsed gives an error. A relaxed file's original
 * text is copied aside under a timestamped name before it is rewritten. load_json_object_file
 * keeps the raw text next to the parsed object, so back_up_relaxed_file saves exactly what was
 * read.
 */
#include "runtime/json_state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/relaxed_json.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string utc_stamp() {
  std::time_t now = static_cast<std::time_t>(platform::now_seconds());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return buffer;
}

}  // namespace

Result<LoadedJsonFile> load_json_object_file(const fs::path& path, std::string_view what) {
  std::string label = std::string(what) + " " + path.string();
  LoadedJsonFile loaded;
  auto text = platform::read_file(path);
  if (!text) {
    struct stat info {};
    // Nothing there, not even the directory: nothing to lose.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return loaded;
    // Any other cause, such as missing permission on an existing file, fails, so the caller never
    // mistakes it for an empty file it could overwrite.
    return fail("Failed to read " + label + ": " + text.error());
  }
  loaded.text = std::move(*text);
  // Blank text returns with document unset, yet text still holds the white space that was read.
  if (is_blank(loaded.text)) return loaded;
  auto parsed = parse_relaxed_json(loaded.text);
  if (!parsed) return fail("Failed to parse " + label + ": " + parsed.error());
  if (!parsed->value.is_object()) {
    return fail("Failed to parse " + label + ": expected a JSON object, found " +
                std::string(parsed->value.type_name()));
  }
  loaded.document = std::move(parsed->value);
  loaded.relaxed = parsed->relaxed;
  return loaded;
}

Result<fs::path> back_up_relaxed_file(const fs::path& path, const LoadedJsonFile& loaded,
                                      std::string_view what) {
  std::optional<unsigned> mode;
  struct stat info {};
  // The permission bits are copied only when stat succeeds; otherwise the backup is written with
  // no mode given.
  if (::stat(path.c_str(), &info) == 0) mode = info.st_mode & 0777;
  // The backup is named, for example, openclaw.json.bak-<stamp>; if that name is taken, <stamp>-2,
  // then <stamp>-3, and so on.
  std::string base = path.filename().string() + ".bak-" + utc_stamp();
  fs::path backup = path.parent_path() / base;
  // Two rewrites within one second keep both originals.
  for (int n = 2; ::access(backup.c_str(), F_OK) == 0; ++n) {
    backup = path.parent_path() / (base + "-" + std::to_string(n));
  }
  if (auto written = platform::write_file_atomic(backup, loaded.text, mode); !written) {
    return fail("Failed to back up " + std::string(what) + " " + path.string() + ": " +
                written.error());
  }
  return backup;
}

}  // namespace quillfen
