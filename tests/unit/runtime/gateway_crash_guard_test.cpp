#include "runtime/gateway_crash_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using Clock = GatewayCrashGuard::Clock;

// One life of the gateway: how long until it was noticed ended, and when (if at all) the
// connection to it dropped, both after its start.
struct Life {
  Clock::duration noticed;
  std::optional<Clock::duration> lost = std::nullopt;
  std::string cause = "boom";
};

TEST(GatewayCrashGuard, HoldsBackAfterThreeShortLivesInARowWithTheLastCause) {
  struct Case {
    std::string name;
    std::vector<Life> lives;
    std::optional<std::string> held;
  };
  const std::string held_prefix =
      "OpenClaw Gateway stopped 3 times right after starting, so it is not restarted";
  const std::vector<Case> cases = {
      {"two short lives", {{1s}, {2s}}, std::nullopt},
      {"three short lives", {{1s}, {2s}, {29s, std::nullopt, "last"}}, held_prefix + ": last"},
      {"a long life in between starts over", {{1s}, {2s}, {31s}, {1s}, {1s}}, std::nullopt},
      // Found ended minutes later, but its connection dropped seconds after it started.
      {"the dropped connection dates the end",
       {{10min, 4s}, {10min, 4s}, {10min, 4s}},
       held_prefix + ": boom"},
      // A drop of an earlier connection (before this start) says nothing of this one.
      {"an older drop is ignored", {{1s}, {1s}, {10min, -5s}}, std::nullopt},
      {"no cause keeps the last one", {{1s}, {1s, std::nullopt, "first"}, {1s, std::nullopt, ""}},
       held_prefix + ": first"},
  };
  for (const auto& c : cases) {
    GatewayCrashGuard guard;
    Clock::time_point now{};
    for (const auto& life : c.lives) {
      guard.started(now);
      std::optional<Clock::time_point> lost;
      if (life.lost) lost = now + *life.lost;
      guard.ended(now + life.noticed, lost, life.cause);
      now += life.noticed + 1s;
    }
    EXPECT_EQ(guard.held(), c.held) << c.name;
  }
}

TEST(GatewayCrashGuard, ForgettingLetsItStartAgainAndAnEndWithoutAStartCountsNothing) {
  GatewayCrashGuard guard;
  Clock::time_point now{};
  for (int i = 0; i < 3; ++i) {
    guard.started(now);
    guard.ended(now + 1s, std::nullopt, "");
  }
  EXPECT_EQ(guard.held(),
            "OpenClaw Gateway stopped 3 times right after starting, so it is not restarted.");
  guard.forget();
  EXPECT_EQ(guard.held(), std::nullopt);
  // Ends noticed twice (or of a gateway we did not start) count once at most.
  guard.started(now);
  for (int i = 0; i < 5; ++i) guard.ended(now + 1s, std::nullopt, "x");
  EXPECT_EQ(guard.held(), std::nullopt);
}

}  // namespace
}  // namespace quillfen
