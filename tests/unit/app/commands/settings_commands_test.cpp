/*
 * Tests the settings commands through the full call path that the page or headless runner use.
 * JSON argument text is parsed by parse_call_args and dispatched by dispatch_call on a Dispatcher.
 * Tests pin the defaults and their key order, and exact round-trip of saved values. They also
 * cover validation, which rejects with exact messages and leaves the stored settings untouched.
 * Finally they check that always_on_top reaches the pet window, and that a new CoreState starts
 * from the defaults again.
 */
#include "app/commands/settings_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "app/call_args.h"
#include "app/core_state.h"
#include "app/dispatcher.h"
#include "app/run.h"
#include "app/windows.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

// Comparisons are on dumped text, so key order, spelling and boolean literals here must match
// load_settings output exactly.
constexpr const char* kDefaults =
    R"({"theme":"sunset","dock_side":"right","auto_start":false,"always_on_top":true,"auto_check_updates":true})";

struct SettingsCommands : testing::Test {
  test::TempDir home;
  CoreState state{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port()}),
      {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  CommandTable table = [] {
    CommandTable commands;
    register_settings_commands(commands);
    return commands;
  }();
  // Declared after table, state and app, so all three are initialized before the Dispatcher is
  // built over them.
  Dispatcher dispatcher{table, CommandContext{state, app}};

  // One call as the page or the headless runner makes it: JSON text in.
  CommandResult call(const std::string& command, const std::string& args_json) {
    // dispatch_call answers through a callback. The promise turns that into a blocking call, and
    // answer.get waits for it, which also keeps the by-reference capture of answered valid.
    std::promise<CommandResult> answered;
    auto answer = answered.get_future();
    dispatch_call(dispatcher, table, command, parse_call_args(command, args_json),
                  [&](CommandResult result) { answered.set_value(std::move(result)); });
    return answer.get();
  }

  // Reads back through load_settings itself, assuming that load succeeds.
  std::string stored() { return call("load_settings", "{}")->dump(); }
};

TEST_F(SettingsCommands, LoadReturnsTheDefaultsInDeclarationOrder) {
  auto result = call("load_settings", "{}");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), kDefaults);
}

TEST_F(SettingsCommands, SaveThenLoadReturnsExactlyTheSavedValuesIncludingFreeFormStrings) {
  // An empty theme and a non-ASCII dock_side are stored as given, so these string fields are not
  // checked against a fixed list.
  const std::string saved =
      R"({"theme":"","dock_side":"链接 left","auto_start":true,"always_on_top":false,"auto_check_updates":false})";
  auto result = call("save_settings", R"({"settings": )" + saved + "}");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(stored(), saved);
}

TEST_F(SettingsCommands, IgnoresUnknownKeysOfTheSettingsObject) {
  // The extra font key is dropped silently, and what is stored holds only the five known keys.
  auto result = call("save_settings",
                     R"({"settings": {"theme":"night","dock_side":"left","auto_start":false,)"
                     R"("always_on_top":true,"auto_check_updates":true,"font":"large"}})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(
      stored(),
      R"({"theme":"night","dock_side":"left","auto_start":false,"always_on_top":true,"auto_check_updates":true})");
}

// One rejected save: a name used as the test suffix, the raw argument text, and the exact expected
// message.
struct Rejection {
  const char* name;
  const char* args;
  const char* text;
};

class SettingsRejection : public SettingsCommands, public testing::WithParamInterface<Rejection> {};

TEST_P(SettingsRejection, RejectsBeforeAnythingChangesNamingSettings) {
  const Rejection& c = GetParam();
  auto result = call("save_settings", c.args);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments);
  EXPECT_EQ(result.error().message, c.text);
  // After every rejection the stored settings are still the defaults, so validation finishes
  // before anything is written.
  EXPECT_EQ(stored(), kDefaults);
}

// All messages share the prefix naming the argument and command. A repeated key is reported even
// though it appears only in the raw text. A null theme counts as the wrong type rather than as a
// missing field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRejection,
    testing::Values(
        Rejection{
            "missing_auto_check_updates",
            R"({"settings": {"theme":"x","dock_side":"left","auto_start":true,"always_on_top":false}})",
            "invalid args `settings` for command `save_settings`: missing field "
            "`auto_check_updates`"},
        Rejection{"key_given_twice",
                  R"({"settings": {"theme":"x","theme":"y","dock_side":"left","auto_start":true,)"
                  R"("always_on_top":false,"auto_check_updates":true}})",
                  "invalid args `settings` for command `save_settings`: duplicate field `theme`"},
        Rejection{"wrong_type",
                  R"({"settings": {"theme":"x","dock_side":"left","auto_start":"yes",)"
                  R"("always_on_top":false,"auto_check_updates":true}})",
                  "invalid args `settings` for command `save_settings`: field `auto_start`: "
                  "expected a boolean"},
        Rejection{"null_value",
                  R"({"settings": {"theme":null,"dock_side":"left","auto_start":true,)"
                  R"("always_on_top":false,"auto_check_updates":true}})",
                  "invalid args `settings` for command `save_settings`: field `theme`: expected "
                  "a string"},
        Rejection{"settings_missing", R"({})",
                  "invalid args `settings` for command `save_settings`: missing required key "
                  "settings"},
        Rejection{"settings_not_an_object", R"({"settings": "sunset"})",
                  "invalid args `settings` for command `save_settings`: expected an object"}),
    [](const testing::TestParamInfo<Rejection>& info) { return std::string(info.param.name); });

TEST_F(SettingsCommands, AppliesAlwaysOnTopToThePetWindowOnSave) {
  // The pet window must exist first; the save then sets its always_on_top flag.
  ASSERT_TRUE(ensure_pet_window(*app));
  auto pet = app->fake_window("pet");
  // Builds save payloads that differ only in always_on_top.
  auto settings = [](bool on_top) {
    return std::string(
               R"({"settings": {"theme":"sunset","dock_side":"right","auto_start":false,)") +
           R"("always_on_top":)" + (on_top ? "true" : "false") + R"(,"auto_check_updates":true}})";
  };
  ASSERT_TRUE(call("save_settings", settings(false)));
  EXPECT_FALSE(pet->always_on_top);
  ASSERT_TRUE(call("save_settings", settings(true)));
  EXPECT_TRUE(pet->always_on_top);
}

TEST_F(SettingsCommands, ReturnsTheShellErrorWhenThePetWindowFailsButKeepsTheNewSettings) {
  ASSERT_TRUE(ensure_pet_window(*app));
  // fail_with makes the window call fail with this text. Save reports it as its error, yet the new
  // settings are already stored, so they are written before the window is touched.
  app->fake_window("pet")->fail_with = "window not found";
  const std::string saved =
      R"({"theme":"dawn","dock_side":"left","auto_start":false,"always_on_top":false,"auto_check_updates":true})";
  auto result = call("save_settings", R"({"settings": )" + saved + "}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "window not found");
  EXPECT_EQ(stored(), saved);
}

// No pet window was ensured here, and save still succeeds, so a missing window is not an error.
TEST_F(SettingsCommands, SavesWithoutAPetWindow) {
  auto result =
      call("save_settings", R"({"settings": {"theme":"a","dock_side":"b","auto_start":true,)"
                            R"("always_on_top":false,"auto_check_updates":false}})");
  ASSERT_TRUE(result) << result.error().message;
}

TEST_F(SettingsCommands, StartsFromTheDefaultsInEveryNewState) {
  ASSERT_TRUE(call("save_settings",
                   R"({"settings": {"theme":"a","dock_side":"b","auto_start":true,)"
                   R"("always_on_top":false,"auto_check_updates":false}})"));
  // A new CoreState on the same home loads the defaults, not the values just saved.
  CoreState restarted{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port()}),
      {}};
  // Called directly on the state, bypassing the dispatcher.
  EXPECT_EQ(load_settings(restarted)->dump(), kDefaults);
}

}  // namespace
}  // namespace quillfen
