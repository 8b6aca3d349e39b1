/*
 * Checks the UTF-8 text helpers. Trimming and blank tests remove Unicode white space only at the
 * ends and keep overlong or invalid bytes, and collapsing leaves single ASCII spaces. Cutting
 * counts code points, and validity checks reject stray bytes, truncated sequences and surrogates.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"\xE3\x80\x80 a b \t\n", "a b"},      // ideographic space in front
      {"\xC2\xA0word\xE2\x80\xAF", "word"},  // no-break spaces
      {"a\xE2\x80\xA8", "a"},                // line separator
      {"  \xE6\x97\xA5\xE6\x9C\xAC  ", "日本"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
      {"x \xFF", "x \xFF"},                        // an invalid byte is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.input), c.trimmed) << c.input;
    // is_blank must agree with trim, being true exactly when trimming leaves nothing.
    EXPECT_EQ(text::is_blank(c.input), c.trimmed.empty()) << c.input;
  }
  EXPECT_EQ(text::trim_start("\xE3\x80\x80 a b "), "a b ");
}

TEST(Text, CollapsesCutsAndChecksByCharactersNotBytes) {
  EXPECT_EQ(text::collapse_whitespace("  a \t\n b\xC2\xA0\xC2\xA0"
                                      "c  "),
            "a b c");
  EXPECT_EQ(text::collapse_whitespace(" \xE3\x80\x80 "), "");
  // The count is in characters, so three multi-byte characters are kept whole, and a count past
  // the end returns the whole string.
  EXPECT_EQ(text::first_chars("日本語のテキスト", 3), "日本語");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
  EXPECT_TRUE(text::is_valid_utf8("plain 日本"));
  EXPECT_FALSE(text::is_valid_utf8("bad \xFF byte"));
  EXPECT_FALSE(text::is_valid_utf8("cut \xE6\x97"));
  EXPECT_FALSE(text::is_valid_utf8("surrogate \xED\xA0\x80"));
}

}  // namespace
}  // namespace quillfen
