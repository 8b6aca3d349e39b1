#include "base/background.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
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
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizer itself needs the memory the limit takes away and aborts first.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  // A fresh process, so no stack of an earlier thread is cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_room_for_a_thread(), testing::ExitedWithCode(0),
              "Failed to start the test work: Resource temporarily unavailable\\|ran=0");
}

TEST(BackgroundWork, DetachedWorkIsWaitedForAndServicesAreNot) {
  using namespace std::chrono_literals;
  std::promise<void> release_work;
  std::promise<void> release_service;
  auto work_gate = release_work.get_future().share();
  auto service_gate = release_service.get_future().share();
  ASSERT_TRUE(spawn_service("the test listener", [service_gate] { service_gate.wait(); }));
  ASSERT_TRUE(spawn_detached("the test pairing", [work_gate] { work_gate.wait(); }));

  auto left = wait_for_background_work(std::chrono::steady_clock::now() + 100ms);
  EXPECT_NE(std::find(left.begin(), left.end(), "the test pairing"), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), "the test listener"), left.end());

  release_work.set_value();
  left = wait_for_background_work(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(std::find(left.begin(), left.end(), "the test pairing"), left.end());
  release_service.set_value();
}

}  // namespace
}  // namespace quillfen
