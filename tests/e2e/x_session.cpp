/*
 * Starts a private Xvfb display and a session D-Bus daemon for tests. Each child reports its
 * display number or bus address on the first line of its piped stdout. env() hands that display,
 * that bus and XDG folders under the session's home to child programs, with GDK forced to X11.
 * run_tool runs helper programs in that environment, and the window functions parse xdotool and
 * xwininfo output or send X client messages directly. stop_process and wait_until are the shared
 * polling helpers, and the destructor stops dbus before Xvfb.
 */
#include "x_session.h"

#include <X11/Xlib.h>
#include <signal.h>
// Xlib's macro would rename our Status type.
#undef Status

#include <regex>
#include <sstream>
#include <thread>

namespace quillfen::e2e {

using namespace std::chrono_literals;

namespace {

// The first line a child writes to its piped standard output.
Result<std::string> first_line(platform::Process& process, const std::string& what) {
  // Only the first line is read. An empty line or end of stream means the child closed stdout or
  // died before reporting, so it counts as a failed start.
  platform::LineReader reader(process.stdout_fd());
  auto line = reader.next_line();
  if (!line || line->empty()) return fail(what + " did not start");
  return *line;
}

}  // namespace

void stop_process(platform::Process& process, std::chrono::milliseconds grace) {
  // An already finished child is not signalled. In the loop a try_wait error also ends the wait,
  // since nothing more can be learned about the child.
  if (auto ended = process.try_wait(); ended && *ended) return;
  (void)process.kill(SIGTERM);
  // Polls every 50 ms until the grace period runs out. Then SIGKILL follows, and wait() reaps the
  // child so no zombie is left.
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = process.try_wait(); !ended || *ended) return;
    std::this_thread::sleep_for(50ms);
  }
  (void)process.kill(SIGKILL);
  (void)process.wait();
}

// The condition runs before the deadline check, so a zero timeout still tries once. A 30 s timeout
// gives about 300 tries, 100 ms apart.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

Result<std::unique_ptr<XSession>> XSession::start(int width, int height) {
  std::unique_ptr<XSession> session(new XSession());
  // -displayfd: the server picks a free display and writes its number to stdout.
  platform::SpawnOptions xvfb{
      .program = "/usr/bin/Xvfb",
      .args = {"-displayfd", "1", "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
               // A black root: what shows where no window draws is known.
               "-br"}};
  xvfb.stdin_spec = platform::Null{};
  xvfb.stdout_spec = platform::Pipe{};
  xvfb.stderr_spec = platform::Null{};
  session->xvfb_ = TRY(platform::Process::spawn(xvfb));
  // The line holds the bare display number, so "1" becomes ":1" as DISPLAY expects.
  session->display_ = ":" + TRY(first_line(*session->xvfb_, "Xvfb"));

  platform::SpawnOptions dbus{
      .program = "/usr/bin/dbus-daemon",
      .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"}};
  dbus.stdin_spec = platform::Null{};
  dbus.stdout_spec = platform::Pipe{};
  dbus.stderr_spec = platform::Null{};
  session->dbus_ = TRY(platform::Process::spawn(dbus));
  // --print-address=1 writes the bus address to fd 1, the pipe read here.
  session->bus_address_ = TRY(first_line(*session->dbus_, "dbus-daemon"));
  for (const char* dir : {".local/share", ".config", ".cache", "runtime"}) {
    std::filesystem::create_directories(session->home() / dir);
  }
  // XDG_RUNTIME_DIR must be owned by and accessible only to the user, so the mode is set to owner
  // rwx only.
  std::filesystem::permissions(session->home() / "runtime", std::filesystem::perms::owner_all);
  return session;
}

XSession::~XSession() {
  // Stopped in the reverse of their start order.
  if (dbus_) stop_process(*dbus_);
  if (xvfb_) stop_process(*xvfb_);
}

// GDK_BACKEND=x11 and the WAYLAND_DISPLAY entry steer GTK programs to the Xvfb display.
// NO_AT_BRIDGE=1 keeps the accessibility bridge out of the bare session.
EnvChanges XSession::env() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"HOME", home().string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", (home() / "runtime").string()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
}

Result<platform::Output> XSession::run_tool(const std::string& program,
                                            const std::vector<std::string>& args) const {
  platform::SpawnOptions options{.program = program, .args = args, .env = env()};
  options.stdin_spec = platform::Null{};
  return platform::run_and_capture(options);
}

std::vector<std::string> find_windows(const XSession& session, const std::string& title) {
  // xdotool takes --name as a regex, so the anchors make it match the whole title rather than any
  // part of it.
  auto output = session.run_tool("/usr/bin/xdotool",
                                 {"search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  if (!output) return ids;
  std::istringstream lines(output->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::optional<WindowGeometry> window_geometry(const XSession& session, const std::string& id) {
  auto output = session.run_tool("/usr/bin/xdotool", {"getwindowgeometry", id});
  if (!output || !output->status.success()) return std::nullopt;
  // Position can be negative, and [\s\S]* crosses the line break to Geometry. Groups 1 to 4 give
  // x, y, width and height in that order.
  static const std::regex pattern(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
  std::smatch match;
  if (!std::regex_search(output->stdout_text, match, pattern)) return std::nullopt;
  return WindowGeometry{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]),
                        std::stoi(match[4])};
}

std::optional<std::string> window_name(const XSession& session, const std::string& id) {
  auto output = session.run_tool("/usr/bin/xdotool", {"getwindowname", id});
  if (!output || !output->status.success()) return std::nullopt;
  // xdotool ends the name with a newline, which would otherwise break equality checks.
  std::string name = output->stdout_text;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool window_viewable(const XSession& session, const std::string& id) {
  // Only "IsViewable" counts; "IsUnmapped" and "IsUnviewable" both give false.
  auto output = session.run_tool("/usr/bin/xwininfo", {"-id", id});
  return output && output->status.success() &&
         output->stdout_text.find("Map State: IsViewable") != std::string::npos;
}

std::optional<int> window_depth(const XSession& session, const std::string& id) {
  auto output = session.run_tool("/usr/bin/xwininfo", {"-id", id});
  if (!output || !output->status.success()) return std::nullopt;
  static const std::regex pattern(R"(Depth: (\d+))");
  std::smatch match;
  if (!std::regex_search(output->stdout_text, match, pattern)) return std::nullopt;
  return std::stoi(match[1]);
}

Status request_close(const XSession& session, const std::string& id) {
  Display* display = XOpenDisplay(session.display().c_str());
  if (display == nullptr) return fail("cannot open display " + session.display());
  XEvent event{};
  event.xclient.type = ClientMessage;
  // Window ids from xdotool are decimal, so stoul parses them. A non-numeric id throws.
  event.xclient.window = static_cast<::Window>(std::stoul(id));
  // This is a WM_PROTOCOLS/WM_DELETE_WINDOW client message, the same polite close request a window
  // manager sends. The window's owner decides whether to close.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask, the event goes to the client that created the window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return {};
}

}  // namespace quillfen::e2e
