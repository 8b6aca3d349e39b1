/*
 * Turns hand-written JSON into strict JSON and parses it. strip_json_relaxations blanks comments
 * and trailing commas in a copy of the text, keeping every line break, so the parser's line and
 * column still point into the user's text. parse_relaxed_json then checks nesting depth and hands
 * the result to nlohmann::json, turning a parser exception into the error text.
 */
#include "base/relaxed_json.h"

#include "base/json_depth.h"

namespace quillfen {
namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "line L, column C" of a byte offset, counted from 1 as the JSON parser counts.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // Columns count bytes, not code points.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<std::string> strip_json_relaxations(std::string_view text, bool& changed) {
  changed = false;
  std::string out(text);
  // Offset of a comma that may still turn out to be trailing, and the last
  // significant character before it.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t pending_comma = kNone;
  char last_significant = '\0';
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
    }
    changed = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      pending_comma = kNone;
      last_significant = c;
      // Skips a string literal and jumps over each escaped character, so an escaped quote does not
      // end it; an unterminated string runs to the end and is left for the parser.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    // The comment is blanked up to its newline, which stays so the line count is unchanged;
    // without a newline it runs to the end of the text.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      blank(i, end);
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        return fail("unterminated comment at " + position_text(text, i));
      }
      blank(i, end + 2);
      i = end + 2;
      continue;
    }
    if (is_json_space(c)) {
      ++i;
      continue;
    }
    // Whitespace and comments between a comma and a closing bracket never clear pending_comma. For
    // example, in "[1, 2,]" the comma at offset 5 is blanked, leaving "[1, 2 ]".
    if ((c == '}' || c == ']') && pending_comma != kNone) {
      blank(pending_comma, pending_comma + 1);
      pending_comma = kNone;
    } else if (c == ',') {
      // "[," and ",," are errors in every dialect; leave them to the parser.
      if (last_significant != '[' && last_significant != '{' && last_significant != ',') {
        pending_comma = i;
      } else {
        pending_comma = kNone;
      }
    } else {
      pending_comma = kNone;
    }
    last_significant = c;
    ++i;
  }
  return out;
}

Result<RelaxedJson> parse_relaxed_json(std::string_view text) {
  bool changed = false;
  std::string strict = TRY(strip_json_relaxations(text, changed));
  TRY_VOID(check_json_depth(strict));
  try {
    return RelaxedJson{nlohmann::json::parse(strict), changed};
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace quillfen
