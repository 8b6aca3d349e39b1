/*
 * Derives the runtime's fixed file layout from a home directory and supplies what every OpenClaw
 * child needs: a PATH with the runtime's bin directories first, environment naming the state and
 * config locations, and the gateway token. Application data sits under Library/Application
 * Support/Quillfen, state under a hidden folder in home. Each apply_openclaw_runtime_env call goes
 * through read_or_create_gateway_token, which mints the token once and afterwards reads the stored
 * file.
 */
#include "runtime/runtime_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/relaxed_json.h"
#include "platform/atomic_file.h"
#include "platform/private_dirs.h"
#include "platform/random.h"

namespace quillfen {
namespace fs = std::filesystem;

RuntimePaths RuntimePaths::from_home(const fs::path& home) {
  RuntimePaths paths;
  // Every path hangs off two roots, app_data_dir and state_dir; the executables are fixed at
  // runtime_dir's bin/node and bin/openclaw.
  paths.app_data_dir = home / "Library/Application Support/Quillfen";
  paths.bootstrap_dir = paths.app_data_dir / "bootstrap";
  paths.install_log_path = paths.bootstrap_dir / "install-progress.log";
  paths.gateway_log_path = paths.app_data_dir / "logs/gateway.log";
  paths.state_dir = home / ".quillfen";
  paths.openclaw_home_dir = paths.app_data_dir / "openclaw-home";
  paths.tasks_file = paths.state_dir / "tarnby-tasks.json";
  paths.sessions_file = paths.state_dir / "tarnby-sessions.json";
  paths.runtime_dir = paths.app_data_dir / "runtime";
  paths.node_executable = paths.runtime_dir / "bin/node";
  paths.openclaw_executable = paths.runtime_dir / "bin/openclaw";
  paths.gateway_token_file = paths.app_data_dir / "gateway-token";
  return paths;
}

fs::path resolve_home() {
  // Only an unset variable falls through; an empty HOME is taken and yields relative paths.
  if (const char* home = std::getenv("HOME"); home != nullptr) return home;
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) return profile;
  return "/tmp";
}

fs::path embedded_openclaw_config_path(const RuntimePaths& paths) {
  return paths.state_dir / "openclaw.json";
}

std::string runtime_path(const fs::path& runtime_dir) {
  const char* inherited = std::getenv("PATH");
  // The runtime's bin comes first, so its node is found before one on the inherited PATH; with
  // PATH unset the text ends in ':'.
  return (runtime_dir / "bin").string() + ":" + (runtime_dir / "npm-global/bin").string() + ":" +
         (inherited ? inherited : "");
}

void apply_openclaw_runtime_env(platform::SpawnOptions& options, const RuntimePaths& paths) {
  options.env.emplace_back("OPENCLAW_STATE_DIR", paths.state_dir.string());
  options.env.emplace_back("OPENCLAW_CONFIG_PATH", embedded_openclaw_config_path(paths).string());
  // A token that cannot be read or created is omitted rather than failing the spawn.
  if (auto token = read_or_create_gateway_token(paths)) {
    options.env.emplace_back("OPENCLAW_GATEWAY_TOKEN", *token);
  }
  options.env.emplace_back("NO_COLOR", "1");
}

void apply_openclaw_runtime_env(platform::SpawnOptions& options, const RuntimePaths& paths,
                                const RuntimeSettings& settings) {
  // The port entry is appended after the base environment.
  apply_openclaw_runtime_env(options, paths);
  options.env.emplace_back("OPENCLAW_GATEWAY_PORT", std::to_string(settings.gateway_port));
}

Status ensure_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has no parent, so nothing is created.
  if (parent.empty()) return {};
  if (auto created = platform::create_private_directories(parent); !created) {
    return fail("Failed to prepare directory " + parent.string() + ": " + created.error());
  }
  return {};
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_relaxed_json(*text);
  // Read and parse failures both become nullopt; callers cannot tell them apart.
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

Result<std::string> read_or_create_gateway_token(const RuntimePaths& paths) {
  // Two first-time callers must not each mint a token.
  static std::mutex creation;
  // The lock is one static for the whole process, so it serialises callers for every RuntimePaths
  // alike; it does nothing across processes.
  std::lock_guard lock(creation);
  if (auto existing = platform::read_file(paths.gateway_token_file)) {
    std::string token = *existing;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token.empty()) return token;
  }
  TRY_VOID(ensure_parent_dir(paths.gateway_token_file));
  std::string token = platform::random_alphanumeric(48);
  // Mode 0600 leaves the token readable by its owner only; on failure nothing is returned, so no
  // token reaches the child.
  if (auto written = platform::write_file_atomic(paths.gateway_token_file, token, 0600); !written) {
    return fail("Failed to write gateway token " + paths.gateway_token_file.string() + ": " +
                written.error());
  }
  return token;
}

}  // namespace quillfen
