/*
 * Tests how the Dispatcher schedules and answers commands. Serial commands run one at a time, in
 * call order, on a single thread other than the caller's. Async commands run outside that queue.
 * Waiting identical SerialRead calls share one run but never across a write. Work given to
 * run_before_calls holds back every call, and unknown names, errors and exceptions all come back
 * as replies. Replies collects results from any dispatcher thread under its mutex and lets the
 * test block until a count is reached.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/core_state.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// A core state over an empty home whose gateway port nothing listens on.
struct DispatchFixture : testing::Test {
  // Declared before state, which reads home.path() during its own initialisation.
  test::TempDir home;
  // A free port nobody listens on, so anything that probes the gateway fails fast, and no skills.
  CoreState state{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port()}),
      {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
};

// Collects replies and lets the test wait for a number of them.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, CommandResult>> received;

  // The callback may run on a dispatcher thread, so each result is appended under the mutex and
  // waiters are woken.
  CommandReply to(std::string name) {
    return [this, name](CommandResult result) {
      std::lock_guard lock(mutex);
      received.emplace_back(name, std::move(result));
      changed.notify_all();
    };
  }
  // False after 10 s, so a missing reply fails the ASSERT instead of hanging the test.
  bool wait(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and replies that arrived before the wait began.
    return changed.wait_for(lock, 10s, [&] { return received.size() >= count; });
  }
};

TEST_F(DispatchFixture, RunsSerialCommandsOneAtATimeInCallOrderOnOneThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  CommandTable table;
  table.add("step", [&](CommandContext&, const Args& args) -> CommandResult {
    // fetch_add returns the earlier count, so any nonzero value means another run was still in
    // progress.
    if (running.fetch_add(1) != 0) overlap++;
    // The sleep widens each run so any overlap would be caught.
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard lock(mutex);
      order.push_back(args.raw()["n"].get<int>());
      threads.insert(std::this_thread::get_id());
    }
    running--;
    return Json(nullptr);
  });
  Replies replies;
  {
    // The dispatcher is destroyed at the end of this scope, before order and threads are read.
    Dispatcher dispatcher(table, CommandContext{state, app});
    for (int n = 0; n < 20; ++n) dispatcher.dispatch("step", Json{{"n", n}}, replies.to("step"));
    ASSERT_TRUE(replies.wait(20));
  }
  std::vector<int> expected(20);
  for (int n = 0; n < 20; ++n) expected[n] = n;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(threads.size(), 1u);
  // The worker thread is not the test thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DispatchFixture, AnswersSerialCommandsWhileAnAsyncCommandIsStillInFlight) {
  std::promise<void> release;
  auto released = release.get_future().share();
  CommandTable table;
  table.add(
      "slow_profile",
      [released](CommandContext&, const Args&) -> CommandResult {
        // Blocks until released; as an Async command it must not hold up the serial queue.
        released.wait();
        return Json("profile");
      },
      ExecutionMode::Async);
  table.add("quick", [](CommandContext&, const Args&) -> CommandResult { return Json(1); });
  Replies replies;
  Dispatcher dispatcher(table, CommandContext{state, app});
  dispatcher.dispatch("slow_profile", Json::object(), replies.to("slow_profile"));
  dispatcher.dispatch("quick", Json::object(), replies.to("quick"));
  dispatcher.dispatch("quick", Json::object(), replies.to("quick"));
  // Both quick replies must come while slow_profile still blocks.
  ASSERT_TRUE(replies.wait(2));
  {
    std::lock_guard lock(replies.mutex);
    EXPECT_EQ(replies.received[0].first, "quick");
    EXPECT_EQ(replies.received[1].first, "quick");
  }
  release.set_value();
  ASSERT_TRUE(replies.wait(3));
  std::lock_guard lock(replies.mutex);
  EXPECT_EQ(replies.received[2].first, "slow_profile");
  // The slow reply arrives last, with the command's own value.
  EXPECT_EQ(*replies.received[2].second, Json("profile"));
}

TEST_F(DispatchFixture, IdenticalWaitingReadsShareOneRunButNeverPassAWrite) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> value{0};
  std::mutex mutex;
  std::vector<std::string> runs;
  CommandTable table;
  // Occupies the serial queue so every following call waits behind it.
  table.add("hold", [released](CommandContext&, const Args&) -> CommandResult {
    released.wait();
    return Json(nullptr);
  });
  table.add(
      "read",
      [&](CommandContext&, const Args& args) -> CommandResult {
        std::lock_guard lock(mutex);
        runs.push_back(args.raw().dump());
        return Json{{"asked", args.raw()}, {"value", value.load()}};
      },
      ExecutionMode::SerialRead);
  table.add("write", [&](CommandContext&, const Args&) -> CommandResult {
    // Reads after this write must see 7; a read that passed the write would see 0.
    value = 7;
    return Json(nullptr);
  });
  Replies replies;
  Dispatcher dispatcher(table, CommandContext{state, app});
  dispatcher.dispatch("hold", Json::object(), replies.to("hold"));
  // Waiting behind "hold": the second and fourth call join the first (the third, a read
  // with other arguments, may be passed); the last may not pass the write.
  dispatcher.dispatch("read", Json{{"a", 1}}, replies.to("read 1"));
  dispatcher.dispatch("read", Json{{"a", 1}}, replies.to("read 1"));
  dispatcher.dispatch("read", Json{{"a", 2}}, replies.to("read 2"));
  dispatcher.dispatch("read", Json{{"a", 1}}, replies.to("read 1"));
  dispatcher.dispatch("write", Json::object(), replies.to("write"));
  dispatcher.dispatch("read", Json{{"a", 1}}, replies.to("read 1 after the write"));
  release.set_value();
  ASSERT_TRUE(replies.wait(7));

  std::lock_guard lock(replies.mutex);
  // Three runs: one shared by the three {"a":1} calls before the write, one for {"a":2}, one for
  // the read after the write.
  EXPECT_EQ(runs, (std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":1})"}));
  std::vector<std::string> names;
  for (auto& [name, result] : replies.received) {
    names.push_back(name);
    if (name == "hold" || name == "write") continue;
    ASSERT_TRUE(result) << name;
    // Every joined call gets the result of the run it shared.
    EXPECT_EQ((*result)["asked"]["a"], name == "read 2" ? 2 : 1) << name;
    EXPECT_EQ((*result)["value"], name == "read 1 after the write" ? 7 : 0) << name;
  }
  // The joined reads are answered together where the first one was queued, so "read 2" comes after
  // all three.
  EXPECT_EQ(names, (std::vector<std::string>{"hold", "read 1", "read 1", "read 1", "read 2",
                                             "write", "read 1 after the write"}));
}

TEST_F(DispatchFixture, CallsArrivingBeforeTheStartUpWorkEndsWaitForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> work_done{false};
  std::atomic<int> ran_early{0};
  CommandTable table;
  // Counts any run that starts before the start-up work has set work_done.
  auto check = [&](CommandContext&, const Args&) -> CommandResult {
    if (!work_done) ran_early++;
    return Json(nullptr);
  };
  table.add("serial", check);
  table.add("read", check, ExecutionMode::SerialRead);
  table.add("async", check, ExecutionMode::Async);
  std::promise<void> second;
  auto second_released = second.get_future().share();
  table.add(
      "async_held",
      [second_released](CommandContext&, const Args&) -> CommandResult {
        second_released.wait();
        return Json(nullptr);
      },
      ExecutionMode::Async);
  Replies replies;
  Dispatcher dispatcher(table, CommandContext{state, app});
  // The work blocks until released, then sleeps 20 ms before marking itself done, so a call let
  // through early would be seen.
  dispatcher.run_before_calls([&] {
    released.wait();
    std::this_thread::sleep_for(20ms);
    work_done = true;
  });
  dispatcher.dispatch("async", Json::object(), replies.to("async"));
  dispatcher.dispatch("serial", Json::object(), replies.to("serial"));
  dispatcher.dispatch("read", Json::object(), replies.to("read"));
  // For 100 ms nothing may be answered, the async call included.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(replies.mutex);
    EXPECT_TRUE(replies.received.empty());
  }
  release.set_value();
  ASSERT_TRUE(replies.wait(3));
  // None of the three calls ran before the work ended.
  EXPECT_EQ(ran_early.load(), 0);

  // Once it has ended, async calls start at once again: a serial call is answered
  // while one still runs.
  dispatcher.dispatch("async_held", Json::object(), replies.to("async_held"));
  // Queued after async_held, yet answered while async_held still blocks.
  dispatcher.dispatch("serial", Json::object(), replies.to("serial"));
  ASSERT_TRUE(replies.wait(4));
  {
    std::lock_guard lock(replies.mutex);
    // Index 3 is the first reply after the first three.
    EXPECT_EQ(replies.received[3].first, "serial");
  }
  second.set_value();
  // Waits for async_held's reply once it is released, before the dispatcher is destroyed.
  ASSERT_TRUE(replies.wait(5));
}

// Names match exactly: a case change, trailing space, empty string or unknown name is rejected.
TEST_F(DispatchFixture, DeclinesUnknownAndWronglyCasedNamesWithoutRunningAnything) {
  std::atomic<int> calls{0};
  CommandTable table;
  table.add("load_settings", [&](CommandContext&, const Args&) -> CommandResult {
    calls++;
    return Json(nullptr);
  });
  Replies replies;
  Dispatcher dispatcher(table, CommandContext{state, app});
  // Five unknown names, so five UnknownCommand replies are awaited.
  for (const char* name : {"LOAD_SETTINGS", "Load_settings", "load_settings ", "", "nope"}) {
    dispatcher.dispatch(name, Json::object(), replies.to(name));
  }
  ASSERT_TRUE(replies.wait(5));
  std::lock_guard lock(replies.mutex);
  for (auto& [name, result] : replies.received) {
    ASSERT_FALSE(result) << name;
    // Rejected names never reach load_settings, checked by calls staying 0.
    EXPECT_EQ(result.error().kind, CommandError::Kind::UnknownCommand) << name;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(DispatchFixture, PassesErrorTextsThroughUnchangedAndTurnsExceptionsIntoReplies) {
  CommandTable table;
  table.add("poisoned", [](CommandContext&, const Args&) -> CommandResult {
    // The error text is passed through word for word, and a returned error has kind Failed.
    return std::unexpected(CommandError(std::string("poisoned lock: another task failed inside")));
  });
  table.add("throws", [](CommandContext&, const Args&) -> CommandResult {
    // The exception's message "boom" becomes the error message of the reply.
    throw std::runtime_error("boom");
  });
  Replies replies;
  Dispatcher dispatcher(table, CommandContext{state, app});
  dispatcher.dispatch("poisoned", Json::object(), replies.to("poisoned"));
  dispatcher.dispatch("throws", Json::object(), replies.to("throws"));
  ASSERT_TRUE(replies.wait(2));
  std::lock_guard lock(replies.mutex);
  ASSERT_FALSE(replies.received[0].second);
  EXPECT_EQ(replies.received[0].second.error().message,
            "poisoned lock: another task failed inside");
  EXPECT_EQ(replies.received[0].second.error().kind, CommandError::Kind::Failed);
  ASSERT_FALSE(replies.received[1].second);
  EXPECT_EQ(replies.received[1].second.error().message, "boom");
}

}  // namespace
}  // namespace quillfen
