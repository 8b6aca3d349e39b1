/*
 * Finds JSON inside text that may mix other output with it, by brute-force slicing, as the
 * reference to compare a faster search against.
 */
#include "support/mixed_output_reference.h"

#include <vector>

#include "base/text.h"

namespace quillfen::test {

Result<nlohmann::json> parse_json_from_mixed_output_by_slices(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail("OpenClaw command returned empty output");
  auto whole = nlohmann::json::parse(trimmed, nullptr, false);
  if (!whole.is_discarded()) return whole;

  std::vector<std::size_t> openers;
  std::vector<std::size_t> closers;
  // Brackets are collected wherever they appear, even inside strings.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '{' || c == '[') openers.push_back(i);
    if (c == '}' || c == ']') closers.push_back(i);
  }
  // The earliest opener wins, and for it the longest slice. In `log [x] {"a":1}`, slices from '['
  // fail, and `{"a":1}` from '{' is returned.
  for (std::size_t opener : openers) {
    for (auto closer = closers.rbegin(); closer != closers.rend(); ++closer) {
      if (*closer < opener) break;
      auto slice =
          nlohmann::json::parse(trimmed.substr(opener, *closer - opener + 1), nullptr, false);
      if (!slice.is_discarded()) return slice;
    }
  }
  return fail("No JSON payload found in OpenClaw output");
}

}  // namespace quillfen::test
