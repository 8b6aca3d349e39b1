/*
 * Exercises the session transcript reader on seeded JSON-lines files written to a temporary
 * directory. message_record builds one message record, noise_line builds lines the reader must
 * skip, and is_noise_safe drops the rare noise line that could pass as a real message. The first
 * test expects load_transcript_messages_from_file to return only the whole user and assistant
 * messages, in order. The other two check transcript_title_candidate: first the shape of any title
 * taken from a random file, then its exact value when the first user text follows other records.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "generators.h"
#include "runtime/sessions.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// A message record holds a "message" object with a role and a content array of one text part. The
// id is fixed, since no test compares it.
json message_record(const std::string& role, const std::string& text) {
  return {{"type", "message"},
          {"id", "m"},
          {"message",
           {{"role", role}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// A line the reader must skip, never a message.
std::string noise_line(Generator& gen) {
  switch (gen.below(8)) {
    case 0:
      return "";
    case 1:
      return gen.bytes(40);  // may hold a line break: then it is two noise lines
    case 2: {
      // The cut length is always below the full size, so at least the closing brace is lost and
      // the line is never valid JSON.
      std::string line = message_record("user", gen.word()).dump();
      return line.substr(0, gen.below(line.size()));  // OpenClaw still writing it
    }
    case 3:
      // Roles other than user and assistant must be left out of the messages.
      return message_record(gen.chance(0.5) ? "system" : "tool", gen.word()).dump();
    case 4:
      return json{{"type", "session"}, {"id", gen.word()}, {"cwd", gen.tricky_text(5)}}.dump();
    case 5: {
      // A valid record with one byte that is not UTF-8 inside its text.
      std::string line = message_record("assistant", gen.word() + "@BYTE@" + gen.word()).dump();
      // The marker is replaced only after dumping, so the JSON syntax stays intact and only the
      // text holds the invalid byte.
      line.replace(line.find("@BYTE@"), 6, "\xff");
      return line;
    }
    case 6:
      // The message field is random JSON, rarely an object with both a role and content.
      return json{{"type", "message"}, {"message", gen.json_value(2)}}.dump();
    default:
      return gen.tricky_text(20);
  }
}

// Returns false only when a line has both the "message" and "role" keys, no 0xff byte, and neither
// "system" nor "tool" anywhere. Such a line might be read as a real message, so the test drops it
// rather than expect it to be skipped.
bool is_noise_safe(const std::string& line) {
  // Random bytes that happen to spell a message record would be a real message.
  return line.find("\"message\"") == std::string::npos ||
         line.find("\"role\"") == std::string::npos || line.find('\xff') != std::string::npos ||
         line.find("system") != std::string::npos || line.find("tool") != std::string::npos;
}

TEST(TranscriptRobustness, KeepsEveryWholeMessageInOrderAndSkipsEverythingElse) {
  constexpr std::uint64_t kSeed = 2718;
  Generator gen(kSeed);
  TempDir dir;
  for (int i = 0; i < 400; ++i) {
    std::string file;
    std::vector<SessionTranscriptMessage> expected;
    for (std::size_t n = gen.below(30); n > 0; --n) {
      if (gen.chance(0.4)) {
        std::string role = gen.chance(0.5) ? "user" : "assistant";
        std::string text = gen.word(20);
        // Long texts cross any read buffer.
        if (gen.chance(0.05)) text = std::string(10000 + gen.below(20000), 'x') + text;
        expected.push_back({role, text});
        file += message_record(role, text).dump();
      } else {
        std::string noise = noise_line(gen);
        // The continue also skips the line break below, so a dropped noise line leaves nothing
        // behind.
        if (!is_noise_safe(noise)) continue;
        file += noise;
      }
      // One line in five ends in CRLF, which the reader must accept.
      file += gen.chance(0.2) ? "\r\n" : "\n";
    }
    // After a CRLF, removing the last byte leaves a bare '\r' at the end of the file, which must
    // also be tolerated.
    if (gen.chance(0.5) && !file.empty()) file.pop_back();  // no final line break
    auto path = dir / ("t" + std::to_string(i) + ".jsonl");
    write_text(path, file);
    auto messages = load_transcript_messages_from_file(path);
    // No amount of noise may make the whole load fail.
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(*messages, expected) << "seed " << kSeed << " case " << i;
  }
}

TEST(TranscriptRobustness, TitlesOfRandomFilesAreShortSingleLineText) {
  constexpr std::uint64_t kSeed = 31415;
  Generator gen(kSeed);
  TempDir dir;
  int titled = 0;
  for (int i = 0; i < 600; ++i) {
    std::string file;
    for (std::size_t n = gen.below(8); n > 0; --n) {
      switch (gen.below(4)) {
        case 0:
          file += noise_line(gen);
          break;
        case 1:
          file += message_record("user", gen.tricky_text(60)).dump();
          break;
        case 2:
          // Random bytes may be invalid UTF-8. The replace error handler makes dump substitute
          // replacement characters instead of throwing.
          file += message_record("user", gen.bytes(60))
                      .dump(-1, ' ', false, json::error_handler_t::replace);
          break;
        default:
          // Content is an arbitrary JSON value instead of the usual array of text parts, so odd
          // content must never produce a malformed title.
          file += json{{"type", "message"},
                       {"message", {{"role", "user"}, {"content", gen.json_value(3)}}}}
                      .dump();
      }
      file += "\n";
    }
    auto path = dir / ("t" + std::to_string(i) + ".jsonl");
    write_text(path, file);
    auto title = transcript_title_candidate(path);
    if (!title) continue;
    ++titled;
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " case " + std::to_string(i) + ": " + *title);
    EXPECT_FALSE(title->empty());
    // Sources include invalid bytes, yet the title must be valid UTF-8, so any cut has to fall on
    // a character boundary.
    EXPECT_TRUE(text::is_valid_utf8(*title));
    // Cut after collapsing, so a title may end in the one space before its 43rd
    // character; it never starts with one.
    EXPECT_EQ(text::trim_start(*title), *title);
    EXPECT_EQ(title->find('\n'), std::string::npos);
    // If the title had a 43rd character, the 43-character prefix would be longer than the
    // 42-character one. Equal sizes therefore cap the title at 42 characters.
    EXPECT_LE(text::first_chars(*title, 43).size(), text::first_chars(*title, 42).size())
        << "longer than 42 characters";
  }
  // More than 50 titled files out of 600 shows that the checks above really ran.
  EXPECT_GT(titled, 50);
}

TEST(TranscriptRobustness, TheFirstUserTextAfterOtherRecordsBecomesTheTitle) {
  Generator gen(99);
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    std::string file;
    // Records that are valid JSON but not user text are read past.
    for (std::size_t n = gen.below(5); n > 0; --n) {
      // Session records and assistant messages come first and must be read past.
      file += (gen.chance(0.5) ? json{{"type", "session"}, {"version", 3}}
                               : message_record("assistant", gen.word()))
                  .dump() +
              "\n";
    }
    std::string words;
    for (std::size_t n = 1 + gen.below(8); n > 0; --n)
      words += gen.word(8) + (gen.chance(0.3) ? "  \t" : " ");
    file += message_record("user", "  " + words).dump() + "\n";
    // A second user message must not replace the first one as the title.
    file += message_record("user", "later " + gen.word()).dump() + "\n";
    auto path = dir / ("t" + std::to_string(i) + ".jsonl");
    write_text(path, file);
    // The expected title applies the same helpers in the same order: collapse whitespace first,
    // then cut to 42 characters. The two leading spaces in the record must not appear in it.
    std::string expected(text::first_chars(text::collapse_whitespace(words), 42));
    EXPECT_EQ(transcript_title_candidate(path), expected) << "case " << i;
  }
}

}  // namespace
}  // namespace quillfen::test
