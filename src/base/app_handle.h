#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace quillfen {

struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  std::optional<WindowSize> min_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool refuse_close = false;
  // Closing hides the window; the process and its other windows live on.
  bool hide_on_close = false;
};

// One window of the shell. Operations may be called from any thread; the shell
// marshals them to its main loop and waits for the answer.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // The work area of the monitor the window is on, or none when it is on no monitor.
  virtual Result<std::optional<WorkArea>> current_monitor_work_area() = 0;
  virtual Result<WindowSize> outer_size() = 0;
  virtual Status set_position(int x, int y) = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
};

// The application handle: events to every window, window lookup and creation,
// the resource and data directories, and the system browser.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Thread-safe; never waits for any page.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;

  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The per-identifier application data directory (the token file lives there).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
};

}  // namespace quillfen
