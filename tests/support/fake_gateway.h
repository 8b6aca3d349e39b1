#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillfen::test {

// A loopback WebSocket server speaking the gateway's frames, for faults the real gateway
// cannot be made to show (dropped deltas, rewritten text, a refused request, a socket
// that closes mid-reply). It sends the challenge, answers "connect" with hello-ok when
// the token matches (else AUTH_TOKEN_MISMATCH and a close), and hands every other
// request to the handler. Runs on a thread of its own.
class FakeGateway {
 public:
  struct Request {
    std::string id;
    std::string method;
    nlohmann::json params;
  };
  // Sends frames to the client that made the request; safe from any thread.
  using Send = std::function<void(const nlohmann::json& frame)>;
  // Closes the client's socket; safe from any thread.
  using Close = std::function<void()>;
  using Handler = std::function<void(const Request&, const Send&, const Close&)>;

  // Port 0 picks a free one; an empty token accepts any. Without a handler an `agent`
  // request is answered "reply to <message>" in one final chat event and any other
  // request is refused (INVALID_REQUEST).
  FakeGateway(std::uint16_t port, std::string token, Handler handler = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool listening() const;
  std::uint16_t port() const;
  // Every request received, "connect" included, in order.
  std::vector<Request> requests() const;
  int connections() const;
  // Closes every client socket.
  void close_all();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Frames as the gateway writes them.
nlohmann::json gateway_response(const std::string& id, const nlohmann::json& payload);
nlohmann::json gateway_error(const std::string& id, const std::string& code,
                             const std::string& message);
nlohmann::json gateway_event(const std::string& event, const nlohmann::json& payload);
// A "chat" event of `run_id` in `state` whose message holds `text`.
nlohmann::json chat_event(const std::string& run_id, const std::string& session_key,
                          const std::string& state, const std::string& text,
                          const std::string& delta = "");

}  // namespace quillfen::test
