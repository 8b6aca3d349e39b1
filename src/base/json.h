#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace quillfen {

// Records that cross to the interface keep their keys in declaration order.
using Json = nlohmann::ordered_json;

// The value, or null when there is none.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A list of records converts itself: each element through its own `to_json`, found
// by argument-dependent lookup beside the record's type.
template <typename T>
Json to_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace quillfen
