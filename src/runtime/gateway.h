#pragma once

#include <cstdint>
#include <memory>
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

// Starts our gateway unless one listens already, then waits for it. A start already in
// progress elsewhere makes this return success at once.
Status start_gateway_blocking(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// Runs start_gateway_blocking on a detached thread; a failure becomes "bootstrap_error".
void start_gateway_in_background(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app);

// Polls the port and the log until the gateway is reachable or the wait limit passes.
Status wait_for_gateway(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// The first step of every operation that needs the agent: succeed when the gateway
// listens, else start it and wait.
Status ensure_gateway_ready(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app);

// Kills the gateway we started (if any) and starts again, so the new channel
// configuration is read. A gateway we did not start is left alone.
Status reload_gateway_after_channel_change(const RuntimeManager& manager,
                                           const std::shared_ptr<AppHandle>& app);

GatewayStatus gateway_status(const RuntimeManager& manager);

}  // namespace quillfen
