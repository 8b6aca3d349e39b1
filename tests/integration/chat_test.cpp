// Chat streaming and the session store against the real packaged OpenClaw runtime, with
// the development account service as the model.
#include "runtime/chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "runtime/channels.h"
#include "runtime/gateway.h"
#include "runtime/sessions.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dev service's model as the provider.
class RealChat : public test::RealRuntimeTest {
 protected:
  // Every test of this fixture talks to the development account service's model, which is what the
  // expected answers such as "2 + 2 = 4" rely on.
  RealChat() : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service}) {}

  // The reply of one stream: its chunks joined, after its chat_done.
  std::string reply_of(const std::string& stream_id) {
    // If no chat_done arrives within 180 s, the failure is recorded but the chunks received so far
    // are still joined and returned, so the caller's content check fails as well.
    EXPECT_TRUE(chat_done(stream_id, 180s)) << "no chat_done for " << stream_id;
    std::string reply;
    for (const auto& chunk : chunks_of(stream_id)) reply += chunk;
    return reply;
  }
};

TEST_F(RealChat, AConversationIsAnsweredStoredListedReloadedAndContinued) {
  auto first = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(first) << first.error() << "\n" << gateway_log();
  // A send without a session id opens a new conversation whose first stream id is the session id
  // itself; later turns get "<session>-<n>" stream ids, as checked further down.
  EXPECT_EQ(first->stream_id, first->session_id);
  std::string reply = reply_of(first->stream_id);
  EXPECT_EQ(reply.find("openclaw error:"), std::string::npos) << reply;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply;
  // Only one conversation has run so far, so every recorded chunk must belong to it.
  for (const auto& event : app_->events_named("chat_chunk")) {
    EXPECT_EQ(event.payload["agent_session_id"], first->session_id);
  }

  fs::path transcript = session_transcript_path(manager_->paths(), first->session_id);
  // gtest evaluates the streamed message only when the assertion fails, so the directory is listed
  // only to explain a missing transcript.
  ASSERT_TRUE(fs::exists(transcript)) << "sessions dir holds: " << [&] {
    std::string names;
    for (const auto& entry : fs::directory_iterator(session_transcripts_dir(manager_->paths()))) {
      names += entry.path().filename().string() + " ";
    }
    return names;
  }();

  auto sessions = list_recent_sessions(*manager_);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_FALSE(sessions->empty());
  // A recent session is titled by its first user message and labelled "just now" right after the
  // turn.
  EXPECT_EQ((*sessions)[0], (RecentSession{first->session_id, "What is 2+2?", "just now"}));
  // The runtime's side files (trajectories) are no conversations of their own.
  EXPECT_EQ(sessions->size(), 1u) << to_json(*sessions).dump(2);

  auto history = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(history) << history.error();
  // One turn gives two history entries, user then assistant, with ids "history-<session>-<index>".
  ASSERT_EQ(history->size(), 2u) << test::read_text(transcript);
  EXPECT_EQ((*history)[0],
            (ChatHistoryMessage{"history-" + first->session_id + "-0", "user", "What is 2+2?"}));
  EXPECT_EQ((*history)[1].role, "assistant");
  EXPECT_NE((*history)[1].text.find("2 + 2 = 4"), std::string::npos) << (*history)[1].text;

  // The session id is padded with spaces; the equality check below shows that send_chat trims it
  // before reusing the conversation.
  auto second = send_chat(*manager_, app_, "And what is 3+4?", "  " + first->session_id + " ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session_id, first->session_id);
  EXPECT_NE(second->stream_id, first->stream_id);
  // The second stream id is the session id, a dash and digits, for example "<session>-1".
  EXPECT_TRUE(std::regex_match(second->stream_id, std::regex(first->session_id + "-[0-9]+")));
  std::string second_reply = reply_of(second->stream_id);
  EXPECT_NE(second_reply.find("3 + 4 = 7"), std::string::npos) << second_reply;

  auto continued = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(continued) << continued.error();
  // The second turn appends two messages to the same transcript, and the listing still shows one
  // conversation.
  ASSERT_EQ(continued->size(), 4u) << test::read_text(transcript);
  EXPECT_EQ((*continued)[2].text, "And what is 3+4?");
  EXPECT_NE((*continued)[3].text.find("3 + 4 = 7"), std::string::npos);
  auto relisted = list_recent_sessions(*manager_);
  ASSERT_TRUE(relisted) << relisted.error();
  EXPECT_EQ(relisted->size(), 1u) << to_json(*relisted).dump(2);
}

// OpenClaw starts a new session for a key whose entry began before the last daily reset
// (04:00 by default); a conversation continued the next day must keep its transcript.
TEST_F(RealChat, AConversationContinuedAfterTheDailyResetKeepsItsTranscript) {
  auto first = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(first) << first.error() << "\n" << gateway_log();
  ASSERT_NE(reply_of(first->stream_id).find("2 + 2 = 4"), std::string::npos);

  // The entry as it would stand two days later.
  fs::path index = session_index_path(manager_->paths());
  auto store = nlohmann::json::parse(test::read_text(index));
  // The runtime's index keys the entry as "agent:main:explicit:<session id>".
  std::string key = "agent:main:explicit:" + first->session_id;
  ASSERT_TRUE(store.contains(key)) << store.dump(2);
  // This is milliseconds since the epoch minus 48 h; if now were 1,700,000,000,000 ms, the stored
  // value would be 1,699,827,200,000, which lies before any daily reset of the last day.
  auto two_days_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch() - 48h)
                          .count();
  for (const char* stamp : {"sessionStartedAt", "lastInteractionAt", "updatedAt"}) {
    store[key][stamp] = two_days_ago;
  }
  // The index is rewritten while the gateway runs, so the next send reads the aged entry.
  test::write_text(index, store.dump(2));

  auto second = send_chat(*manager_, app_, "And what is 3+4?", first->session_id);
  ASSERT_TRUE(second) << second.error();
  ASSERT_NE(reply_of(second->stream_id).find("3 + 4 = 7"), std::string::npos);

  auto continued = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(continued) << continued.error();
  EXPECT_EQ(continued->size(), 4u) << to_json(*continued).dump(2);
  // A reset would start a second transcript under a new id; trajectory side files are left out of
  // the count so that only conversation transcripts are compared.
  std::vector<std::string> transcripts;
  for (const auto& entry : fs::directory_iterator(session_transcripts_dir(manager_->paths()))) {
    std::string name = entry.path().filename();
    if (name.ends_with(".jsonl") && !name.ends_with(".trajectory.jsonl")) transcripts.push_back(name);
  }
  EXPECT_EQ(transcripts, std::vector<std::string>{first->session_id + ".jsonl"});
  auto after = nlohmann::json::parse(test::read_text(index));
  // The index entry must still point at the original session, not at a fresh one.
  EXPECT_EQ(after[key].value("sessionId", ""), first->session_id) << after[key].dump(2);
}

// A connected Telegram that cannot reach Telegram (no network here, and a made-up
// token): the channel reads "error", and chat goes on.
TEST_F(RealChat, ChatGoesOnWhileAChannelFails) {
  // The made-up token cannot reach Telegram, which puts the channel into its error state.
  auto connected =
      connect_embedded_channel(*manager_, app_, "telegram", {.bot_token = "123456789:made-up"});
  ASSERT_TRUE(connected) << connected.error() << "\n" << gateway_log();
  EXPECT_TRUE(wait_until(
      [&] {
        auto listed = list_channels(*manager_);
        // Row 1 is telegram in the channel list order feishu, telegram, discord.
        return listed && (*listed)[1].status == "error";
      },
      40s))
      << gateway_log();
  // This counts every "[gateway] starting..." line by searching again from one past the last hit;
  // each gateway start adds one such line.
  auto starts = [&] {
    std::string log = gateway_log();
    std::size_t count = 0;
    for (auto at = log.find("[gateway] starting..."); at != std::string::npos;
         at = log.find("[gateway] starting...", at + 1)) {
      ++count;
    }
    return count;
  };
  // The baseline is taken after the channel has failed, so the restart caused by the connect is
  // already counted and only a later restart would change the number.
  std::size_t started = starts();
  EXPECT_GE(started, 1u) << gateway_log();

  auto sent = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(sent) << sent.error() << "\n" << gateway_log();
  EXPECT_NE(reply_of(sent->stream_id).find("2 + 2 = 4"), std::string::npos) << gateway_log();
  // Still the same gateway: the failing channel did not take it down and restart it.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(gateway_online(*manager_));
  EXPECT_EQ(starts(), started) << gateway_log();
}

// Every process whose command line runs the OpenClaw CLI's `agent` command.
std::vector<std::string> openclaw_agent_processes() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // This skips non-process entries such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string raw = test::read_text(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      args.push_back(raw.substr(start, end - start));
      // A trailing NUL moves start to raw.size(), which ends the loop without adding an empty
      // argument.
      start = end + 1;
    }
    bool openclaw = false;
    for (const auto& arg : args) {
      if (arg.find("openclaw") != std::string::npos) openclaw = true;
      // For example "node /x/openclaw.mjs agent --message hi" matches, but "agent openclaw" does
      // not, because "agent" comes first.
      if (openclaw && arg == "agent") {
        std::string line;
        for (const auto& a : args) line += a + " ";
        // Each entry reads "<pid>: arg arg ", to be shown in a failure message.
        found.push_back(name + ": " + line);
        break;
      }
    }
  }
  return found;
}

// A message of `words` words; the dev model answers "You said: " and the message.
std::string long_message(const std::string& tag, int words) {
  // The tag counts as the first word: long_message("stream", 20) gives "stream w1 … w19".
  std::string message = tag;
  for (int i = 1; i < words; ++i) message += " w" + std::to_string(i);
  return message;
}

// The dev model paced at 150 ms a word, so that a reply streams for seconds.
class StreamingChat : public test::RealRuntimeTest {
 protected:
  // 150 ms per word makes a 20-word reply take about 3 s, long enough to observe chunks and to
  // stop or kill the stream mid-reply.
  StreamingChat()
      : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service,
                         .model_word_delay_ms = 150}) {}

  std::string reply_of(const std::string& stream_id, std::chrono::milliseconds timeout = 180s) {
    EXPECT_TRUE(chat_done(stream_id, timeout)) << "no chat_done for " << stream_id;
    std::string reply;
    for (const auto& chunk : chunks_of(stream_id)) reply += chunk;
    return reply;
  }

  // Chat events carry the stream id in their "session_id" field, which is what this filter
  // compares.
  std::vector<test::RecordedEvent> events_of(const std::string& name, const std::string& stream) {
    std::vector<test::RecordedEvent> out;
    for (const auto& event : app_->events_named(name)) {
      if (event.payload["session_id"] == stream) out.push_back(event);
    }
    return out;
  }

  // This is true once at least count chunks have arrived for the stream within limit.
  bool chunks_arrived(const std::string& stream, std::size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return chunks_of(stream).size() >= count; }, limit);
  }
};

TEST_F(StreamingChat, AReplyStreamsInManyChunksWithoutAnAgentProcess) {
  // The first turn after a start is slow; warm the gateway up first.
  auto warm = send_chat(*manager_, app_, "What is 1+1?", std::nullopt);
  ASSERT_TRUE(warm) << warm.error() << "\n" << gateway_log();
  ASSERT_NE(reply_of(warm->stream_id).find("1 + 1 = 2"), std::string::npos);

  std::atomic<bool> watching{true};
  std::vector<std::string> agents;
  std::mutex agents_mutex;
  // The watcher samples /proc every 50 ms for the whole reply, so an agent process started for
  // this turn would be seen; agents is read only after the join, so that read needs no lock.
  std::thread watcher([&] {
    while (watching) {
      auto seen = openclaw_agent_processes();
      {
        std::lock_guard lock(agents_mutex);
        agents.insert(agents.end(), seen.begin(), seen.end());
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string message = long_message("stream", 20);
  auto sent = send_chat(*manager_, app_, message, warm->session_id);
  ASSERT_TRUE(sent) << sent.error();
  std::string reply = reply_of(sent->stream_id);
  watching = false;
  watcher.join();

  EXPECT_EQ(reply, "You said: " + message) << reply;
  auto chunks = events_of("chat_chunk", sent->stream_id);
  ASSERT_GE(chunks.size(), 5u) << reply;
  // 20 words at 150 ms: the first chunk comes seconds before the last.
  EXPECT_GE(chunks.back().at - chunks.front().at, 1500ms);
  ASSERT_EQ(events_of("chat_done", sent->stream_id).size(), 1u);
  EXPECT_GE(events_of("chat_done", sent->stream_id)[0].at, chunks.back().at);
  EXPECT_FALSE(events_of("chat_done", sent->stream_id)[0].payload.contains("stopped"));
  // agents.front() is evaluated only on failure, when the list is not empty.
  EXPECT_TRUE(agents.empty()) << agents.front();
  // The conversation's own transcript, no shared session rebound to it.
  EXPECT_TRUE(fs::exists(session_transcript_path(manager_->paths(), warm->session_id)));
}

TEST_F(StreamingChat, TwoConversationsSendingAtOnceKeepTheirOwnMessages) {
  auto alpha = send_chat(*manager_, app_, "alpha one", std::nullopt);
  ASSERT_TRUE(alpha) << alpha.error() << "\n" << gateway_log();
  auto bravo = send_chat(*manager_, app_, "bravo one", std::nullopt);
  ASSERT_TRUE(bravo) << bravo.error();
  ASSERT_NE(alpha->session_id, bravo->session_id);
  reply_of(alpha->stream_id);
  reply_of(bravo->stream_id);

  // Both second messages leave at the same moment.
  std::optional<Result<SendChatResult>> alpha_two, bravo_two;
  // ready acts as a two-thread barrier: each thread increments it and spins until both are in, so
  // the two sends start at nearly the same moment.
  std::atomic<int> ready{0};
  auto at_once = [&](std::optional<Result<SendChatResult>>& out, const std::string& text,
                     const std::string& session) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    out = send_chat(*manager_, app_, text, session);
  };
  std::thread a([&] { at_once(alpha_two, "alpha two", alpha->session_id); });
  std::thread b([&] { at_once(bravo_two, "bravo two", bravo->session_id); });
  a.join();
  b.join();
  // The optionals were filled by the joined threads; dereferencing them yields each send's Result.
  ASSERT_TRUE(*alpha_two) << alpha_two->error();
  ASSERT_TRUE(*bravo_two) << bravo_two->error();
  EXPECT_EQ(reply_of((*alpha_two)->stream_id), "You said: alpha two");
  EXPECT_EQ(reply_of((*bravo_two)->stream_id), "You said: bravo two");

  for (const auto& [session, tag] :
       {std::pair{alpha->session_id, std::string("alpha")}, {bravo->session_id, "bravo"}}) {
    auto history = load_chat_session(*manager_, session);
    ASSERT_TRUE(history) << history.error();
    std::vector<std::string> texts;
    for (const auto& message : *history) texts.push_back(message.text);
    // Each transcript must hold exactly its own four messages in order, with nothing from the
    // other conversation.
    EXPECT_EQ(texts, (std::vector<std::string>{tag + " one", "You said: " + tag + " one",
                                               tag + " two", "You said: " + tag + " two"}))
        << test::read_text(session_transcript_path(manager_->paths(), session));
  }
}

TEST_F(StreamingChat, StopEndsTheReplyAndTheReopenedHistoryShowsThePartOnce) {
  std::string message = long_message("stop", 40);
  auto sent = send_chat(*manager_, app_, message, std::nullopt);
  ASSERT_TRUE(sent) << sent.error() << "\n" << gateway_log();
  // Waiting for three chunks ensures there is a partial reply to cut.
  ASSERT_TRUE(chunks_arrived(sent->stream_id, 3, 120s)) << gateway_log();

  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_chat(*manager_, sent->stream_id));
  ASSERT_TRUE(chat_done(sent->stream_id, 5s));
  auto done = events_of("chat_done", sent->stream_id);
  ASSERT_EQ(done.size(), 1u);
  // The stop must end the stream within 1 s and mark chat_done with stopped set to true.
  EXPECT_LT(done[0].at - asked, 1s);
  EXPECT_EQ(done[0].payload["stopped"], true);
  std::string shown;
  for (const auto& chunk : chunks_of(sent->stream_id)) shown += chunk;
  std::string full = "You said: " + message;
  // rfind(shown, 0) == 0 means the shown text is a prefix of the full reply.
  EXPECT_EQ(full.rfind(shown, 0), 0u) << shown;
  EXPECT_LT(shown.size(), full.size()) << "the reply was not cut";
  // Nothing more arrives for the stopped stream.
  std::size_t chunk_count = chunks_of(sent->stream_id).size();
  std::this_thread::sleep_for(1500ms);
  // At 150 ms a word, about ten more words would have arrived in 1.5 s if the stream were still
  // running.
  EXPECT_EQ(chunks_of(sent->stream_id).size(), chunk_count);
  EXPECT_EQ(events_of("chat_done", sent->stream_id).size(), 1u);
  // A second stop of the ended stream changes nothing.
  EXPECT_TRUE(stop_chat(*manager_, sent->stream_id));

  // The partial answer is stored once (the runtime keeps it on two branches).
  std::vector<ChatHistoryMessage> history;
  // The result of the wait is not checked; the size assertion below reports a history that never
  // reached two messages.
  wait_until(
      [&] {
        auto loaded = load_chat_session(*manager_, sent->session_id);
        if (!loaded) return false;
        history = *loaded;
        return history.size() >= 2;
      },
      10s);
  fs::path transcript = session_transcript_path(manager_->paths(), sent->session_id);
  ASSERT_EQ(history.size(), 2u) << test::read_text(transcript);
  EXPECT_EQ(history[0].text, message);
  EXPECT_EQ(full.rfind(history[1].text, 0), 0u) << history[1].text;
  // The stored part may be shorter than what was shown, but it must be at least half of it.
  EXPECT_GE(history[1].text.size(), shown.size() / 2) << history[1].text;

  // The conversation goes on after the stop.
  auto next = send_chat(*manager_, app_, "What is 3+4?", sent->session_id);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(reply_of(next->stream_id).find("3 + 4 = 7"), std::string::npos);
}

TEST_F(StreamingChat, AGatewayKilledMidReplyEndsItWithAnErrorAndTheNextMessageReconnects) {
  std::string message = long_message("killed", 40);
  auto sent = send_chat(*manager_, app_, message, std::nullopt);
  ASSERT_TRUE(sent) << sent.error() << "\n" << gateway_log();
  ASSERT_TRUE(chunks_arrived(sent->stream_id, 2, 120s)) << gateway_log();
  // The gateway is ended after two chunks, while the reply is still streaming.
  ASSERT_TRUE(end_our_gateway());

  ASSERT_TRUE(chat_done(sent->stream_id, 10s));
  auto chunks = chunks_of(sent->stream_id);
  // A lost gateway ends the stream with a final "openclaw error: " chunk and a chat_done without
  // stopped, unlike a user stop.
  EXPECT_EQ(chunks.back().rfind("openclaw error: ", 0), 0u) << chunks.back();
  EXPECT_EQ(events_of("chat_done", sent->stream_id).size(), 1u);
  EXPECT_FALSE(events_of("chat_done", sent->stream_id)[0].payload.contains("stopped"));

  auto next = send_chat(*manager_, app_, "What is 3+4?", sent->session_id);
  ASSERT_TRUE(next) << next.error() << "\n" << gateway_log();
  EXPECT_NE(reply_of(next->stream_id).find("3 + 4 = 7"), std::string::npos) << gateway_log();
  // Two connections: the one lost with the killed gateway and the one opened again for the next
  // message.
  EXPECT_EQ(manager_->inner().gateway_client->connections(), 2u);
}

}  // namespace
}  // namespace quillfen
