#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_settings.h"

namespace quillfen {

// The reply of get_gateway_status.
struct GatewayStatus {
  bool connected = false;
  std::string runtime;
  std::string endpoint;
  std::string control_url;
  std::uint64_t latency_ms = 0;
  std::string updated_at;

  bool operator==(const GatewayStatus&) const = default;
};

// Keys in declaration order.
Json to_json(const GatewayStatus& status);

// "gateway" "--port" <port> "--bind" "custom" "--verbose" "--allow-unconfigured"
std::vector<std::string> gateway_args(const RuntimeSettings& settings);

// Starts our gateway unless one answers already, then waits for it. A start already in
// progress elsewhere is waited for, and its gateway must answer.
Status start_gateway_blocking(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// Runs start_gateway_blocking on a detached thread; a failure becomes "bootstrap_error".
void start_gateway_in_background(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app);

// Tries the handshake until the gateway answers, our child exits (the error holds the
// last error line of its log) or the wait limit passes.
Status wait_for_gateway(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// The first step of every operation that needs the agent: succeed when the gateway
// answers the handshake, else start it and wait. A port held by another program fails
// with port_in_use_text.
Status ensure_gateway_ready(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// Kills the gateway we started (if any) and starts again, so the new channel
// configuration is read. A gateway we did not start is left alone.
Status reload_gateway_after_channel_change(const RuntimeManager& manager,
                                           const std::shared_ptr<AppHandle>& app);

// The status reply; connected means the gateway answered our handshake.
GatewayStatus gateway_status(const RuntimeManager& manager);

// Connects the manager's gateway client unless it is online (waiting at most the
// handshake timeout by default).
GatewayConnectOutcome connect_gateway(const RuntimeManager& manager,
                                      std::optional<std::chrono::milliseconds> timeout = {},
                                      std::string* detail = nullptr);
// Whether the gateway answers with hello-ok; an open port alone is not enough.
bool gateway_online(const RuntimeManager& manager);
// "Port 18789 is in use by another program."
std::string port_in_use_text(const RuntimeSettings& settings);

// Emitted (without payload) when OpenClaw's view of the channels changed: list them again.
inline constexpr const char* kChannelsChangedEvent = "channels_changed";

// Lets a gateway that kept stopping right after it started be started again: the user
// asked (Retry) or the configuration changed.
void forget_gateway_exits(const RuntimeManager& manager);

}  // namespace quillfen
