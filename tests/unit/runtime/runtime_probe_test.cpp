#include <gtest/gtest.h>

#include "runtime/runtime_manager.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class RuntimeProbeTest : public ::testing::Test {
 protected:
  RuntimeProbeTest() : paths(RuntimePaths::from_home(home.path())) {
    settings = test::fast_settings();
  }

  void write_node(const std::string& body) {
    write_text(paths.node_executable, "#!/bin/sh\n" + body + "\n", true);
  }
  void write_openclaw(const std::string& body) {
    write_text(paths.openclaw_executable, "#!/bin/sh\n" + body + "\n", true);
  }

  TempDir home;
  RuntimePaths paths;
  RuntimeSettings settings;
};

TEST_F(RuntimeProbeTest, ReadsTrimmedVersionsFromBothQueries) {
  write_node("echo '  v22.12.0  '");
  write_openclaw("echo 'OpenClaw 2026.5.28 (e932160)'; echo noise >&2");
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, "v22.12.0");
  EXPECT_EQ(probe.openclaw_version, "OpenClaw 2026.5.28 (e932160)");
  EXPECT_FALSE(probe.gateway_running);
}

TEST_F(RuntimeProbeTest, TreatsANodeQueryThatExitsWithOneAsAbsentEvenWithAVersion) {
  write_node("echo v22.12.0; exit 1");
  write_openclaw("echo 2026.5.28");
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, std::nullopt);
  EXPECT_EQ(derive_bootstrap_status(probe), BootstrapStatus::setup_required());
}

TEST_F(RuntimeProbeTest, TakesTheOpenClawVersionFromStandardErrorWhenStandardOutputIsEmpty) {
  write_node("echo v22.12.0");
  write_openclaw("echo '  2026.5.28 ' >&2");
  EXPECT_EQ(probe_runtime(paths, settings).openclaw_version, "2026.5.28");
}

TEST_F(RuntimeProbeTest, TreatsEmptyOrFailedQueriesAsAbsent) {
  struct Case {
    const char* node;
    const char* openclaw;
  };
  const Case cases[] = {
      {"printf '  \\n'", "echo 1.0; exit 2"},
      {"exit 0", "exit 0"},
      {"kill -9 $$", "printf ' \\n' >&2"},
  };
  for (const auto& c : cases) {
    write_node(c.node);
    write_openclaw(c.openclaw);
    RuntimeProbe probe = probe_runtime(paths, settings);
    EXPECT_EQ(probe.node_version, std::nullopt) << c.node;
    EXPECT_EQ(probe.openclaw_version, std::nullopt) << c.openclaw;
  }
}

TEST_F(RuntimeProbeTest, FindsNothingWhenNoRuntimeIsInstalled) {
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, std::nullopt);
  EXPECT_EQ(probe.openclaw_version, std::nullopt);
}

TEST_F(RuntimeProbeTest, FollowsLinksToTheExecutablesButNotDanglingOnes) {
  write_text(home / "real/node", "#!/bin/sh\necho v23.1.0\n", true);
  std::filesystem::create_directories(paths.node_executable.parent_path());
  std::filesystem::create_symlink(home / "real/node", paths.node_executable);
  std::filesystem::create_symlink(home / "missing/openclaw", paths.openclaw_executable);
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, "v23.1.0");
  EXPECT_EQ(probe.openclaw_version, std::nullopt);
}

TEST_F(RuntimeProbeTest, RunsOpenClawWithTheNodeDirectoryFirstOnPath) {
  write_node("echo v22.12.0");
  write_openclaw("echo \"${PATH%%:*}\"");
  EXPECT_EQ(probe_runtime(paths, settings).openclaw_version,
            paths.node_executable.parent_path().string());
}

TEST_F(RuntimeProbeTest, ReportsAGatewayListeningOnTheConfiguredPort) {
  test::TestListener listener(settings.gateway_port);
  ASSERT_TRUE(listener.listening());
  EXPECT_TRUE(probe_runtime(paths, settings).gateway_running);
}

class GatewayListenerTest : public ::testing::Test {
 protected:
  GatewayListenerTest() { settings = test::fast_settings(); }

  // A port tool that records its arguments, prints `output` and exits with `code`.
  void use_fake_port_tool(const std::string& output, int code) {
    settings.port_tool = dir / "lsof";
    write_text(settings.port_tool,
               "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\nprintf '" + output +
                   "'\nexit " + std::to_string(code) + "\n",
               true);
  }
  std::string listen_line() const {
    return "node 42 me 26u IPv4 0t0 TCP 127.0.0.1:" + std::to_string(settings.gateway_port) +
           " (LISTEN)";
  }

  TempDir dir;
  RuntimeSettings settings;
};

TEST_F(GatewayListenerTest, AcceptsAConnectionToARealListeningSocket) {
  test::TestListener listener(settings.gateway_port);
  ASSERT_TRUE(listener.listening());
  settings.port_tool = dir / "no-such-tool";
  EXPECT_TRUE(gateway_listener_detected(settings));
}

TEST_F(GatewayListenerTest, FindsNothingOnAFreePortWithTheRealPortTool) {
  EXPECT_FALSE(gateway_listener_detected(settings));
}

TEST_F(GatewayListenerTest, AsksTheRealPortToolWhenTheConnectionFails) {
  // Bound to 127.0.0.1 only, so a connection to 127.0.0.2 is refused and only the
  // port tool can see the listener.
  test::TestListener listener(settings.gateway_port);
  ASSERT_TRUE(listener.listening());
  settings.gateway_host = "127.0.0.2";
  EXPECT_TRUE(gateway_listener_detected(settings));
}

TEST_F(GatewayListenerTest, ReadsTheFakePortToolsListenLines) {
  struct Case {
    std::string output;
    int code;
    bool expected;
  };
  const std::string port = std::to_string(settings.gateway_port);
  const Case cases[] = {
      {"COMMAND PID\\n" + listen_line() + "\\n", 0, true},
      {listen_line() + "\\r\\n", 0, true},
      // Output counts even when the tool reports a failure.
      {listen_line() + "\\n", 1, true},
      {"nothing here\\n", 0, false},
      {"", 1, false},
      {"", 0, false},
      {"TCP 127.0.0.1:" + port + " (ESTABLISHED)\\n", 0, false},
      {"TCP 127.0.0.1:" + port + "0 (LISTEN)\\n", 0, false},
  };
  for (const auto& c : cases) {
    use_fake_port_tool(c.output, c.code);
    EXPECT_EQ(gateway_listener_detected(settings), c.expected) << c.output << " / " << c.code;
  }
  EXPECT_EQ(read_text(dir / "args"), "-nP -iTCP:" + port + " -sTCP:LISTEN\n");
}

TEST_F(GatewayListenerTest, ReportsNothingWhenThePortToolCannotRun) {
  settings.port_tool = dir / "no-such-tool";
  EXPECT_FALSE(gateway_listener_detected(settings));
}

}  // namespace
}  // namespace quillfen
