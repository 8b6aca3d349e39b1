#pragma once

#include <expected>

#include "app/app_settings.h"
#include "app/command_table.h"
#include "base/json.h"

namespace quillfen {

Json to_json(const AppSettings& settings);

// The `settings` argument: an object with all five keys of the right types; unknown
// keys are ignored.
std::expected<AppSettings, CommandError> settings_from_args(const Args& args);

CommandResult load_settings(CoreState& state);
CommandResult save_settings(CoreState& state, AppHandle* app, const AppSettings& settings);

void register_settings_commands(CommandTable& table);

}  // namespace quillfen
