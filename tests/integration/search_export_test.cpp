// Conversation search and export over transcripts the real packaged OpenClaw runtime
// wrote, with the development account service as the model.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "runtime/chat.h"
#include "runtime/session_export.h"
#include "runtime/session_search.h"
#include "runtime/sessions.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture runs the real runtime with the dev service as the model. session_id_ holds the
// conversation id of the latest chat turn.
class RealSearchExport : public test::RealRuntimeTest {
 protected:
  RealSearchExport() : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service}) {}

  // A nullopt session starts a new conversation. The returned id is kept in session_id_ for
  // follow-up turns. Because the assertions are fatal, callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void chat(const std::string& prompt, const std::optional<std::string>& session) {
    auto sent = send_chat(*manager_, app_, prompt, session);
    ASSERT_TRUE(sent) << sent.error() << "\n" << gateway_log();
    session_id_ = sent->session_id;
    ASSERT_TRUE(chat_done(sent->stream_id, 180s)) << "no chat_done for " << sent->stream_id;
  }

  // At most 30 hits are asked for. A failed search records a non-fatal failure and yields an empty
  // list, so the caller's size checks fail too.
  std::vector<ChatSearchHit> search(SessionSearchIndex& index, const std::string& query) {
    auto hits = index.search(*manager_, query, 30);
    EXPECT_TRUE(hits) << hits.error();
    return hits.value_or(std::vector<ChatSearchHit>{});
  }

  std::string session_id_;
};

TEST_F(RealSearchExport, RealTranscriptsAreFoundAsShownAndExportedWithTheirTimes) {
  ASSERT_NO_FATAL_FAILURE(chat("What is 2+2?", std::nullopt));
  SessionSearchIndex index(session_search_index_path(manager_->paths()));

  // The user line as the chat shows it: the runtime's envelope is not part of it.
  auto hits = search(index, "what is");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, session_id_);
  EXPECT_EQ(hits[0].title, "What is 2+2?");
  EXPECT_EQ(hits[0].match, "What is 2+2?");
  EXPECT_EQ(hits[0].meta, "just now");
  // A term absent from the shown user line must find nothing, which checks that only the displayed
  // text is indexed.
  EXPECT_TRUE(search(index, "UTC").empty());

  // The next turn lands in the same transcript and is found without a rebuild.
  ASSERT_NO_FATAL_FAILURE(chat("And what is 3+4?", session_id_));
  hits = search(index, "and what");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match, "And what is 3+4?");
  // This search reindexed exactly one transcript, the one the second turn changed.
  EXPECT_EQ(index.last_reindexed(), 1u);
  // The digit occurs only in the assistant's answer, so replies are searchable and the match is
  // the reply's text.
  hits = search(index, "7");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].match.find("3 + 4 = 7"), std::string::npos) << hits[0].match;

  auto conversation = read_conversation_for_export(*manager_, session_id_);
  ASSERT_TRUE(conversation) << conversation.error();
  auto history = load_chat_session(*manager_, session_id_);
  ASSERT_TRUE(history) << history.error();
  // The export must hold the same messages as the chat history, in the same order and with the
  // same roles and texts.
  ASSERT_EQ(conversation->messages.size(), history->size());
  // The pattern matches a UTC time in ISO 8601 form, with or without fractional seconds, ending in
  // Z.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  for (std::size_t i = 0; i < history->size(); ++i) {
    EXPECT_EQ(conversation->messages[i].role, (*history)[i].role);
    EXPECT_EQ(conversation->messages[i].text, (*history)[i].text);
    // The runtime records when each message was written.
    ASSERT_TRUE(conversation->messages[i].timestamp) << i;
    EXPECT_TRUE(std::regex_match(*conversation->messages[i].timestamp, iso))
        << *conversation->messages[i].timestamp;
  }

  test::TempDir out;
  auto markdown = export_chat_session(*manager_, session_id_, ExportFormat::Markdown, out / "a.md");
  ASSERT_TRUE(markdown) << markdown.error();
  // The written file must be exactly what the formatter produces for the conversation read above.
  EXPECT_EQ(test::read_text(out / "a.md"), format_conversation_markdown(*conversation));
  EXPECT_TRUE(test::read_text(out / "a.md").starts_with("# What is 2+2?\n\n## User · "));
  auto json = export_chat_session(*manager_, session_id_, ExportFormat::Json, out / "a.json");
  ASSERT_TRUE(json) << json.error();
  auto parsed = nlohmann::json::parse(test::read_text(out / "a.json"));
  EXPECT_EQ(parsed["id"], session_id_);
  EXPECT_EQ(parsed["title"], "What is 2+2?");
  // Four messages make up two user turns and two replies, so index 2 is the second question.
  ASSERT_EQ(parsed["messages"].size(), 4u);
  EXPECT_EQ(parsed["messages"][2]["text"], "And what is 3+4?");
}

}  // namespace
}  // namespace quillfen
