/*
 * Table tests for the text helpers in runtime/sessions.h. They cover recognising a timestamp
 * envelope, cleaning one user line, joining the cleaned lines of a message, pulling text out of
 * message content JSON, and turning an age into a label.
 */
#include <gtest/gtest.h>

#include "runtime/sessions.h"

namespace quillfen {
namespace {

// A bracketed form counts only when it is closed with ']'. A date needs a time after it, with '-'
// as the separator. "[cron:42]" and "[note: …]" are not envelopes, but "[GMT: noon]" is.
TEST(HistoryTimestamp, RecognisesTheEnvelopeWhateverTheZoneIsCalled) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"Current time: Monday", true},
      {"2025-03-01 09:30", true},
      {"  2025-03-01T09:30:00Z ", true},
      {"[Mon 2025-03-03 09:30 GMT+8]", true},
      {"[Sat 2026-12-12 21:44 GMT+8]", true},
      {"[Sat 2026-12-12 14:44 GMT+1]", true},
      {"[Sat 2026-12-12 13:24 UTC]", true},
      {"[Sat 2026-12-12 08:43 EST]", true},
      {"[Sat 2026-12-12 08:43 America/New_York]", true},
      {"[GMT: noon]", true},
      {"", false},
      {"   ", false},
      {"2025-03-01", false},
      {"2025/03/01 09:30", false},
      {"[cron:42]", false},
      {"[note: 2025-03-01]", false},
      {"[Sat 2026-12-12 08:43 EST", false},
      {"Plan my week", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_history_timestamp(c.text), c.expected) << c.text;
  }
}

// The bracketed prefix is stripped from a line when it is an envelope or a cron tag, and the rest
// is trimmed. Other brackets stay. A line that is only an envelope or metadata gives nullopt, so
// the caller drops it.
TEST(CleanHistoryLine, StripsEnvelopesAndDropsMetadataLines) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"[Mon 2025-03-03 09:30 GMT+8] Plan my week", "Plan my week"},
      {"[Sat 2026-12-12 13:24 UTC] Hello new conversation", "Hello new conversation"},
      {"[Sat 2026-12-12 08:43 EST]   What is 2+2?  ", "What is 2+2?"},
      {"[cron:3938e00a daily] Summarise sales", "Summarise sales"},
      {"[note] keep the bracket", "[note] keep the bracket"},
      {"[Mon 2025-03-03 09:30 GMT+8]", std::nullopt},
      {"Sender (untrusted metadata):", std::nullopt},
      {"  Current time: 09:30", std::nullopt},
      {"2025-03-01 09:30", std::nullopt},
      {"   ", std::nullopt},
      {"\xE3\x80\x80 \xC2\xA0hi\xE3\x80\x80", "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_history_line(c.line), c.expected) << c.line;
  }
}

TEST(CleanHistoryMessageText, KeepsTheCleanedLinesJoinedByLineFeeds) {
  // CRLF endings are split like LF, blank and metadata lines vanish, and the kept lines are joined
  // with no final line feed.
  EXPECT_EQ(clean_history_message_text("Sender (untrusted metadata):\r\n"
                                       "[Sat 2026-12-12 13:24 UTC] first\n\n  second  \r\n"
                                       "Current time: now"),
            "first\nsecond");
  EXPECT_EQ(clean_history_message_text(""), "");
}

// A bare string is cleaned like a single line.
TEST(ExtractMessageText, ReadsStringsAndTextPartsAndIgnoresTheRest) {
  EXPECT_EQ(extract_message_text(nlohmann::json("  [Mon 2025-03-03 09:30 GMT+8] Hi  ")), "Hi");
  auto parts = nlohmann::json::parse(R"([
    "plain",
    {"type": "text", "text": "  two\nlines "},
    {"type": "image", "text": "not text"},
    {"type": "text", "text": 7},
    {"type": "text", "text": "Sender (untrusted metadata):"},
    {"type": "text", "text": "   "},
    42
  ])");
  // Only strings and parts whose type is "text" and whose text is a string count. A text part is
  // split into lines and cleaned, so "  two\nlines " gives two lines, and every kept line is
  // joined by a line feed.
  EXPECT_EQ(extract_message_text(parts), "plain\ntwo\nlines");
  // A number, null or an object is not message content and gives an empty string.
  EXPECT_EQ(extract_message_text(nlohmann::json(5)), "");
  EXPECT_EQ(extract_message_text(nlohmann::json()), "");
  EXPECT_EQ(extract_message_text(nlohmann::json::object()), "");
}

// Ages are floored to whole units, so 119'999 ms is still "1 minute ago" and 86'399'999 ms is "23
// hours ago". Plural forms start at 2.
TEST(RecentSessionMeta, NamesTheAgeAtItsBoundaries) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  struct Case {
    std::uint64_t age;
    const char* expected;
  };
  const Case cases[] = {
      {0, "just now"},           {59'999, "just now"},        {60'000, "1 minute ago"},
      {119'999, "1 minute ago"}, {120'000, "2 minutes ago"},  {3'599'999, "59 minutes ago"},
      {3'600'000, "1 hour ago"}, {7'200'000, "2 hours ago"},  {86'399'999, "23 hours ago"},
      {86'400'000, "1 day ago"}, {172'800'000, "2 days ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_recent_session_meta_at(now - c.age, std::nullopt, now), c.expected) << c.age;
  }
  // A time in the future counts as now.
  EXPECT_EQ(format_recent_session_meta_at(now + 90'000, std::nullopt, now), "just now");
  // A time of 0 means unknown. With no label it gives a fixed default, and with a label it gives
  // that label. A known time wins over the label, as the next check shows.
  EXPECT_EQ(format_recent_session_meta_at(0, std::nullopt, now), "OpenClaw");
  EXPECT_EQ(format_recent_session_meta_at(0, "Task", now), "Task");
  EXPECT_EQ(format_recent_session_meta_at(now - 60'000, "Task", now), "1 minute ago");
}

}  // namespace
}  // namespace quillfen
