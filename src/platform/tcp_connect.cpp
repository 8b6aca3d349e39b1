/*
 * Checks whether a TCP port accepts connections. It starts a non-blocking connect, waits up to the
 * timeout for the socket to become writable, then reads its pending error.
 */
#include "platform/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::platform {

bool tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only numeric IPv4 addresses parse; a host name returns false without any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    // A timeout or a poll failure leaves `connected` false.
    int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace quillfen::platform
