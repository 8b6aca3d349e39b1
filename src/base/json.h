#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace quillfen {

// Records that cross to the interface keep their keys in declaration order.
using Json = nlohmann::ordered_json;

// The value, or null when there is none.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace quillfen
