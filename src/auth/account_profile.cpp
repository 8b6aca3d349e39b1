#include "auth/account_profile.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "auth/desktop_auth.h"
#include "base/json_depth.h"
#include "platform/process.h"
#include "runtime/service_urls.h"

namespace quillfen {
namespace {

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

struct Transfer {
  std::string body;
  // Set once the blank line after the response headers has arrived: a failure after
  // that is a failure to read the body, not to send the request.
  bool headers_complete = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t watch_headers(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  auto* transfer = static_cast<Transfer*>(user);
  if (line == "\r\n" || line == "\n") transfer->headers_complete = true;
  // A redirect or an interim answer starts a new header block.
  if (line.starts_with("HTTP/")) transfer->headers_complete = false;
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += ": " + std::string(detail);
  return text;
}

// "30" or "0.5", for a duration in whole milliseconds.
std::string seconds_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (auto rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace

Json to_json(const AccountProfile& profile) {
  Json json = Json::object();
  for (std::size_t i = 0; i < std::size(kProfileKeys); ++i) {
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
      return "";
  }
}

Result<AccountProfile> account_profile_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return fail("Account profile response is missing data.");
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) {
    return fail("Account profile response is missing data.");
  }
  AccountProfile profile;
  for (std::size_t i = 0; i < std::size(kProfileKeys); ++i) {
    auto member = data->find(kProfileKeys[i]);
    profile.*kProfileFields[i] =
        profile_value_as_string(member == data->end() ? nullptr : &*member);
  }
  return profile;
}

Result<AccountProfile> fetch_account_profile(const std::string& base, const std::string& token,
                                             ProfileRequestTimeouts timeouts) {
  init_curl_once();
  std::string address = base + "/user/profile";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("Failed to request account profile: the HTTP client could not be created");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()), &curl_slist_free_all);

  Transfer transfer;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  // Only web addresses: a base such as file:// must not read local files.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, watch_headers);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected_after = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected_after);
    if (connected_after == 0) {
      return fail("Failed to request account profile: no connection to the account service within " +
                  seconds_text(timeouts.connect) + " seconds");
    }
    return fail("Failed to request account profile: the account service did not answer within " +
                seconds_text(timeouts.total) + " seconds");
  }
  if (code != CURLE_OK) {
    if (transfer.headers_complete) {
      return fail("Failed to read account profile response: " + curl_error_text(code, detail));
    }
    return fail("Failed to request account profile: " + curl_error_text(code, detail));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return fail("Account profile request failed with HTTP " + std::to_string(status) + ": " +
                platform::decode_utf8_lossy(transfer.body));
  }
  if (auto shallow = check_json_depth(transfer.body); !shallow)
    return fail("Invalid account profile response JSON: " + shallow.error());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(transfer.body);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("Invalid account profile response JSON: ") + error.what());
  }
  return account_profile_from_value(value);
}

Result<AccountProfile> get_account_profile(const DesktopAuthCoordinator& auth,
                                           const AppHandle* app) {
  auto token = TRY(load_auth_token(auth.dev_token_path(), app));
  if (!token) return fail("Desktop account token not found. Please sign in again.");
  std::string base = TRY(account_api_base_url());
  return fetch_account_profile(base, *token);
}

}  // namespace quillfen
