/*
 * Provides in-memory fakes of the app handle and its windows for tests. Each FakeWindow operation
 * takes the window's own mutex, records its name in `calls`, and returns the `fail_with` error
 * before touching any state; otherwise it sets or returns a public field the test can read or
 * preset. FakeAppHandle appends emitted events under `mutex_` and notifies `changed_`, so every
 * emit makes `wait_for` re-check its predicate. Windows made by `create_window` are kept by label,
 * and `get_window` and `fake_window` hand back that same object.
 */
#include "support/fake_app_handle.h"

namespace quillfen::test {

// The name is recorded before the failure check, so a failing call still shows in `calls`. The
// lock_guard lives in the function's scope and stays held through the state change that follows.
#define FAKE_WINDOW_OP(name)                          \
  std::lock_guard lock(mutex);                        \
  calls.push_back(name);                              \
  if (fail_with) return fail(*fail_with);

Result<bool> FakeWindow::is_visible() {
  FAKE_WINDOW_OP("is_visible");
  return visible;
}
Status FakeWindow::show() {
  FAKE_WINDOW_OP("show");
  visible = true;
  return {};
}
Status FakeWindow::unminimize() {
  FAKE_WINDOW_OP("unminimize");
  minimized = false;
  return {};
}
Status FakeWindow::set_focus() {
  FAKE_WINDOW_OP("set_focus");
  focused = true;
  return {};
}
Result<std::optional<WorkArea>> FakeWindow::current_monitor_work_area() {
  // The recorded name is "current_monitor", not the method name, so tests must look for that
  // string.
  FAKE_WINDOW_OP("current_monitor");
  return work_area;
}
Result<WindowSize> FakeWindow::outer_size() {
  FAKE_WINDOW_OP("outer_size");
  return size;
}
Status FakeWindow::set_position(int x, int y) {
  FAKE_WINDOW_OP("set_position");
  position = std::make_pair(x, y);
  return {};
}
Status FakeWindow::set_always_on_top(bool on_top) {
  FAKE_WINDOW_OP("set_always_on_top");
  always_on_top = on_top;
  return {};
}

// The RecordedEvent's `at` is stamped here as it is built. The lock is released before notify_all
// so woken waiters can take `mutex_` at once.
void FakeAppHandle::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
  }
  changed_.notify_all();
}

// Returns null for an unknown label.
std::shared_ptr<Window> FakeAppHandle::get_window(const std::string& label) {
  return fake_window(label);
}

std::shared_ptr<FakeWindow> FakeAppHandle::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// When `create_window_error` is set, nothing is created. A second window with the same label
// replaces the first in the map, while earlier holders keep the old object. Fields not copied from
// `config`, such as the 1920x1080 work area, keep their defaults.
Result<std::shared_ptr<Window>> FakeAppHandle::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (create_window_error) return fail(*create_window_error);
  auto window = std::make_shared<FakeWindow>(config);
  window->visible = config.visible;
  window->always_on_top = config.always_on_top;
  window->size = {config.width, config.height};
  windows_[config.label] = window;
  return std::shared_ptr<Window>(window);
}

Result<std::filesystem::path> FakeAppHandle::app_data_dir() const {
  if (!app_data_dir_) return fail("no application data directory");
  return *app_data_dir_;
}

Status FakeAppHandle::open_url(const std::string& url, const std::optional<std::string>& with) {
  std::lock_guard lock(mutex_);
  opened_urls.emplace_back(url, with);
  return {};
}

// Returns a copy, so callers iterate it without holding the lock.
std::vector<RecordedEvent> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Filters a snapshot, so events emitted during the loop are not seen.
std::vector<RecordedEvent> FakeAppHandle::events_named(const std::string& name) const {
  std::vector<RecordedEvent> out;
  for (auto& event : events()) {
    if (event.name == name) out.push_back(event);
  }
  return out;
}

// The predicate is checked once before any waiting, so events already recorded satisfy it at once.
// On timeout, the predicate's last result is returned. It runs with `mutex_` held, so it must not
// call `events()` or any other member that locks.
bool FakeAppHandle::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& predicate,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool FakeAppHandle::wait_for_event(const std::string& name, std::chrono::milliseconds timeout,
                                   std::size_t count) {
  return wait_for(
      [&](const std::vector<RecordedEvent>& events) {
        std::size_t seen = 0;
        // For example, with events [a, b, a] and name "a", `seen` is 2, so `count` 2 passes and
        // `count` 3 keeps waiting.
        for (auto& event : events) seen += event.name == name;
        return seen >= count;
      },
      timeout);
}

}  // namespace quillfen::test
