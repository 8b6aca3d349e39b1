#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/tcp_connect.h"
#include "runtime/gateway.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_manifest.h"

namespace quillfen {
namespace {

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

RuntimeProbe probe_runtime(const RuntimePaths& paths, const RuntimeSettings& settings) {
  RuntimeProbe probe;
  if (exists_following_links(paths.node_executable)) {
    platform::SpawnOptions options;
    options.program = paths.node_executable;
    options.args = {"--version"};
    options.stdin_spec = platform::Null{};
    if (auto output = platform::run_and_capture(options); output && output->status.success()) {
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
    if (auto output = platform::run_and_capture(options); output && output->status.success()) {
      std::string version(text::trim(output->stdout_text));
      if (version.empty()) version = text::trim(output->stderr_text);
      probe.openclaw_version = non_empty(version);
    }
  }
  probe.gateway_running = gateway_listener_detected(settings);
  return probe;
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
