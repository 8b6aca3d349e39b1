/*
 * Covers starting the gateway, pinning its configuration, readiness checks, reload and status
 * reporting, all against FakeRuntime's scripts. Fake gateways stand in for the real one. Each
 * GatewayTest gets a temp home with the fake runtime installed, a manager on fast settings and an
 * app handle that records events. Tests steer the fake through gateway-mode, seed the config file,
 * or occupy the port with a TestGateway so that startup finds a gateway already listening.
 * Assertions then read back the call log, gateway-pids, the gateway log, the rewritten config and
 * the recorded events.
 */
#include "runtime/gateway.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "runtime/device_pairing.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

class GatewayTest : public test::FakeRuntimeTest {
 protected:
  GatewayTest() { fake.install(manager.paths().runtime_dir); }

  // Builds a new manager for the same home from these settings. The concurrent-start test also
  // calls it with the current settings to continue from a fresh manager.
  void use_settings(RuntimeSettings settings) {
    manager = RuntimeManager::with_home(home.path(), std::move(settings));
  }

  std::string port() const { return std::to_string(manager.settings().gateway_port); }
  fs::path config_path() const { return embedded_openclaw_config_path(manager.paths()); }
  nlohmann::json config() const { return nlohmann::json::parse(read_text(config_path())); }
  // rfind at position 0 is a prefix test. The trailing space keeps other commands out of the
  // count, and each spawn logs exactly one such line.
  int gateway_calls() const {
    int count = 0;
    for (const auto& call : fake.calls()) count += call.rfind("gateway ", 0) == 0;
    return count;
  }
};

// A default RuntimeSettings puts port 18789 at index 2, right after --port. That is the $3 the
// fake script hands to its listener.
TEST(GatewayArgs, UseTheConfiguredPortInTheFixedOrder) {
  RuntimeSettings settings;
  EXPECT_EQ(gateway_args(settings),
            (std::vector<std::string>{"gateway", "--port", "18789", "--bind", "custom", "--verbose",
                                      "--allow-unconfigured"}));
  settings.gateway_port = 40123;
  EXPECT_EQ(gateway_args(settings)[2], "40123");
}

// The old log line must be gone. The new log starts with the fake's stdout line and then its
// stderr line, which shows both streams go to one truncated file. The env line must show
// NO_COLOR=1, the state dir, the embedded config path and the PATH from runtime_path. Progress is
// reported once, at 96. The first call is the --version probe and the last is the pairing call.
TEST_F(GatewayTest, StartsTheGatewayWithBothStreamsInOneFreshLog) {
  write_text(manager.paths().gateway_log_path, "old log of an earlier start\n");
  ASSERT_TRUE(start_gateway_blocking(manager, app));

  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
  ASSERT_EQ(fake.gateway_pids().size(), 1u);
  EXPECT_EQ(manager.inner().gateway_child.with_locked(
                [](auto& child) { return child ? child->pid() : -1; }),
            fake.gateway_pids()[0]);
  EXPECT_EQ(fake.calls()[0], "--version");
  std::string log = read_text(manager.paths().gateway_log_path);
  const RuntimePaths& paths = manager.paths();
  EXPECT_EQ(log.rfind("gateway out listen\ngateway err listen\nenv port=" + port() + " state=" +
                          paths.state_dir.string() + " config=" + config_path().string() +
                          " no_color=1 telegram_dns=verbatim path=" + runtime_path(paths.runtime_dir) + "\n",
                      0),
            0u)
      << log;
  EXPECT_EQ(progress_values(), std::vector<int>{96});
  EXPECT_EQ(app->events_named("bootstrap_done").size(), 1u);
  EXPECT_EQ(app->events_named("bootstrap_progress")[0].payload["detail"],
            "Waiting for ws://127.0.0.1:" + port());
  EXPECT_FALSE(manager.inner().gateway_starting.get());
  // Once reachable, the CLI is paired with full scope before anything else runs.
  EXPECT_EQ(fake.calls().back(), "cron disable 00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(fs::exists(cli_pairing_marker_path(manager.paths())));
}

// A TestGateway already holds the port, so start spawns nothing but still rewrites the config.
// bind becomes custom with customBindHost set to loopback, while the user's port 1 and all
// unrelated members keep their values.
TEST_F(GatewayTest, PinsTheBindAddressAndKeepsOtherMembers) {
  write_text(config_path(), R"({"channels": {"telegram": {"enabled": true}},
    "gateway": {"bind": "loopback", "port": 1},
    "agents": {"defaults": {"workspace": "/my/own", "model": {"primary": "x/y"}}},
    "update": {"checkOnStart": true, "channel": "beta"}})");
  test::TestGateway already(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));

  nlohmann::json pinned = config();
  EXPECT_EQ(pinned["gateway"],
            nlohmann::json({{"bind", "custom"}, {"customBindHost", "127.0.0.1"}, {"port", 1}}));
  EXPECT_EQ(pinned["channels"]["telegram"]["enabled"], true);
  EXPECT_EQ(pinned["agents"]["defaults"]["workspace"], "/my/own");
  EXPECT_EQ(pinned["agents"]["defaults"]["model"]["primary"], "x/y");
  EXPECT_EQ(pinned["update"], nlohmann::json({{"channel", "beta"}, {"checkOnStart", true}}));
}

// Missing members are filled in: a workspace under the state dir, the update check turned off, and
// a webchat idle reset of 10 * 365 * 24 * 60 = 5,256,000 minutes.
TEST_F(GatewayTest, AddsTheWorkspaceAndUpdateCheckWhenAbsent) {
  write_text(config_path(), R"({"models": {}, "agents": {"defaults": {}}})");
  test::TestGateway already(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  nlohmann::json pinned = config();
  EXPECT_EQ(pinned["agents"]["defaults"]["workspace"],
            (manager.paths().state_dir / "workspace").string());
  EXPECT_EQ(pinned["update"]["checkOnStart"], false);
  EXPECT_EQ(pinned["session"]["resetByChannel"]["webchat"],
            nlohmann::json({{"mode", "idle"}, {"idleMinutes", 10 * 365 * 24 * 60}}));
}

// Stale package paths from another runtime location are replaced by paths under this runtime's
// npm-global, and the user's own path stays first. Each carried plugin whose channel is configured
// gets enabled true; discord's false becomes true and its config member is kept. Telegram is
// configured but has no package here, so it gets nothing.
TEST_F(GatewayTest, LoadsTheCarriedPluginsOfConfiguredChannelsFromWhereTheRuntimeIsNow) {
  fs::path modules = manager.paths().runtime_dir / "npm-global/lib/node_modules";
  write_text(modules / "openclaw/package.json", R"({"name": "openclaw", "version": "2026.6.11"})");
  for (const char* id : {"discord", "feishu"}) {
    write_text(modules / "@openclaw" / id / "package.json",
               R"({"openclaw": {"compat": {"pluginApi": ">=2026.6.11"}}})");
    write_text(modules / "@openclaw" / id / "openclaw.plugin.json", "{}");
  }
  // Our paths from a runtime installed elsewhere before, beside the user's own plugin.
  write_text(config_path(), R"({"plugins": {"load": {"paths": [
      "/old/home/runtime/npm-global/lib/node_modules/@openclaw/discord", "/my/plugins/x",
      "/old/home/runtime/npm-global/lib/node_modules/@openclaw/feishu"]},
    "entries": {"x": {"enabled": true}, "discord": {"enabled": false, "config": {}}}},
    "channels": {"discord": {"token": "d"}, "feishu": {"appId": "a", "appSecret": "s"},
                 "telegram": {"botToken": "t"}}})");
  test::TestGateway already(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));

  nlohmann::json plugins = config()["plugins"];
  EXPECT_EQ(plugins["load"]["paths"],
            nlohmann::json::array({"/my/plugins/x", (modules / "@openclaw/discord").string(),
                                   (modules / "@openclaw/feishu").string()}));
  EXPECT_EQ(plugins["entries"], nlohmann::json::parse(R"({"x": {"enabled": true},
    "discord": {"enabled": true, "config": {}}, "feishu": {"enabled": true}})"));

  // The same again changes nothing; a runtime without the Feishu package loses its path
  // and our switch.
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  EXPECT_EQ(config()["plugins"], plugins);
  fs::remove_all(modules / "@openclaw/feishu");
  // Removing the Feishu package drops both its load path and its entry on the next start.
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  plugins = config()["plugins"];
  EXPECT_EQ(plugins["load"]["paths"],
            nlohmann::json::array({"/my/plugins/x", (modules / "@openclaw/discord").string()}));
  EXPECT_FALSE(plugins["entries"].contains("feishu"));

  // A plugin whose channel has no entry is not loaded, though the runtime carries it.
  nlohmann::json without_discord = config();
  // With the discord channel gone, only its load path disappears; the entry stays as it was, per
  // the expectation below.
  without_discord["channels"].erase("discord");
  write_text(config_path(), without_discord.dump());
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  plugins = config()["plugins"];
  EXPECT_EQ(plugins["load"]["paths"], nlohmann::json::array({"/my/plugins/x"}));
  EXPECT_EQ(plugins["entries"], nlohmann::json::parse(R"({"x": {"enabled": true},
    "discord": {"enabled": true, "config": {}}})"));

  // A runtime that carries none leaves no plugin members of ours behind.
  fs::remove_all(modules / "@openclaw");
  // Only a stale path and one entry remain. With no packages carried, the whole plugins member
  // must vanish, entry included.
  write_text(config_path(), R"({"plugins": {"load": {"paths": [
      "/old/home/runtime/npm-global/lib/node_modules/@openclaw/discord"]},
    "entries": {"discord": {"enabled": true}}}, "channels": {"discord": {"token": "d"}}})");
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  EXPECT_FALSE(config().contains("plugins")) << config().dump(2);
}

// Session reset settings the user already has, including a webchat one, are kept exactly; the idle
// default is added only when absent.
TEST_F(GatewayTest, KeepsTheUsersOwnSessionResetSettings) {
  write_text(config_path(), R"({"session": {"reset": {"mode": "daily", "atHour": 2},
    "resetByChannel": {"telegram": {"mode": "idle", "idleMinutes": 30},
                       "webchat": {"mode": "daily", "atHour": 6}}}})");
  test::TestGateway already(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  EXPECT_EQ(config()["session"], nlohmann::json::parse(R"({"reset": {"mode": "daily", "atHour": 2},
    "resetByChannel": {"telegram": {"mode": "idle", "idleMinutes": 30},
                       "webchat": {"mode": "daily", "atHour": 6}}})"));
}

// A top-level JSON value that is not an object fails the start with the parse error, and the file
// is left unchanged byte for byte.
TEST_F(GatewayTest, RefusesToStartOverAConfigurationThatIsNotAnObject) {
  write_text(config_path(), "[1, 2, 3]\n");
  test::TestGateway already(manager.settings().gateway_port);
  auto started = start_gateway_blocking(manager, app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to parse OpenClaw config " + config_path().string() +
                                 ": expected a JSON object, found array");
  EXPECT_EQ(read_text(config_path()), "[1, 2, 3]\n");
}

// The input's extra spaces vanish, because the file is rewritten as dump(2) plus a newline.
TEST_F(GatewayTest, PinsTheBindAddressInTheCanonicalForm) {
  write_text(config_path(), "{\"models\":   {}}");
  test::TestGateway already(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  nlohmann::json pinned = config();
  EXPECT_EQ(pinned["gateway"],
            nlohmann::json({{"bind", "custom"}, {"customBindHost", "127.0.0.1"}}));
  // The file is written in the canonical form: sorted keys, two spaces, one line feed.
  std::string text = read_text(config_path());
  EXPECT_EQ(text, pinned.dump(2) + "\n");
}

// A gateway that is already listening is used as is: no gateway call, no child, no progress event,
// and exactly one done event.
TEST_F(GatewayTest, UsesAGatewaySomeoneElseStartedWithoutSpawning) {
  test::TestGateway foreign(manager.settings().gateway_port);
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  EXPECT_EQ(gateway_calls(), 0);
  EXPECT_EQ(
      manager.inner().gateway_child.with_locked([](auto& child) { return child.has_value(); }),
      false);
  EXPECT_EQ(app->events_named("bootstrap_done").size(), 1u);
  EXPECT_TRUE(app->events_named("bootstrap_progress").empty());
}

// Without the CLI executable the start fails, and the starting flag is cleared again on that path.
TEST_F(GatewayTest, RefusesToStartWithoutAnInstalledRuntime) {
  fs::remove(manager.paths().openclaw_executable);
  auto result = start_gateway_blocking(manager, app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OpenClaw runtime is not installed yet.");
  EXPECT_FALSE(manager.inner().gateway_starting.get());
}

// log-ready prints a ready line but never listens. Only the handshake counts as reachable, so the
// start fails at the 300 ms limit and no done event is sent.
TEST_F(GatewayTest, ALogThatSaysReadyIsNotEnoughWithoutTheHandshake) {
  RuntimeSettings settings = test::fast_settings();
  settings.gateway_wait_limit = 300ms;
  use_settings(settings);
  fake.set_gateway_mode("log-ready");
  auto result = start_gateway_blocking(manager, app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OpenClaw Gateway did not become reachable on ws://127.0.0.1:" +
                                port() + ".");
  EXPECT_TRUE(app->events_named("bootstrap_done").empty());
}

// In exit mode the script exits with status 3 at once. The start notices the exit and returns well
// before the 5 s limit, leaving the child slot empty.
TEST_F(GatewayTest, AChildThatExitsEndsTheWaitAtOnceWithTheLastErrorLineOfItsLog) {
  fake.set_gateway_mode("exit");
  write_text(manager.paths().gateway_log_path, "");
  auto started = std::chrono::steady_clock::now();
  auto result = start_gateway_blocking(manager, app);
  ASSERT_FALSE(result);
  // The wait limit is 5 s; the exit ends the wait long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(result.error().starts_with("OpenClaw Gateway exited before it became reachable: "))
      << result.error();
  EXPECT_EQ(manager.inner().gateway_child.with_locked([](auto& child) { return child.has_value(); }),
            false);
}

// listen-briefly serves for two seconds, then prints an error and exits. Each of the first
// kShortExitsBeforeHold starts succeeds, and the loop waits up to 10 s for the client to go
// offline. The next ensure is refused with the hold message plus the last stderr line. It spawns
// nothing, so there are still 3 PIDs, and it sends a bootstrap_error. A reload after a channel
// change lifts the hold and spawns a fourth gateway.
TEST_F(GatewayTest, AGatewayThatKeepsStoppingRightAfterItStartsIsHeldBackUntilTheConfigChanges) {
  fake.set_gateway_mode("listen-briefly");
  GatewayClient& client = *manager.inner().gateway_client;
  for (int start = 1; start <= GatewayCrashGuard::kShortExitsBeforeHold; ++start) {
    ASSERT_TRUE(ensure_gateway_ready(manager, app)) << "start " << start;
    ASSERT_TRUE(test::eventually([&] { return !client.online(); }, 10s)) << "start " << start;
  }
  auto held = ensure_gateway_ready(manager, app);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(),
            "OpenClaw Gateway stopped 3 times right after starting, so it is not restarted: "
            "Error: connect ENETUNREACH 149.154.167.220:443");
  EXPECT_EQ(fake.gateway_pids().size(), 3u);
  auto errors = app->events_named("bootstrap_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().payload["error"], held.error());
  // Asking again changes nothing while nothing else changed.
  EXPECT_FALSE(ensure_gateway_ready(manager, app));
  EXPECT_EQ(fake.gateway_pids().size(), 3u);

  // The failing channel removed: the gateway starts again.
  fake.set_gateway_mode("listen");
  ASSERT_TRUE(reload_gateway_after_channel_change(manager, app));
  EXPECT_EQ(fake.gateway_pids().size(), 4u);
  EXPECT_TRUE(client.online());
}

// silent falls to the script's sleeping catch-all, so the wait runs its full 300 ms. The child is
// left running.
TEST_F(GatewayTest, GivesUpAfterTheWaitLimitAndLeavesTheChildRunning) {
  RuntimeSettings settings = test::fast_settings();
  settings.gateway_wait_limit = 300ms;
  use_settings(settings);
  fake.set_gateway_mode("silent");
  auto started = std::chrono::steady_clock::now();
  auto result = start_gateway_blocking(manager, app);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "OpenClaw Gateway did not become reachable on ws://127.0.0.1:" + port() + ".");
  EXPECT_GE(elapsed, 300ms);
  // A running child makes try_wait return a value that holds no exit status.
  EXPECT_TRUE(manager.inner().gateway_child.with_locked(
      [](auto& child) { return child && child->try_wait() && !child->try_wait()->has_value(); }));
  EXPECT_TRUE(app->events_named("bootstrap_done").empty());
}

// The second start replaces the dead child with a new gateway and truncates the log, so no text
// from the first run survives.
TEST_F(GatewayTest, DiscardsADeadChildAndStartsAFreshOneWithATruncatedLog) {
  RuntimeSettings settings = test::fast_settings();
  settings.gateway_wait_limit = 500ms;
  use_settings(settings);
  fake.set_gateway_mode("exit");
  ASSERT_FALSE(start_gateway_blocking(manager, app));
  ASSERT_NE(read_text(manager.paths().gateway_log_path).find("gateway out exit"),
            std::string::npos);

  fake.set_gateway_mode("listen");
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  EXPECT_EQ(fake.gateway_pids().size(), 2u);
  std::string log = read_text(manager.paths().gateway_log_path);
  EXPECT_EQ(log.find("exit"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("gateway out listen\n", 0), 0u);
}

// The second start finds its own silent child still alive and waits on it again instead of
// spawning, so there is still one PID.
TEST_F(GatewayTest, WaitsForItsOwnRunningChildInsteadOfSpawningAnother) {
  RuntimeSettings settings = test::fast_settings();
  settings.gateway_wait_limit = 300ms;
  use_settings(settings);
  fake.set_gateway_mode("silent");
  ASSERT_FALSE(start_gateway_blocking(manager, app));
  auto again = start_gateway_blocking(manager, app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "OpenClaw Gateway did not become reachable on ws://127.0.0.1:" + port() + ".");
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
}

// slow-listen sleeps one second before listening, which widens the window in which both threads
// could spawn. Both calls must succeed with only one PID recorded.
TEST_F(GatewayTest, TwoConcurrentEnsureCallsSpawnOneProcess) {
  fake.set_gateway_mode("slow-listen");
  Status first;
  Status second;
  std::thread a([&] { first = ensure_gateway_ready(manager, app); });
  std::thread b([&] { second = ensure_gateway_ready(manager, app); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
}

// With gateway_starting set by hand, start waits for the flag to clear and then checks the port. A
// TestGateway that appears in the meantime makes it succeed, and none makes it fail. It spawns
// nothing in either case.
TEST_F(GatewayTest, ASecondStartDuringAStartWaitsForItsOutcome) {
  // The other start brings a gateway up: this one succeeds without spawning.
  manager.inner().gateway_starting.set(true);
  std::optional<test::TestGateway> other;
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    other.emplace(manager.settings().gateway_port);
    manager.inner().gateway_starting.set(false);
  });
  auto result = start_gateway_blocking(manager, app);
  starter.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(gateway_calls(), 0);

  // The other start fails: so does this one.
  other.reset();
  // A fresh manager on the same settings starts the second half.
  use_settings(manager.settings());
  manager.inner().gateway_starting.set(true);
  std::thread failing([&] {
    std::this_thread::sleep_for(300ms);
    manager.inner().gateway_starting.set(false);
  });
  auto failed = start_gateway_blocking(manager, app);
  failing.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OpenClaw Gateway did not become reachable on ws://127.0.0.1:" +
                                port() + ".");
  EXPECT_EQ(gateway_calls(), 0);
}

// A foreign gateway is reported as online and announced as done, without a spawn.
TEST_F(GatewayTest, EnsureReadyReportsAListeningGatewayWithoutStarting) {
  test::TestGateway foreign(manager.settings().gateway_port);
  ASSERT_TRUE(ensure_gateway_ready(manager, app));
  EXPECT_EQ(app->events_named("bootstrap_done").size(), 1u);
  EXPECT_EQ(manager.status(), BootstrapStatus::gateway_online());
  EXPECT_EQ(gateway_calls(), 0);
}

// Removing node rather than the CLI gives the same not-installed error, so both executables are
// checked.
TEST_F(GatewayTest, EnsureReadyPassesOnTheStartError) {
  fs::remove(manager.paths().node_executable);
  auto result = ensure_gateway_ready(manager, app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OpenClaw runtime is not installed yet.");
}

// Reload spawns a new gateway, and kill with signal 0 failing shows the first PID no longer
// exists.
TEST_F(GatewayTest, ReloadRestartsTheGatewayWeStarted) {
  ASSERT_TRUE(start_gateway_blocking(manager, app));
  int first = fake.gateway_pids().at(0);
  ASSERT_TRUE(reload_gateway_after_channel_change(manager, app));
  ASSERT_EQ(fake.gateway_pids().size(), 2u);
  EXPECT_NE(fake.gateway_pids()[1], first);
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
}

// A gateway this manager did not start is neither stopped nor replaced by reload.
TEST_F(GatewayTest, ReloadLeavesAGatewayWeDidNotStartAlone) {
  test::TestGateway foreign(manager.settings().gateway_port);
  ASSERT_TRUE(reload_gateway_after_channel_change(manager, app));
  EXPECT_EQ(gateway_calls(), 0);
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
}

// The background start reports failure only through a bootstrap_error event whose payload equals
// to_json of the failed status. The manager's phase becomes error.
TEST_F(GatewayTest, BackgroundStartPublishesItsFailureAsABootstrapError) {
  fs::remove(manager.paths().openclaw_executable);
  start_gateway_in_background(manager, app);
  ASSERT_TRUE(app->wait_for_event("bootstrap_error", 5s));
  EXPECT_EQ(app->events_named("bootstrap_error")[0].payload,
            to_json(BootstrapStatus::failed("OpenClaw runtime is not installed yet.")));
  EXPECT_EQ(manager.status().phase, BootstrapPhase::error);
}

// Done is announced before pairing, so the test polls for the marker for up to eventually's
// default of 5 s.
TEST_F(GatewayTest, BackgroundStartEndsWithBootstrapDone) {
  start_gateway_in_background(manager, app);
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 5s));
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
  // The thread pairs the CLI after announcing; let it finish inside this test.
  EXPECT_TRUE(
      test::eventually([&] { return fs::exists(cli_pairing_marker_path(manager.paths())); }));
}

// When down, the runtime field is the CLI name followed by its --version output, and latency is 0.
// When up, latency is 12 and updated_at is a decimal count of Unix seconds within 5 s of now.
TEST_F(GatewayTest, ReportsItsStatusWithTheConfiguredAddresses) {
  GatewayStatus down = gateway_status(manager);
  EXPECT_FALSE(down.connected);
  EXPECT_EQ(down.runtime, "openclaw OpenClaw 2026.5.28 (fake)");
  EXPECT_EQ(down.latency_ms, 0u);

  test::TestGateway listening(manager.settings().gateway_port);
  GatewayStatus up = gateway_status(manager);
  EXPECT_TRUE(up.connected);
  EXPECT_EQ(up.latency_ms, 12u);
  EXPECT_EQ(up.endpoint, "ws://127.0.0.1:" + port());
  EXPECT_EQ(up.control_url,
            "http://127.0.0.1:" + std::to_string(manager.settings().control_port) + "/");
  auto seconds = std::stoull(up.updated_at);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5.0);
}

// The runtime field reports the CLI as missing, while connected still reflects the gateway
// listening on the port.
TEST_F(GatewayTest, ReportsAMissingRuntimeInItsStatus) {
  fs::remove(manager.paths().openclaw_executable);
  test::TestGateway listening(manager.settings().gateway_port);
  GatewayStatus status = gateway_status(manager);
  EXPECT_EQ(status.runtime, "openclaw missing");
  EXPECT_TRUE(status.connected);
}

// Fields are written in declaration order, not sorted, so the whole dump is compared as one
// string.
TEST(GatewayStatusJson, KeepsDeclarationOrder) {
  GatewayStatus status{true, "openclaw 1", "ws://127.0.0.1:18789", "http://127.0.0.1:18791/",
                       12,   "1797084300"};
  EXPECT_EQ(
      to_json(status).dump(),
      R"({"connected":true,"runtime":"openclaw 1","endpoint":"ws://127.0.0.1:18789",)"
      R"("control_url":"http://127.0.0.1:18791/","latency_ms":12,"updated_at":"1797084300"})");
}

// A 20 s limit polled every 400 ms allows up to 20000 / 400 = 50 checks.
TEST(GatewayDefaults, AreTheApplicationsFixedValues) {
  RuntimeSettings settings;
  EXPECT_EQ(settings.gateway_address(), "ws://127.0.0.1:18789");
  EXPECT_EQ(settings.control_url(), "http://127.0.0.1:18791/");
  EXPECT_EQ(settings.connect_timeout, 250ms);
  EXPECT_EQ(settings.gateway_wait_limit, 20s);
  EXPECT_EQ(settings.gateway_wait_interval, 400ms);
  EXPECT_EQ(settings.port_tool, "/usr/bin/lsof");
}

}  // namespace
}  // namespace quillfen
