/*
 * Reads typed members of a parsed JSON object, turning missing or null members into absent values
 * and wrong types into errors that name the key.
 */
#include "base/json_members.h"

namespace quillfen {
namespace {

Status expect_string(const nlohmann::json& value, const char* key) {
  if (value.is_string()) return {};
  return fail(std::string("invalid type for `") + key + "`, expected a string");
}

}  // namespace

Result<std::string> string_member(const nlohmann::json& object, const char* key, bool required) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    // When the member is optional, a missing one yields an empty string, the same as an empty
    // string value.
    return std::string();
  }
  TRY_VOID(expect_string(*found, key));
  return found->get<std::string>();
}

Result<std::optional<std::string>> optional_string_member(const nlohmann::json& object,
                                                          const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  TRY_VOID(expect_string(*found, key));
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::optional<std::uint32_t>> optional_u32_member(const nlohmann::json& object,
                                                         const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::uint32_t>();
  // nlohmann keeps unsigned and signed integers apart, so each kind gets its own bound check. For
  // example -1 and 4294967296 fail, 4294967295 passes, and a float such as 1.0 falls through to
  // the error.
  if (found->is_number_integer()) {
    bool in_range = found->is_number_unsigned() ? found->get<std::uint64_t>() <= UINT32_MAX
                                                : found->get<std::int64_t>() >= 0 &&
                                                      found->get<std::int64_t>() <= UINT32_MAX;
    if (in_range) {
      // The range check has passed, so the value fits in both int64_t and uint32_t.
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(found->get<std::int64_t>()));
    }
  }
  return fail(std::string("invalid value for `") + key + "`, expected an unsigned 32-bit integer");
}

}  // namespace quillfen
