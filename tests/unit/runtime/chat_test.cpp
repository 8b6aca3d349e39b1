/*
 * Tests chat streaming against a scripted fake gateway that listens on the runtime's gateway port
 * with the runtime's token, so no real gateway starts. A send issues one `agent` request; the
 * gateway's chat events for that run become `chat_chunk` events, followed by a single `chat_done`,
 * all keyed by stream id on the app handle. Stopping a stream sends `chat.abort` for its session
 * key and run. `ChatReplyText` turns each full-text-and-delta update into just the unseen piece.
 * Loading a session reads a stored transcript back as numbered messages.
 */
#include "runtime/chat.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "runtime/device_pairing.h"
#include "runtime/sessions.h"
#include "support/fake_app_handle.h"
#include "support/fake_gateway.h"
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

// What the fake gateway does with one `agent` request: the frames it sends, each with
// "$RUN" and "$ID" replaced by the run id and request id.
using AgentScript = std::function<void(const test::FakeGateway::Request&,
                                       const test::FakeGateway::Send&,
                                       const test::FakeGateway::Close&)>;

// A temp home whose gateway is a FakeGateway with the runtime's token on the gateway
// port, so that no gateway is started and every agent request follows the script.
class ChatStream : public ::testing::Test {
 protected:
  // `settings_` is declared before `manager_`, so it is already set when the manager is built from
  // it. The pairing marker must exist before any send, or a pairing call would come before the
  // agent request.
  ChatStream()
      : settings_(test::fast_settings()),
        manager_(RuntimeManager::with_home(home_.path(), settings_)) {
    // This state dir counts as paired already, so no pairing call precedes the agent.
    write_text(cli_pairing_marker_path(paths()), "");
    start_gateway();
  }

  // The token is read or created from the same paths the client uses, so the fake accepts the
  // client's handshake. `script_` and `abort_script_` are read on each request, so a test can swap
  // them between sends. Any other method gets no scripted reply.
  void start_gateway() {
    auto token = read_or_create_gateway_token(paths());
    EXPECT_TRUE(token);
    gateway_ = std::make_unique<test::FakeGateway>(
        settings_.gateway_port, *token,
        [this](const test::FakeGateway::Request& request, const test::FakeGateway::Send& send,
               const test::FakeGateway::Close& close) {
          if (request.method == "agent" && script_) return script_(request, send, close);
          if (request.method == "chat.abort" && abort_script_) {
            return abort_script_(request, send, close);
          }
        });
    // Because this is a void helper, an ASSERT failure returns only from here; the test keeps
    // running with no listener.
    ASSERT_TRUE(gateway_->listening());
  }

  const RuntimePaths& paths() const { return manager_.paths(); }

  // Accepts the run, then sends the chat events of `steps` (state, full text, delta).
  static AgentScript replies(std::vector<std::array<std::string, 3>> steps) {
    // Uses the request's idempotency key as the run id, so the chat events match the run the
    // client started. The steps are captured by value because the lambda outlives this call.
    return [steps](const test::FakeGateway::Request& request, const test::FakeGateway::Send& send,
                   const test::FakeGateway::Close&) {
      std::string run = request.params["idempotencyKey"];
      std::string key = request.params["sessionKey"];
      send(test::gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
      for (const auto& [state, text, delta] : steps) {
        send(test::chat_event(run, key, state, text, delta));
      }
    };
  }

  // Starts the stream, waits up to ten seconds for its `chat_done`, and returns that stream's
  // chunk and done events in arrival order.
  std::vector<RecordedEvent> run_stream(const std::string& stream_id, const std::string& session,
                                        const std::string& message = "hi") {
    auto started = send_chat_stream_for_agent_session(manager_, app_, stream_id, session, message);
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

  // Keeps only chunk and done events whose session_id is this stream id, so events from other
  // streams and events such as `bootstrap_done` are dropped.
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

  std::vector<nlohmann::json> agent_requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : gateway_->requests()) {
      if (request.method == "agent") out.push_back(request.params);
    }
    return out;
  }

  // Turns each event into its chunk text, or into "<done>" for the done event, so a whole stream
  // compares as one vector.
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
  RuntimeManager manager_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  // By default each run ends at once with an empty final text, so a stream yields only its done
  // event.
  AgentScript script_ = replies({{"final", "", ""}});
  AgentScript abort_script_;
  std::unique_ptr<test::FakeGateway> gateway_;
};

// An empty string is not all digits, so an empty session id fails the check.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ::isdigit);
}

// A missing, empty or whitespace-only id starts a new conversation. Its id is the current
// millisecond time, which must fall between the readings taken before and after the call, with 5
// ms of slack. Its stream id equals the session id. A given id is trimmed, and its stream id is
// that id plus "-" and digits. The message itself is sent untrimmed.
TEST_F(ChatStream, SendChatStartsOrContinuesAConversationUnderItsOwnSessionId) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> continued;  // none: a new conversation
  };
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {" \t ", std::nullopt},
                        {"  abc ", "abc"},
                        {"task-7", "task-7"}};
  const std::string message = "  two words\nand \"quotes\" $HOME ";
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::uint64_t before = platform::now_millis();
    auto result = send_chat(manager_, app_, message, c.given);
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
      EXPECT_LE(id, after + 5);
    }
    ASSERT_TRUE(wait_done(result->stream_id));
    auto events = stream_events(result->stream_id);
    // The default script sends no text, so the only event is the done event, whose payload names
    // the stream and the agent session.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].payload.dump(),
        Json({{"session_id", result->stream_id}, {"agent_session_id", result->session_id}}).dump());
    EXPECT_EQ(to_json(*result).dump(), R"({"session_id":")" + result->session_id +
                                           R"(","stream_id":")" + result->stream_id + R"("})");
    auto sent = agent_requests();
    // The requests accumulate across cases, so after the n-th case exactly n agent requests exist.
    ASSERT_EQ(sent.size(), ++n);
    const auto& params = sent.back();
    EXPECT_EQ(params["message"], message);
    EXPECT_EQ(params["sessionId"], result->session_id);
    EXPECT_EQ(params["sessionKey"], "agent:main:explicit:" + result->session_id);
    EXPECT_EQ(params["thinking"], "high");
    EXPECT_EQ(params["channel"], "webchat");
    // Exactly six parameters are sent: the five checked above plus the idempotency key.
    EXPECT_EQ(params.size(), 6u) << params.dump();
  }
  // Every run has its own idempotency key; no shared session was rebound.
  auto sent = agent_requests();
  std::set<std::string> keys;
  for (const auto& params : sent) keys.insert(params["idempotencyKey"].get<std::string>());
  EXPECT_EQ(keys.size(), sent.size());
  EXPECT_FALSE(fs::exists(session_index_path(paths())));
  // The gateway answered the handshake: the interface heard that it is ready.
  auto ready = app_->events_named("bootstrap_done");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["headline"], "Gateway online");
  // One connection served every message.
  EXPECT_EQ(gateway_->connections(), 1);
}

// Each update yields the part of the full text not yet shown. After "One", the full text "One two
// three" yields " two three", even though the delta says " three". A repeat yields nothing. A full
// text that does not extend what was shown ("Draft" to "Other") yields nothing. An error state
// adds an error chunk before the done event.
TEST_F(ChatStream, EachUpdateBecomesOneChunkAndMissedDeltasAreRepairedFromTheFullText) {
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 3>> steps;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"in order",
       {{"delta", "Hel", "Hel"}, {"delta", "Hello", "lo"}, {"final", "Hello", ""}},
       {"Hel", "lo", "<done>"}},
      {"deltas dropped between",
       {{"delta", "One", "One"}, {"delta", "One two three", " three"}, {"final", "One two three", ""}},
       {"One", " two three", "<done>"}},
      {"the end only in the final",
       {{"delta", "Start", "Start"}, {"final", "Start and end.", ""}},
       {"Start", " and end.", "<done>"}},
      {"a repeated update adds nothing",
       {{"delta", "Same", "Same"}, {"delta", "Same", "Same"}, {"final", "Same", ""}},
       {"Same", "<done>"}},
      {"a rewritten text is not shown twice",
       {{"delta", "Draft", "Draft"}, {"delta", "Other", "Other"}, {"final", "Other", ""}},
       {"Draft", "<done>"}},
      {"a failed run",
       {{"delta", "Part", "Part"}, {"error", "", ""}},
       {"Part", "openclaw error: OpenClaw agent failed.", "<done>"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    script_ = replies(c.steps);
    std::string stream = "s-" + std::to_string(++n);
    EXPECT_EQ(chunks(run_stream(stream, "s")), c.expected) << c.name;
  }
}

// Events for another run id are ignored. The final response that arrives after the final event
// must not end the stream a second time; the 200 ms sleep gives any such extra event time to
// appear before the recount.
TEST_F(ChatStream, OtherRunsEventsAndLateAnswersDoNotReachTheStream) {
  script_ = [](const test::FakeGateway::Request& request, const test::FakeGateway::Send& send,
               const test::FakeGateway::Close&) {
    std::string run = request.params["idempotencyKey"];
    send(test::gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
    send(test::chat_event("someone-else", "agent:main:main", "delta", "Not ours", "Not ours"));
    send(test::chat_event(run, "k", "delta", "Ours", "Ours"));
    send(test::chat_event("someone-else", "agent:main:main", "final", "Not ours", ""));
    send(test::chat_event(run, "k", "final", "Ours.", ""));
    // The final answer comes after the final event; it ends nothing twice.
    send(test::gateway_response(
        request.id, {{"runId", run}, {"status", "ok"}, {"result", {{"payloads", {{{"text", "Ours."}}}}}}}));
  };
  EXPECT_EQ(chunks(run_stream("s-1", "s")), (std::vector<std::string>{"Ours", ".", "<done>"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stream_events("s-1").size(), 3u);
}

// A refused request, a failure after acceptance, and a dropped connection each end the stream with
// an error chunk just before exactly one done event.
TEST_F(ChatStream, FailuresEndTheStreamWithTheErrorChunkAndOneDone) {
  struct Case {
    std::string name;
    AgentScript script;
    std::string error;
  };
  const Case cases[] = {
      {"the request is refused",
       [](const auto& request, const auto& send, const auto&) {
         send(test::gateway_error(request.id, "UNAVAILABLE", "FailoverError: 500 model down"));
       },
       "openclaw error: FailoverError: 500 model down"},
      {"the run fails after acceptance",
       [](const auto& request, const auto& send, const auto&) {
         std::string run = request.params["idempotencyKey"];
         send(test::gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
         send(test::chat_event(run, "k", "delta", "Half", "Half"));
         send(test::gateway_error(request.id, "UNAVAILABLE", "FailoverError: 500"));
       },
       "openclaw error: FailoverError: 500"},
      {"the connection drops mid-reply",
       [](const auto& request, const auto& send, const auto& close) {
         std::string run = request.params["idempotencyKey"];
         send(test::gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
         send(test::chat_event(run, "k", "delta", "Half", "Half"));
         close();
       },
       "openclaw error: connection to OpenClaw Gateway lost"},
  };
  int n = 0;
  for (const auto& c : cases) {
    script_ = c.script;
    std::string stream = "s-" + std::to_string(++n);
    auto got = chunks(run_stream(stream, "s"));
    ASSERT_GE(got.size(), 2u) << c.name;
    EXPECT_EQ(got[got.size() - 2], c.error) << c.name;
    EXPECT_EQ(got.back(), "<done>") << c.name;
    EXPECT_EQ(std::count(got.begin(), got.end(), "<done>"), 1) << c.name;
  }
  // After the drop the next message connects again.
  script_ = replies({{"final", "Back.", ""}});
  EXPECT_EQ(chunks(run_stream("s-after", "s")), (std::vector<std::string>{"Back.", "<done>"}));
  EXPECT_EQ(gateway_->connections(), 2);
}

// The script and abort handlers run on the gateway's threads, and the mutex guards the run id and
// send they share. The aborted event carries the full text "Partial answer", so the stream shows "
// answer" before a done event marked stopped.
TEST_F(ChatStream, StopAbortsTheRunAndTheDoneSaysStopped) {
  std::mutex mutex;
  std::string run_id;
  test::FakeGateway::Send to_client;
  script_ = [&](const test::FakeGateway::Request& request, const test::FakeGateway::Send& send,
                const test::FakeGateway::Close&) {
    std::lock_guard lock(mutex);
    run_id = request.params["idempotencyKey"];
    to_client = send;
    send(test::gateway_response(request.id, {{"runId", run_id}, {"status", "accepted"}}));
    send(test::chat_event(run_id, "agent:main:explicit:s", "delta", "Partial", "Partial"));
  };
  abort_script_ = [&](const test::FakeGateway::Request& request,
                      const test::FakeGateway::Send& send, const test::FakeGateway::Close&) {
    std::lock_guard lock(mutex);
    send(test::chat_event(run_id, "agent:main:explicit:s", "aborted", "Partial answer", ""));
    send(test::gateway_response(request.id, {{"ok", true}, {"aborted", true}}));
  };
  ASSERT_TRUE(send_chat_stream_for_agent_session(manager_, app_, "s-1", "s", "hi"));
  ASSERT_TRUE(app_->wait_for(
      [](const std::vector<RecordedEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const RecordedEvent& e) { return e.name == "chat_chunk"; });
      },
      10s));
  ASSERT_TRUE(stop_chat(manager_, "s-1"));
  ASSERT_TRUE(wait_done("s-1"));
  auto events = stream_events("s-1");
  EXPECT_EQ(chunks(events), (std::vector<std::string>{"Partial", " answer", "<done>"}));
  EXPECT_EQ(events.back().payload.dump(),
            R"({"session_id":"s-1","agent_session_id":"s","stopped":true})");
  std::vector<nlohmann::json> aborts;
  for (const auto& request : gateway_->requests()) {
    if (request.method == "chat.abort") aborts.push_back(request.params);
  }
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0], nlohmann::json({{"sessionKey", "agent:main:explicit:s"}, {"runId", run_id}}));
  // A stream that has ended, or never was, is left alone.
  EXPECT_TRUE(stop_chat(manager_, "s-1"));
  EXPECT_TRUE(stop_chat(manager_, "never"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gateway_->requests().size(), 3u);
}

// A session id containing a path escape is rejected before any event is emitted or any request is
// sent.
TEST_F(ChatStream, AnInvalidSessionIdFailsTheCommandWithoutEvents) {
  auto result = send_chat(manager_, app_, "Hello", "../escape");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid session id ../escape");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(agent_requests().empty());
}

// With no gateway listening and no runtime installed, the send fails directly, and neither chunk
// nor done events follow.
TEST_F(ChatStream, AGatewayThatCannotStartFailsTheCommandWithoutChatEvents) {
  gateway_.reset();
  auto result = send_chat(manager_, app_, "Hello", std::nullopt);
  ASSERT_FALSE(result);
  // Node.js is missing from this runtime.
  EXPECT_EQ(result.error(), "OpenClaw runtime is not installed yet.");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app_->events_named("chat_chunk").empty());
  EXPECT_TRUE(app_->events_named("chat_done").empty());
}

// A foreign listener holds the gateway port while the runtime is installed. The send fails with
// the port message, emits no ready event, and starts no gateway process.
TEST_F(ChatStream, AForeignListenerFailsTheCommandWithoutChatEvents) {
  gateway_.reset();
  test::FakeRuntime runtime(home_.path() / "control");
  runtime.install(paths().runtime_dir);
  test::TestListener foreign(settings_.gateway_port);
  ASSERT_TRUE(foreign.listening());
  auto result = send_chat(manager_, app_, "Hello", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Port " + std::to_string(settings_.gateway_port) + " is in use by another program.");
  EXPECT_TRUE(app_->events_named("chat_done").empty());
  EXPECT_TRUE(app_->events_named("bootstrap_done").empty());
  EXPECT_TRUE(runtime.gateway_pids().empty());
}

// A file stands where the state directory should be. The send still starts, but the state sync
// fails afterwards, so the failure arrives as the stream's error chunk and no agent request is
// made.
TEST_F(ChatStream, AFailedStateSyncBecomesTheStreamsErrorChunk) {
  fs::remove_all(paths().state_dir);
  write_text(paths().state_dir, "a file where the state directory belongs");
  ASSERT_TRUE(send_chat_stream_for_agent_session(manager_, app_, "s-1", "s", "hi"));
  ASSERT_TRUE(wait_done("s-1"));
  auto events = chunks(stream_events("s-1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("openclaw error: ")) << events[0];
  EXPECT_EQ(events[1], "<done>");
  EXPECT_TRUE(agent_requests().empty());
}

// Trace: "a" comes from the delta because there is no full text. "ab" yields "b", and "abcd"
// yields "cd" although its delta is "d". A repeat yields "". "xyz" does not extend "abcd", so it
// yields "". "abcdé" yields the multi-byte "é", leaving the shown text "abcdé".
TEST(ChatReplyText, YieldsOnlyWhatWasNotShown) {
  struct Step {
    std::optional<std::string> full;
    std::string delta;
    std::string piece;
  };
  const std::vector<Step> steps = {
      {std::nullopt, "a", "a"},  // no full text: the delta
      {"ab", "b", "b"},
      {"abcd", "d", "cd"},        // a missed delta is in the full text
      {"abcd", "", ""},           // nothing new
      {"xyz", "xyz", ""},         // rewritten: nothing shown twice
      {"abcdé", "é", "é"},
  };
  ChatReplyText text;
  for (const auto& step : steps) EXPECT_EQ(text.update(step.full, step.delta), step.piece);
  EXPECT_EQ(text.shown(), "abcdé");
}

// Each message id is "history-" plus the session id plus its index, counting from 0. An unknown
// session gives an empty list rather than an error.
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

// A stopped reply can be stored twice: once marked openclawAbort, ahead of the question, and once
// after it with stopReason "aborted" and a trailing space. It is shown once, after the question.
// An answer that was not stopped and happens to repeat is kept each time.
TEST_F(ChatStream, AStoppedReplyStoredOnTwoBranchesIsShownOnce) {
  // As the runtime leaves a first turn stopped mid-reply: the gateway's copy (marked
  // openclawAbort) on a root of its own, then the run's own copy after the question.
  auto line = [](nlohmann::json message) {
    return nlohmann::json({{"type", "message"}, {"message", std::move(message)}}).dump() + "\n";
  };
  auto text = [](const std::string& t) { return nlohmann::json::array({{{"type", "text"}, {"text", t}}}); };
  struct Case {
    std::string name;
    std::string transcript;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both copies",
       line({{"role", "assistant"}, {"content", text("You said: stop w1")},
             {"openclawAbort", {{"aborted", true}, {"runId", "r"}}}}) +
           line({{"role", "user"}, {"content", text("stop w1 w2")}}) +
           line({{"role", "assistant"}, {"content", text("You said: stop w1 ")},
                 {"stopReason", "aborted"}}),
       {"stop w1 w2", "You said: stop w1"}},
      {"only the gateway's copy",
       line({{"role", "user"}, {"content", text("stop w1 w2")}}) +
           line({{"role", "assistant"}, {"content", text("You said: stop")},
                 {"openclawAbort", {{"aborted", true}}}}),
       {"stop w1 w2", "You said: stop"}},
      {"a repeated answer that was not stopped stays",
       line({{"role", "user"}, {"content", text("again")}}) +
           line({{"role", "assistant"}, {"content", text("Same")}}) +
           line({{"role", "user"}, {"content", text("again")}}) +
           line({{"role", "assistant"}, {"content", text("Same")}}),
       {"again", "Same", "again", "Same"}},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same transcript file, so no case sees another case's lines.
    write_text(session_transcript_path(paths(), "1797000000001"), c.transcript);
    auto history = load_chat_session(manager_, "1797000000001");
    ASSERT_TRUE(history) << history.error();
    std::vector<std::string> texts;
    for (const auto& message : *history) texts.push_back(message.text);
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillfen
