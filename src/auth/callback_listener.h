#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// A callback body larger than this is refused as unreadable, so that a local process
// cannot make the application buffer an unbounded request.
inline constexpr std::size_t kDesktopAuthCallbackBodyLimit = 64 * 1024;

// The JSON body of the sign-in page's callback.
struct DesktopAuthCallbackPayload {
  std::string token;
  std::string state;
};

// Status, body, the CORS headers and "Content-Type: application/json".
void json_response(httplib::Response& response, int status, std::string body);
// The three CORS headers that let the sign-in page post to the listener.
void attach_cors_headers(httplib::Response& response);

// The whole body as UTF-8 text, at most kDesktopAuthCallbackBodyLimit bytes.
// Error: "Failed to read desktop auth callback body: {reason}".
Result<std::string> read_callback_body(const httplib::Request& request,
                                       const httplib::ContentReader& reader);

// Two required string members "token" and "state"; others are ignored.
// Error: "Invalid desktop auth callback JSON: {reader's message}".
Result<DesktopAuthCallbackPayload> parse_desktop_auth_callback(std::string_view body);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8_text(std::string_view bytes);

// How long one local client may hold the listener.
struct CallbackServerLimits {
  // A connection whose request has not been read and answered by then is cut off, so a
  // client that sends one byte now and then cannot keep it.
  std::chrono::milliseconds request_deadline{10000};
  // The longest wait for the next bytes of a request.
  std::chrono::milliseconds read_timeout{5000};
  // Connections served at once; further ones wait for a free place.
  std::size_t max_connections = 16;
};

// The callback's HTTP server. Each connection is served on a thread of its own, one
// request per connection, within the request deadline, so idle or slow clients cannot
// hold up the sign-in page's callback. request_stop ends the server from any thread,
// also before it has started listening; once listen_after_bind has returned no
// connection is being served any more.
class CallbackServer : public httplib::Server {
 public:
  explicit CallbackServer(CallbackServerLimits limits = {});
  ~CallbackServer() override;

  void request_stop();
  // From a handler: stops the server once this request's answer has been sent.
  void stop_after_answer();
  bool stop_requested() const { return stop_requested_; }

  // Connections being served now.
  std::size_t open_connections() const;

 private:
  class ConnectionThreads;
  class DeadlineStream;

  bool process_and_close_socket(socket_t sock) override;
  // Shuts every open connection down, so that its reads and writes end at once.
  void cut_open_connections();

  CallbackServerLimits limits_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex connections_mutex_;
  std::set<socket_t> open_;
  bool closing_ = false;
};

}  // namespace quillfen
