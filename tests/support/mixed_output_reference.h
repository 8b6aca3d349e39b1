#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quillfen::test {

// The JSON search over mixed output exactly as first described: a plain parse of the
// trimmed text, then every opener (ascending) with every closer after it (descending),
// each slice parsed in full. Quadratic; the yardstick for the fast version.
Result<nlohmann::json> parse_json_from_mixed_output_by_slices(std::string_view text);

}  // namespace quillfen::test
