#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfen::text {

// White space is the Unicode set (ASCII blanks, no-break space, the ideographic space,
// line separators, ...), so text typed with an input method trims like plain ASCII.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
bool is_blank(std::string_view text);

// Splits at runs of white space and joins the pieces with single spaces.
std::string collapse_whitespace(std::string_view text);

// The first `count` characters (code points) of `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quillfen::text
