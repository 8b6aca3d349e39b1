/*
 * Runs the real application binary end to end, in three ways. In a private X session with its log
 * captured, it checks the two windows' geometry, hints, icon, transparency and pixels, closing and
 * relaunching, the tray menu over D-Bus, the hand-off of deep links and set-up failures. Through
 * WebKitWebDriver, it drives the dashboard page's message bridge directly. Without a display, it
 * checks the headless runner's JSON lines and exit statuses. RunningApp owns the session and the
 * launched process and prints the log on failure; WebDriverSession adds a driver process and an
 * HTTP client on top, and ends its session before the base fixture tears down.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/test_env.h"
#include "status_notifier_watcher.h"
#include "x_session.h"

namespace quillfen::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kApp = QUILLFEN_APP_BINARY;
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// The lines in which WebKit reports a page's errors: "CONSOLE ERROR message" for
// console.error, "source:line:column: CONSOLE JS ERROR message" for uncaught exceptions.
std::vector<std::string> console_errors(const std::string& log) {
  // Matches "CONSOLE ERROR " at the start of a line or "CONSOLE <WORD> ERROR " after ": ", e.g.
  // "app.js:3:7: CONSOLE JS ERROR boom"; a line such as "CONSOLE WARN x" does not match.
  static const std::regex pattern(R"((^|: )CONSOLE ([A-Z]+ )?ERROR )");
  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, pattern)) errors.push_back(line);
  }
  return errors;
}

// How many processes below `root` have a command name starting with `prefix`.
int descendants_named(pid_t root, const std::string& prefix) {
  // Builds a parent-to-children map from every process's stat, then walks it depth-first from
  // root, so grandchildren count too and root itself never does.
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = test::read_text(entry.path() / "stat");
    // The name lies between the first '(' and the last ')', since a command name may itself hold
    // parentheses or spaces; the state and the parent PID follow the last ')'.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // atoi reads the leading PID and stops at the space after it.
    pid_t pid = std::atoi(stat.c_str());
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    names[pid] = stat.substr(open + 1, close - open - 1);
    children[parent].push_back(pid);
  }
  int count = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    for (pid_t child : children[next]) {
      // Matched as a prefix because the kernel truncates command names to 15 characters, hence
      // callers pass names such as "WebKitWebProces".
      if (names[child].rfind(prefix, 0) == 0) ++count;
      pending.push_back(child);
    }
  }
  return count;
}

// The real application in a private X session, with its output in a log file.
class RunningApp : public testing::Test {
 protected:
  // Each test gets its own X session and home directory; the log lives in that home so TearDown
  // can print it.
  void SetUp() override {
    auto session = XSession::start(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
    log_ = session_->home() / "app.log";
  }

  void TearDown() override {
    // The app is stopped first, so the printed log holds everything it wrote.
    if (app_) stop_process(*app_);
    if (HasFailure()) std::cerr << "application log:\n" << test::read_text(log_) << "\n";
  }

  // No packaged runtime and loopback-only service addresses: this tests the shell alone.
  EnvChanges app_env() const {
    EnvChanges env = session_->env();
    std::filesystem::create_directories(session_->home() / "resources");
    env.emplace_back("QUILLFEN_RESOURCE_DIR", (session_->home() / "resources").string());
    env.emplace_back("QUILLFEN_WEB_BASE_URL", "http://127.0.0.1:9");
    env.emplace_back("QUILLFEN_API_BASE_URL", "http://127.0.0.1:9/api");
    return env;
  }

  void launch(std::vector<std::string> args = {}) {
    platform::SpawnOptions options{.program = kApp, .args = std::move(args), .env = app_env()};
    options.stdin_spec = platform::Null{};
    // Both streams go to the one log file that the tests search.
    options.stdout_spec = platform::ToFile{log_};
    options.stderr_spec = platform::ToFile{log_, false};
    auto started = platform::Process::spawn(options);
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
    // The ids as one look saw them both: later looks may race a window being mapped.
    ASSERT_TRUE(wait_until(
        [&] {
          main_id_ = window_id("Quillfen");
          pet_id_ = window_id("Quillfen Pet");
          return main_id_ && pet_id_;
        },
        60s))
        << "the two windows did not appear";
  }

  std::optional<std::string> window_id(const std::string& title) const {
    auto ids = find_windows(*session_, title);
    // Zero or several matching windows both count as not found, so a title must match exactly one
    // window.
    if (ids.size() != 1) return std::nullopt;
    return ids.front();
  }

  std::string log() const { return test::read_text(log_); }

  std::unique_ptr<XSession> session_;
  std::optional<std::string> main_id_;
  std::optional<std::string> pet_id_;
  fs::path log_;
  std::optional<platform::Process> app_;
};

TEST_F(RunningApp, OpensTheDashboardAndThePetWindowInTheBottomRightCorner) {
  launch();
  auto main = main_id_;
  auto pet = pet_id_;
  ASSERT_TRUE(main && pet);
  EXPECT_EQ(window_name(*session_, *main), std::optional<std::string>("Quillfen"));
  EXPECT_EQ(window_name(*session_, *pet), std::optional<std::string>("Quillfen Pet"));

  auto main_geometry = window_geometry(*session_, *main);
  ASSERT_TRUE(main_geometry);
  EXPECT_EQ(main_geometry->width, 1180);
  EXPECT_EQ(main_geometry->height, 780);

  // Without a window manager the work area is the whole screen.
  ASSERT_TRUE(wait_until(
      [&] {
        auto geometry = window_geometry(*session_, *pet);
        // The pet window sits 20 pixels in from the bottom-right corner: on the 1280 x 800 screen
        // with a 140-pixel window, that is x 1120, y 640. The position is polled because it may be
        // set after mapping.
        return geometry && geometry->x == kScreenWidth - 140 - 20 &&
               geometry->y == kScreenHeight - 140 - 20;
      },
      10s));
  auto pet_geometry = window_geometry(*session_, *pet);
  ASSERT_TRUE(pet_geometry);
  EXPECT_EQ(pet_geometry->width, 140);
  EXPECT_EQ(pet_geometry->height, 140);
  // Both windows carry the application icon (128 x 128 first).
  for (const auto& id : {*main, *pet}) {
    auto icon = session_->run_tool("/usr/bin/xprop", {"-id", id, "_NET_WM_ICON"});
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->stdout_text.find("Icon (128 x 128)"), std::string::npos)
        << icon->stdout_text.substr(0, 200);
  }
  // What the window manager is told: the dashboard's minimum size; the pet window fixed
  // at 140 x 140, without decorations (Motif hints: decorations field 0), above others.
  auto properties = [&](const std::string& id) {
    auto output = session_->run_tool(
        "/usr/bin/xprop", {"-id", id, "WM_NORMAL_HINTS", "_NET_WM_STATE", "_MOTIF_WM_HINTS"});
    return output ? output->stdout_text : std::string();
  };
  std::string main_properties = properties(*main);
  EXPECT_NE(main_properties.find("program specified minimum size: 980 by 640"), std::string::npos)
      << main_properties;
  EXPECT_EQ(main_properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << main_properties;
  std::string pet_properties = properties(*pet);
  for (const char* expected :
       {"program specified minimum size: 140 by 140", "program specified maximum size: 140 by 140",
        "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE", "_MOTIF_WM_HINTS) = 0x2, 0x0,"}) {
    EXPECT_NE(pet_properties.find(expected), std::string::npos) << expected << "\n"
                                                                << pet_properties;
  }
  // The pet window's visual carries alpha, so the desktop shows where the page is clear.
  EXPECT_EQ(window_depth(*session_, *pet), std::optional<int>(32));
  // The dashboard is not transparent and keeps a 24-bit visual.
  EXPECT_EQ(window_depth(*session_, *main), std::optional<int>(24));

  // Let the pages paint, then keep a picture of both windows for a person to look at.
  std::this_thread::sleep_for(3s);
  // Both windows' pages live in one web process.
  EXPECT_EQ(descendants_named(app_->pid(), "WebKitWebProces"), 1);
  // Screenshots go to the build tree, outside the per-test home, so they remain after the session
  // ends.
  fs::path shots = fs::path(QUILLFEN_BINARY_DIR) / "e2e-artifacts";
  fs::create_directories(shots);
  auto shot = session_->run_tool("/usr/bin/import",
                                 {"-window", "root", (shots / "shell-windows.png").string()});
  ASSERT_TRUE(shot && shot->status.success()) << (shot ? shot->stderr_text : shot.error());
  // Xvfb has no compositor: the pet window then shows the icon on an opaque white disc
  // (not a black square, not nothing), and the corners of its square show what lies below.
  auto pixel = [&](int x, int y) {
    auto shown = session_->run_tool(
        "/usr/bin/import", {"-window", "root", "-crop",
                            "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"});
    // A failed capture yields text with no colour in it, so the checks below fail rather than
    // pass.
    return shown && shown->status.success() ? shown->stdout_text : std::string("no picture");
  };
  // The same corner position as above: x 1120, y 640.
  int pet_x = kScreenWidth - 140 - 20, pet_y = kScreenHeight - 140 - 20;
  // Right of the dashboard, so only the pet window can draw here: the disc's white ring.
  EXPECT_NE(pixel(pet_x + 130, pet_y + 70).find("#FFFFFF"), std::string::npos);
  // The square's top-right corner lies outside the disc: the black root shows.
  EXPECT_NE(pixel(pet_x + 138, pet_y + 2).find("#000000"), std::string::npos);

  // The log is searched for page errors, critical warnings and the build error that the
  // application prints when set-up fails.
  std::string output = log();
  EXPECT_EQ(console_errors(output), std::vector<std::string>{}) << output;
  EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
  EXPECT_EQ(output.find("error while building"), std::string::npos) << output;
}

TEST_F(RunningApp, ClosingTheDashboardHidesItAndLaunchingAgainBringsItBack) {
  launch();
  auto pet = pet_id_;
  auto main = main_id_;
  ASSERT_TRUE(pet && main);
  // The pet window is asked to close first; it must still be viewable afterwards.
  ASSERT_TRUE(request_close(*session_, *pet));
  // The same request hides the dashboard, so it does reach the application.
  ASSERT_TRUE(request_close(*session_, *main));
  ASSERT_TRUE(wait_until([&] { return !window_viewable(*session_, *main); }, 10s))
      << "dashboard stayed open";
  EXPECT_TRUE(window_viewable(*session_, *pet));
  // try_wait yields an optional status, and an empty one means the process is still running.
  auto still_running = app_->try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(still_running->has_value()) << "the application ended";

  // Launched again without a link, as from the desktop entry: the same window returns.
  platform::SpawnOptions second{.program = kApp, .args = {}, .env = app_env()};
  second.stdin_spec = platform::Null{};
  // The second launch runs to completion and must succeed, while the first process keeps running.
  auto output = platform::run_and_capture(second);
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  EXPECT_TRUE(wait_until([&] { return window_viewable(*session_, *main); }, 10s))
      << "the dashboard did not come back";
}

TEST_F(RunningApp, OffersOpenNewChatAndQuitInTheTrayAndQuitEndsTheApplication) {
  // The watcher starts before the launch, so the app finds a tray host to register with.
  auto watcher = StatusNotifierWatcher::start(session_->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  launch();
  ASSERT_TRUE(wait_until([&] { return (*watcher)->registered().has_value(); }, 20s))
      << "no status icon registered with the tray host";
  auto item = *(*watcher)->registered();
  auto call = [&](const std::string& path, std::vector<std::string> args) {
    // "--" keeps arguments such as -1 from reading as options.
    std::vector<std::string> all = {"call",          "--session", "--dest", item.bus_name,
                                    "--object-path", path,        "--method", args.front(), "--"};
    // Every argument after the method name follows the "--".
    all.insert(all.end(), args.begin() + 1, args.end());
    auto output = session_->run_tool("/usr/bin/gdbus", all);
    if (!output) return "gdbus: " + output.error();
    return output->status.success() ? output->stdout_text : "gdbus failed: " + output->stderr_text;
  };
  std::string title = call(item.object_path, {"org.freedesktop.DBus.Properties.Get",
                                              "org.kde.StatusNotifierItem", "Title"});
  EXPECT_NE(title.find("'Quillfen'"), std::string::npos) << title;
  std::string menu_property = call(item.object_path, {"org.freedesktop.DBus.Properties.Get",
                                                      "org.kde.StatusNotifierItem", "Menu"});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(menu_property, found, std::regex(R"(objectpath '([^']+)')")))
      << menu_property;
  std::string menu = found[1];
  // GetLayout from the root item (parent 0) with unlimited depth (-1) and no property filter, so
  // every item is listed with its label.
  std::string layout = call(menu, {"com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []"});
  auto id_of = [&](const std::string& label) -> std::string {
    std::smatch match;
    // Extracts an item's id from gdbus's printed layout, e.g. "(3, {'label': <'Quit'>" gives "3";
    // the result is empty when the label is absent.
    std::regex pattern("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    return std::regex_search(layout, match, pattern) ? std::string(match[1]) : std::string();
  };
  for (const char* label : {"Open Quillfen", "New Chat", "Quit"}) {
    EXPECT_FALSE(id_of(label).empty()) << label << " missing from\n" << layout;
  }

  // "Open Quillfen" brings a closed dashboard back.
  auto main = main_id_;
  ASSERT_TRUE(main);
  ASSERT_TRUE(request_close(*session_, *main));
  ASSERT_TRUE(wait_until([&] { return !window_viewable(*session_, *main); }, 10s));
  // Event arguments: the item id, the event "clicked", an integer variant as data and a zero
  // timestamp.
  call(menu, {"com.canonical.dbusmenu.Event", id_of("Open Quillfen"), "clicked", "<0>", "0"});
  EXPECT_TRUE(wait_until([&] { return window_viewable(*session_, *main); }, 10s));

  call(menu, {"com.canonical.dbusmenu.Event", id_of("Quit"), "clicked", "<0>", "0"});
  std::optional<platform::ExitStatus> ended;
  ASSERT_TRUE(wait_until(
      [&] {
        auto status = app_->try_wait();
        // The status is kept outside the lambda for the success check below.
        if (status && status->has_value()) ended = **status;
        return ended.has_value();
      },
      15s))
      << "Quit did not end the application";
  EXPECT_TRUE(ended->success()) << log();
  // Reset so TearDown does not stop a process that has already exited.
  app_.reset();
}

TEST_F(RunningApp, HandsASecondLaunchsDeepLinkToTheFirstProcessAndExits) {
  launch();
  // Besides the valid link, an option-like argument and a link without "//" are passed; only the
  // valid link is expected in the log, and only once.
  platform::SpawnOptions second{.program = kApp,
                                .args = {"--ignored", "quillfen://auth/success", "quillfen:/no"},
                                .env = app_env()};
  second.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(second);
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;

  ASSERT_TRUE(
      wait_until([&] { return log().find("quillfen://auth/success") != std::string::npos; }, 10s))
      << log();
  std::string text = log();
  // The first and last positions coincide only if the link appears exactly once in the log.
  EXPECT_EQ(text.find("quillfen://auth/success"), text.rfind("quillfen://auth/success"))
      << "handled more than once:\n"
      << text;
  EXPECT_EQ(text.find("quillfen:/no"), std::string::npos) << text;
  // Still one application with one pair of windows.
  EXPECT_TRUE(window_viewable(*session_, *main_id_));
  EXPECT_TRUE(window_viewable(*session_, *pet_id_));
}

TEST_F(RunningApp, HandsTheDeepLinksOfTheFirstLaunchToTheDeepLinkListener) {
  // The link goes to the first launch itself; the listener's log line carries it after "url=".
  launch({"quillfen://auth/success"});
  EXPECT_TRUE(wait_until(
      [&] { return log().find("url=quillfen://auth/success") != std::string::npos; }, 10s))
      << log();
}

TEST_F(RunningApp, OpensEvenWhenTheBuiltInSkillsCannotBeInstalled) {
  // A file where the skills directory belongs makes every skill write fail.
  test::write_text(session_->home() / ".quillfen" / "skills", "not a directory");
  launch();
  // Set-up logs the skill failure and carries on instead of ending.
  EXPECT_TRUE(wait_until(
      [&] { return log().find("Failed to sync embedded skills: ") != std::string::npos; }, 10s))
      << log();
  // Set-up went on: the pet window is there and the application keeps running.
  EXPECT_TRUE(window_viewable(*session_, *pet_id_));
  auto running = app_->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
}

TEST_F(RunningApp, StopsWithTheBuildErrorWhenTheDataDirectoryCannotBeNamed) {
  EnvChanges env = app_env();
  // With both unset, there is no base from which to name the data directory; the app must exit 1
  // with the build error on stderr.
  env.emplace_back("HOME", std::nullopt);
  env.emplace_back("XDG_DATA_HOME", std::nullopt);
  platform::SpawnOptions options{.program = kApp, .env = env};
  options.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status.code, std::optional<int>(1));
  EXPECT_NE(output->stderr_text.find("error while building wevra application: "), std::string::npos)
      << output->stderr_text;
}

// Drives the dashboard page through WebKitWebDriver, as the UI end-to-end tests do.
class WebDriverSession : public RunningApp {
 protected:
  void SetUp() override {
    RunningApp::SetUp();
    // A fatal failure in the base SetUp, such as no X session, leaves nothing to drive.
    if (HasFatalFailure()) return;
    // A free port per test keeps driver instances from colliding.
    port_ = test::free_port();
    platform::SpawnOptions options{.program = "/usr/bin/WebKitWebDriver",
                                   .args = {"--port=" + std::to_string(port_)},
                                   .env = app_env()};
    options.stdin_spec = platform::Null{};
    options.stdout_spec = platform::ToFile{log_};
    options.stderr_spec = platform::ToFile{log_, false};
    auto started = platform::Process::spawn(options);
    ASSERT_TRUE(started) << started.error();
    driver_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    // Polled until the driver's HTTP server answers /status.
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(client_->Get("/status")); }, 20s));

    // The session asks the driver to start this binary itself with --automation; no launch()
    // happens in this fixture.
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", kApp.string()}, {"args", {"--automation"}}}}}}}}};
    auto created = post("/session", capabilities);
    ASSERT_TRUE(created.contains("value") && created["value"].contains("sessionId"))
        << created.dump();
    session_id_ = created["value"]["sessionId"].get<std::string>();
  }

  void TearDown() override {
    // The session is deleted before the driver is stopped, so the driver can end the app it
    // started.
    if (!session_id_.empty()) client_->Delete("/session/" + session_id_);
    // The driver ends the application it started; whatever is left ends with the driver.
    if (driver_) stop_process(*driver_);
    RunningApp::TearDown();
  }

  Json post(const std::string& path, const Json& body) {
    auto response = client_->Post(path, body.dump(), "application/json");
    // A transport failure becomes {"error": ...}; a body that is not JSON parses to a discarded
    // value instead of throwing.
    if (!response) return Json{{"error", httplib::to_string(response.error())}};
    return Json::parse(response->body, nullptr, false);
  }

  // Runs `script` in the page; it ends by calling its last argument with the answer.
  Json execute_async(const std::string& script) {
    return post("/session/" + session_id_ + "/execute/async",
                Json{{"script", script}, {"args", Json::array()}})["value"];
  }

  // Posts one call with the page's own bridge and returns {ok, value}.
  Json call(const std::string& command, const Json& args) {
    // The fixed id lets the temporary resolve pick out this call's answer and pass every other
    // answer on to the page's own handler.
    Json message = {{"id", "e2e-call"}, {"cmd", command}, {"args", args}};
    // The message is dumped twice, once to JSON text and then as a JSON string literal, so the
    // page posts the text itself, as its own bridge does.
    return execute_async(R"(
      const done = arguments[arguments.length - 1];
      const bridge = window.__QUILLFEN__;
      const original = bridge.resolve;
      bridge.resolve = (id, ok, value) => {
        if (id !== "e2e-call") return original.call(bridge, id, ok, value);
        bridge.resolve = original;
        done({ ok, value });
      };
      window.webkit.messageHandlers.quillfen.postMessage()" +
                         Json(message.dump()).dump() + R"();)");
  }

  std::uint16_t port_ = 0;
  std::optional<platform::Process> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_id_;
};

TEST_F(WebDriverSession, TheDashboardPageAnswersCommandsThroughTheBridge) {
  // Polls every 100 ms until the bridge global exists, then answers with the window label injected
  // at document start.
  Json ready = execute_async(R"(
    const done = arguments[arguments.length - 1];
    const check = () => window.__QUILLFEN__ ? done(window.__QUILLFEN_LABEL__) : setTimeout(check, 100);
    check();)");
  EXPECT_EQ(ready, "main");

  Json settings = call("load_settings", Json::object());
  EXPECT_EQ(settings["ok"], true) << settings.dump();
  // The driver does not keep key order; the headless runner's test checks it.
  EXPECT_EQ(nlohmann::json(settings["value"]),
            nlohmann::json::parse(R"({"theme":"sunset","dock_side":"right","auto_start":false,)"
                                  R"("always_on_top":true,"auto_check_updates":true})"));

  Json saved = call("save_settings", {{"settings",
                                       {{"theme", "night"},
                                        {"dock_side", "left"},
                                        {"auto_start", true},
                                        {"always_on_top", false},
                                        {"auto_check_updates", false}}}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(call("load_settings", Json::object())["value"]["theme"], "night");

  // A settings object that lacks fields is refused, with an error that mentions "settings".
  Json missing = call("save_settings", {{"settings", {{"theme", "x"}}}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["value"].get<std::string>().find("settings"), std::string::npos);

  // Command names are case-sensitive, so the upper-case name is unknown.
  Json unknown = call("LOAD_SETTINGS", Json::object());
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_TRUE(unknown["value"].is_string()) << unknown.dump();

  // An answer reaches the page as the very text the shell sent, whatever it holds.
  const std::string odd = "LOAD \"x\" \\ </script> \u2028 \u00fc ${x} `y` \x01 ');";
  // The odd name holds quotes, a backslash, a closing script tag, U+2028, a non-ASCII letter,
  // template syntax and a control byte; it must come back unchanged inside the error message.
  Json odd_answer = call(odd, Json::object());
  EXPECT_EQ(odd_answer["ok"], false);
  EXPECT_EQ(odd_answer["value"], "Command " + odd + " not found") << odd_answer.dump();

  // Events reach the page: signing out announces the new status.
  Json event = execute_async(R"(
    const done = arguments[arguments.length - 1];
    const bridge = window.__QUILLFEN__;
    const original = bridge.emit;
    bridge.emit = (name, payload) => {
      original.call(bridge, name, payload);
      if (name === "auth_status_changed") {
        bridge.emit = original;
        done({ name, payload });
      }
    };
    window.webkit.messageHandlers.quillfen.postMessage(
        JSON.stringify({ id: "e2e-sign-out", cmd: "sign_out", args: {} }));)");
  EXPECT_EQ(event["name"], "auth_status_changed") << event.dump();
  EXPECT_EQ(event["payload"]["phase"], "signed_out") << event.dump();

  // The opener command must refuse a file URL from the page.
  Json opener = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(opener["ok"], false) << opener.dump();

  // Page errors reach the log, so finding none there means something.
  std::string before = log();
  // One console.error and one uncaught exception should each add a log line; the callback answers
  // after 200 ms, by which point both have fired.
  execute_async(R"(
    console.error("e2e console marker");
    setTimeout(() => { throw new Error("e2e uncaught marker"); });
    setTimeout(() => arguments[arguments.length - 1](true), 200);)");
  // Waits until the log holds at least two more error lines than it did before.
  ASSERT_TRUE(wait_until(
      [&] { return console_errors(log()).size() >= console_errors(before).size() + 2; }, 5s))
      << log();
  // Any error found before the markers would be a real page error.
  EXPECT_EQ(console_errors(before), std::vector<std::string>{}) << before;
}

// The headless runner: no display, JSON lines on standard output.
struct HeadlessRunner : testing::Test {
  test::TempDir home;

  platform::Output invoke(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--invoke"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(home / "resources");
    // The display variables and the session bus address are unset, so the runner must work with no
    // display and no bus.
    platform::SpawnOptions options{.program = kApp,
                                   .args = argv,
                                   .env = {{"DISPLAY", std::nullopt},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                           {"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"QUILLFEN_RESOURCE_DIR", (home / "resources").string()},
                                           {"QUILLFEN_WEB_BASE_URL", "http://127.0.0.1:9"},
                                           {"QUILLFEN_API_BASE_URL", "http://127.0.0.1:9/api"}}};
    options.stdin_spec = platform::Null{};
    auto output = platform::run_and_capture(options);
    EXPECT_TRUE(output) << output.error();
    // A failed spawn is already recorded as a test failure; an empty Output lets the caller's
    // checks still run.
    return output ? *output : platform::Output{};
  }
};

TEST_F(HeadlessRunner, PrintsTheDefaultSettingsWithoutADisplay) {
  auto output = invoke({"load_settings"});
  // The exact text pins down key order, compact formatting and the single trailing newline.
  EXPECT_EQ(output.stdout_text,
            "{\"result\":{\"theme\":\"sunset\",\"dock_side\":\"right\",\"auto_start\":false,"
            "\"always_on_top\":true,\"auto_check_updates\":true}}\n");
  EXPECT_EQ(output.status.code, std::optional<int>(0)) << output.stderr_text;
}

TEST_F(HeadlessRunner, ExitsTwoForAnUnknownCommandOrBadArguments) {
  auto unknown = invoke({"LOAD_SETTINGS"});
  EXPECT_EQ(unknown.status.code, std::optional<int>(2));
  Json line = Json::parse(unknown.stdout_text, nullptr, false);
  ASSERT_TRUE(line.is_object()) << unknown.stdout_text;
  EXPECT_TRUE(line["error"].is_string());

  // Bad arguments to a known command exit 2, like an unknown command.
  auto bad = invoke({"save_settings", R"({"settings": {"theme": "x"}})"});
  EXPECT_EQ(bad.status.code, std::optional<int>(2)) << bad.stdout_text;
  // No command at all is a usage error.
  auto usage = invoke({});
  EXPECT_EQ(usage.status.code, std::optional<int>(2)) << usage.stdout_text;
}

TEST_F(HeadlessRunner, AnswersWindowCommandsWithoutWindows) {
  auto dashboard = invoke({"open_dashboard"});
  EXPECT_EQ(dashboard.stdout_text, "{\"result\":null}\n");
  EXPECT_EQ(dashboard.status.code, std::optional<int>(0));

  auto pet = invoke({"toggle_pet_window"});
  // Toggling the pet needs a window, so it fails with status 1 and an error naming headless mode,
  // while open_dashboard succeeds with null.
  EXPECT_EQ(pet.status.code, std::optional<int>(1));
  Json line = Json::parse(pet.stdout_text, nullptr, false);
  ASSERT_TRUE(line.is_object()) << pet.stdout_text;
  EXPECT_NE(line["error"].get<std::string>().find("headless"), std::string::npos);
}

TEST_F(HeadlessRunner, ExitsThreeWhenTheAwaitedEventDoesNotCome) {
  // load_settings emits no chat_done, so the 0.5 s timeout runs out after the result has been
  // printed.
  auto output = invoke({"load_settings", "--until", "chat_done", "--timeout", "0.5"});
  EXPECT_EQ(output.status.code, std::optional<int>(3)) << output.stdout_text;
  EXPECT_TRUE(output.stdout_text.starts_with("{\"result\":")) << output.stdout_text;
}

}  // namespace
}  // namespace quillfen::e2e
