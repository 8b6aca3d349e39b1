#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// A document read by parse_relaxed_json; `relaxed` tells that the text needed the
// relaxations (comments or trailing commas), so writing it back as plain JSON would
// lose something the user wrote.
struct RelaxedJson {
  nlohmann::json value;
  bool relaxed = false;
};

// Parses JSON as people write it by hand in configuration files (the subset of JSON5
// that matters there): "//" and "/* */" comments and a comma before a closing "}" or
// "]" are accepted. Everything else must be strict JSON. The error is the parser's
// message, with the line and column of the fault.
Result<RelaxedJson> parse_relaxed_json(std::string_view text);

// The text with comments and trailing commas blanked out (line breaks kept, so
// positions stay the same); `changed` tells whether anything was blanked. An
// unterminated block comment is an error.
Result<std::string> strip_json_relaxations(std::string_view text, bool& changed);

}  // namespace quillfen
