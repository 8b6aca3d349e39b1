/*
 * Tests how RuntimeManager starts up against the fake runtime and fake app handle provided by
 * FakeRuntimeTest. Construction only derives a first status from what is installed. initialize
 * stores that status, puts the minimal config in place and starts the cron watcher. When the
 * runtime is installed but nothing listens on the gateway port, it also starts the gateway in the
 * background, which reports bootstrap_progress and then bootstrap_done or bootstrap_error to the
 * app. Assertions look at the events sent, the stored status and the gateway processes the fake
 * recorded.
 */
#include "runtime/runtime_manager.h"

#include <gtest/gtest.h>

#include "runtime/device_pairing.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_text;

class InitializeTest : public test::FakeRuntimeTest {
 protected:
  // A background start, if any, ends with one of these; give it the chance to.
  void settle() { (void)wait_for_bootstrap_end(3s); }
};

TEST_F(InitializeTest, SendsOneBootstrapDoneAndSpawnsNothingWhenTheGatewayListens) {
  fake.install(manager.paths().runtime_dir);
  // A listener on the configured gateway port makes initialize treat the gateway as online, so it
  // sends a single bootstrap_done and spawns nothing.
  test::TestGateway gateway(manager.settings().gateway_port);
  manager.initialize(app);
  settle();
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "bootstrap_done");
  EXPECT_EQ(app->events()[0].payload, to_json(BootstrapStatus::gateway_online()));
  EXPECT_EQ(manager.status(), BootstrapStatus::gateway_online());
  EXPECT_TRUE(fake.gateway_pids().empty());
  EXPECT_TRUE(manager.inner().cron_watcher_started.get());
  // The minimal configuration is in place.
  EXPECT_TRUE(fs::exists(embedded_openclaw_config_path(manager.paths())));
}

TEST_F(InitializeTest, StartsTheGatewayInTheBackgroundWhenTheRuntimeIsInstalled) {
  fake.install(manager.paths().runtime_dir);
  manager.initialize(app);
  // The stored status is the derived one until the background start reports.
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 5s));
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
  // One progress event comes before the done event; the started gateway then listens, and the
  // pairing marker is written a little later.
  EXPECT_EQ(app->events_named("bootstrap_progress").size(), 1u);
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
  EXPECT_TRUE(
      test::eventually([&] { return fs::exists(cli_pairing_marker_path(manager.paths())); }));
}

TEST_F(InitializeTest, StartsTheGatewayEvenWithATooOldNodeJs) {
  fake.install(manager.paths().runtime_dir);
  // The node stub reports v20.11.1, and the gateway is started all the same.
  write_text(manager.paths().node_executable, "#!/bin/sh\necho v20.11.1\n", true);
  manager.initialize(app);
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 5s));
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
  EXPECT_TRUE(
      test::eventually([&] { return fs::exists(cli_pairing_marker_path(manager.paths())); }));
}

TEST_F(InitializeTest, OnlyStoresTheStatusWithoutARuntime) {
  // Without an installed runtime nothing is sent; only setup_required is stored, and the cron
  // watcher still starts.
  manager.initialize(app);
  settle();
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(manager.status(), BootstrapStatus::setup_required());
  EXPECT_TRUE(manager.inner().cron_watcher_started.get());
}

TEST_F(InitializeTest, ReportsABackgroundStartThatFails) {
  fake.install(manager.paths().runtime_dir);
  // The fake gateway exits at once and the wait limit is cut to 300 ms. The manager is rebuilt
  // before initialize so that these settings apply.
  fake.set_gateway_mode("exit");
  RuntimeSettings settings = test::fast_settings();
  settings.gateway_wait_limit = 300ms;
  manager = RuntimeManager::with_home(home.path(), settings);
  manager.initialize(app);
  ASSERT_TRUE(app->wait_for_event("bootstrap_error", 5s));
  EXPECT_EQ(manager.status().phase, BootstrapPhase::error);
  ASSERT_TRUE(manager.status().error);
  // The stored error text begins with the early-exit message.
  EXPECT_TRUE(manager.status().error->starts_with(
      "OpenClaw Gateway exited before it became reachable: "))
      << *manager.status().error;
}

TEST(RuntimeManagerConstruction, DerivesTheFirstStatusAndSendsNothing) {
  TempDir home;
  TempDir control;
  test::FakeRuntime fake(control.path());
  // RuntimePaths::from_home gives the same runtime directory the manager will use, so the fake can
  // be installed before construction.
  fake.install(RuntimePaths::from_home(home.path()).runtime_dir);
  RuntimeManager manager = RuntimeManager::with_home(home.path(), test::fast_settings());
  // Construction alone derives runtime_installed and creates no state directory.
  EXPECT_EQ(manager.status(), BootstrapStatus::runtime_installed());
  EXPECT_FALSE(fs::exists(manager.paths().state_dir));
}

TEST(RuntimeManagerConstruction, ConfiguringThePackageRefreshesTheStatus) {
  TempDir home;
  TempDir control;
  test::FakeRuntime fake(control.path());
  RuntimeManager manager = RuntimeManager::with_home(home.path(), test::fast_settings());
  ASSERT_EQ(manager.status(), BootstrapStatus::setup_required());
  fake.install(manager.paths().runtime_dir);
  // Configuring the package path re-derives the status from the freshly installed fake and keeps
  // the path as the packaged source.
  manager.configure_bundled_runtime(home.path() / "package");
  EXPECT_EQ(manager.status(), BootstrapStatus::runtime_installed());
  EXPECT_EQ(manager.inner().packaged_runtime_source.get(), home.path() / "package");
}

}  // namespace
}  // namespace quillfen
