#pragma once

#include <nlohmann/json.hpp>

namespace quillfen {

// Records that cross to the interface keep their keys in declaration order.
using Json = nlohmann::ordered_json;

}  // namespace quillfen
