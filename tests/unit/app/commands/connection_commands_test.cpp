/*
 * Exercises the connection commands through a table holding only them, against a CoreState rooted
 * in a temporary home. Each test calls a command by name and checks either the JSON answer or the
 * error. It checks the state with no files present, then again after writing what the command
 * needs.
 */
#include "app/commands/connection_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

// The runtime gets a free gateway port and /bin/false as its port tool, so parallel test runs do
// not share a port.
struct ConnectionCommands : testing::Test {
  test::TempDir home;
  CoreState state{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port(),
                                                             .port_tool = "/bin/false"}),
      {}};

  // Builds a new table on each call and passes a fresh FakeAppHandle; the CoreState is the
  // fixture's and persists across calls within one test.
  CommandResult call(const std::string& command) {
    CommandTable table;
    register_connection_commands(table);
    return test::call_command(table, state, std::make_shared<test::FakeAppHandle>(), command);
  }
};

TEST_F(ConnectionCommands, GetConnectionAnswersUrlAndKeyEvenWithoutAnyFiles) {
  auto answer = call("get_openclaw_connection");
  ASSERT_TRUE(answer) << answer.error().message;
  // With nothing configured, both fields are still present, as empty strings rather than null or
  // absent.
  EXPECT_EQ(answer->dump(), R"({"api_url":"","api_key":""})");

  // After a desktop auth token is synced into the runtime, the key comes back verbatim.
  ASSERT_TRUE(sync_desktop_auth_provider(state.runtime, "tok-9"));
  answer = call("get_openclaw_connection");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["api_key"], "tok-9");
  EXPECT_TRUE((*answer)["api_url"].get<std::string>().ends_with("/api/llm/v1"));
}

TEST_F(ConnectionCommands, OpenControlAnswersNullOrTheStartError) {
  // With no executable at the expected path, the system error text is wrapped into a Failed error.
  auto failed = call("open_openclaw_control");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CommandError::Kind::Failed);
  EXPECT_EQ(failed.error().message, "Failed to open OpenClaw dashboard: No such file or directory");

  // A script that exits 0 at the executable path lets the open succeed, and the command then
  // answers JSON null.
  test::write_text(state.runtime.paths().openclaw_executable, "#!/bin/sh\nexit 0\n", true);
  auto opened = call("open_openclaw_control");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->is_null());
}

}  // namespace
}  // namespace quillfen
