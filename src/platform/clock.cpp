/*
 * Reads the wall clock as Unix-epoch milliseconds or seconds, clamped at zero, and formats an
 * epoch time in milliseconds as a local date and minute.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace quillfen::platform {

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_seconds() { return now_millis() / 1000; }

std::string format_local_minutes(std::uint64_t epoch_millis) {
  // Sub-second milliseconds are dropped before the conversion.
  std::time_t seconds = static_cast<std::time_t>(epoch_millis / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace quillfen::platform
