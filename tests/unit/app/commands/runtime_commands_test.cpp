/*
 * Checks the runtime bootstrap commands through one table per fixture, against a CoreState with
 * fast test settings. A FakeRuntime is packaged under temporary directories. Tests cover the
 * status before anything is installed, both start commands running to completion with one
 * bootstrap_done event each, and the gateway status shape when nothing is installed.
 */
#include "app/commands/runtime_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

struct RuntimeCommands : testing::Test {
  // Reuses the fixture's single table and app, so events from successive calls accumulate on the
  // same FakeAppHandle.
  CommandResult call(const std::string& name) { return test::call_command(table, state, app, name); }

  test::TempDir home;
  test::TempDir control;
  test::TempDir package;
  test::FakeRuntime fake{control.path()};
  CoreState state{RuntimeManager::with_home(home.path(), test::fast_settings()), {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  CommandTable table = [] {
    CommandTable commands;
    register_runtime_commands(commands);
    return commands;
  }();
};

TEST_F(RuntimeCommands, GetBootstrapStatusReportsWhatIsInstalled) {
  auto status = call("get_bootstrap_status");
  // With no runtime installed, the status equals setup_required.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, to_json(BootstrapStatus::setup_required()));
}

TEST_F(RuntimeCommands, StartAndRetryBothRunTheBootstrap) {
  // Packages the fake runtime and points the state at it as the bundled runtime, so bootstrap has
  // something to install.
  fake.package(package.path() / "runtime");
  state.runtime.configure_bundled_runtime(package.path() / "runtime");
  for (const char* name : {"start_bootstrap", "retry_bootstrap"}) {
    auto status = call(name);
    ASSERT_TRUE(status) << name;
    // The immediate answer already reports progress 2 while bootstrap goes on in the background.
    // Waiting up to 15 s for bootstrap_running to clear keeps the two runs from overlapping.
    EXPECT_EQ((*status)["progress"], 2) << name;
    ASSERT_TRUE(
        test::eventually([&] { return !state.runtime.inner().bootstrap_running.get(); }, 15s));
  }
  // Each of the two runs emitted its own bootstrap_done.
  EXPECT_EQ(app->events_named("bootstrap_done").size(), 2u);
  auto status = call("get_bootstrap_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, to_json(BootstrapStatus::gateway_online()));
}

TEST_F(RuntimeCommands, GetGatewayStatusNeverFails) {
  auto status = call("get_gateway_status");
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  // The expected key list is not alphabetical, so this pins the order in which the command emits
  // its keys.
  for (const auto& [key, value] : status->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "runtime", "endpoint", "control_url",
                                            "latency_ms", "updated_at"}));
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_EQ((*status)["runtime"], "openclaw missing");
}

}  // namespace
}  // namespace quillfen
