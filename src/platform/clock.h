#pragma once

#include <cstdint>
#include <string>

namespace quillfen::platform {

// Milliseconds since the Unix epoch (0 if the clock is earlier).
std::uint64_t now_millis();
// Whole seconds since the Unix epoch (0 if the clock is earlier).
std::uint64_t now_seconds();
// "YYYY-MM-DD HH:MM" in the local time zone for epoch milliseconds.
std::string format_local_minutes(std::uint64_t epoch_millis);

}  // namespace quillfen::platform
