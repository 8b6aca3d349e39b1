#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace quillfen {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// The running executable's directory (/proc/self/exe).
std::optional<std::filesystem::path> executable_dir();

// QUILLFEN_RESOURCE_DIR if set, else <exe dir>/../share/quillfen if it exists, else
// <exe dir>/resources; none when no candidate can be named.
std::optional<std::filesystem::path> resolve_resource_dir(
    const std::optional<std::filesystem::path>& exe_dir, const EnvLookup& env = process_env);

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is
// unset or relative.
Result<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env = process_env);

}  // namespace quillfen
