#include "runtime/chat.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"
#include "runtime/device_pairing.h"
#include "runtime/sessions.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAppHandle;
using test::read_text;
using test::RecordedEvent;
using test::TempDir;
using test::write_text;

// A temp home whose `openclaw` is a small shell script, with something listening on the
// gateway port so that no gateway is started.
class ChatStream : public ::testing::Test {
 protected:
  ChatStream()
      : settings_(test::fast_settings()),
        listener_(std::make_unique<test::TestListener>(settings_.gateway_port)),
        manager_(RuntimeManager::with_home(home_.path(), settings_)) {
    // This state dir counts as paired already, so no pairing call precedes the agent.
    write_text(cli_pairing_marker_path(paths()), "");
  }

  const RuntimePaths& paths() const { return manager_.paths(); }
  fs::path control(const std::string& name) const { return home_ / ("control-" + name); }

  // The agent's body; it records its arguments and environment first.
  void install_agent(const std::string& body) {
    write_text(paths().openclaw_executable,
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo 2026.5.28; exit 0; fi\n"
               "if [ \"$1\" != agent ]; then exit 0; fi\n"
               "printf '%s\\n' \"$@\" > '" +
                   control("args").string() +
                   "'\n"
                   "env > '" +
                   control("env").string() + "'\n" + body,
               true);
  }

  // Sends on a fresh stream and waits for its end.
  std::vector<RecordedEvent> run_stream(const std::string& stream_id, const std::string& session) {
    auto started = send_chat_stream_for_agent_session(manager_, app_, stream_id, session, "hi");
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(wait_done(stream_id));
    return stream_events(stream_id);
  }

  bool wait_done(const std::string& stream_id) {
    return app_->wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [&](const RecordedEvent& e) {
            return e.name == "chat_done" && e.payload["session_id"] == stream_id;
          });
        },
        10s);
  }

  std::vector<RecordedEvent> stream_events(const std::string& stream_id) const {
    std::vector<RecordedEvent> out;
    for (auto& event : app_->events()) {
      if ((event.name == "chat_chunk" || event.name == "chat_done") &&
          event.payload["session_id"] == stream_id) {
        out.push_back(event);
      }
    }
    return out;
  }

  static std::vector<std::string> chunks(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
      out.push_back(event.name == "chat_chunk" ? event.payload["chunk"].get<std::string>()
                                               : "<done>");
    }
    return out;
  }

  TempDir home_;
  RuntimeSettings settings_;
  std::unique_ptr<test::TestListener> listener_;
  RuntimeManager manager_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
};

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ::isdigit);
}

TEST_F(ChatStream, SendChatStartsOrContinuesAConversationByTheGivenSessionId) {
  install_agent("exit 0\n");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> continued;  // none: a new conversation
  };
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {" \t ", std::nullopt},
                        {"  abc ", "abc"},
                        {"task-7", "task-7"}};
  for (const auto& c : cases) {
    std::uint64_t before = platform::now_millis();
    auto result = send_chat(manager_, app_, "Hello", c.given);
    std::uint64_t after = platform::now_millis();
    ASSERT_TRUE(result) << result.error();
    if (c.continued) {
      EXPECT_EQ(result->session_id, *c.continued);
      EXPECT_TRUE(std::regex_match(result->stream_id, std::regex(*c.continued + "-[0-9]+")))
          << result->stream_id;
    } else {
      EXPECT_TRUE(all_digits(result->session_id)) << result->session_id;
      EXPECT_EQ(result->stream_id, result->session_id);
      std::uint64_t id = std::stoull(result->session_id);
      EXPECT_GE(id, before);
      EXPECT_LE(id, after);
    }
    auto index = nlohmann::json::parse(read_text(session_index_path(paths())));
    EXPECT_EQ(index["agent:main:main"]["sessionId"], result->session_id);
    ASSERT_TRUE(wait_done(result->stream_id));
    auto events = stream_events(result->stream_id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].payload.dump(),
        Json({{"session_id", result->stream_id}, {"agent_session_id", result->session_id}}).dump());
    EXPECT_EQ(to_json(*result).dump(), R"({"session_id":")" + result->session_id +
                                           R"(","stream_id":")" + result->stream_id + R"("})");
  }
  // The gateway was found listening: the interface heard that it is ready.
  auto ready = app_->events_named("bootstrap_done");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["headline"], "Gateway online");
}

TEST_F(ChatStream, TheAgentGetsTheMessageUnchangedAndTheRuntimesEnvironment) {
  install_agent("exit 0\n");
  const std::string message = "  two words\nand \"quotes\" $HOME ";
  auto result = send_chat(manager_, app_, message, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(wait_done(result->stream_id));
  EXPECT_EQ(read_text(control("args")),
            "agent\n--agent\nmain\n--message\n" + message + "\n--thinking\nhigh\n");
  std::string env = read_text(control("env"));
  std::string prefix = "PATH=" + (paths().runtime_dir / "bin").string() + ":" +
                       (paths().runtime_dir / "npm-global/bin").string() + ":";
  EXPECT_NE(env.find("\n" + prefix), std::string::npos) << env;
  EXPECT_NE(env.find("OPENCLAW_STATE_DIR=" + paths().state_dir.string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("OPENCLAW_CONFIG_PATH=" + (paths().state_dir / "openclaw.json").string()),
            std::string::npos);
  EXPECT_NE(env.find("OPENCLAW_GATEWAY_TOKEN="), std::string::npos);
  EXPECT_NE(env.find("NO_COLOR=1\n"), std::string::npos);
}

TEST_F(ChatStream, OnlyUsefulLinesAreForwardedEachWithALineFeed) {
  install_agent(
      "printf 'Config warnings: x\\n- plugins.y bad\\nGateway agent failed; falling back to "
      "embedded: z\\n'\n"
      "printf '  Source: x\\nSources: x\\n\\tGateway target: ws\\nConfig: c\\nBind: b\\n'\n"
      "printf '[agent] run\\n\\n   \\n  Hello  \\nwindows line\\r\\n[agents] kept\\n'\n"
      "printf 'no final line feed'\n");
  auto events = run_stream("s-1", "s");
  EXPECT_EQ(chunks(events),
            (std::vector<std::string>{"Sources: x\n", "  Hello  \n", "windows line\n",
                                      "[agents] kept\n", "no final line feed\n", "<done>"}));
  EXPECT_EQ(events[0].payload.dump(),
            R"({"session_id":"s-1","agent_session_id":"s","chunk":"Sources: x\n"})");
}

TEST_F(ChatStream, AFailingAgentEndsWithItsStandardErrorAfterTheLinesItPrinted) {
  install_agent("echo one\necho two\necho '  model unavailable  ' >&2\nexit 1\n");
  EXPECT_EQ(
      chunks(run_stream("s-1", "s")),
      (std::vector<std::string>{"one\n", "two\n", "openclaw error: model unavailable", "<done>"}));
}

TEST_F(ChatStream, EndingsWithoutOutputGetOneDoneAndTheRightErrorText) {
  struct Case {
    std::string body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"exit 0\n", {"<done>"}},
      {"echo '   ' >&2\nexit 3\n",
       {"openclaw error: OpenClaw agent exited with a non-zero status.", "<done>"}},
      {"kill -9 $$\n", {"openclaw error: OpenClaw agent exited with a non-zero status.", "<done>"}},
      {"echo 'warning only' >&2\nexit 0\n", {"<done>"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    install_agent(c.body);
    std::string stream = "s-" + std::to_string(++n);
    EXPECT_EQ(chunks(run_stream(stream, "s")), c.expected) << c.body;
  }
}

TEST_F(ChatStream, AnAgentThatCannotBeLaunchedIsReportedAsAChunk) {
  fs::remove(paths().openclaw_executable);
  EXPECT_EQ(
      chunks(run_stream("s-1", "s")),
      (std::vector<std::string>{
          "openclaw error: Failed to launch openclaw agent: No such file or directory", "<done>"}));
}

TEST_F(ChatStream, AChattyStandardErrorNeverStallsTheReply) {
  install_agent(
      "head -c 2000000 /dev/zero | tr '\\0' e >&2\n"
      "echo answer\n");
  EXPECT_EQ(chunks(run_stream("s-1", "s")), (std::vector<std::string>{"answer\n", "<done>"}));
}

TEST_F(ChatStream, OutputThatIsNotUtf8EndsTheReplyWithAReadError) {
  install_agent("printf 'fine\\n\\377\\nnever\\n'\nsleep 1\n");
  EXPECT_EQ(
      chunks(run_stream("s-1", "s")),
      (std::vector<std::string>{
          "fine\n",
          "openclaw error: Failed to read openclaw output: stream did not contain valid UTF-8",
          "<done>"}));
}

TEST_F(ChatStream, AFailedBindingFailsTheCommandWithoutEvents) {
  install_agent("exit 0\n");
  write_text(paths().state_dir / "agents/main/sessions", "a file where the directory belongs");
  auto result = send_chat(manager_, app_, "Hello", "abc");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to prepare directory ")) << result.error();
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(fs::exists(control("args")));
}

TEST_F(ChatStream, AGatewayThatCannotStartFailsTheCommandWithoutChatEvents) {
  install_agent("exit 0\n");
  listener_.reset();
  auto result = send_chat(manager_, app_, "Hello", std::nullopt);
  ASSERT_FALSE(result);
  // Node.js is missing from this runtime.
  EXPECT_EQ(result.error(), "OpenClaw runtime is not installed yet.");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app_->events_named("chat_chunk").empty());
  EXPECT_TRUE(app_->events_named("chat_done").empty());
  EXPECT_FALSE(fs::exists(control("args")));
}

TEST_F(ChatStream, AFailedStateSyncBecomesTheStreamsErrorChunk) {
  install_agent("echo never\n");
  fs::remove_all(paths().state_dir);
  write_text(paths().state_dir, "a file where the state directory belongs");
  run_chat_stream_worker(manager_, "hi", ChatStreamSink{app_, "s-1", "s"});
  auto events = chunks(stream_events("s-1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("openclaw error: ")) << events[0];
  EXPECT_EQ(events[1], "<done>");
  EXPECT_FALSE(fs::exists(control("args")));
}

TEST_F(ChatStream, LoadChatSessionNumbersTheStoredMessages) {
  std::string lines;
  for (auto [role, text] : {std::pair{"user", "Q"}, {"assistant", "A"}, {"user", "Q2"}}) {
    lines += nlohmann::json({{"type", "message"}, {"message", {{"role", role}, {"content", text}}}})
                 .dump() +
             "\n";
  }
  write_text(session_transcript_path(paths(), "1797081849337"), lines);
  auto history = load_chat_session(manager_, "1797081849337");
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(*history, (std::vector<ChatHistoryMessage>{
                          {"history-1797081849337-0", "user", "Q"},
                          {"history-1797081849337-1", "assistant", "A"},
                          {"history-1797081849337-2", "user", "Q2"},
                      }));
  EXPECT_EQ(to_json((*history)[1]).dump(),
            R"({"id":"history-1797081849337-1","role":"assistant","text":"A"})");
  EXPECT_TRUE(load_chat_session(manager_, "unknown")->empty());
}

}  // namespace
}  // namespace quillfen
