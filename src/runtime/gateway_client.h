#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace quillfen {

// Where the gateway listens and the shared token it expects.
struct GatewayEndpoint {
  std::string url;  // ws://host:port
  std::string token;

  bool operator==(const GatewayEndpoint&) const = default;
};

// How a connection attempt ended.
enum class GatewayConnectOutcome {
  online,         // hello-ok received
  nothing_there,  // connection refused: no listener
  not_a_gateway,  // something answered, but not our gateway's handshake
  timed_out,      // no answer within the caller's wait
};

// One persistent WebSocket connection to the OpenClaw gateway. All network work runs on
// a thread of its own with its own GLib main context, so it behaves the same under the
// GTK main loop and in the headless runner. Callbacks (responses, run events) run on
// that thread and must not block.
//
// After a connection that reached hello-ok drops, the client reconnects by itself with
// a growing pause (250 ms doubling up to 8 s) until the gateway answers again; runs that
// were in flight are told the connection was lost (the gateway does not resume them for
// a new connection).
class GatewayClient {
 public:
  using ResponseHandler = std::function<void(Result<nlohmann::json> payload)>;
  struct RunWatcher {
    // A "chat" or "agent" event whose payload names the run.
    std::function<void(const std::string& event, const nlohmann::json& payload)> on_event;
    // The connection ended while the run was watched; the watcher is dropped.
    std::function<void(const std::string& reason)> on_lost;
  };

  GatewayClient();
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // Online at once when already connected to `endpoint`; otherwise (re)connects and waits
  // up to `timeout` for the handshake. `detail` receives the failure's text.
  GatewayConnectOutcome connect(const GatewayEndpoint& endpoint, std::chrono::milliseconds timeout,
                                std::string* detail = nullptr);
  bool online() const;
  // Closes the connection and stops reconnecting.
  void disconnect();

  // Sends a request; `handler` gets the payload of the response, or its error message
  // (also when the client is not online or the connection drops first). An interim
  // answer with status "accepted" keeps the handler for the final one and is passed on
  // too.
  void request(const std::string& method, nlohmann::json params, ResponseHandler handler);
  // The first answer, waiting at most `timeout`.
  Result<nlohmann::json> request_blocking(const std::string& method, nlohmann::json params,
                                          std::chrono::milliseconds timeout);

  void watch_run(const std::string& run_id, RunWatcher watcher);
  void unwatch_run(const std::string& run_id);

  // From the last hello-ok.
  std::uint64_t max_payload() const;
  std::chrono::milliseconds tick_interval() const;
  // How many times the handshake succeeded on this client.
  std::uint64_t connections() const;
  // When a connection that had reached hello-ok last dropped.
  std::optional<std::chrono::steady_clock::time_point> last_lost_at() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillfen
