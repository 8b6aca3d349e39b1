/*
 * Tests that ensure_cli_device_paired and recover_cli_pairing run the runtime CLI's pairing call
 * only when the device files under the manager's state directory do not already show full scope.
 * Each test gets a temporary home with FakeRuntime's scripts installed into it. The test seeds or
 * rewrites those device files, calls the code under test, and then counts pairing calls in the
 * fake's call log. A marker file in the state directory holds the paired device id. Whether the
 * marker exists decides if a later call runs the CLI again.
 */
#include "runtime/device_pairing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// This must equal, character for character, the line the fake script appends to calls.log (it
// echoes "$*"), because pairing_calls counts whole lines that match exactly, not prefixes.
constexpr const char* kPairingCall = "cron disable 00000000-0000-4000-8000-000000000000";

class DevicePairingTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (home, control, fake, manager), so both temp dirs exist
  // when fake and manager are built. install then writes the fake node and CLI scripts where this
  // manager looks for its runtime.
  DevicePairingTest()
      : fake(control.path()),
        manager(RuntimeManager::with_home(home.path(), test::fast_settings())) {
    fake.install(manager.paths().runtime_dir);
  }

  // Any pairing call made with other arguments or extra spaces would not be counted, since
  // std::count matches whole lines only.
  long pairing_calls() const {
    auto calls = fake.calls();
    return std::count(calls.begin(), calls.end(), kPairingCall);
  }
  fs::path state(const std::string& relative) const { return manager.paths().state_dir / relative; }

  TempDir home;
  TempDir control;
  test::FakeRuntime fake;
  RuntimeManager manager;
};

// The second call finds the marker and returns without running the CLI, so the count stays at 1.
// The marker holds the id the fake script wrote, followed by a newline.
TEST_F(DevicePairingTest, PairsOncePerStateDirectory) {
  ASSERT_TRUE(ensure_cli_device_paired(manager));
  EXPECT_EQ(pairing_calls(), 1);
  EXPECT_EQ(read_text(cli_pairing_marker_path(manager.paths())), "fake-device\n");
  EXPECT_EQ(cli_pairing_marker_path(manager.paths()).parent_path(), manager.paths().state_dir);

  ASSERT_TRUE(ensure_cli_device_paired(manager));
  EXPECT_EQ(pairing_calls(), 1);
}

// operator.admin appears only under approvedScopes, while scopes lists just read access. This test
// expects that to be enough: no CLI call, and a marker holding "abc".
TEST_F(DevicePairingTest, TrustsAnExistingFullScopePairingWithoutCallingTheCli) {
  write_text(state("identity/device.json"), R"({"deviceId": "abc"})");
  write_text(state("devices/paired.json"),
             R"({"abc": {"scopes": ["operator.read"], "approvedScopes": ["operator.admin"]}})");
  ASSERT_TRUE(ensure_cli_device_paired(manager));
  EXPECT_EQ(pairing_calls(), 0);
  EXPECT_EQ(read_text(cli_pairing_marker_path(manager.paths())), "abc\n");
}

// A paired entry with only write scope is not full scope, so the CLI is run once to pair again.
TEST_F(DevicePairingTest, PairsAgainWhenTheDeviceHoldsOnlyWriteScope) {
  write_text(state("identity/device.json"), R"({"deviceId": "fake-device"})");
  write_text(state("devices/paired.json"), R"({"fake-device": {"scopes": ["operator.write"]}})");
  ASSERT_TRUE(ensure_cli_device_paired(manager));
  EXPECT_EQ(pairing_calls(), 1);
}

// The replacement script still logs "$*" to the same calls.log, so pairing_calls keeps counting.
// It exits 1 without writing any device files. The expected error is a fixed prefix followed by
// the script's stderr.
TEST_F(DevicePairingTest, FailsWithoutAMarkerWhenTheCliDoesNotPair) {
  write_text(manager.paths().openclaw_executable,
             "#!/bin/sh\necho \"$*\" >> '" + (control.path() / "calls.log").string() +
                 "'\necho 'gateway closed (1006)' >&2\nexit 1\n",
             true);
  auto result = ensure_cli_device_paired(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "OpenClaw did not pair the CLI device with full scope: gateway closed (1006)");
  EXPECT_FALSE(fs::exists(cli_pairing_marker_path(manager.paths())));
  // Not marked, so the next call tries again.
  ASSERT_FALSE(ensure_cli_device_paired(manager));
  EXPECT_EQ(pairing_calls(), 2);
}

// After a good first pairing, the files are rewritten to a write-only state with a pending request
// and stored tokens. Recovery must delete pending.json and device-auth.json, run the CLI a second
// time, and leave admin scope plus a marker.
TEST_F(DevicePairingTest, RecoveryForgetsTheDeviceFilesAndPairsAgain) {
  ASSERT_TRUE(ensure_cli_device_paired(manager));
  // The state the runtime is in after a write-only pairing.
  write_text(state("devices/paired.json"), R"({"fake-device": {"scopes": ["operator.write"]}})");
  write_text(state("devices/pending.json"), R"({"req": {}})");
  write_text(state("identity/device-auth.json"), R"({"tokens": {}})");

  ASSERT_TRUE(recover_cli_pairing(manager));
  EXPECT_EQ(pairing_calls(), 2);
  EXPECT_FALSE(fs::exists(state("devices/pending.json")));
  EXPECT_FALSE(fs::exists(state("identity/device-auth.json")));
  EXPECT_EQ(nlohmann::json::parse(read_text(state("devices/paired.json")))["fake-device"]["scopes"],
            nlohmann::json::array({"operator.admin"}));
  EXPECT_TRUE(fs::exists(cli_pairing_marker_path(manager.paths())));
  // The device's own identity stays.
  EXPECT_TRUE(fs::exists(state("identity/device.json")));
}

}  // namespace
}  // namespace quillfen
