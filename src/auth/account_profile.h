#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace quillfen {

class AppHandle;
class DesktopAuthCoordinator;

// The account's details as the account service reports them, each converted to text
// (empty when the service gave nothing usable).
struct AccountProfile {
  std::string id;
  std::string name;
  std::string email;
  std::string credit;
  std::string sub_credit;
  std::string pkg_code;
  std::string sub_status;
  std::string avatar;
  std::string status;
  std::string last_payment_time;
  std::string next_billing_time;
  std::string app_name;
  std::string app_version;

  bool operator==(const AccountProfile&) const = default;
};

// The thirteen camelCase keys in declaration order.
Json to_json(const AccountProfile& profile);

// Missing, null, arrays and objects give empty text; booleans "true"/"false"; integers
// their digits; other numbers as the JSON writer prints them; strings unchanged.
std::string profile_value_as_string(const nlohmann::json* value);

// The profile from the service's answer, whose "data" must be an object.
Result<AccountProfile> account_profile_from_value(const nlohmann::json& value);

// How long the profile request may take: a service that accepts and never answers
// must not leave the caller waiting.
struct ProfileRequestTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};

// GET <base>/user/profile with the token as bearer credential. Past a timeout:
// "Failed to request account profile: no connection to the account service within N
// seconds" or "...: the account service did not answer within N seconds".
Result<AccountProfile> fetch_account_profile(const std::string& base, const std::string& token,
                                             ProfileRequestTimeouts timeouts = {});

// The stored token (the coordinator's token file, `app` as fallback for its path),
// the configured base address, then fetch_account_profile.
Result<AccountProfile> get_account_profile(const DesktopAuthCoordinator& auth,
                                           const AppHandle* app);

}  // namespace quillfen
