/*
 * Fuzzes parse_front_matter_value with seeded Generator input, so any failure prints its seed and
 * case number and can be replayed. The first test builds documents whose result is known in
 * advance: an opening fence with varied spacing, filler lines that only look like keys, at most
 * one real name line with optional quotes and padding, an optional later duplicate, and an
 * optional closing fence followed by a body. The second test feeds near-arbitrary bytes and checks
 * only the shape of any value returned.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "generators.h"
#include "runtime/skill_templates.h"

namespace quillfen::test {
namespace {

// Lines for the front matter that never start with "name:" or "description:".
std::string filler_line(Generator& gen) {
  // Each entry is a near miss: an indented comment, keys that only begin with the same letters, a
  // quoted key, or an empty or tab-only line. None of them may be read as the name key.
  static const char* const kLines[] = {"license: MIT",
                                       "  # comment",
                                       "tags: [a, b]",
                                       "metadata:",
                                       "  names: x",
                                       "descriptions: y",
                                       "",
                                       "\t",
                                       "\"name\": quoted key"};
  // Three equally likely sources. The literal "x" or "z" prefix on the random ones means the line
  // can never begin with "name:".
  switch (gen.below(3)) {
    case 0:
      return gen.pick(kLines);
    case 1:
      return "x" + gen.tricky_text(10);
    default: {
      std::string line = gen.bytes(30);
      // Random bytes may hold a newline, which would start a fresh line that could spell "name:".
      // Erasing it keeps the filler on one line.
      std::erase(line, '\n');
      return "z" + line;
    }
  }
}

TEST(FrontMatterRobustness, FindsTheFirstKeyLineAndNeverReturnsQuotesOrLineBreaks) {
  constexpr std::uint64_t kSeed = 4242;
  Generator gen(kSeed);
  int found = 0;
  for (int i = 0; i < 5000; ++i) {
    // About 30% of documents use CRLF endings. Since expected holds the bare value, the parser
    // must not leave the '\r' in what it returns.
    std::string eol = gen.chance(0.3) ? "\r\n" : "\n";
    // Leading spaces and a trailing tab on the fence still count as opening the front matter,
    // because every case here expects the name to be found when it is written.
    std::string document = gen.pick({"---", "--- ", " ---\t", "---"}) + eol;
    std::optional<std::string> expected;
    for (std::size_t n = gen.below(6); n > 0; --n) document += filler_line(gen) + eol;
    if (gen.chance(0.7)) {
      // Letters and digits, optionally with an inner " and <word>", so inner spaces must survive
      // trimming; for example "ab3 and Q".
      std::string value = gen.word(12) + (gen.chance(0.3) ? " and " + gen.word() : "");
      std::string written = value;
      // One to three quote characters are added on either side, independently. Expected stays
      // unquoted, so the whole run of quotes on each side must be stripped, not just a matching
      // pair.
      if (gen.chance(0.4)) written = std::string(1 + gen.below(3), '"') + written;
      if (gen.chance(0.4)) written += std::string(1 + gen.below(3), '"');
      // Zero to two spaces before the key and after the colon, and up to one tab after the value,
      // all of which must be trimmed away.
      document += std::string(gen.below(3), ' ') + "name:" + std::string(gen.below(3), ' ') +
                  written + std::string(gen.below(2), '\t') + eol;
      expected = value;
      // A later key line does not win.
      if (gen.chance(0.5)) document += "name: second" + eol;
    }
    for (std::size_t n = gen.below(4); n > 0; --n) document += filler_line(gen) + eol;
    // When no name line was written, expected stays empty, so the "name: body text" after the
    // closing fence must never be returned.
    if (gen.chance(0.8)) document += "---" + eol + "name: body text" + eol + gen.tricky_text(20);
    auto value = parse_front_matter_value(document, "name");
    if (expected) ++found;
    ASSERT_EQ(value, expected) << "seed " << kSeed << " case " << i << ":\n" << document;
  }
  // At a 70% chance per case over 5000 cases, about 3500 documents carry a name, so more than 1000
  // shows the found branch really ran.
  EXPECT_GT(found, 1000);
}

TEST(FrontMatterRobustness, AnyBytesGiveNothingOrATrimmedUnquotedSingleLine) {
  constexpr std::uint64_t kSeed = 1234;
  Generator gen(kSeed);
  for (int i = 0; i < 5000; ++i) {
    // Only 70% of documents open with a fence, and lines hold arbitrary bytes including line
    // breaks, so no exact result can be predicted here.
    std::string document = gen.chance(0.7) ? "---\n" : "";
    for (std::size_t n = gen.below(6); n > 0; --n) {
      document += gen.chance(0.3) ? "name:" : "";
      document += gen.chance(0.5) ? gen.tricky_text(15) : gen.bytes(20);
      document += "\n";
    }
    auto value = parse_front_matter_value(document, "name");
    if (!value) continue;
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " case " + std::to_string(i));
    // Any value returned must be a single line with no quote at either end, and must occur
    // verbatim in the input. The parser may therefore only slice and trim, never build new text.
    EXPECT_EQ(value->find('\n'), std::string::npos);
    EXPECT_FALSE(value->starts_with('"'));
    EXPECT_FALSE(value->ends_with('"'));
    EXPECT_NE(document.find(*value), std::string::npos);
  }
}

}  // namespace
}  // namespace quillfen::test
