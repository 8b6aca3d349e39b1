#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillfen {

// Counts exits of our gateway that come soon after it started. After a few in a row
// (a channel plugin that takes it down, say) it is not started again by itself, since
// every restart would end the same way; the user's Retry or a configuration change
// lets it try again.
class GatewayCrashGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // A gateway that ran for less than this before it ended counts as a failed start.
  static constexpr std::chrono::seconds kShortLife{30};
  static constexpr int kShortExitsBeforeHold = 3;

  void started(Clock::time_point at);
  // Our gateway was found ended at `noticed_at`; when our connection to it dropped after
  // it started, that moment is when it ended. `cause` is the line that says why.
  void ended(Clock::time_point noticed_at, std::optional<Clock::time_point> connection_lost_at,
             const std::string& cause);
  // The text to show while no further start is made.
  std::optional<std::string> held() const;
  void forget();

 private:
  std::optional<Clock::time_point> started_at_;
  int short_exits_ = 0;
  std::string cause_;
};

}  // namespace quillfen
