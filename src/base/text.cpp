#include "base/text.h"

#include <array>

namespace quillfen {
namespace {

// UTF-8 forms of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t wide_space_prefix(std::string_view text) {
  for (auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::size_t wide_space_suffix(std::string_view text) {
  for (auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    if (!text.empty() && is_ascii_space(text.front())) {
      text.remove_prefix(1);
    } else if (std::size_t wide = wide_space_prefix(text)) {
      text.remove_prefix(wide);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && is_ascii_space(text.back())) {
      text.remove_suffix(1);
    } else if (std::size_t wide = wide_space_suffix(text)) {
      text.remove_suffix(wide);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace quillfen
