#pragma once

#include <httplib.h>

#include <cstddef>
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

// Runs each connection on the listener thread itself, so that requests are taken one
// at a time and nothing is left running once the listener has stopped.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace quillfen
