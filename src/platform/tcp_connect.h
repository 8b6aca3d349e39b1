#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillfen::platform {

// True when a TCP connection to host:port is accepted within `timeout`; the
// connection is closed at once.
bool tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quillfen::platform
