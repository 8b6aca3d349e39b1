#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace quillfen::platform {

struct HttpRequest {
  std::string url;
  // Empty: GET; otherwise POSTed as is.
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // Zero leaves libcurl's default (no total limit, 300 s to connect).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  // The answer's headers had arrived: the body could not be read. Otherwise the request
  // never got an answer (bad address, refused, DNS, TLS, time out).
  bool headers_arrived = false;
  bool timed_out = false;
  // A connection had been made (to tell a connect time-out from an answer's).
  bool connected = false;
  std::string detail;  // libcurl's description
};

// "30" or "0.5", for a duration in whole milliseconds.
std::string seconds_text(std::chrono::milliseconds duration);

// One HTTP exchange over http or https only (a file:// address never reads local files);
// redirects are followed. Any status is an answer: the caller judges it.
std::variant<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request);

}  // namespace quillfen::platform
