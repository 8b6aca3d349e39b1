#pragma once

#include <string_view>

namespace quillfen {

// `text` without leading and trailing white space: ASCII white space and the Unicode
// space characters (no-break space, ideographic space, line separators, ...).
std::string_view trim_white_space(std::string_view text);

}  // namespace quillfen
