/*
 * Tests the channel commands through a new command table and fake app for each call, on a runtime
 * rooted in a temporary home. Results must use the keys the interface reads, operation failures
 * come back as Failed with their own text, and malformed arguments are refused as BadArguments
 * before anything touches the runtime state directory.
 */
#include "app/commands/channel_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

struct ChannelCommands : testing::Test {
  test::TempDir home;
  CoreState state{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port(),
                                                             .port_tool = "/bin/false"}),
      {}};

  // A new table and app handle are made for every call, while state persists across the calls of
  // one test.
  CommandResult call(const std::string& command, const Json& args) {
    CommandTable table;
    register_channel_commands(table);
    return test::call_command(table, state, std::make_shared<test::FakeAppHandle>(), command, args);
  }
};

TEST_F(ChannelCommands, AnswerRecordsWithTheInterfacesKeys) {
  auto listed = call("list_channels", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  // Three channels are listed; the first is checked field by field through its dump, including the
  // null lastError.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].dump(),
            R"j({"id":"feishu","name":"Feishu (Lark)","description":"AI in Feishu groups via )j"
            R"j(WebSocket.","connected":false,"status":"not_connected","lastError":null})j");

  auto detail = call("get_channel_detail", Json{{"channelId", "telegram"}});
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ((*detail)["fields"], Json::array({"botToken"}));
  // No draft has been saved yet, so draft is null.
  EXPECT_TRUE((*detail)["draft"].is_null());

  auto verified =
      call("verify_channel", Json{{"channelId", "telegram"}, {"draft", {{"botToken", "t"}}}});
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ((*verified)["message"], "Telegram configuration is ready to connect.");
}

TEST_F(ChannelCommands, PassOperationErrorsOnAsPlainFailures) {
  // A token of only a space counts as missing and fails with the provider's message rather than as
  // an argument error.
  auto verified =
      call("verify_channel", Json{{"channelId", "telegram"}, {"draft", {{"botToken", " "}}}});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind, CommandError::Kind::Failed);
  EXPECT_EQ(verified.error().message, "Telegram Bot Token is required.");

  auto connected = call("connect_channel", Json{{"channelId", "irc"}, {"draft", Json::object()}});
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "Unsupported channel provider: irc");
}

TEST_F(ChannelCommands, RejectMalformedArgumentsBeforeRunning) {
  // A missing channelId, a missing draft, a non-string token, a non-object draft and a null
  // channelId.
  std::vector<std::pair<std::string, Json>> calls = {
      {"get_channel_detail", Json::object()},
      {"verify_channel", Json{{"channelId", "telegram"}}},
      {"verify_channel", Json{{"channelId", "telegram"}, {"draft", {{"botToken", 5}}}}},
      {"connect_channel", Json{{"channelId", "telegram"}, {"draft", "t"}}},
      {"disconnect_channel", Json{{"channelId", nullptr}}},
  };
  for (const auto& [command, args] : calls) {
    auto answered = call(command, args);
    ASSERT_FALSE(answered) << command << " " << args.dump();
    EXPECT_EQ(answered.error().kind, CommandError::Kind::BadArguments) << args.dump();
  }
  // The state directory still does not exist, showing that no call got far enough to create it.
  EXPECT_FALSE(std::filesystem::exists(state.runtime.paths().state_dir));
}

}  // namespace
}  // namespace quillfen
