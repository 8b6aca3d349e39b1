#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace quillfen::e2e {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A private X server (Xvfb) and D-Bus session bus, with a temporary home for the
// programs started in them. Both are stopped by PID when destroyed.
class XSession {
 public:
  static Result<std::unique_ptr<XSession>> start(int width = 1280, int height = 800);
  ~XSession();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The environment of a program of this session.
  EnvChanges env() const;

  // Runs an X tool (xdotool, xwininfo, import) to its end in this session.
  Result<platform::Output> run_tool(const std::string& program,
                                    const std::vector<std::string>& args) const;

 private:
  XSession() = default;
  test::TempDir home_;
  std::optional<platform::Process> xvfb_;
  std::optional<platform::Process> dbus_;
  std::string display_;
  std::string bus_address_;
};

// Stops a child: SIGTERM, then SIGKILL when it has not ended within `grace`.
void stop_process(platform::Process& process,
                  std::chrono::milliseconds grace = std::chrono::seconds(5));

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Visible windows whose title is exactly `title`.
std::vector<std::string> find_windows(const XSession& session, const std::string& title);
std::optional<WindowGeometry> window_geometry(const XSession& session, const std::string& id);
std::optional<std::string> window_name(const XSession& session, const std::string& id);
bool window_viewable(const XSession& session, const std::string& id);
// Bits per pixel of the window's visual; 32 means it has an alpha channel.
std::optional<int> window_depth(const XSession& session, const std::string& id);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
Status request_close(const XSession& session, const std::string& id);

}  // namespace quillfen::e2e
