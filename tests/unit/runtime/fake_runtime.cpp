/*
 * Builds the FakeRuntime shell scripts and the helpers the runtime tests share. Each script is
 * generated as a string with the control directory written into it, then saved as an executable
 * into a runtime layout. The fake CLI appends each call's arguments to calls.log, and each gateway
 * run records its PID and reads gateway-mode. The C++ side reads those files back. fast_settings,
 * eventually and TestListener supply fresh ports, short waits, polling and a port occupant.
 * FakeRuntimeTest joins a temp home, the fake and a recording app handle.
 */
#include "unit/runtime/fake_runtime.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/test_env.h"

namespace quillfen::test {
namespace fs = std::filesystem;

namespace {

// The whole file is read at once and split on newlines. A final newline adds no empty element,
// because getline stops at the end of input.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fake gateway process answers the gateway handshake with the runtime's token.
const std::string kGatewayListener =
    "'" + std::string(QUILLFEN_BINARY_DIR) + "/fake-openclaw-gateway' \"$3\"";

}  // namespace

// The directory is created up front so the scripts' appends to calls.log and gateway-pids have
// somewhere to go.
FakeRuntime::FakeRuntime(fs::path control_dir) : control_dir_(std::move(control_dir)) {
  fs::create_directories(control_dir_);
}

// The test fixtures declare control before fake, so this destructor runs while the control dir
// still exists and can read gateway-pids. No fake gateway outlives the test holding its port.
FakeRuntime::~FakeRuntime() {
  kill_gateways();
}

// A first argument ending in .mjs is run as a shell script with the remaining arguments. That way
// the packaged entry script, which is really openclaw_script, works through bin/node. Any other
// call just prints a version line.
std::string FakeRuntime::node_script() const {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  *.mjs) script=\"$1\"; shift; exec /bin/sh \"$script\" \"$@\" ;;\n"
         "esac\n"
         "echo v22.12.0\n";
}

// The control path is single-quoted into the script, so it must not contain a single quote. For a
// gateway run, echo $$ records the shell's PID before exec, so the recorded PID is the one the
// gateway keeps. A missing mode file means listen, and any unknown mode such as silent falls to
// the sleeping catch-all. The env line lets tests check the environment they were given. cron
// disable keeps an existing device.json but always overwrites paired.json with admin scope for
// fake-device, then exits 1.
std::string FakeRuntime::openclaw_script() const {
  std::string control = control_dir_.string();
  return "#!/bin/sh\n"
         "control='" +
         control +
         "'\n"
         "echo \"$*\" >> \"$control/calls.log\"\n"
         "case \"$1\" in\n"
         "  --version) echo 'OpenClaw 2026.5.28 (fake)'; exit 0 ;;\n"
         "  gateway)\n"
         "    echo $$ >> \"$control/gateway-pids\"\n"
         "    mode=$(cat \"$control/gateway-mode\" 2>/dev/null || echo listen)\n"
         "    echo \"gateway out $mode\"\n"
         "    echo \"gateway err $mode\" >&2\n"
         "    echo \"env port=$OPENCLAW_GATEWAY_PORT state=$OPENCLAW_STATE_DIR "
         "config=$OPENCLAW_CONFIG_PATH no_color=$NO_COLOR "
         "telegram_dns=$OPENCLAW_TELEGRAM_DNS_RESULT_ORDER path=$PATH\"\n"
         "    case \"$mode\" in\n"
         "      listen) exec " +
         kGatewayListener +
         " ;;\n"
         "      slow-listen) sleep 1; exec " +
         kGatewayListener +
         " ;;\n"
         "      log-ready) printf '\\033[36m[gateway]\\033[39m \\033[1mready\\033[22m (fake)\\n'; "
         "exec sleep 300 ;;\n"
         "      listen-briefly) timeout 2 " +
         kGatewayListener +
         "; echo 'Error: connect ENETUNREACH 149.154.167.220:443' >&2; exit 1 ;;\n"
         "      exit) exit 3 ;;\n"
         "      *) exec sleep 300 ;;\n"
         "    esac ;;\n"
         "  cron)\n"
         "    if [ \"$2\" = disable ]; then\n"
         "      mkdir -p \"$OPENCLAW_STATE_DIR/identity\" \"$OPENCLAW_STATE_DIR/devices\"\n"
         "      [ -f \"$OPENCLAW_STATE_DIR/identity/device.json\" ] || "
         "echo '{\"deviceId\": \"fake-device\"}' > \"$OPENCLAW_STATE_DIR/identity/device.json\"\n"
         "      echo '{\"fake-device\": {\"scopes\": [\"operator.admin\"]}}' > "
         "\"$OPENCLAW_STATE_DIR/devices/paired.json\"\n"
         "      echo \"unknown cron job id: $3\" >&2\n"
         "      exit 1\n"
         "    fi ;;\n"
         "esac\n"
         "exit 0\n";
}

// This is the installed layout, where the manager runs both scripts directly.
void FakeRuntime::install(const fs::path& runtime_dir) const {
  write_text(runtime_dir / "bin/node", node_script(), true);
  write_text(runtime_dir / "bin/openclaw", openclaw_script(), true);
}

// The link target is relative to npm-global/bin and resolves to the entry script. create_symlink
// throws if the link already exists, so a second call on the same directory throws.
void FakeRuntime::package(const fs::path& package_dir) const {
  write_text(package_dir / "bin/node", node_script(), true);
  write_text(package_dir / "npm-global/lib/node_modules/openclaw/openclaw.mjs", openclaw_script(),
             true);
  fs::create_directories(package_dir / "npm-global/bin");
  fs::create_symlink("../lib/node_modules/openclaw/openclaw.mjs",
                     package_dir / "npm-global/bin/openclaw");
}

// Each gateway start reads the mode file once, so a change affects only gateways started
// afterwards.
void FakeRuntime::set_gateway_mode(const std::string& mode) const {
  write_text(control_dir_ / "gateway-mode", mode + "\n");
}

// Empty lines are skipped, and std::stoi throws on any other line that is not numeric.
std::vector<int> FakeRuntime::gateway_pids() const {
  std::vector<int> pids;
  for (const auto& line : lines_of(control_dir_ / "gateway-pids")) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

std::vector<std::string> FakeRuntime::calls() const {
  return lines_of(control_dir_ / "calls.log");
}

// A negative PID targets the whole process group. A group that has already gone just makes kill
// fail, and its return value is ignored.
void FakeRuntime::kill_gateways() const {
  for (int pid : gateway_pids()) {
    // The gateway leads a process group of its own; its children (sleep, perl) too.
    ::kill(-pid, SIGKILL);
  }
}

// Both ports come from free_port at the time of the call. The one-hour cron watcher interval keeps
// the watcher from firing within a test that lasts a few seconds.
RuntimeSettings fast_settings() {
  RuntimeSettings settings;
  settings.gateway_port = free_port();
  settings.control_port = free_port();
  settings.connect_timeout = std::chrono::milliseconds(100);
  settings.gateway_wait_limit = std::chrono::seconds(5);
  settings.gateway_wait_interval = std::chrono::milliseconds(50);
  settings.gateway_handshake_timeout = std::chrono::seconds(1);
  settings.cron_watcher_interval = std::chrono::hours(1);
  return settings;
}

// The condition is checked once more after the deadline, so a condition that turns true during the
// last sleep still counts. With the default 5 s this means about 5000 / 20 = 250 polls.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// SO_REUSEADDR lets the socket bind a port that an earlier socket has just released. If bind or
// listen fails, the socket is closed and fd_ stays -1, which listening() reports as false.
TestListener::TestListener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, 16) == 0) {
    fd_ = fd;
  } else {
    ::close(fd);
  }
}

TestListener::~TestListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Members are declared home, control, fake, manager, app, so both temp paths exist before fake and
// manager use them. Nothing is installed here; derived fixtures call fake.install when they need
// it.
FakeRuntimeTest::FakeRuntimeTest()
    : fake(control.path()),
      manager(RuntimeManager::with_home(home.path(), fast_settings())),
      app(std::make_shared<FakeAppHandle>()) {}

// get<int>() throws if an event's payload has no integer progress.
std::vector<int> FakeRuntimeTest::progress_values() const {
  std::vector<int> values;
  for (const auto& event : app->events_named("bootstrap_progress")) {
    values.push_back(event.payload["progress"].get<int>());
  }
  return values;
}

// Every recorded event is scanned on each check, so an end event recorded before this call also
// satisfies the wait.
bool FakeRuntimeTest::wait_for_bootstrap_end(std::chrono::milliseconds timeout) {
  return app->wait_for(
      [](const std::vector<RecordedEvent>& events) {
        for (const auto& event : events) {
          if (event.name == "bootstrap_done" || event.name == "bootstrap_error") return true;
        }
        return false;
      },
      timeout);
}

}  // namespace quillfen::test
