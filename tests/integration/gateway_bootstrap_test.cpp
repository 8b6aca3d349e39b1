// First-launch bootstrap and the gateway supervisor against the real packaged OpenClaw
// runtime, in a temp HOME with the gateway on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "runtime/bootstrap.h"
#include "runtime/chat.h"
#include "runtime/openclaw_config.h"
#include "runtime/cli_bridge.h"
#include "runtime/device_pairing.h"
#include "runtime/gateway.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScopeError = "scope upgrade pending approval";

// The runtime is installed by each test: bootstrap copies it, or link_installed_runtime.
class RealGateway : public test::RealRuntimeTest {
 protected:
  RealGateway() : RealRuntimeTest({.link_runtime = false}) { settings_.cron_watcher_interval = 1h; }

  std::vector<int> progress_values() const {
    std::vector<int> values;
    for (const auto& event : app_->events_named("bootstrap_progress")) {
      values.push_back(event.payload["progress"].get<int>());
    }
    return values;
  }

  // Runs `body` with a manager of its own in a forked process, as a second launch of
  // the application would; the result is the process's exit code, and what the body
  // wants to tell goes to `report`.
  int in_new_process(
      const std::function<int(RuntimeManager&, test::FakeAppHandle&, std::ofstream&)>& body,
      const fs::path& report) {
    // The child is forked from a process whose gateway client runs GLib threads; GLib
    // is not fork-safe, and now and then such a child dies of a signal inside GLib
    // before it gets to the checks (the application itself never forks without exec).
    // Such a death is retried; an answer of the checks never is.
    int status = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      pid_t pid = ::fork();
      if (pid == 0) {
        std::ofstream out(report);
        auto app = std::make_shared<test::FakeAppHandle>();
        RuntimeManager second = RuntimeManager::with_home(home_.path(), settings_);
        second.configure_bundled_runtime(*packaged_);
        int code = body(second, *app, out);
        out.close();
        ::_exit(code);
      }
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
  }
};

TEST_F(RealGateway, BootstrapInstallsTheRuntimeAndReloadRestartsOnlyOurGateway) {
  manager_->configure_bundled_runtime(*packaged_);
  ASSERT_EQ(current_bootstrap_status(*manager_), BootstrapStatus::setup_required());

  auto started = start_bootstrap(*manager_, app_);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(app_->wait_for(
      [](const auto& events) {
        for (const auto& event : events) {
          if (event.name == "bootstrap_done" || event.name == "bootstrap_error") return true;
        }
        return false;
      },
      240s));
  ASSERT_TRUE(app_->events_named("bootstrap_error").empty())
      << app_->events_named("bootstrap_error")[0].payload.dump() << "\n"
      << gateway_log();
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 12, 56, 88, 96}));
  ASSERT_EQ(app_->events_named("bootstrap_done").size(), 1u);
  EXPECT_EQ(app_->events_named("bootstrap_done")[0].payload,
            to_json(BootstrapStatus::gateway_online()));
  EXPECT_TRUE(gateway_listener_detected(settings_));
  // Both of the gateway's streams reach its log (the port may answer before the
  // "[gateway] ready" line is written).
  EXPECT_NE(gateway_log().find("[gateway] starting"), std::string::npos) << gateway_log();
  EXPECT_EQ(platform::read_file(manager_->paths().openclaw_executable).value_or(""),
            kOpenClawLauncherScript);
  EXPECT_FALSE(fs::is_symlink(manager_->paths().runtime_dir));

  GatewayStatus status = gateway_status(*manager_);
  EXPECT_TRUE(status.connected);
  const std::string version = test::packaged_openclaw_version();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(status.runtime.rfind("openclaw OpenClaw " + version + " ", 0), 0u) << status.runtime;
  EXPECT_EQ(status.endpoint, "ws://127.0.0.1:" + std::to_string(settings_.gateway_port));
  EXPECT_EQ(status.latency_ms, 12u);

  // The CLI was paired with full scope once the gateway was reachable.
  wait_until([&] { return !manager_->inner().bootstrap_running.get(); }, 60s);
  EXPECT_TRUE(fs::exists(cli_pairing_marker_path(manager_->paths())));

  // A channel change restarts the gateway this manager started.
  pid_t first = gateway_pid().value_or(-1);
  ASSERT_GT(first, 0);
  auto reloaded = reload_gateway_after_channel_change(*manager_, app_);
  ASSERT_TRUE(reloaded) << reloaded.error() << "\n" << gateway_log();
  pid_t second = gateway_pid().value_or(-1);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_NE(::kill(first, 0), 0) << "the first gateway still runs";
  EXPECT_TRUE(gateway_listener_detected(settings_));

  // Another launch finds it listening: one "bootstrap_done", no spawn; its reload
  // leaves a gateway it did not start alone; its end leaves the gateway running.
  fs::path report = home_.path() / "second-launch.txt";
  int code = in_new_process(
      [](RuntimeManager& other, test::FakeAppHandle& app, std::ofstream& out) {
        other.initialize(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
        std::this_thread::sleep_for(1s);
        auto events = app.events();
        out << "events:";
        for (const auto& event : events) out << " " << event.name;
        out << "\n";
        bool spawned = other.inner().gateway_child.with_locked(
            [](std::optional<platform::Process>& child) { return child.has_value(); });
        auto reloaded = reload_gateway_after_channel_change(other, {});
        bool spawned_by_reload = other.inner().gateway_child.with_locked(
            [](std::optional<platform::Process>& child) { return child.has_value(); });
        out << "spawned: " << spawned << " " << spawned_by_reload << "\n";
        out << "reload: " << (reloaded ? "ok" : reloaded.error()) << "\n";
        bool one_done = events.size() == 1 && events[0].name == "bootstrap_done" &&
                        events[0].payload == to_json(BootstrapStatus::gateway_online());
        return one_done && !spawned && !spawned_by_reload && reloaded ? 0 : 1;
      },
      report);
  EXPECT_EQ(code, 0) << test::read_text(report);
  EXPECT_EQ(gateway_pid(), second);
  EXPECT_EQ(::kill(second, 0), 0) << "our gateway was stopped by the other launch";
  EXPECT_TRUE(gateway_listener_detected(settings_));
}

TEST_F(RealGateway, AGatewayStartedByAnEndedLaunchIsUsedAndLeftRunning) {
  link_installed_runtime();
  fs::path report = home_.path() / "first-launch.txt";
  // The launch that starts the gateway ends; its gateway must keep running.
  int code = in_new_process(
      [](RuntimeManager& first, test::FakeAppHandle& app, std::ofstream& out) {
        auto ready =
            ensure_gateway_ready(first, std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
        out << (ready ? "ok" : ready.error()) << "\n";
        out << first.inner().gateway_child.with_locked([](std::optional<platform::Process>& child) {
          return child ? child->pid() : -1;
        }) << "\n";
        return ready ? 0 : 1;
      },
      report);
  std::ifstream in(report);
  std::string result;
  pid_t gateway = -1;
  in >> result >> gateway;
  ASSERT_GT(gateway, 0) << test::read_text(report);
  // Whatever happens below, the gateway the forked launch started ends with this test.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(-pid, SIGKILL); }
  } kill_at_end{gateway};
  ASSERT_EQ(code, 0) << test::read_text(report) << "\n" << gateway_log();

  EXPECT_TRUE(gateway_listener_detected(settings_));
  std::string log_before = gateway_log();
  manager_->configure_bundled_runtime(*packaged_);
  manager_->initialize(app_);
  EXPECT_EQ(app_->events_named("bootstrap_done").size(), 1u);
  EXPECT_TRUE(app_->events_named("bootstrap_progress").empty());

  auto reloaded = reload_gateway_after_channel_change(*manager_, app_);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(gateway_pid(), std::nullopt);
  EXPECT_EQ(::kill(gateway, 0), 0) << "the other launch's gateway was stopped";
  // A new start would have truncated the log; the running gateway only appends to it.
  EXPECT_EQ(gateway_log().rfind(log_before, 0), 0u) << gateway_log();
}

TEST_F(RealGateway, PairingBeforeTheFirstAgentCallKeepsCronChangesWorking) {
  link_installed_runtime();
  auto ready = ensure_gateway_ready(*manager_, app_);
  ASSERT_TRUE(ready) << ready.error() << "\n" << gateway_log();
  ASSERT_TRUE(fs::exists(cli_pairing_marker_path(manager_->paths())));

  // No model provider is configured, so the agent turn fails, but it connects to the
  // gateway as the first chat would.
  (void)run_openclaw_cli(*manager_,
                         {"agent", "--agent", "main", "--message", "hi", "--thinking", "off"});
  auto added = run_openclaw_cli(*manager_, {"cron", "add", "--name", "T1", "--every", "30m",
                                            "--message", "P", "--no-deliver", "--json"});
  ASSERT_TRUE(added) << added.error();
  auto job = parse_json_from_mixed_output(*added);
  ASSERT_TRUE(job) << *added;
  auto id = read_string_field(*job, {"id"});
  ASSERT_TRUE(id) << *added;
  auto removed = run_openclaw_cli(*manager_, {"cron", "delete", *id});
  EXPECT_TRUE(removed) << removed.error();
}

TEST_F(RealGateway, RecoveryRepairsAWriteOnlyPairing) {
  link_installed_runtime();
  ASSERT_TRUE(ensure_gateway_ready(*manager_, app_)) << gateway_log();
  // Forget the pairing, then let an agent turn pair the CLI write-only, as happened
  // before the pairing step existed.
  const fs::path state = manager_->paths().state_dir;
  for (const fs::path& file :
       {state / "devices/paired.json", state / "devices/pending.json",
        state / "identity/device-auth.json", cli_pairing_marker_path(manager_->paths())}) {
    fs::remove(file);
  }
  (void)run_openclaw_cli(*manager_,
                         {"agent", "--agent", "main", "--message", "hi", "--thinking", "off"});
  const std::vector<std::string> add = {"cron", "add",       "--name", "T2",           "--every",
                                        "1h",   "--message", "P",      "--no-deliver", "--json"};
  auto refused = run_openclaw_cli(*manager_, add);
  ASSERT_FALSE(refused) << "the runtime no longer pairs write-only: " << *refused;
  EXPECT_NE(refused.error().find(kScopeError), std::string::npos) << refused.error();

  auto recovered = recover_cli_pairing(*manager_);
  ASSERT_TRUE(recovered) << recovered.error();
  auto added = run_openclaw_cli(*manager_, add);
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(fs::exists(cli_pairing_marker_path(manager_->paths())));
}

// Something that is not our gateway holds the port.
struct ForeignListener {
  std::string name;
  std::function<std::optional<platform::Process>(std::uint16_t port, int& socket_fd)> start;
};

std::optional<platform::Process> python_http_server(std::uint16_t port, int&) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
  options.stdin_spec = platform::Null{};
  options.stdout_spec = platform::Null{};
  options.stderr_spec = platform::Null{};
  auto spawned = platform::Process::spawn(options);
  if (!spawned) return std::nullopt;
  return std::move(*spawned);
}

// Accepts connections into its backlog and never answers.
std::optional<platform::Process> silent_listener(std::uint16_t port, int& socket_fd) {
  socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd, 16) != 0) {
    ::close(socket_fd);
    socket_fd = -1;
  }
  return std::nullopt;
}

TEST_F(RealGateway, AForeignListenerOnThePortIsNeitherOnlineNorReplaced) {
  link_installed_runtime();
  const std::vector<ForeignListener> listeners = {{"python http.server", python_http_server},
                                                  {"silent listener", silent_listener}};
  for (const auto& listener : listeners) {
    SCOPED_TRACE(listener.name);
    int socket_fd = -1;
    auto process = listener.start(settings_.gateway_port, socket_fd);
    struct Cleanup {
      std::optional<platform::Process>& process;
      int fd;
      ~Cleanup() {
        if (process) {
          (void)process->kill(SIGTERM);
          (void)process->wait();
        }
        if (fd >= 0) ::close(fd);
      }
    } cleanup{process, socket_fd};
    ASSERT_TRUE(process || socket_fd >= 0);
    ASSERT_TRUE(wait_until([&] { return gateway_listener_detected(settings_); }, 20s));

    auto app = std::make_shared<test::FakeAppHandle>();
    RuntimeManager manager = RuntimeManager::with_home(home_.path(), settings_);
    EXPECT_FALSE(gateway_status(manager).connected);
    EXPECT_NE(current_bootstrap_status(manager).phase, BootstrapPhase::ready);
    auto ready = ensure_gateway_ready(manager, app);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(),
              "Port " + std::to_string(settings_.gateway_port) + " is in use by another program.");

    manager.initialize(app);
    ASSERT_TRUE(app->wait_for(
        [](const auto& events) {
          return std::any_of(events.begin(), events.end(),
                             [](const auto& e) { return e.name == "bootstrap_error"; });
        },
        60s));
    EXPECT_TRUE(app->events_named("bootstrap_done").empty());
    EXPECT_EQ(app->events_named("bootstrap_error")[0].payload["error"], ready.error());
    EXPECT_FALSE(manager.inner().gateway_child.with_locked(
        [](std::optional<platform::Process>& child) { return child.has_value(); }));
    auto sent = send_chat(manager, app, "hello", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ready.error());
  }
}

TEST_F(RealGateway, AGatewayThatExitsAtStartEndsTheWaitWithTheReasonFromItsLog) {
  link_installed_runtime();
  // A configuration the gateway refuses: it writes why and exits.
  fs::create_directories(embedded_openclaw_config_path(manager_->paths()).parent_path());
  {
    std::ofstream out(embedded_openclaw_config_path(manager_->paths()));
    out << R"({"notAnOpenClawSetting": {"x": 1}})";
  }
  auto started = std::chrono::steady_clock::now();
  auto ready = ensure_gateway_ready(*manager_, app_);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ready) << gateway_log();
  EXPECT_EQ(ready.error().rfind("OpenClaw Gateway exited before it became reachable: ", 0), 0u)
      << ready.error();
  EXPECT_NE(ready.error().find("Invalid config"), std::string::npos) << ready.error() << "\n"
                                                                      << gateway_log();
  // The wait limit is 60 s here; the exit ends it long before.
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(app_->events_named("bootstrap_done").empty());
}

}  // namespace
}  // namespace quillfen
