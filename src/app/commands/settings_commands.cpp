/*
 * Reads, stores and returns application settings. settings_from_args pulls five typed fields out
 * of the settings object, using field helpers that report every problem against the settings
 * argument. to_json writes the same five keys back. save_settings stores the settings and then
 * applies always_on_top to the pet window.
 */
#include "app/commands/settings_commands.h"

#include "base/app_handle.h"
#include "app/core_state.h"

namespace quillfen {

namespace {

// Returns a pointer into object, valid only while object lives. A missing key gives an error that
// names it, e.g. missing field `theme`.
std::expected<const Json*, CommandError> settings_field(const Args& args, const Json& object,
                                                        const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected(args.bad("settings", std::string("missing field `") + key + "`"));
  }
  return &*it;
}

std::expected<std::string, CommandError> string_field(const Args& args, const Json& object,
                                                      const char* key) {
  const Json* value = TRY(settings_field(args, object, key));
  // A present value of the wrong type fails too: theme set to 3 gives field `theme`: expected a
  // string.
  if (!value->is_string()) {
    return std::unexpected(
        args.bad("settings", std::string("field `") + key + "`: expected a string"));
  }
  return value->get<std::string>();
}

std::expected<bool, CommandError> bool_field(const Args& args, const Json& object,
                                             const char* key) {
  const Json* value = TRY(settings_field(args, object, key));
  if (!value->is_boolean()) {
    return std::unexpected(
        args.bad("settings", std::string("field `") + key + "`: expected a boolean"));
  }
  return value->get<bool>();
}

}  // namespace

// The keys match the ones settings_from_args reads, so a loaded object can be saved back
// unchanged.
Json to_json(const AppSettings& settings) {
  Json json = Json::object();
  json["theme"] = settings.theme;
  json["dock_side"] = settings.dock_side;
  json["auto_start"] = settings.auto_start;
  json["always_on_top"] = settings.always_on_top;
  json["auto_check_updates"] = settings.auto_check_updates;
  return json;
}

std::expected<AppSettings, CommandError> settings_from_args(const Args& args) {
  // The object is held in this local for the whole function, so the pointers the field helpers
  // return stay valid.
  Json object = TRY(args.object("settings"));
  AppSettings settings;
  settings.theme = TRY(string_field(args, object, "theme"));
  settings.dock_side = TRY(string_field(args, object, "dock_side"));
  settings.auto_start = TRY(bool_field(args, object, "auto_start"));
  settings.always_on_top = TRY(bool_field(args, object, "always_on_top"));
  settings.auto_check_updates = TRY(bool_field(args, object, "auto_check_updates"));
  return settings;
}

CommandResult load_settings(CoreState& state) {
  return to_json(state.settings.get());
}

CommandResult save_settings(CoreState& state, AppHandle* app, const AppSettings& settings) {
  // The settings are stored first. If changing the pet window then fails, the new settings stay
  // saved while the call still answers with that error.
  state.settings.set(settings);
  if (app == nullptr) return Json(nullptr);
  if (auto pet = app->get_window("pet")) {
    TRY_VOID(pet->set_always_on_top(settings.always_on_top));
  }
  return Json(nullptr);
}

void register_settings_commands(CommandTable& table) {
  table.add("load_settings",
            [](CommandContext& context, const Args&) { return load_settings(context.state); });
  table.add("save_settings", [](CommandContext& context, const Args& args) -> CommandResult {
    return save_settings(context.state, context.app.get(), TRY(settings_from_args(args)));
  });
}

}  // namespace quillfen
