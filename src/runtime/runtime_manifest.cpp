/*
 * Builds, stores, reads and checks the manifest that lists each regular file of a runtime
 * directory with its size. runtime_manifest_text walks the tree and produces the sorted
 * header-plus-lines text, which write_runtime_manifest stores through the atomic writer.
 * runtime_manifest_directories and check_runtime_manifest both parse a stored manifest through
 * manifest_lines, which rejects any text whose first line is not the header. The check compares
 * sizes only and never reads file contents.
 */
#include "runtime/runtime_manifest.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// The manifest's lines after its header, or nothing when the header is not ours.
std::optional<std::vector<std::string_view>> manifest_lines(std::string_view text) {
  // The first line must equal the header exactly; a text with no newline is compared whole and, if
  // it matches, gives an empty list.
  auto line_end = text.find('\n');
  if (text.substr(0, line_end) != kRuntimeManifestHeader) return std::nullopt;
  std::vector<std::string_view> lines;
  // The `line_end + 1 < text.size()` test stops at a trailing newline, so "H\na\n" yields just
  // "a"; a blank line in the middle still comes through as an empty view.
  while (line_end != std::string_view::npos && line_end + 1 < text.size()) {
    std::size_t start = line_end + 1;
    line_end = text.find('\n', start);
    lines.push_back(text.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
  }
  return lines;
}

}  // namespace

// Paths here are relative and '/'-separated, so the prefix test only matches names at the
// runtime's top level.
bool is_unlisted_runtime_file(std::string_view relative_path) {
  // Also the manifest writers' temporary files.
  return relative_path.starts_with(kRuntimeManifestName) || relative_path == "bin/openclaw" ||
         relative_path == ".runtime-version";
}

Result<std::string> runtime_manifest_text(const fs::path& dir) {
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  std::error_code error;
  // An error opening or advancing the walk ends the loop and is reported after it; an error
  // reading one entry's kind makes the test false and skips that entry.
  fs::recursive_directory_iterator walk(dir, fs::directory_options::none, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code kind_error;
    // is_regular_file follows links, so the is_symlink test is what keeps links to files out;
    // linked directories are not descended with directory_options::none.
    if (!walk->is_regular_file(kind_error) || walk->is_symlink(kind_error)) continue;
    std::string relative = walk->path().lexically_relative(dir).generic_string();
    if (is_unlisted_runtime_file(relative)) continue;
    // A size that cannot be read fails the whole listing rather than leaving the file out.
    std::uintmax_t size = walk->file_size(kind_error);
    if (kind_error) {
      return fail("Failed to list runtime file " + walk->path().string() + ": " +
                  kind_error.message());
    }
    files.emplace_back(std::move(relative), size);
  }
  if (error) return fail("Failed to list runtime files in " + dir.string() + ": " + error.message());
  // Paths are unique, so the pairs sort by path alone and the text does not depend on walk order.
  std::sort(files.begin(), files.end());
  std::string text(kRuntimeManifestHeader);
  text += '\n';
  // Each line is "<size> <path>", e.g. "1024 lib/a.js"; readers split at the first space, so a
  // path holding spaces stays whole.
  for (const auto& [path, size] : files) text += std::to_string(size) + " " + path + "\n";
  return text;
}

Status write_runtime_manifest(const fs::path& dir) {
  std::string text = TRY(runtime_manifest_text(dir));
  fs::path file = dir / kRuntimeManifestName;
  if (auto written = platform::write_file_atomic(file, text, 0644); !written) {
    return fail("Failed to write runtime manifest " + file.string() + ": " + written.error());
  }
  return {};
}

std::vector<std::string> runtime_manifest_directories(const fs::path& dir) {
  auto content = platform::read_file(dir / kRuntimeManifestName);
  if (!content) return {};
  auto lines = manifest_lines(*content);
  if (!lines) return {};
  std::vector<std::string> directories;
  for (std::string_view line : *lines) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view relative = line.substr(space + 1);
    auto slash = relative.rfind('/');
    // A top-level file contributes "" and "lib/x/a.js" contributes "lib/x"; only immediate parents
    // are collected.
    std::string_view parent = slash == std::string_view::npos ? "" : relative.substr(0, slash);
    // The list is sorted by path, so a directory's files mostly come together.
    if (directories.empty() || directories.back() != parent) directories.emplace_back(parent);
  }
  // Sorting and unique remove repeats left when one directory's files are split by a
  // subdirectory's, e.g. "a/b.js", "a/c/d.js", "a/e.js" give "a", "a/c", "a" before this.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  return directories;
}

RuntimeManifestCheck check_runtime_manifest(const fs::path& dir) {
  using Outcome = RuntimeManifestCheck::Outcome;
  auto content = platform::read_file(dir / kRuntimeManifestName);
  if (!content) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link with the manifest's name counts as
    // present (damaged); a status that cannot be determined counts as no manifest.
    if (!fs::exists(fs::symlink_status(dir / kRuntimeManifestName, error))) {
      return {Outcome::no_manifest, ""};
    }
    return {Outcome::damaged, std::string(kRuntimeManifestName) + " cannot be read"};
  }
  auto lines = manifest_lines(*content);
  if (!lines) {
    return {Outcome::damaged, std::string(kRuntimeManifestName) + " is not a runtime manifest"};
  }
  std::string first_problem;
  std::size_t problems = 0;
  std::size_t listed = 0;
  for (std::string_view line : *lines) {
    // Blank lines are tolerated; every other line must be digits, one space, then the path.
    if (line.empty()) continue;
    auto space = line.find(' ');
    std::uintmax_t expected = 0;
    // min(space, size) keeps from_chars inside the line when there is no space; the tests then
    // need a space, an in-range number and digits ending at the space, so "12x a.js" and "-1 a.js"
    // are damage.
    auto [end, parsed] = std::from_chars(line.data(), line.data() + std::min(space, line.size()),
                                         expected);
    // One unparsable line returns at once, discarding any size problems already counted.
    if (space == std::string_view::npos || parsed != std::errc() || end != line.data() + space) {
      return {Outcome::damaged,
              std::string(kRuntimeManifestName) + " has a line that does not parse"};
    }
    ++listed;
    std::string relative(line.substr(space + 1));
    std::error_code error;
    // A directory, or any stat failure, sets the error and is reported as missing.
    std::uintmax_t size = fs::file_size(dir / relative, error);
    std::string problem;
    if (error) {
      problem = relative + " is missing";
    } else if (size != expected) {
      problem = relative + " has " + std::to_string(size) + " bytes instead of " +
                std::to_string(expected);
    } else {
      continue;
    }
    // Only the first problem's text is kept; later ones are counted.
    if (problems++ == 0) first_problem = std::move(problem);
  }
  // A valid header with no file lines is damage, not intact.
  if (listed == 0) return {Outcome::damaged, std::string(kRuntimeManifestName) + " lists no files"};
  if (problems == 0) return {Outcome::intact, ""};
  // Three problems give "lib/a.js is missing (and 2 more files are missing or changed)"; two give
  // "(and 1 more file is missing or changed)".
  if (problems > 1) {
    first_problem += " (and " + std::to_string(problems - 1) + " more " +
                     (problems == 2 ? "file is" : "files are") + " missing or changed)";
  }
  return {Outcome::damaged, std::move(first_problem)};
}

}  // namespace quillfen
