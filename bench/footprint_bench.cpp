// Footprint of the real application, as a signed-in user meets it on a later start: the
// runtime installed in a private HOME by the headless runner, its gateway listening,
// the sign-in token in place. Prints launch to the painted dashboard (median of several
// launches, driven through WebKitWebDriver under a private Xvfb), the resident memory of
// the application and of its web processes idle and after streamed chat replies sent
// through the page (answered by the development account service's model through the real
// gateway and agent), and the sizes of the embedded interface and of the runtime.
// It ends the gateway it caused, by PID, after checking that it runs in its own HOME.
//
// Usage: footprint_bench [--launches N] [--replies N] [--settle SECONDS]
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_config.h"
#include "runtime/runtime_paths.h"
#include "runtime/runtime_settings.h"
#include "support/dev_service.h"
#include "support/test_env.h"
#include "support/webdriver.h"
#include "x_session.h"

namespace {

using namespace quillfen;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The application binary. It is spawned as the headless runner, passed to the WebDriver as the
// browser binary, and compared with /proc/<pid>/exe to find the application.
const fs::path kApp = QUILLFEN_APP_BINARY;
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// Set by the SIGINT and SIGTERM handler. The poll loops check it so that run returns normally and
// the destructors of Launch and GatewayReaper still run.
std::atomic<bool> interrupted{false};
void on_signal(int) { interrupted = true; }

// Page helpers: the dashboard's "New Chat" button, the chat bubbles, the status line.
constexpr const char* kPageHelpers = R"(
const visible = (e) => !!(e && (e.offsetWidth || e.offsetHeight || e.getClientRects().length));
const newChat = () => [...document.querySelectorAll('button')]
  .find((e) => visible(e) && e.textContent.trim() === 'New Chat');
const replies = () => [...document.querySelectorAll('[data-testid=assistant-bubble]')];
const statusLine = () => (document.querySelector('[data-testid=status-line]') || {}).textContent || '';
)";

// Returns the given clock in seconds. The bench times with CLOCK_BOOTTIME because /proc starttime
// is counted from boot.
double seconds_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The whole file as bytes. The result is empty when the file cannot be opened, for example when
// the process is gone.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [11] utime,
// [12] stime, [19] starttime.
std::vector<std::string> stat_fields(pid_t pid) {
  // Splitting starts after the last ')' because the command name itself may hold spaces and
  // parentheses. close + 2 skips ") ". The list is empty when no ')' is found.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// When the process started, in CLOCK_BOOTTIME seconds (clock-tick resolution).
std::optional<double> start_time(pid_t pid) {
  // starttime is in clock ticks; at 100 ticks per second, 12345 ticks give 123.45 s. Returns empty
  // for a process whose stat cannot be read.
  auto fields = stat_fields(pid);
  if (fields.size() < 20) return std::nullopt;
  return std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time the process has used, in milliseconds.
double cpu_ms(pid_t pid) {
  // utime plus stime in ticks, converted to ms; at 100 Hz, 30 + 20 ticks give 500 ms. Returns 0
  // for a process that is gone.
  auto fields = stat_fields(pid);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Only the all-digit entries of /proc, which are the process directories.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Direct children only, by the ppid field. Processes that vanish mid-scan give empty fields and
// are skipped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (pid_t pid : all_pids()) {
    auto fields = stat_fields(pid);
    if (fields.size() > 1 && std::stoi(fields[1]) == parent) children.push_back(pid);
  }
  return children;
}

// The kernel truncates comm to 15 characters, so the WebKit checks below match "WebKitWebProces"
// and "WebKitNetworkPr" as prefixes.
std::string comm_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Signal 0 tests that the process exists and can be signalled. The /proc check is required as
// well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid)); }

// A field of /proc/<pid>/status or smaps_rollup in KiB ("VmRSS", "Pss"), 0 when gone.
long kib_field(const fs::path& file, const std::string& key) {
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Sums over a set of processes. `processes` counts only those that were still resident when
// sampled.
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  int processes = 0;
};

// A process whose VmRSS reads 0 is skipped and not counted, whether it has exited or has no
// resident memory.
Memory memory_of(const std::vector<pid_t>& pids) {
  Memory memory;
  for (pid_t pid : pids) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    long rss = kib_field(proc / "status", "VmRSS");
    if (rss == 0) continue;
    memory.rss_kib += rss;
    memory.pss_kib += kib_field(proc / "smaps_rollup", "Pss");
    ++memory.processes;
  }
  return memory;
}

// The web and network processes WebKit started for the application.
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> web;
  for (pid_t child : children_of(app)) {
    std::string comm = comm_of(child);
    if (comm.rfind("WebKitWebProces", 0) == 0 || comm.rfind("WebKitNetworkPr", 0) == 0)
      web.push_back(child);
  }
  return web;
}

// The processes listening on the application's gateway port.
std::vector<pid_t> gateway_listeners() {
  platform::SpawnOptions options{
      .program = RuntimeSettings{}.port_tool,
      .args = {"-t", "-iTCP@127.0.0.1:" + std::to_string(RuntimeSettings{}.gateway_port),
               "-sTCP:LISTEN"}};
  options.stdin_spec = platform::Null{};
  std::vector<pid_t> pids;
  auto listed = platform::run_and_capture(options);
  if (!listed) return pids;
  std::istringstream in(listed->stdout_text);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// environ is NUL-separated. Including the trailing NUL makes the value match exactly, so a HOME of
// /tmp/xy does not match /tmp/x. An unreadable environ gives false.
bool runs_in_home(pid_t pid, const fs::path& home) {
  std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  return environment.find("HOME=" + home.string() + '\0') != std::string::npos;
}

// The listeners on the gateway port that run with this HOME; gateways of other users or sessions
// are left out.
std::vector<pid_t> gateways_of(const fs::path& home) {
  std::vector<pid_t> ours;
  for (pid_t pid : gateway_listeners())
    if (runs_in_home(pid, home)) ours.push_back(pid);
  return ours;
}

// The gateway outlives the application by design; this program caused it, so it ends
// it (with its process group when it leads one).
struct GatewayReaper {
  fs::path home;
  ~GatewayReaper() {
    for (pid_t pid : gateways_of(home)) {
      // When the gateway leads its process group, the negative target signals the whole group. The
      // code waits up to 100 × 100 ms = 10 s after SIGTERM before sending SIGKILL.
      pid_t target = ::getpgid(pid) == pid ? -pid : pid;
      ::kill(target, SIGTERM);
      for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
      if (alive(pid)) ::kill(target, SIGKILL);
      std::printf("ended the gateway (pid %d)\n", pid);
    }
  }
};

// `files` counts regular files only, while both byte sums also include symlinks and other
// non-directory entries.
struct TreeSize {
  std::uintmax_t bytes = 0;      // apparent size
  std::uintmax_t allocated = 0;  // disk blocks
  std::uintmax_t files = 0;
};

// Like `du --apparent-size` (and plain `du`): links are not followed inside the tree,
// hard links count once.
TreeSize tree_size(const fs::path& root) {
  TreeSize size;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code error;
  fs::path start = fs::canonical(root, error);
  if (error) return size;
  for (auto it = fs::recursive_directory_iterator(start, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat info{};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
    size.bytes += static_cast<std::uintmax_t>(info.st_size);
    // st_blocks is in 512-byte units.
    size.allocated += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    if (S_ISREG(info.st_mode)) ++size.files;
  }
  return size;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double mib_of_kib(long kib) { return static_cast<double>(kib) / 1024.0; }

// An even count averages the two middle values: {1, 3, 5, 7} gives 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_machine() {
  std::string model;
  std::istringstream cpu(read_file("/proc/cpuinfo"));
  for (std::string line; std::getline(cpu, line);) {
    // The first "model name" line is used. +2 skips ": ".
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  // The first 15 characters of loadavg hold the three load averages, for example "0.52 0.48 0.40
  // ".
  std::printf("machine: %ld cores (%s), %.1f GiB RAM, load average %s", ::sysconf(_SC_NPROCESSORS_ONLN),
              model.c_str(), mib_of_kib(kib_field("/proc/meminfo", "MemTotal")) / 1024.0,
              read_file("/proc/loadavg").substr(0, 15).c_str());
  std::printf("\n");
}

// The application started by WebKitWebDriver, with its automation session.
class Launch {
 public:
  // The driver is spawned on a free port and polled until ready. The session is then created,
  // which launches the application, and the application is found among the driver's children. Any
  // failure returns an error; the partly built Launch is destroyed and its quit runs.
  static Result<std::unique_ptr<Launch>> start(const e2e::EnvChanges& env, const fs::path& log) {
    std::unique_ptr<Launch> launch(new Launch());
    std::uint16_t port = test::free_port();
    platform::SpawnOptions options{
        .program = kDriver, .args = {"--port=" + std::to_string(port)}, .env = env};
    options.stdin_spec = platform::Null{};
    options.stdout_spec = platform::ToFile{log, false};
    options.stderr_spec = platform::ToFile{log, false};
    launch->driver_ = TRY(platform::Process::spawn(options));
    // The driver is ready before the clock starts, so only the application is timed.
    httplib::Client client("127.0.0.1", port);
    // /status must answer 200 with value.ready true within 30 s.
    bool ready = e2e::wait_until(
        [&] {
          auto answer = client.Get("/status");
          return answer && answer->status == 200 &&
                 json::parse(answer->body, nullptr, false).value("value", json::object())
                     .value("ready", false);
        },
        30s);
    if (!ready) return fail("WebKitWebDriver did not become ready");
    // The application runs as the browser binary with --automation.
    json capabilities = {
        {"webkitgtk:browserOptions", {{"binary", kApp.string()}, {"args", {"--automation"}}}}};
    // `requested_` and `session_ready_` bracket the session creation, and their difference is
    // reported as session_ms.
    launch->requested_ = seconds_of(CLOCK_BOOTTIME);
    launch->browser_.emplace(TRY(test::WebDriverSession::create(port, capabilities)));
    launch->session_ready_ = seconds_of(CLOCK_BOOTTIME);
    std::error_code error;
    // The application is the driver child whose executable is the canonical kApp. If several
    // match, the last one wins.
    const fs::path app = fs::canonical(kApp, error);
    for (pid_t child : children_of(launch->driver_->pid())) {
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == app)
        launch->app_pid_ = child;
    }
    if (launch->app_pid_ <= 0) return fail("the driver has no application child");
    return launch;
  }

  ~Launch() { quit(); }

  // The order matters: ending the session ends the application, up to 15 s is allowed for it to
  // exit, and only then is the driver stopped. Calling quit again finds both optionals empty.
  void quit() {
    browser_.reset();  // deleting the session ends the application
    if (app_pid_ > 0) e2e::wait_until([&] { return !alive(app_pid_); }, 15s);
    if (driver_) e2e::stop_process(*driver_);
    driver_.reset();
  }

  test::WebDriverSession& browser() { return *browser_; }
  pid_t app_pid() const { return app_pid_; }
  double requested() const { return requested_; }
  double session_ready() const { return session_ready_; }

 private:
  // Private, so only start builds a Launch.
  Launch() = default;
  std::optional<platform::Process> driver_;
  std::optional<test::WebDriverSession> browser_;
  pid_t app_pid_ = -1;
  double requested_ = 0;
  double session_ready_ = 0;
};

struct LaunchTiming {
  double to_dashboard_ms = 0;       // bench clock: process start -> poll saw the button
  double page_to_dashboard_ms = 0;  // page clock at that poll, against the process start
  double to_navigation_ms = 0;      // process start -> the page's time origin
  std::optional<double> first_paint_ms;
  std::optional<double> first_contentful_paint_ms;
  std::optional<double> dom_content_loaded_ms;
  double session_ms = 0;  // session request -> WebDriver session ready
  std::optional<double> sign_in_seen_ms;  // the sign-in screen, shown until auth is known
  double app_cpu_ms = 0;                  // CPU used by the application up to the dashboard
  double web_cpu_ms = 0;                  // and by its web processes
  bool seen_at_first_poll = false;
};

// Polls the page every 10 ms until the "New Chat" button is visible. The bench clock and the
// page's clock are then both converted to milliseconds after the application process started.
Result<LaunchTiming> time_dashboard(Launch& launch) {
  auto started = start_time(launch.app_pid());
  if (!started) return fail("no start time for the application");
  // Realtime minus boottime, to place the page's epoch clock on the bench's clock.
  const double offset = seconds_of(CLOCK_REALTIME) - seconds_of(CLOCK_BOOTTIME);
  const std::string script = std::string(kPageHelpers) + R"(
const origin = performance.timeOrigin || performance.timing.navigationStart;
const nav = performance.getEntriesByType('navigation')[0];
const signIn = document.body && document.body.innerText.includes('Sign in with Google');
return { found: !!newChat(), signIn, now: performance.now(), origin,
         paint: performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]),
         dcl: nav ? nav.domContentLoadedEventEnd : null };)";
  LaunchTiming timing;
  timing.session_ms = (launch.session_ready() - launch.requested()) * 1000;
  // The 120 s deadline is on the boot clock.
  const double deadline = seconds_of(CLOCK_BOOTTIME) + 120;
  for (int poll = 0;; ++poll) {
    if (interrupted) return fail("interrupted");
    auto value = launch.browser().execute(script);
    const double answered = seconds_of(CLOCK_BOOTTIME);
    // The sign-in time comes only from the first poll that sees the sign-in screen; later polls
    // leave it alone.
    if (value && value->is_object() && value->value("signIn", false) && !timing.sign_in_seen_ms) {
      timing.sign_in_seen_ms = (*value)["origin"].get<double>() + (*value)["now"].get<double>() -
                               (*started + offset) * 1000;
    }
    // CPU use is sampled at the moment the dashboard is seen.
    if (value && value->is_object() && value->value("found", false)) {
      timing.app_cpu_ms = cpu_ms(launch.app_pid());
      for (pid_t web : web_processes(launch.app_pid())) timing.web_cpu_ms += cpu_ms(web);
      // If the button is already there at the first poll, it may have appeared earlier than
      // measured, so the time is an upper bound.
      timing.seen_at_first_poll = poll == 0;
      // The bench-clock figure uses the moment the script's answer came back, which includes the
      // round trip of one poll.
      timing.to_dashboard_ms = (answered - *started) * 1000;
      const double start_epoch_ms = (*started + offset) * 1000;
      const double origin = (*value)["origin"].get<double>();
      timing.to_navigation_ms = origin - start_epoch_ms;
      timing.page_to_dashboard_ms = origin + (*value)["now"].get<double>() - start_epoch_ms;
      // Each paint entry is [name, startTime], with startTime relative to the page origin.
      for (const auto& entry : (*value)["paint"]) {
        double at = origin + entry[1].get<double>() - start_epoch_ms;
        if (entry[0] == "first-paint") timing.first_paint_ms = at;
        if (entry[0] == "first-contentful-paint") timing.first_contentful_paint_ms = at;
      }
      // dcl is null when the page has no navigation entry, and the field then stays empty.
      if ((*value)["dcl"].is_number())
        timing.dom_content_loaded_ms = origin + (*value)["dcl"].get<double>() - start_epoch_ms;
      return timing;
    }
    // The deadline is checked only after a poll that did not find the dashboard.
    if (answered > deadline) return fail("no dashboard within 120 s");
    std::this_thread::sleep_for(10ms);
  }
}

// Returns a seven-wide field, so "n/a" keeps the columns aligned.
std::string optional_ms(const std::optional<double>& value) {
  if (!value) return "    n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%7.0f", *value);
  return text;
}

struct Footprint {
  Memory app;
  Memory web;
};

// The application process alone and its WebKit children are measured as separate sums.
Footprint footprint_of(pid_t app) {
  return {memory_of({app}), memory_of(web_processes(app))};
}

// Each web and network process of `app` on its own line.
void print_web_processes(pid_t app) {
  for (pid_t web : web_processes(app)) {
    Memory memory = memory_of({web});
    std::printf("    %-30s pid %-7d RSS %7.1f MiB (PSS %7.1f)\n",
                comm_of(web).rfind("WebKitNetworkPr", 0) == 0 ? "network process" : "web process",
                web, mib_of_kib(memory.rss_kib), mib_of_kib(memory.pss_kib));
  }
}

// PSS divides shared pages among the processes that map them, so adding app and web PSS does not
// count shared pages twice the way RSS does.
void print_footprint(const char* when, const Footprint& footprint) {
  std::printf("%-34s app RSS %7.1f MiB (PSS %7.1f) | web processes (%d) RSS %7.1f MiB (PSS %7.1f)"
              " | app + web PSS %7.1f MiB\n",
              when, mib_of_kib(footprint.app.rss_kib), mib_of_kib(footprint.app.pss_kib),
              footprint.web.processes, mib_of_kib(footprint.web.rss_kib),
              mib_of_kib(footprint.web.pss_kib),
              mib_of_kib(footprint.app.pss_kib + footprint.web.pss_kib));
}

// The same bundle in a plain WebKitGTK window (bench/webkit_floor.cpp): load time and
// memory after `settle_seconds`, the floor this stack allows.
void measure_floor(const e2e::EnvChanges& env, const fs::path& home, int settle_seconds) {
  const fs::path out = home / "floor.out";
  platform::SpawnOptions options{
      .program = QUILLFEN_FLOOR_BINARY,
      .args = {(fs::path(QUILLFEN_BINARY_DIR) / "ui-dist/index.html").string()},
      .env = env};
  options.stdin_spec = platform::Null{};
  options.stdout_spec = platform::ToFile{out, false};
  options.stderr_spec = platform::ToFile{home / "floor.log", false};
  auto floor = platform::Process::spawn(options);
  if (!floor) {
    std::printf("plain WebKitGTK window: %s\n", floor.error().c_str());
    return;
  }
  std::string loaded;
  e2e::wait_until(
      [&] {
        std::string text = read_file(out);
        auto at = text.find("loaded ");
        if (at == std::string::npos) return false;
        // For "loaded 412\n" this takes "412". Without a newline yet, find gives npos and substr
        // takes the rest of the file.
        loaded = text.substr(at + 7, text.find('\n', at) - at - 7);
        return true;
      },
      60s);
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  Footprint footprint = footprint_of(floor->pid());
  std::printf("\nplain WebKitGTK window with the same bundle from disk (the floor):"
              " page loaded %s ms after its process start\n",
              loaded.empty() ? "n/a" : loaded.c_str());
  print_footprint("  idle", footprint);
  print_web_processes(floor->pid());
  e2e::stop_process(*floor);
}

// Types `text` into the composer, sends it, and waits until the streamed reply that
// echoes it has ended.
Status chat_once(test::WebDriverSession& browser, const std::string& text) {
  // A JSON string literal is also a valid JavaScript string literal. Quotes or backslashes in the
  // text therefore stay inside the literal.
  const std::string quoted = json(text).dump();
  // The value is set through the textarea prototype's setter and then an input event is
  // dispatched, so the page's input listeners see the new text.
  auto typed = browser.execute(std::string(kPageHelpers) + R"(
const box = document.querySelector('textarea[aria-label=Message]');
if (!box) return false;
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, )" +
                               quoted + R"();
box.dispatchEvent(new Event('input', { bubbles: true }));
return true;)");
  if (!typed || *typed != true) return fail("no message box");
  const std::string send = R"(
const button = document.querySelector('button[aria-label="Send message"]');
if (!button || button.disabled) return false;
button.click();
return true;)";
  // The send script is retried for up to 10 s, until the button is enabled and clicked.
  auto sent = browser.wait_for_value(send, true, 10s);
  if (!sent || *sent != true) return fail("the send button stayed disabled");
  // The script returns the status text when the chat failed, and that text becomes the error. It
  // returns true once the last reply holds "You said: <text>" and no reply still shows "Thinking";
  // otherwise it returns false.
  const std::string done = std::string(kPageHelpers) + "const expected = 'You said: ' + " + quoted +
                           R"(;
if (statusLine().startsWith('Chat failed')) return statusLine();
const last = replies().at(-1);
return !!last && last.textContent.includes(expected) &&
       !replies().some((r) => r.textContent.includes('Thinking'));)";
  // The reply is polled every 50 ms for up to 180 s. An interrupt stops it with the same error.
  const double deadline = seconds_of(CLOCK_BOOTTIME) + 180;
  for (;;) {
    // A failed script call ends chat_once with that error.
    auto finished = TRY(browser.execute(done));
    if (finished == true) return {};
    if (finished.is_string()) return fail(finished.get<std::string>());
    if (interrupted || seconds_of(CLOCK_BOOTTIME) > deadline)
      return fail("no finished reply to \"" + text + "\"");
    std::this_thread::sleep_for(50ms);
  }
}

// Checks the preconditions, starts an X session and the dev service, and signs the user in. It
// then bootstraps the runtime through the headless runner and gets one answer. Last come the
// sizes, the timed launches, the memory around the replies, and the plain-window floor.
int run(int launches, int replies, int settle_seconds) {
  if (!fs::exists(kDriver)) {
    std::fprintf(stderr, "footprint_bench: %s is not installed\n", kDriver);
    return 1;
  }
  auto packaged = test::packaged_runtime_dir();
  if (!packaged) {
    std::fprintf(stderr, "footprint_bench: no packaged runtime (scripts/build-runtime)\n");
    return 1;
  }
  // The port must be free before starting, because every listener on it is treated as a gateway
  // and after bootstrap exactly one must belong to this HOME.
  if (!gateway_listeners().empty()) {
    std::fprintf(stderr, "footprint_bench: port %u is taken; it needs the application's gateway port\n",
                 RuntimeSettings{}.gateway_port);
    return 1;
  }
  print_machine();

  auto session = e2e::XSession::start(1280, 800);
  if (!session) {
    std::fprintf(stderr, "footprint_bench: %s\n", session.error().c_str());
    return 1;
  }
  auto x = std::move(*session);
  const fs::path home = x->home();
  // Declared after `x`, so any gateway started below is ended even when run returns early.
  GatewayReaper reaper{home};
  auto service = test::DevService::start();
  if (!service) {
    std::fprintf(stderr, "footprint_bench: %s\n", service.error().c_str());
    return 1;
  }
  auto token = service->issue_token();
  if (!token) {
    std::fprintf(stderr, "footprint_bench: %s\n", token.error().c_str());
    return 1;
  }
  // Signed in: the token file the browser sign-in would have written.
  const fs::path token_file = home / ".local/share" / std::string(kIdentifier) / "desktop-auth-dev-token";
  test::write_text(token_file, *token);
  fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home / "resources");
  // The packaged runtime is exposed as home/resources/runtime. QUILLFEN_RESOURCE_DIR below points
  // the application at it.
  fs::create_directory_symlink(*packaged, home / "resources/runtime");

  e2e::EnvChanges env = x->env();
  env.emplace_back("QUILLFEN_RESOURCE_DIR", (home / "resources").string());
  env.emplace_back("QUILLFEN_WEB_BASE_URL", service->base_url());
  env.emplace_back("QUILLFEN_API_BASE_URL", service->api_base_url());
  const fs::path log = home / "footprint.log";

  // The disk's own speed for the same tree, before and after the bootstrap's copy. The
  // tree is read once first: whichever copy read it first would otherwise pay for the
  // cold page cache alone (a freshly installed package is in the cache anyway).
  const fs::path copy_target = home / "cp-a-copy";
  // Times one `cp -a` of the packaged tree into a fresh directory. "/." copies the contents rather
  // than the directory itself. The copy is removed again, and a failing copy returns empty.
  auto time_cp_a = [&]() -> std::optional<double> {
    std::error_code ignored;
    fs::remove_all(copy_target, ignored);
    const double copy_begun = seconds_of(CLOCK_BOOTTIME);
    const std::string copy_command =
        "mkdir -p '" + copy_target.string() + "' && cp -a '" + packaged->string() + "/.' '" +
        copy_target.string() + "'";
    if (std::system(copy_command.c_str()) != 0) return std::nullopt;
    const double taken = seconds_of(CLOCK_BOOTTIME) - copy_begun;
    fs::remove_all(copy_target, ignored);
    return taken;
  };
  (void)std::system(("tar -C '" + packaged->string() + "' -cf - . | cat > /dev/null").c_str());
  const std::optional<double> cp_before = time_cp_a();

  // Installed runtime, listening gateway: the headless runner's first launch.
  {
    // The runner invokes start_bootstrap and runs until bootstrap_done or 600 s. Its stdout, one
    // JSON event per line, is read as it arrives.
    platform::SpawnOptions options{
        .program = kApp,
        .args = {"--invoke", "start_bootstrap", "--until", "bootstrap_done", "--timeout", "600"},
        .env = env};
    options.stdin_spec = platform::Null{};
    options.stdout_spec = platform::Pipe{};
    options.stderr_spec = platform::ToFile{log, false};
    const double begun = seconds_of(CLOCK_BOOTTIME);
    auto runner = platform::Process::spawn(options);
    if (!runner) {
      std::fprintf(stderr, "footprint_bench: %s\n", runner.error().c_str());
      return 1;
    }
    bool done = false;
    std::string transcript;
    // When each phase was first announced, from the start of the runner.
    std::vector<std::pair<std::string, double>> phases;
    platform::LineReader reader(runner->stdout_fd());
    // Reading stops at the event: the gateway may hold a copy of the runner's output.
    while (auto line = reader.next_line()) {
      transcript += *line + "\n";
      auto value = json::parse(*line, nullptr, false);
      if (value.is_discarded()) continue;
      // A phase is recorded only when it differs from the previous one. Lines reporting
      // installing, installing, starting give two entries, with each time taken at first sight.
      std::string phase = value.value("payload", json::object()).value("phase", "");
      if (!phase.empty() && (phases.empty() || phases.back().first != phase)) {
        phases.emplace_back(phase, seconds_of(CLOCK_BOOTTIME) - begun);
      }
      if (value.value("event", "") == "bootstrap_done") done = true;
      // Reading stops at bootstrap_done, at a line with an "error" field, or at bootstrap_error.
      if (done || value.contains("error") || value.value("event", "") == "bootstrap_error") break;
    }
    auto exited = runner->wait();
    if (!done || !exited || !exited->success()) {
      std::fprintf(stderr, "footprint_bench: bootstrap failed\n%s%s\n", transcript.c_str(),
                   read_file(log).c_str());
      return 1;
    }
    const double bootstrap_s = seconds_of(CLOCK_BOOTTIME) - begun;
    std::printf("first launch as a new user: Prepare Runtime (headless runner) to gateway online"
                " %.1f s; phases first seen at:", bootstrap_s);
    for (const auto& [phase, at] : phases) std::printf(" %s %.1f s;", phase.c_str(), at);
    std::printf("\n");
    double copy_s = 0;
    // The copy time runs from the installing phase to the phase after it. It stays 0 when
    // installing is absent or last, and the comparison is then not printed.
    for (std::size_t i = 0; i + 1 < phases.size(); ++i) {
      if (phases[i].first == "bootstrap_installing") copy_s = phases[i + 1].second - phases[i].second;
    }
    const std::optional<double> cp_after = time_cp_a();
    if (cp_before && cp_after && copy_s > 0) {
      // The mean of the two cp -a times divided by the copy phase: a 4 s mean against an 8 s phase
      // prints 0.50x.
      const double cp_s = (*cp_before + *cp_after) / 2;
      std::printf("cp -a of the packaged runtime (page cache warm): %.1f s before the bootstrap,"
                  " %.1f s after; the bootstrap's copy phase: %.1f s (speed %.2fx of cp -a's mean)\n",
                  *cp_before, *cp_after, copy_s, cp_s / copy_s);
    }
  }
  {
    // The first answer to a first message, through the gateway that bootstrap started.
    platform::SpawnOptions options{
        .program = kApp,
        .args = {"--invoke", "send_chat", R"({"prompt": "What is 2+2?"})", "--until", "chat_done",
                 "--timeout", "300"},
        .env = env};
    options.stdin_spec = platform::Null{};
    options.stdout_spec = platform::ToFile{home / "first-answer.out", false};
    options.stderr_spec = platform::ToFile{log, false};
    const double begun = seconds_of(CLOCK_BOOTTIME);
    auto runner = platform::Process::spawn(options);
    // A spawn failure is turned into a failed result, so one branch reports both kinds of failure.
    auto exited = runner ? runner->wait() : Result<platform::ExitStatus>(fail(runner.error()));
    if (exited && exited->success()) {
      std::printf("first answer to a first message (send to chat_done): %.1f s\n",
                  seconds_of(CLOCK_BOOTTIME) - begun);
    } else {
      std::printf("first answer to a first message: failed\n%s\n",
                  read_file(home / "first-answer.out").c_str());
    }
  }
  // Exactly one gateway must serve this HOME. Its PID is the one each later launch must reuse.
  auto gateways = gateways_of(home);
  if (gateways.size() != 1) {
    std::fprintf(stderr, "footprint_bench: %zu gateways listening for this HOME after bootstrap\n",
                 gateways.size());
    return 1;
  }
  const pid_t gateway = gateways.front();
  std::printf("gateway listening (pid %d), RSS %.1f MiB\n", gateway,
              mib_of_kib(memory_of({gateway}).rss_kib));

  // Sizes.
  const fs::path bundle = fs::path(QUILLFEN_BINARY_DIR) / "ui-dist";
  // The installed runtime's location under the private HOME.
  const RuntimePaths paths = RuntimePaths::from_home(home);
  auto print_size = [](const char* what, const fs::path& path) {
    TreeSize size = tree_size(path);
    std::printf("%-40s %8.1f MiB apparent, %8.1f MiB on disk, %6ju files  (%s)\n", what,
                mib(size.bytes), mib(size.allocated), size.files, path.c_str());
  };
  std::printf("\n");
  // The interface bundle is small, so it is printed in KiB rather than MiB.
  TreeSize ui = tree_size(bundle);
  std::printf("%-40s %8.1f KiB apparent, %8.1f KiB on disk, %6ju files  (%s)\n",
              "embedded UI bundle", static_cast<double>(ui.bytes) / 1024.0,
              static_cast<double>(ui.allocated) / 1024.0, ui.files, bundle.c_str());
  print_size("installed runtime (user's app data dir)", paths.runtime_dir);
  print_size("packaged runtime (resources/runtime)", *packaged);
  std::printf("%-40s %8.1f MiB\n", "application binary", mib(fs::file_size(kApp)));

  // Launches to the dashboard.
  std::printf("\nlaunch to dashboard, signed in, runtime installed, gateway listening"
              " (ms from the application process start)\n");
  std::printf("%6s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "launch", "dashboard", "page-clk",
              "nav-start", "DCL", "FP", "FCP", "sign-in", "session", "app-cpu", "web-cpu");
  std::vector<double> dashboard_ms;
  std::vector<double> page_ms;
  std::unique_ptr<Launch> kept;
  // Each launch except the last is quit. The last one is kept for the memory measurements.
  for (int i = 1; i <= launches && !interrupted; ++i) {
    auto launch = Launch::start(env, log);
    if (!launch) {
      std::fprintf(stderr, "footprint_bench: %s\n%s\n", launch.error().c_str(), read_file(log).c_str());
      return 1;
    }
    auto timing = time_dashboard(**launch);
    if (!timing) {
      std::fprintf(stderr, "footprint_bench: launch %d: %s\n%s\n", i, timing.error().c_str(),
                   read_file(log).c_str());
      return 1;
    }
    dashboard_ms.push_back(timing->to_dashboard_ms);
    page_ms.push_back(timing->page_to_dashboard_ms);
    std::printf("%6d %9.0f %9.0f %9.0f   %s   %s   %s   %s %9.0f %9.0f %9.0f%s\n", i,
                timing->to_dashboard_ms, timing->page_to_dashboard_ms, timing->to_navigation_ms,
                optional_ms(timing->dom_content_loaded_ms).c_str(),
                optional_ms(timing->first_paint_ms).c_str(),
                optional_ms(timing->first_contentful_paint_ms).c_str(),
                optional_ms(timing->sign_in_seen_ms).c_str(), timing->session_ms, timing->app_cpu_ms,
                timing->web_cpu_ms,
                timing->seen_at_first_poll ? "  (seen at the first poll: an upper bound)" : "");
    std::fflush(stdout);
    // After each launch the listeners for this HOME must be exactly the bootstrap's gateway, with
    // no second one.
    if (gateways_of(home) != std::vector<pid_t>{gateway}) {
      std::fprintf(stderr, "footprint_bench: the launch did not reuse the listening gateway\n");
      return 1;
    }
    if (i == launches) {
      kept = std::move(*launch);
    } else {
      (*launch)->quit();
    }
  }
  if (interrupted || !kept) return 1;
  std::printf("median launch to dashboard: %.0f ms (bench clock), %.0f ms (page clock), %d launches\n",
              median(dashboard_ms), median(page_ms), launches);
  std::printf("columns: page-clk = the page's clock at that poll; nav-start = the page's time origin;"
              " DCL = DOMContentLoaded end;\n  FP/FCP = paint timing entries (n/a: not exposed);"
              " sign-in = first poll that saw the sign-in screen; session = WebDriver session\n"
              "  request to ready; app-cpu/web-cpu = CPU ms used by the application / its web"
              " processes by then\n");

  // Memory, idle and after streamed replies, in the last launch.
  std::printf("\nresident memory (the web processes' sum counts shared pages once per process)\n");
  // The settle time comes before the idle sample, so the numbers are taken after start-up work has
  // ended.
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const Footprint idle = footprint_of(kept->app_pid());
  print_footprint("idle on the dashboard", idle);
  print_web_processes(kept->app_pid());
  std::fflush(stdout);

  std::vector<double> reply_seconds;
  // The first replies warm the page up (JIT, glyphs, caches); the slope after them shows
  // what each further reply keeps.
  constexpr int kWarmUp = 25;
  std::optional<Footprint> warm;
  for (int i = 1; i <= replies; ++i) {
    if (interrupted) return 1;
    const double begun = seconds_of(CLOCK_BOOTTIME);
    if (auto chatted = chat_once(kept->browser(), "Footprint message " + std::to_string(i)); !chatted) {
      std::fprintf(stderr, "footprint_bench: reply %d: %s\n", i, chatted.error().c_str());
      return 1;
    }
    reply_seconds.push_back(seconds_of(CLOCK_BOOTTIME) - begun);
    // A sample every 25 replies, plus one after the last reply.
    if (i % 25 == 0 || i == replies) {
      char when[48];
      std::snprintf(when, sizeof when, "after %d replies", i);
      Footprint now = footprint_of(kept->app_pid());
      if (i == kWarmUp) warm = now;
      print_footprint(when, now);
      std::fflush(stdout);
    }
  }
  if (replies > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    const Footprint after = footprint_of(kept->app_pid());
    char when[48];
    std::snprintf(when, sizeof when, "after %d replies, %d s idle", replies, settle_seconds);
    print_footprint(when, after);
    print_web_processes(kept->app_pid());
    // Growth over all replies: web RSS from 200000 KiB idle to 220000 KiB over 200 replies prints
    // +100.0 KiB.
    std::printf("growth per reply: app %+.1f KiB RSS, web processes %+.1f KiB RSS"
                " (median send-to-finished reply %.2f s)\n",
                static_cast<double>(after.app.rss_kib - idle.app.rss_kib) / replies,
                static_cast<double>(after.web.rss_kib - idle.web.rss_kib) / replies,
                median(reply_seconds));
    // The slope after warm-up divides by the replies past the 25th.
    if (warm && replies > kWarmUp) {
      std::printf("growth per reply after the first %d: app %+.1f KiB RSS, web processes %+.1f KiB RSS\n",
                  kWarmUp, static_cast<double>(after.app.rss_kib - warm->app.rss_kib) / (replies - kWarmUp),
                  static_cast<double>(after.web.rss_kib - warm->web.rss_kib) / (replies - kWarmUp));
    }
    std::printf("ratio after/idle: app %.2f, web processes %.2f\n",
                static_cast<double>(after.app.rss_kib) / static_cast<double>(idle.app.rss_kib),
                static_cast<double>(after.web.rss_kib) / static_cast<double>(idle.web.rss_kib));
  }
  // The last launch ends before the floor runs, so the two are not measured side by side.
  kept->quit();
  measure_floor(env, home, settle_seconds);
  return 0;
}

}  // namespace

// Options come in flag/value pairs. atoi turns a non-number into 0, which --launches rejects but
// --replies and --settle accept.
int main(int argc, char** argv) {
  int launches = 5;
  int replies = 200;
  int settle = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--launches" && value > 0) {
      launches = value;
    } else if (flag == "--replies" && value >= 0) {
      replies = value;
    } else if (flag == "--settle" && value >= 0) {
      settle = value;
    } else {
      std::fprintf(stderr, "usage: footprint_bench [--launches N] [--replies N] [--settle SECONDS]\n");
      return 2;
    }
  }
  // An even argc means a flag without its value; "--launches" alone never enters the loop and is
  // caught here.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: footprint_bench [--launches N] [--replies N] [--settle SECONDS]\n");
    return 2;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);
  return run(launches, replies, settle);
}
