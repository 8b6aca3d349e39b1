/*
 * Finds the program's resource and data directories from the environment and the executable's
 * location. Every environment read goes through an EnvLookup, so callers can pass their own lookup
 * in place of process_env.
 */
#include "app/app_dirs.h"

#include <cstdlib>
#include <system_error>

#include "app/app_config.h"

namespace quillfen {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> resolve_resource_dir(
    const std::optional<std::filesystem::path>& exe_dir, const EnvLookup& env) {
  // An empty QUILLFEN_RESOURCE_DIR counts as unset.
  if (auto explicit_dir = env("QUILLFEN_RESOURCE_DIR"); explicit_dir && !explicit_dir->empty()) {
    return std::filesystem::path(*explicit_dir);
  }
  if (!exe_dir) return std::nullopt;
  auto installed = *exe_dir / ".." / "share" / "quillfen";
  std::error_code error;
  // lexically_normal drops the "..": /usr/bin/../share/quillfen becomes /usr/share/quillfen. The
  // resources fallback below is returned without checking that it exists.
  if (std::filesystem::is_directory(installed, error)) return installed.lexically_normal();
  return *exe_dir / "resources";
}

Result<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env) {
  // The XDG rules ignore relative values.
  std::filesystem::path base;
  // A relative XDG_DATA_HOME falls through to HOME; an unset or empty HOME is an error.
  if (auto data_home = env("XDG_DATA_HOME");
      data_home && std::filesystem::path(*data_home).is_absolute()) {
    base = *data_home;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("unknown path: neither XDG_DATA_HOME nor HOME is set");
  }
  return base / std::string(kIdentifier);
}

}  // namespace quillfen
