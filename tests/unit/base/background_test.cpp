#include "base/background.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace quillfen {
namespace {

TEST(SpawnDetached, RunsMoveOnlyWorkOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran_on;
  auto answer = ran_on.get_future();
  auto owned = std::make_unique<int>(7);
  auto started = spawn_detached("the test work", [&ran_on, owned = std::move(owned)] {
    if (*owned == 7) ran_on.set_value(std::this_thread::get_id());
  });
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(answer.get(), std::this_thread::get_id());
}

// Leaves no address space for a thread's stack, so the system refuses the thread; prints
// the error and ends the process.
[[noreturn]] void spawn_without_room_for_a_thread() {
  rlimit limit{0, 0};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  bool ran = false;
  auto started = spawn_detached("the test work", [&ran] { ran = true; });
  if (started) std::_Exit(1);
  std::fprintf(stderr, "%s|ran=%d\n", started.error().c_str(), ran);
  std::_Exit(0);
}

TEST(SpawnDetached, ARefusedThreadIsAnErrorNamingTheWork) {
  // A fresh process, so no stack of an earlier thread is cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_room_for_a_thread(), testing::ExitedWithCode(0),
              "Failed to start the test work: Resource temporarily unavailable\\|ran=0");
}

}  // namespace
}  // namespace quillfen
