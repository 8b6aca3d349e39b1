#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process.h"
#include "runtime/runtime_settings.h"

namespace quillfen {

// The runtime's file layout, computed once from a home directory.
struct RuntimePaths {
  std::filesystem::path app_data_dir;
  std::filesystem::path bootstrap_dir;
  std::filesystem::path install_log_path;
  std::filesystem::path gateway_log_path;
  std::filesystem::path state_dir;
  std::filesystem::path openclaw_home_dir;
  std::filesystem::path tasks_file;
  std::filesystem::path sessions_file;
  std::filesystem::path runtime_dir;
  std::filesystem::path node_executable;
  std::filesystem::path openclaw_executable;
  // The stable token that authenticates our OpenClaw children to the gateway.
  std::filesystem::path gateway_token_file;

  static RuntimePaths from_home(const std::filesystem::path& home);
};

// HOME, else USERPROFILE, else "/tmp".
std::filesystem::path resolve_home();

std::filesystem::path embedded_openclaw_config_path(const RuntimePaths& paths);

// `runtime_dir`/bin:`runtime_dir`/npm-global/bin:<our PATH, empty if unset>
std::string runtime_path(const std::filesystem::path& runtime_dir);

// Sets what every OpenClaw child needs beyond PATH: the state and config locations,
// the gateway token and plain (uncoloured) output.
void apply_openclaw_runtime_env(platform::SpawnOptions& options, const RuntimePaths& paths);
// The same, plus OPENCLAW_GATEWAY_PORT: the CLI finds the gateway on that port (the
// application's is the runtime's default; tests use free ports).
void apply_openclaw_runtime_env(platform::SpawnOptions& options, const RuntimePaths& paths,
                                const RuntimeSettings& settings);

// Creates the parent directory of `path` with its ancestors; the directories created
// are private to the user.
Status ensure_parent_dir(const std::filesystem::path& path);

// The parsed file (comments and trailing commas accepted), or nullopt for any failure
// (missing, unreadable, invalid).
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The installation's gateway token, created once (0600) from the CSPRNG.
Result<std::string> read_or_create_gateway_token(const RuntimePaths& paths);

}  // namespace quillfen
