/*
 * Drives the model-provider commands through a table holding only them, over a CoreState built
 * with the builtin skill items. One test follows a single draft through save, select, list and
 * delete and pins each JSON shape. The other checks that malformed drafts fail with BadArguments
 * before the embedded OpenClaw config file is ever created.
 */
#include "app/commands/model_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "runtime/openclaw_config.h"
#include "runtime/skill_templates.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

struct ModelCommands : testing::Test {
  test::TempDir home;
  RuntimeSettings settings{.gateway_port = test::free_port(), .port_tool = "/bin/false"};
  std::unique_ptr<CoreState> state = std::make_unique<CoreState>(
      RuntimeManager::with_home(home.path(), settings), builtin_skill_items());

  // Table and FakeAppHandle are rebuilt per call, while the state behind the unique_ptr persists,
  // so saves are visible to later lists.
  CommandResult call(const std::string& command, const Json& args) {
    CommandTable table;
    register_model_commands(table);
    return test::call_command(table, *state, std::make_shared<test::FakeAppHandle>(), command, args);
  }
};

TEST_F(ModelCommands, SaveSelectListAndDeleteSpeakTheInterfacesShapes) {
  // A null id asks for a new provider. Here it comes back as custom-local for the name Local. The
  // key itself is never echoed: only hasApiKey and the hint sk-…1234 for sk-abcdefgh-1234. The
  // answer also adds a kind of custom.
  Json draft = {{"id", nullptr},         {"name", "Local"},  {"baseUrl", "http://127.0.0.1:8080/v1"},
                {"apiKey", "sk-abcdefgh-1234"}, {"model", "qwen"}, {"small", true}};
  auto saved = call("save_model_provider", Json{{"provider", draft}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->dump(),
            R"({"id":"custom-local","name":"Local","baseUrl":"http://127.0.0.1:8080/v1",)"
            R"("model":"qwen","hasApiKey":true,"apiKeyHint":"sk-…1234","small":true,"kind":"custom"})");

  EXPECT_EQ(call("select_model_provider", Json{{"id", "custom-local"}}).value(), nullptr);
  auto listed = call("list_model_providers", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["selected"], "custom-local");
  ASSERT_EQ((*listed)["providers"].size(), 1u);
  // The listed entry must equal exactly the object that save returned.
  EXPECT_EQ((*listed)["providers"][0], *saved);

  EXPECT_EQ(call("delete_model_provider", Json{{"id", "custom-local"}}).value(), nullptr);
  // Deleting the selected provider also resets the selection to null.
  EXPECT_EQ(call("list_model_providers", Json::object()).value(),
            (Json{{"selected", nullptr}, {"providers", Json::array()}}));
}

TEST_F(ModelCommands, MalformedDraftsAreRejectedBeforeAnythingIsWritten) {
  // The path is taken before any call so its absence can be checked after both rejections.
  auto path = embedded_openclaw_config_path(state->runtime.paths());
  Json draft = {{"id", nullptr}, {"name", "Local"}, {"baseUrl", "http://h/v1"}, {"apiKey", nullptr},
                {"model", "m"}};
  // The draft omits small entirely, and that alone is BadArguments even though every other field
  // is valid.
  auto missing_small = call("save_model_provider", Json{{"provider", draft}});
  ASSERT_FALSE(missing_small);
  EXPECT_EQ(missing_small.error().kind, CommandError::Kind::BadArguments);
  draft["small"] = false;
  // With small now present, validation reaches the URL scheme check, and the message quotes the
  // offending URL.
  draft["baseUrl"] = "gopher://h";
  auto bad_url = call("save_model_provider", Json{{"provider", draft}});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message, "The base URL must start with http:// or https://: gopher://h");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quillfen
