/*
 * Checks parse_relaxed_json, which accepts JSON with comments and trailing commas by blanking them
 * with strip_json_relaxations before strict parsing, and which sets relaxed when anything had to
 * be removed. Errors carry a line and column, and an unterminated comment is reported at its
 * opening slash, column 10 here. Nesting is capped at 512 levels, counted only on real brackets
 * outside strings and comments.
 */
#include "base/relaxed_json.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

using nlohmann::json;

TEST(RelaxedJson, ReadsCommentsAndTrailingCommasAndTellsThatItHadTo) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
    bool relaxed;
  };
  const Case cases[] = {
      {"plain JSON", R"({"a": [1, 2], "b": {}})", R"({"a": [1, 2], "b": {}})", false},
      {"line comments", "// settings\n{\"a\": 1 // one\n}\n", R"({"a": 1})", true},
      {"block comments", "/* head */{\"a\": /* inline */ 1}", R"({"a": 1})", true},
      {"trailing commas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}",
       R"({"a": [1, 2], "b": {"c": 3}})", true},
      {"a comment between the comma and the bracket", "{\"a\": 1, // last\n}", R"({"a": 1})", true},
      {"comment markers and commas inside strings stay text",
       R"({"url": "http://x/*y*/", "list": "a,]", "quote": "say \"//hi\","})",
       R"({"url": "http://x/*y*/", "list": "a,]", "quote": "say \"//hi\","})", false},
      {"an escaped backslash ends before the quote", R"({"path": "C:\\", "n": 1,})",
       R"({"path": "C:\\", "n": 1})", true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relaxed_json(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->value, json::parse(c.expected)) << c.name;
    EXPECT_EQ(parsed->relaxed, c.relaxed) << c.name;
  }
}

TEST(RelaxedJson, RejectsWhatNoDialectAcceptsWithThePosition) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"{\"a\": 1,,}", "line 1"},
      {"[,]", "line 1"},
      {"{\n  a: 1\n}", "line 2, column 3"},
      {"{\"a\": 1} /* open", "unterminated comment at line 1, column 10"},
      {"{\"a\": 'x'}", "line 1"},
      {"", "line 1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relaxed_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
        << c.text << " -> " << parsed.error();
  }
}

TEST(RelaxedJson, BlankingKeepsLinesSoPositionsStayTrue) {
  bool changed = false;
  auto stripped = strip_json_relaxations("{ // c\n\"a\": 1, /* x\ny */ }", changed);
  ASSERT_TRUE(stripped);
  EXPECT_TRUE(changed);
  // Each comment and the trailing comma become spaces of the same length, while the newline inside
  // the block comment stays, so later offsets keep their line and column.
  EXPECT_EQ(*stripped, "{     \n\"a\": 1      \n     }");
}

TEST(RelaxedJson, RejectsNestingPastTheLimitWithoutCountingCommentsOrStrings) {
  // Fifty thousand open arrays are far past the limit, so parsing must stop with the depth error
  // instead of recursing that deep.
  std::string deep = R"({"a": )" + std::string(50000, '[') + std::string(50000, ']') + R"(, "b": 1})";
  auto parsed = parse_relaxed_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels");

  // A thousand brackets inside a line comment, a block comment and a string would break the limit
  // if counted; the trailing comma makes the parse relaxed, and the string must keep all 1000
  // characters.
  std::string commented = "// " + std::string(1000, '[') + "\n/* " + std::string(1000, '{') +
                          " */ {\"a\": \"" + std::string(1000, '[') + "\",}";
  auto relaxed = parse_relaxed_json(commented);
  ASSERT_TRUE(relaxed) << relaxed.error();
  EXPECT_EQ(relaxed->value["a"].get<std::string>().size(), 1000u);
}

}  // namespace
}  // namespace quillfen
