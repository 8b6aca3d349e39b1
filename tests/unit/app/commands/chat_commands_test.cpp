/*
 * Tests the chat and session commands against a runtime in a temporary home with a test gateway, a
 * pairing marker and a stub executable in place of the agent program. send_chat answers at once
 * with its ids and then reports through app events, so the test waits for chat_done before reading
 * chunks. The session test seeds one transcript file and walks it through listing, renaming,
 * loading and deleting, checking each full answer or exact error text.
 */
#include "app/commands/chat_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "runtime/device_pairing.h"
#include "runtime/sessions.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

struct ChatCommands : testing::Test {
  // The stub prints "reply to" and its fifth argument when the first is agent, and exits 0 in any
  // case; the expected chunk shows the prompt arrives in that position.
  ChatCommands() {
    write_text(cli_pairing_marker_path(state.runtime.paths()), "");
    write_text(state.runtime.paths().openclaw_executable,
               "#!/bin/sh\n[ \"$1\" = agent ] && echo \"reply to $5\"\nexit 0\n", true);
  }

  static void write_text(const std::filesystem::path& path, const std::string& text,
                         bool executable = false) {
    test::write_text(path, text, executable);
  }

  CommandResult call(const std::string& name, Json args) {
    return test::call_command(table, state, app, name, std::move(args));
  }

  // Member order matters: state is built from home and settings, and the gateway listens on the
  // settings' port, so these must be declared and initialized first.
  test::TempDir home;
  RuntimeSettings settings = test::fast_settings();
  test::TestGateway gateway{settings.gateway_port};
  CoreState state{RuntimeManager::with_home(home.path(), settings), {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  // Built once per fixture by an immediately invoked lambda, holding only the chat commands.
  CommandTable table = [] {
    CommandTable commands;
    register_chat_commands(commands);
    return commands;
  }();
};

TEST_F(ChatCommands, SendChatTakesAPromptAndAnOptionalSessionId) {
  // A missing prompt, a numeric prompt and a numeric sessionId are each rejected before any event
  // is emitted.
  for (Json args : {Json::object(), Json{{"prompt", 5}}, Json{{"prompt", "x"}, {"sessionId", 5}}}) {
    auto result = call("send_chat", args);
    ASSERT_FALSE(result) << args.dump();
    EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments) << args.dump();
  }
  EXPECT_TRUE(app->events().empty());

  // A null sessionId is accepted; the answer holds exactly session_id and stream_id, and the two
  // are equal.
  auto started = call("send_chat", Json{{"prompt", "What is 2+2?"}, {"sessionId", nullptr}});
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->is_object());
  ASSERT_EQ(started->size(), 2u);
  EXPECT_EQ(started->begin().key(), "session_id");
  std::string stream = (*started)["stream_id"];
  EXPECT_EQ((*started)["session_id"], stream);
  // Waits up to ten seconds for the run to finish, then expects a single chunk tagged with the
  // same id.
  ASSERT_TRUE(app->wait_for_event("chat_done", 10s));
  auto chunks = app->events_named("chat_chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload["chunk"], "reply to What is 2+2?");
  EXPECT_EQ(chunks[0].payload["session_id"], stream);
}

TEST_F(ChatCommands, SessionCommandsAnswerWithTheWholeListOrTheExactErrorText) {
  // One user message line makes up the transcript, so its text becomes the title and the meta
  // reads "just now".
  test::write_text(
      session_transcript_path(state.runtime.paths(), "1700000000000"),
      R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"Hi there"}]}})"
      "\n");
  auto listed = call("list_recent_sessions", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->dump(), R"([{"id":"1700000000000","title":"Hi there","meta":"just now"}])");

  auto renamed =
      call("rename_recent_session", Json{{"sessionId", "1700000000000"}, {"title", " Mine "}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ((*renamed)[0]["title"], "Mine");

  auto untitled = call("rename_recent_session", Json{{"sessionId", "1700000000000"}});
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error().kind, CommandError::Kind::BadArguments);
  EXPECT_EQ(untitled.error().message,
            "invalid args `title` for command `rename_recent_session`: missing required key title");

  // A whitespace-only title passes the argument checks but fails the operation, so the kind is
  // Failed with the command's own message.
  auto blank = call("rename_recent_session", Json{{"sessionId", "1700000000000"}, {"title", " "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, CommandError::Kind::Failed);
  EXPECT_EQ(blank.error().message, "会话名称不能为空");

  auto history = call("load_chat_session", Json{{"sessionId", "1700000000000"}});
  ASSERT_TRUE(history) << history.error().message;
  // History ids take the form "history-<session id>-<index>".
  EXPECT_EQ(history->dump(),
            R"([{"id":"history-1700000000000-0","role":"user","text":"Hi there"}])");

  auto deleted = call("delete_recent_session", Json{{"sessionId", "1700000000000"}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Deleting the only session leaves an empty list.
  EXPECT_EQ(deleted->dump(), "[]");

  auto missing = call("delete_recent_session", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CommandError::Kind::BadArguments);
}

}  // namespace
}  // namespace quillfen
