// Chat streaming and the session store against the real packaged OpenClaw runtime, with
// the development account service as the model.
#include "runtime/chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "runtime/sessions.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dev service's model as the provider.
class RealChat : public test::RealRuntimeTest {
 protected:
  RealChat() : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service}) {}

  // The reply of one stream: its chunks joined, after its chat_done.
  std::string reply_of(const std::string& stream_id) {
    EXPECT_TRUE(chat_done(stream_id, 180s)) << "no chat_done for " << stream_id;
    std::string reply;
    for (const auto& chunk : chunks_of(stream_id)) reply += chunk;
    return reply;
  }
};

TEST_F(RealChat, AConversationIsAnsweredStoredListedReloadedAndContinued) {
  auto first = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(first) << first.error() << "\n" << gateway_log();
  EXPECT_EQ(first->stream_id, first->session_id);
  std::string reply = reply_of(first->stream_id);
  EXPECT_EQ(reply.find("openclaw error:"), std::string::npos) << reply;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply;
  for (const auto& event : app_->events_named("chat_chunk")) {
    EXPECT_EQ(event.payload["agent_session_id"], first->session_id);
  }

  fs::path transcript = session_transcript_path(manager_->paths(), first->session_id);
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
  EXPECT_EQ((*sessions)[0], (RecentSession{first->session_id, "What is 2+2?", "just now"}));
  // The runtime's side files (trajectories) are no conversations of their own.
  EXPECT_EQ(sessions->size(), 1u) << to_json(*sessions).dump(2);

  auto history = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u) << test::read_text(transcript);
  EXPECT_EQ((*history)[0],
            (ChatHistoryMessage{"history-" + first->session_id + "-0", "user", "What is 2+2?"}));
  EXPECT_EQ((*history)[1].role, "assistant");
  EXPECT_NE((*history)[1].text.find("2 + 2 = 4"), std::string::npos) << (*history)[1].text;

  auto second = send_chat(*manager_, app_, "And what is 3+4?", "  " + first->session_id + " ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session_id, first->session_id);
  EXPECT_NE(second->stream_id, first->stream_id);
  EXPECT_TRUE(std::regex_match(second->stream_id, std::regex(first->session_id + "-[0-9]+")));
  std::string second_reply = reply_of(second->stream_id);
  EXPECT_NE(second_reply.find("3 + 4 = 7"), std::string::npos) << second_reply;

  auto continued = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(continued) << continued.error();
  ASSERT_EQ(continued->size(), 4u) << test::read_text(transcript);
  EXPECT_EQ((*continued)[2].text, "And what is 3+4?");
  EXPECT_NE((*continued)[3].text.find("3 + 4 = 7"), std::string::npos);
  auto relisted = list_recent_sessions(*manager_);
  ASSERT_TRUE(relisted) << relisted.error();
  EXPECT_EQ(relisted->size(), 1u) << to_json(*relisted).dump(2);
}

}  // namespace
}  // namespace quillfen
