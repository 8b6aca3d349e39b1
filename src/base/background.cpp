/*
 * Starts work on detached threads and keeps count of named work so that shutdown can wait for it.
 * spawn_detached adds the name to a shared multiset before the thread starts; the thread removes
 * it and notifies once its work returns. wait_for_background_work waits on that notification until
 * the set is empty or the deadline passes. spawn_service starts a thread that is never counted.
 */
#include "base/background.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace quillfen {
namespace {

struct RunningWork {
  std::mutex mutex;
  std::condition_variable ended;
  // A multiset, since one name can run several times; erase(find) removes a single instance.
  std::multiset<std::string> names;
};

// Never destroyed: detached work may still end while the process exits.
RunningWork& running_work() {
  static RunningWork* work = new RunningWork();
  return *work;
}

Status start_thread(std::string_view what, std::move_only_function<void()> work) {
  try {
    // std::thread throws system_error when no thread can be created, and then the work never runs.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    return fail("Failed to start " + std::string(what) + ": " + error.what());
  }
  return {};
}

}  // namespace

Status spawn_detached(std::string_view what, std::move_only_function<void()> work) {
  RunningWork& running = running_work();
  std::string name(what);
  {
    std::lock_guard lock(running.mutex);
    // The name is counted before the thread starts, so the thread cannot finish and erase it
    // before it is inserted.
    running.names.insert(name);
  }
  auto started = start_thread(what, [&running, name, work = std::move(work)]() mutable {
    work();
    std::lock_guard lock(running.mutex);
    running.names.erase(running.names.find(name));
    running.ended.notify_all();
  });
  if (!started) {
    // Undo the count when the thread never started, so waiters do not wait for it.
    std::lock_guard lock(running.mutex);
    running.names.erase(running.names.find(name));
  }
  return started;
}

Status spawn_service(std::string_view what, std::move_only_function<void()> work) {
  return start_thread(what, std::move(work));
}

std::vector<std::string> wait_for_background_work(std::chrono::steady_clock::time_point deadline) {
  RunningWork& running = running_work();
  std::unique_lock lock(running.mutex);
  // The predicate also covers spurious wakeups and a set that is already empty.
  running.ended.wait_until(lock, deadline, [&] { return running.names.empty(); });
  return {running.names.begin(), running.names.end()};
}

}  // namespace quillfen
