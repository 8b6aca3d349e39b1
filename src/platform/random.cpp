#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace quillfen::platform {
namespace {

std::uint8_t random_byte() {
  static thread_local std::uint8_t pool[256];
  static thread_local std::size_t used = sizeof pool;
  // A forked child must not hand out the same bytes as its parent.
  static thread_local pid_t owner = 0;
  if (owner != ::getpid()) {
    owner = ::getpid();
    used = sizeof pool;
  }
  if (used == sizeof pool) {
    std::size_t filled = 0;
    while (filled < sizeof pool) {
      ssize_t got = ::getrandom(pool + filled, sizeof pool - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        std::abort();  // no secure randomness: refuse to make predictable secrets
      }
      filled += static_cast<std::size_t>(got);
    }
    used = 0;
  }
  return pool[used++];
}

}  // namespace

std::string random_alphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr unsigned kCount = sizeof kAlphabet - 1;  // 62
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::uint8_t byte = random_byte();
    // Rejection sampling keeps every character equally likely.
    if (byte >= 248) continue;
    out.push_back(kAlphabet[byte % kCount]);
  }
  return out;
}

}  // namespace quillfen::platform
