/*
 * Scans the text once, counting open brackets outside strings and failing as soon as the depth
 * passes the limit; with a limit of 2, "[[[]]]" fails at its third '['.
 */
#include "base/json_depth.h"

#include <string>

namespace quillfen {

Status check_json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // A backslash skips the next character, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return fail("JSON nested deeper than " + std::to_string(limit) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace quillfen
