/*
 * Turns the account service's profile answer into an AccountProfile, and an AccountProfile into
 * JSON. kProfileKeys and kProfileFields are parallel arrays: entry i of the first is the JSON key
 * for the member pointer at entry i of the second. to_json and account_profile_from_value walk
 * both arrays by the same index, so the two must change together. fetch_account_profile performs
 * the HTTP GET and gives separate error messages for timeouts, transport failures, non-2xx
 * statuses and malformed JSON. It hands a parsed body on to account_profile_from_value, while
 * get_account_profile supplies the stored token and the base address.
 */
#include "auth/account_profile.h"

#include <variant>

#include "auth/desktop_auth.h"
#include "base/json_depth.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "runtime/service_urls.h"

namespace quillfen {
namespace {

// Both loops index kProfileFields by this array's positions, so the two arrays keep the same
// length and order.
constexpr const char* kProfileKeys[] = {
    "id",     "name",   "email",           "credit",          "subCredit", "pkgCode",   "subStatus",
    "avatar", "status", "lastPaymentTime", "nextBillingTime", "appName",   "appVersion"};

std::string AccountProfile::*const kProfileFields[] = {&AccountProfile::id,
                                                       &AccountProfile::name,
                                                       &AccountProfile::email,
                                                       &AccountProfile::credit,
                                                       &AccountProfile::sub_credit,
                                                       &AccountProfile::pkg_code,
                                                       &AccountProfile::sub_status,
                                                       &AccountProfile::avatar,
                                                       &AccountProfile::status,
                                                       &AccountProfile::last_payment_time,
                                                       &AccountProfile::next_billing_time,
                                                       &AccountProfile::app_name,
                                                       &AccountProfile::app_version};

}  // namespace

Json to_json(const AccountProfile& profile) {
  Json json = Json::object();
  for (std::size_t i = 0; i < std::size(kProfileKeys); ++i) {
    // Every field is written as a JSON string, even one the service sent as a number or boolean.
    json[kProfileKeys[i]] = profile.*kProfileFields[i];
  }
  return json;
}

std::string profile_value_as_string(const nlohmann::json* value) {
  if (!value) return "";
  switch (value->type()) {
    case nlohmann::json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The writer keeps integers as digits and prints other numbers as the shortest
      // text that reads back the same (100.0 stays "100.0").
      return value->dump();
    case nlohmann::json::value_t::string:
      return value->get<std::string>();
    default:
      // Null, arrays, objects and discarded values all give empty text.
      return "";
  }
}

Result<AccountProfile> account_profile_from_value(const nlohmann::json& value) {
  // A non-object answer, and a missing or non-object "data", both produce the same message.
  if (!value.is_object()) return fail("Account profile response is missing data.");
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) {
    return fail("Account profile response is missing data.");
  }
  AccountProfile profile;
  for (std::size_t i = 0; i < std::size(kProfileKeys); ++i) {
    auto member = data->find(kProfileKeys[i]);
    // A missing key gives empty text rather than an error, so "data" is the only required part.
    profile.*kProfileFields[i] =
        profile_value_as_string(member == data->end() ? nullptr : &*member);
  }
  return profile;
}

Result<AccountProfile> fetch_account_profile(const std::string& base, const std::string& token,
                                             ProfileRequestTimeouts timeouts) {
  platform::HttpRequest request;
  request.url = base + "/user/profile";
  request.headers = {"Authorization: Bearer " + token};
  request.connect_timeout = timeouts.connect;
  request.total_timeout = timeouts.total;
  auto exchange = platform::http_exchange(request);
  if (auto* failure = std::get_if<platform::HttpFailure>(&exchange)) {
    // A timeout before any connection means the connect limit ran out, so the message names that
    // limit rather than the total one.
    if (failure->timed_out && !failure->connected) {
      return fail("Failed to request account profile: no connection to the account service within " +
                  platform::seconds_text(timeouts.connect) + " seconds");
    }
    if (failure->timed_out) {
      return fail("Failed to request account profile: the account service did not answer within " +
                  platform::seconds_text(timeouts.total) + " seconds");
    }
    // Once headers have arrived the service did answer and only the body failed, so this is
    // reported as a read failure.
    if (failure->headers_arrived) {
      return fail("Failed to read account profile response: " + failure->detail);
    }
    return fail("Failed to request account profile: " + failure->detail);
  }
  const auto& response = std::get<platform::HttpResponse>(exchange);
  // The body of any status outside 200–299 goes into the message, decoded with decode_utf8_lossy
  // so that the message text stays UTF-8.
  if (response.status < 200 || response.status > 299) {
    return fail("Account profile request failed with HTTP " + std::to_string(response.status) +
                ": " + platform::decode_utf8_lossy(response.body));
  }
  // The nesting depth is checked before nlohmann parses the body, so input nested too deeply is
  // refused with check_json_depth's message.
  if (auto shallow = check_json_depth(response.body); !shallow)
    return fail("Invalid account profile response JSON: " + shallow.error());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("Invalid account profile response JSON: ") + error.what());
  }
  return account_profile_from_value(value);
}

Result<AccountProfile> get_account_profile(const DesktopAuthCoordinator& auth,
                                           const AppHandle* app) {
  // A failure to load the token propagates as its own error; only a token that is absent gets the
  // message asking the user to sign in again.
  auto token = TRY(load_auth_token(auth.dev_token_path(), app));
  if (!token) return fail("Desktop account token not found. Please sign in again.");
  std::string base = TRY(account_api_base_url());
  // The default timeouts apply here: 10000 ms to connect and 30000 ms in total.
  return fetch_account_profile(base, *token);
}

}  // namespace quillfen
