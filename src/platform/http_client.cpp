/*
 * Performs one blocking HTTP exchange with libcurl. http_exchange configures an easy handle from
 * the HttpRequest, collect_body appends response bytes to a Transfer, and watch_headers marks in
 * that same Transfer when a header block has ended. A failing transfer is thereby reported as an
 * HttpFailure that says whether headers had arrived, whether it timed out and whether it had
 * connected; a success yields the final status and body.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace quillfen::platform {
namespace {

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
  // libcurl passes each header line separately, and the empty line closes a block.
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

}  // namespace

std::string seconds_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (auto rest = ms % 1000; rest != 0) {
    // Adding 1000 pads the remainder to three digits, and substr drops the leading 1; trailing
    // zeros then go. So 1050 ms gives "1.05", 1500 ms gives "1.5" and 30000 ms gives "30".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::variant<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return HttpFailure{false, false, false, "the HTTP client could not be created"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const auto& header : request.headers) {
    // curl_slist_append takes the list and returns its new head, which reset owns again.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }

  Transfer transfer;
  // libcurl writes its detailed message here, so the buffer must outlive curl_easy_perform.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  if (request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts in a threaded process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Both the first address and every redirect target are limited to http and https.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty string asks libcurl to offer every encoding it supports and to decode the body.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, watch_headers);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    curl_off_t connected_after = 0;
    // A connect time of zero means no connection was made; connected is derived from it.
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_after);
    return HttpFailure{transfer.headers_complete, code == CURLE_OPERATION_TIMEDOUT,
                       connected_after != 0, curl_error_text(code, detail)};
  }
  HttpResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace quillfen::platform
