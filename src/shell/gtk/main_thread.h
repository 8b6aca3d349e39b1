#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace quillfen::gtk {

// Marks the calling thread as the one that runs the GTK main loop.
void set_main_thread();
bool on_main_thread();

// Runs `job` on the main loop, in posting order. Thread-safe; never waits.
void dispatch(std::function<void()> job);

// Runs `job` on the main loop and waits for its value; runs it at once when called on
// the main thread, so main-thread callers never wait on themselves.
template <typename Fn>
auto run_on_main(Fn&& job) -> std::invoke_result_t<Fn> {
  using T = std::invoke_result_t<Fn>;
  if (on_main_thread()) return job();
  std::promise<T> promise;
  auto answer = promise.get_future();
  dispatch([&] {
    if constexpr (std::is_void_v<T>) {
      job();
      promise.set_value();
    } else {
      promise.set_value(job());
    }
  });
  return answer.get();
}

}  // namespace quillfen::gtk
