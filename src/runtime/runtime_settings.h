#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quillfen {

// The runtime's fixed values. The application uses these defaults; tests pick free
// ports and short waits.
struct RuntimeSettings {
  std::string gateway_host = "127.0.0.1";
  std::uint16_t gateway_port = 18789;
  std::uint16_t control_port = 18791;
  std::chrono::milliseconds connect_timeout{250};
  std::chrono::milliseconds gateway_wait_limit{20000};
  std::chrono::milliseconds gateway_wait_interval{400};
  // How long a health check waits for the gateway's hello-ok.
  std::chrono::milliseconds gateway_handshake_timeout{5000};
  std::chrono::milliseconds cron_watcher_interval{12000};
  std::filesystem::path port_tool = "/usr/bin/lsof";

  std::string gateway_address() const {
    return "ws://" + gateway_host + ":" + std::to_string(gateway_port);
  }
  std::string control_url() const {
    return "http://" + gateway_host + ":" + std::to_string(control_port) + "/";
  }
};

}  // namespace quillfen
