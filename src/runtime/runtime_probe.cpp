#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/tcp_connect.h"
#include "runtime/gateway.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_manifest.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// How a file or directory stood when looked at (links followed). Rewriting, replacing,
// removing it or changing its mode gives another stamp; so does adding, removing or
// renaming an entry of a directory.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true,         info.st_dev, info.st_ino, info.st_size, info.st_mode,
          nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Timestamps within this of a look are not trusted to move again on the next change:
// file systems stamp from a clock that ticks in steps.
constexpr std::chrono::milliseconds kTimestampStep{100};

// What the version queries and the manifest check found in one installed runtime, with
// the stamps of what those findings rest on: the manifest, both executables, the runtime
// directory and every directory the manifest lists files in. A file the manifest lists
// that goes missing moves its directory's stamp; one cut short in place is only caught by
// a fresh check (the next start of the process, or a tree changed otherwise).
struct RuntimeFindings {
  std::vector<fs::path> watched;
  std::vector<FileStamp> stamps;
  RuntimeProbe found;

  bool still_current() const {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (stamp_of(watched[i]) != stamps[i]) return false;
    }
    return true;
  }
  bool stamped_just_before(std::chrono::system_clock::time_point looked_at) const {
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (looked_at - kTimestampStep).time_since_epoch())
            .count();
    for (const FileStamp& stamp : stamps) {
      if (stamp.exists && (stamp.modified_ns > limit || stamp.changed_ns > limit)) return true;
    }
    return false;
  }
};

// By runtime directory. Each probe spawns Node.js and OpenClaw and stats every file of
// the runtime otherwise, and the interface asks on every start and status poll.
std::mutex findings_mutex;
std::map<std::string, std::shared_ptr<const RuntimeFindings>> findings_by_runtime;

// The version queries and the manifest check; false when a query could not be started,
// which says nothing about the runtime.
bool query_runtime(const RuntimePaths& paths, RuntimeProbe& probe) {
  bool started = true;
  if (exists_following_links(paths.node_executable)) {
    platform::SpawnOptions options;
    options.program = paths.node_executable;
    options.args = {"--version"};
    options.stdin_spec = platform::Null{};
    auto output = platform::run_and_capture(options);
    if (!output) started = false;
    if (output && output->status.success()) {
      probe.node_version = non_empty(std::string(text::trim(output->stdout_text)));
    }
  }
  // Files lost or cut short since the runtime was installed; running OpenClaw would
  // only fail later and slowly.
  if (auto check = check_runtime_manifest(paths.runtime_dir);
      check.outcome == RuntimeManifestCheck::Outcome::damaged) {
    probe.damage = check.problem;
  } else if (exists_following_links(paths.openclaw_executable)) {
    platform::SpawnOptions options;
    options.program = paths.openclaw_executable;
    options.args = {"--version"};
    options.stdin_spec = platform::Null{};
    const char* inherited = std::getenv("PATH");
    options.env.emplace_back(
        "PATH", paths.node_executable.parent_path().string() + ":" + (inherited ? inherited : ""));
    options.env.emplace_back("NO_COLOR", "1");
    auto output = platform::run_and_capture(options);
    if (!output) started = false;
    if (output && output->status.success()) {
      std::string version(text::trim(output->stdout_text));
      if (version.empty()) version = text::trim(output->stderr_text);
      probe.openclaw_version = non_empty(version);
    }
  }
  return started;
}

RuntimeProbe installed_runtime(const RuntimePaths& paths) {
  const std::string key = paths.runtime_dir.string();
  std::shared_ptr<const RuntimeFindings> known;
  {
    std::lock_guard lock(findings_mutex);
    if (auto it = findings_by_runtime.find(key); it != findings_by_runtime.end()) known = it->second;
  }
  if (known && known->watched[1] == paths.node_executable &&
      known->watched[2] == paths.openclaw_executable && known->still_current()) {
    return known->found;
  }

  auto fresh = std::make_shared<RuntimeFindings>();
  const auto looked_at = std::chrono::system_clock::now();
  // Stamped before anything is read or run: a change from here on moves a stamp.
  fresh->watched = {paths.runtime_dir / kRuntimeManifestName, paths.node_executable,
                    paths.openclaw_executable, paths.runtime_dir};
  fresh->stamps.push_back(stamp_of(fresh->watched[0]));
  for (std::string& directory : runtime_manifest_directories(paths.runtime_dir)) {
    if (!directory.empty()) fresh->watched.push_back(paths.runtime_dir / directory);
  }
  for (std::size_t i = 1; i < fresh->watched.size(); ++i) {
    fresh->stamps.push_back(stamp_of(fresh->watched[i]));
  }
  bool complete = query_runtime(paths, fresh->found);
  if (complete && !fresh->stamped_just_before(looked_at)) {
    std::lock_guard lock(findings_mutex);
    findings_by_runtime[key] = fresh;
  }
  return fresh->found;
}

}  // namespace

RuntimeProbe probe_runtime(const RuntimePaths& paths, const RuntimeSettings& settings) {
  RuntimeProbe probe = installed_runtime(paths);
  probe.gateway_running = gateway_listener_detected(settings);
  return probe;
}

void forget_runtime_probe(const fs::path& runtime_dir) {
  std::lock_guard lock(findings_mutex);
  findings_by_runtime.erase(runtime_dir.string());
}

RuntimeProbe probe_runtime(const RuntimeManager& manager) {
  RuntimeProbe probe = probe_runtime(manager.paths(), manager.settings());
  // A listener that does not answer our handshake is not our gateway.
  if (probe.gateway_running) probe.gateway_running = gateway_online(manager);
  return probe;
}

bool gateway_listener_detected(const RuntimeSettings& settings) {
  if (platform::tcp_connect(settings.gateway_host, settings.gateway_port,
                            settings.connect_timeout)) {
    return true;
  }
  std::string port = std::to_string(settings.gateway_port);
  platform::SpawnOptions options;
  options.program = settings.port_tool;
  options.args = {"-nP", "-iTCP:" + port, "-sTCP:LISTEN"};
  options.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(options);
  if (!output) return false;
  if (!output->status.success() && output->stdout_text.empty()) return false;
  std::string marker = ":" + port + " (LISTEN)";
  std::size_t start = 0;
  const std::string& text = output->stdout_text;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(marker) != std::string::npos) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace quillfen
