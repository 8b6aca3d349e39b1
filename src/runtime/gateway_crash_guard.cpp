/*
 * Counts gateway runs in a row that ended within kShortLife of starting. A longer run resets the
 * count, and held gives its text once the count reaches kShortExitsBeforeHold.
 */
#include "runtime/gateway_crash_guard.h"

namespace quillfen {

void GatewayCrashGuard::started(Clock::time_point at) { started_at_ = at; }

void GatewayCrashGuard::ended(Clock::time_point noticed_at,
                              std::optional<Clock::time_point> connection_lost_at,
                              const std::string& cause) {
  // An end with no recorded start is ignored, so one exit that is reported twice counts once.
  if (!started_at_) return;
  Clock::time_point ended_at = noticed_at;
  // A drop after the start and before the notice dates the end: started at 0 s, lost at 10 s and
  // noticed at 40 s counts as a 10 s life, which is short.
  if (connection_lost_at && *connection_lost_at >= *started_at_ &&
      *connection_lost_at < noticed_at) {
    ended_at = *connection_lost_at;
  }
  bool short_life = ended_at - *started_at_ < kShortLife;
  started_at_.reset();
  short_exits_ = short_life ? short_exits_ + 1 : 0;
  if (!cause.empty()) cause_ = cause;
}

std::optional<std::string> GatewayCrashGuard::held() const {
  if (short_exits_ < kShortExitsBeforeHold) return std::nullopt;
  std::string text = "OpenClaw Gateway stopped " + std::to_string(short_exits_) +
                     " times right after starting, so it is not restarted";
  return cause_.empty() ? text + "." : text + ": " + cause_;
}

void GatewayCrashGuard::forget() {
  started_at_.reset();
  short_exits_ = 0;
  cause_.clear();
}

}  // namespace quillfen
