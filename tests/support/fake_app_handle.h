/*
 * Declares test doubles for the Window and AppHandle interfaces. Their state sits in public fields
 * that a test presets before the code under test runs and inspects afterwards. FakeAppHandle also
 * records every emitted event with a timestamp and lets a test block until the events it expects
 * arrive. A window made through `create_window` is shared between the handle's map and the caller,
 * so `fake_window` reaches the very object the code under test holds.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"

namespace quillfen::test {

struct RecordedEvent {
  std::string name;
  Json payload;
  // Steady-clock time of construction, so gaps between events can be measured.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// A window that records the operations made on it.
class FakeWindow : public Window {
 public:
  // Only `label()` reads `config_` here. `create_window` copies visibility, on-top and size into
  // the fields below.
  explicit FakeWindow(WindowConfig config) : config_(std::move(config)) {}
  std::string label() const override { return config_.label; }
  Result<bool> is_visible() override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<std::optional<WorkArea>> current_monitor_work_area() override;
  Result<WindowSize> outer_size() override;
  Status set_position(int x, int y) override;
  Status set_always_on_top(bool on_top) override;

  // Test controls and observations.
  std::mutex mutex;
  WindowConfig config_;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  // Setting this to nullopt makes `current_monitor_work_area` report no monitor. The defaults
  // apply when a test sets nothing.
  std::optional<WorkArea> work_area = WorkArea{0, 0, 1920, 1080};
  WindowSize size{140, 140};
  // Empty until `set_position` is first called.
  std::optional<std::pair<int, int>> position;
  std::optional<std::string> fail_with;  // every operation fails with this text
  // Operation names in call order, failed calls included.
  std::vector<std::string> calls;
};

// Records every event; windows live in memory.
class FakeAppHandle : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  Result<std::filesystem::path> app_data_dir() const override;
  Status open_url(const std::string& url, const std::optional<std::string>& with) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // Waits until `predicate` holds for the recorded events, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& predicate,
                std::chrono::milliseconds timeout);
  // Waits until an event of this name has been emitted `count` times.
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout,
                      std::size_t count = 1);
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);

  // These fields are public and set by tests. An empty `app_data_dir_` makes `app_data_dir` fail.
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::filesystem::path> app_data_dir_;
  // When set, `create_window` fails with this text.
  std::optional<std::string> create_window_error;
  // Each URL with its `with` argument, in call order.
  std::vector<std::pair<std::string, std::optional<std::string>>> opened_urls;

 private:
  // Mutable so the const `events()` can lock it. It guards `events_` and `windows_`, and
  // `open_url`'s writes.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace quillfen::test
