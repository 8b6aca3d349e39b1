/*
 * Drives start_bootstrap and current_bootstrap_status against a fake runtime package in temporary
 * directories. Each test builds a package through fake and points the manager at it with
 * configure_bundled_runtime. It then starts a bootstrap run and waits for a bootstrap_done or
 * bootstrap_error event on the fake app handle. Only after that does it check the emitted progress
 * values, the installed files and the stored status. The fixture's destructor waits until no run
 * is in progress, and the last tests check which stored statuses current_bootstrap_status keeps
 * and which it probes again.
 */
#include "runtime/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/device_pairing.h"
#include "runtime/gateway.h"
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

class BootstrapTest : public test::FakeRuntimeTest {
 protected:
  ~BootstrapTest() override {
    // A run still in progress must not outlive the fixture's directories.
    test::eventually([&] { return !manager.inner().bootstrap_running.get(); }, 10s);
  }

  // The package directory inside packages. Tests fill it before calling configure_bundled_runtime,
  // or leave it absent to model a missing package.
  fs::path package() const { return packages.path() / "runtime"; }

  // Waits for the run to end with "bootstrap_done" or "bootstrap_error".
  bool wait_for_end() { return wait_for_bootstrap_end(15s); }

  // The error of the most recent bootstrap_error event, or an empty string if none was emitted. It
  // is used in assertion messages and compared exactly.
  std::string error_text() const {
    auto errors = app->events_named("bootstrap_error");
    return errors.empty() ? "" : errors.back().payload["error"].get<std::string>();
  }

  // Members are destroyed after the destructor body, so this directory outlives the wait for the
  // run to end.
  TempDir packages;
};

TEST_F(BootstrapTest, InstallsThePackagedRuntimeAndEndsWithTheGatewayListening) {
  fake.package(package());
  // The package's own version marker must be copied into the runtime unchanged.
  write_text(package() / ".runtime-version", "openclaw-2026.5.28\n");
  manager.configure_bundled_runtime(package());

  // start_bootstrap returns the first status at once, before the run finishes; the JSON pins that
  // first step at progress 2.
  auto started = start_bootstrap(manager, app);
  ASSERT_TRUE(started);
  EXPECT_EQ(
      to_json(*started).dump(),
      R"({"phase":"bootstrap_downloading","progress":2,"headline":"Preparing bundled runtime",)"
      R"("detail":"Preparing the runtime packaged inside Quillfen.","error":null,"ready":false})");
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();

  // Five progress events in order: preparing, using the package, installing, verifying, and
  // waiting for the gateway.
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 12, 56, 88, 96}));
  auto progress = app->events_named("bootstrap_progress");
  EXPECT_EQ(progress[1].payload["detail"], "Using the runtime packaged with Quillfen.");
  EXPECT_EQ(progress[2].payload["phase"], "bootstrap_installing");
  EXPECT_EQ(progress[2].payload["detail"],
            "Copying Node.js and OpenClaw into " + manager.paths().runtime_dir.string() + ".");
  EXPECT_EQ(progress[3].payload["headline"], "Verifying runtime");
  EXPECT_EQ(progress[4].payload["detail"],
            "Waiting for ws://127.0.0.1:" + std::to_string(manager.settings().gateway_port));
  EXPECT_EQ(app->events_named("bootstrap_done").back().payload,
            to_json(BootstrapStatus::gateway_online()));
  EXPECT_TRUE(app->events_named("bootstrap_error").empty());
  // Once done, a listener is present on the gateway port and the stored status matches the final
  // event.
  EXPECT_TRUE(gateway_listener_detected(manager.settings()));
  EXPECT_EQ(manager.status(), BootstrapStatus::gateway_online());

  const RuntimePaths& paths = manager.paths();
  EXPECT_EQ(read_text(paths.openclaw_executable), kOpenClawLauncherScript);
  // The installed launcher is the standard 169-byte script. Masking with 07777 drops the file-type
  // bits, so the mode must be exactly rwxr-xr-x.
  EXPECT_EQ(fs::file_size(paths.openclaw_executable), 169u);
  struct stat info {};
  ::stat(paths.openclaw_executable.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(read_text(paths.runtime_dir / ".runtime-version"), "openclaw-2026.5.28\n");
  // The npm bin link is relative, so it stays valid wherever runtime_dir lives.
  EXPECT_EQ(fs::read_symlink(paths.runtime_dir / "npm-global/bin/openclaw"),
            "../lib/node_modules/openclaw/openclaw.mjs");
  // A successful run leaves no staging copy and no install log behind, but keeps the bootstrap
  // directory.
  EXPECT_FALSE(fs::exists(paths.app_data_dir / "runtime.staging"));
  EXPECT_TRUE(fs::is_directory(paths.bootstrap_dir));
  EXPECT_FALSE(fs::exists(paths.install_log_path));
  // The gateway was started through the launcher, so the package was really used.
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
  // The done event can arrive before the running flag clears, so this polls instead of checking
  // once.
  EXPECT_TRUE(test::eventually([&] { return !manager.inner().bootstrap_running.get(); }));
}

TEST_F(BootstrapTest, ASecondStartWhileRunningReturnsTheStoredStatusAndStartsNoThread) {
  fake.package(package());
  // A slow-listening gateway keeps the first run going long enough for the second call to find it
  // running.
  fake.set_gateway_mode("slow-listen");
  manager.configure_bundled_runtime(package());

  ASSERT_TRUE(start_bootstrap(manager, app));
  // The second call must return the stored in-progress status, neither the initial required phase
  // nor an error.
  auto second = start_bootstrap(manager, app);
  ASSERT_TRUE(second);
  EXPECT_NE(second->phase, BootstrapPhase::bootstrap_required);
  EXPECT_NE(second->phase, BootstrapPhase::error);

  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  // A single sequence of progress events and a single gateway process show that no second run
  // began.
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 12, 56, 88, 96}));
  EXPECT_EQ(fake.gateway_pids().size(), 1u);
}

TEST_F(BootstrapTest, WritesTheDefaultVersionMarkerWhenThePackageHasNone) {
  fake.package(package());
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  // With no marker in the package, a default marker is written instead.
  EXPECT_EQ(read_text(manager.paths().runtime_dir / ".runtime-version"), "runtime-2026.04.17\n");
}

TEST_F(BootstrapTest, FailsVerificationWithoutEntryScriptOrLauncher) {
  // The package holds only a node binary, with no entry script and no launcher.
  write_text(package() / "bin/node", fake.node_script(), true);
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(wait_for_end());
  // The run fails after verifying at 88 and never reaches the gateway step at 96.
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 12, 56, 88}));
  EXPECT_EQ(error_text(),
            "Bundled runtime was copied, but Node.js or OpenClaw could not be executed.");
  // A failed verification leaves no launcher installed.
  EXPECT_FALSE(fs::exists(manager.paths().openclaw_executable));
  // The stored status becomes failed with the same message that the event carried.
  EXPECT_EQ(manager.status(), BootstrapStatus::failed(error_text()));
}

TEST_F(BootstrapTest, KeepsAPackagedLauncherWhenThereIsNoEntryScript) {
  write_text(package() / "bin/node", fake.node_script(), true);
  // A launcher shipped in the package is kept as it is instead of being replaced by the standard
  // script.
  write_text(package() / "bin/openclaw", fake.openclaw_script(), true);
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  EXPECT_EQ(read_text(manager.paths().openclaw_executable), fake.openclaw_script());
}

TEST_F(BootstrapTest, ReplacesAPackagedLauncherLinkWithoutWritingThroughIt) {
  fake.package(package());
  // The link resolves from bin to the entry script. Writing the launcher through it would
  // overwrite that script, which the final check rules out.
  fs::create_symlink("../npm-global/lib/node_modules/openclaw/openclaw.mjs",
                     package() / "bin/openclaw");
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  const RuntimePaths& paths = manager.paths();
  EXPECT_FALSE(fs::is_symlink(paths.openclaw_executable));
  EXPECT_EQ(read_text(paths.openclaw_executable), kOpenClawLauncherScript);
  EXPECT_EQ(read_text(paths.runtime_dir / "npm-global/lib/node_modules/openclaw/openclaw.mjs"),
            fake.openclaw_script());
}

TEST_F(BootstrapTest, ReplacesAnEarlierInstallationAndALeftoverStagingCopy) {
  fake.package(package());
  manager.configure_bundled_runtime(package());
  // Leftover files in the install and a half-copied staging directory model an earlier run and an
  // interrupted one; both must be gone afterwards.
  write_text(manager.paths().runtime_dir / "old-file", "old");
  write_text(manager.paths().app_data_dir / "runtime.staging/half-copied", "junk");
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  EXPECT_FALSE(fs::exists(manager.paths().runtime_dir / "old-file"));
  EXPECT_FALSE(fs::exists(manager.paths().app_data_dir / "runtime.staging"));
}

TEST_F(BootstrapTest, ReportsAMissingPackage) {
  // Runs twice: first with no package configured, then with a configured path that was never
  // created. Both must report the same missing-package error.
  for (bool configured : {false, true}) {
    if (configured) manager.configure_bundled_runtime(package());
    ASSERT_TRUE(start_bootstrap(manager, app));
    // On the second pass the first error event is still recorded, so this waits for a second one.
    ASSERT_TRUE(app->wait_for_event("bootstrap_error", 10s, configured ? 2 : 1));
    EXPECT_EQ(error_text(), "Bundled runtime is missing from the application package.");
    ASSERT_TRUE(test::eventually([&] { return !manager.inner().bootstrap_running.get(); }));
  }
  // Each failed run emits only its first progress event, at 2.
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 2}));
}

TEST_F(BootstrapTest, ReportsAGatewayThatNeverBecomesReachable) {
  fake.package(package());
  fake.set_gateway_mode("silent");
  RuntimeSettings settings = test::fast_settings();
  // With a silent gateway, the short wait limit makes the run fail quickly instead of after the
  // default limit.
  settings.gateway_wait_limit = 300ms;
  // Replaces the fixture's manager so the shorter limit takes effect.
  manager = RuntimeManager::with_home(home.path(), settings);
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(error_text(), "OpenClaw Gateway did not become reachable on ws://127.0.0.1:" +
                              std::to_string(settings.gateway_port) + ".");
}

TEST_F(BootstrapTest, RetriesFromTheBeginningAfterAFailure) {
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_error", 10s));
  ASSERT_TRUE(test::eventually([&] { return !manager.inner().bootstrap_running.get(); }));

  fake.package(package());
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  // The failed first run left a single 2; the retry emits the whole sequence again from the start.
  EXPECT_EQ(progress_values(), (std::vector<int>{2, 2, 12, 56, 88, 96}));
}

TEST_F(BootstrapTest, CurrentStatusKeepsAStoredErrorEvenWhenTheRuntimeBecameUsable) {
  // An error is stored while the runtime is installed and a gateway is listening, yet the stored
  // error is still returned.
  manager.publish_error(app, "disk full");
  fake.install(manager.paths().runtime_dir);
  test::TestGateway gateway(manager.settings().gateway_port);
  EXPECT_EQ(current_bootstrap_status(manager), BootstrapStatus::failed("disk full"));
}

TEST_F(BootstrapTest, CurrentStatusKeepsAStoredPreparationStep) {
  BootstrapStatus installing = BootstrapStatus::make(BootstrapPhase::bootstrap_installing, 56,
                                                     "Installing bundled runtime", "x");
  // A stored in-progress step is returned as it is, without probing.
  manager.store_status(installing);
  EXPECT_EQ(current_bootstrap_status(manager), installing);
}

TEST_F(BootstrapTest, CurrentStatusReprobesWhenRequiredOrReady) {
  // With nothing installed, the probe gives setup required.
  EXPECT_EQ(current_bootstrap_status(manager), BootstrapStatus::setup_required());
  fake.install(manager.paths().runtime_dir);
  {
    test::TestGateway gateway(manager.settings().gateway_port);
    EXPECT_EQ(current_bootstrap_status(manager), BootstrapStatus::gateway_online());
    // Probing again also updates the stored status.
    EXPECT_EQ(manager.status(), BootstrapStatus::gateway_online());
  }
  // The gateway stopped: ready falls back to "Runtime installed".
  EXPECT_EQ(current_bootstrap_status(manager), BootstrapStatus::runtime_installed());
  EXPECT_EQ(manager.status(), BootstrapStatus::runtime_installed());
  // These probes store their status without emitting any event.
  EXPECT_TRUE(app->events().empty());
}

TEST(OpenClawLauncher, IsTheFourLineScriptOf169Bytes) {
  // 169 bytes: the four lines below resolve the launcher's own directory, then run the entry
  // script with the node binary beside it, passing all arguments through.
  EXPECT_EQ(kOpenClawLauncherScript.size(), 169u);
  EXPECT_EQ(kOpenClawLauncherScript,
            "#!/bin/sh\nset -eu\nSCRIPT_DIR=\"$(CDPATH= cd -- \"$(dirname \"$0\")\" && pwd)\"\n"
            "exec \"$SCRIPT_DIR/node\" "
            "\"$SCRIPT_DIR/../npm-global/lib/node_modules/openclaw/openclaw.mjs\" \"$@\"\n");
}

}  // namespace
}  // namespace quillfen
