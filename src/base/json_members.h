#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"

namespace quillfen {

// Readers of one member of a JSON object. A missing or null member is absent; the
// error names the member and what was expected of it.
Result<std::string> string_member(const nlohmann::json& object, const char* key,
                                  bool required = false);
Result<std::optional<std::string>> optional_string_member(const nlohmann::json& object,
                                                          const char* key);
// A whole number from 0 to 2^32-1; fractions and negatives are refused.
Result<std::optional<std::uint32_t>> optional_u32_member(const nlohmann::json& object,
                                                         const char* key);

}  // namespace quillfen
