#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// Deeper than any document this program reads or writes; a text nested further comes
// from a broken or hostile sender, and parsing or copying it would exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Fails with "JSON nested deeper than 512 levels" when arrays and objects in the
// text nest past `limit`. Brackets inside strings do not count. Only the nesting is
// looked at; everything else is left to the parser.
Status check_json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace quillfen
