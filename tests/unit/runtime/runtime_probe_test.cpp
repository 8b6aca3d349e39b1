/*
 * Exercises probe_runtime, which asks the installed node and openclaw executables for their
 * versions and checks for a listener on the gateway port; it also exercises
 * gateway_listener_detected. The fake executables are shell scripts written under a temporary
 * home. CachedProbeTest writes a manifest over the runtime tree and counts script runs. Those
 * counts show a probe of an unchanged runtime reuses its earlier versions while the gateway check
 * is redone each time, and that file changes or forgetting the probe force fresh queries.
 * GatewayListenerTest covers both detection routes: a direct connection, then the port tool's
 * listing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime_manager.h"
#include "runtime/runtime_manifest.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class RuntimeProbeTest : public ::testing::Test {
 protected:
  // paths is derived from home in the initializer list, which works only because home is declared
  // before paths below.
  RuntimeProbeTest() : paths(RuntimePaths::from_home(home.path())) {
    settings = test::fast_settings();
  }

  void write_node(const std::string& body) {
    // Each fake executable is a one-line shell script placed where probe_runtime looks for it.
    write_text(paths.node_executable, "#!/bin/sh\n" + body + "\n", true);
  }
  void write_openclaw(const std::string& body) {
    write_text(paths.openclaw_executable, "#!/bin/sh\n" + body + "\n", true);
  }

  // Declaration order matters: home must be constructed before paths is computed from it.
  TempDir home;
  RuntimePaths paths;
  RuntimeSettings settings;
};

TEST_F(RuntimeProbeTest, ReadsTrimmedVersionsFromBothQueries) {
  write_node("echo '  v22.12.0  '");
  // Noise on standard error must not leak into the version, and the whole output line is kept as
  // the version, not just a number from it.
  write_openclaw("echo 'OpenClaw 2026.5.28 (e932160)'; echo noise >&2");
  RuntimeProbe probe = probe_runtime(paths, settings);
  // Surrounding spaces are trimmed from the reported version.
  EXPECT_EQ(probe.node_version, "v22.12.0");
  EXPECT_EQ(probe.openclaw_version, "OpenClaw 2026.5.28 (e932160)");
  EXPECT_FALSE(probe.gateway_running);
}

TEST_F(RuntimeProbeTest, TreatsANodeQueryThatExitsWithOneAsAbsentEvenWithAVersion) {
  // A non-zero exit discards whatever version was printed, and a probe without a node version is
  // classed as needing setup.
  write_node("echo v22.12.0; exit 1");
  write_openclaw("echo 2026.5.28");
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, std::nullopt);
  EXPECT_EQ(derive_bootstrap_status(probe), BootstrapStatus::setup_required());
}

TEST_F(RuntimeProbeTest, TakesTheOpenClawVersionFromStandardErrorWhenStandardOutputIsEmpty) {
  write_node("echo v22.12.0");
  // Standard output is empty, so the spaced text on standard error is used, trimmed.
  write_openclaw("echo '  2026.5.28 ' >&2");
  EXPECT_EQ(probe_runtime(paths, settings).openclaw_version, "2026.5.28");
}

TEST_F(RuntimeProbeTest, TreatsEmptyOrFailedQueriesAsAbsent) {
  struct Case {
    const char* node;
    const char* openclaw;
  };
  // Cases: output that trims to nothing, a version followed by exit 2, no output with exit 0, a
  // shell that kills itself by signal, and a blank line on standard error. Every case must leave
  // both versions absent.
  const Case cases[] = {
      {"printf '  \\n'", "echo 1.0; exit 2"},
      {"exit 0", "exit 0"},
      {"kill -9 $$", "printf ' \\n' >&2"},
  };
  for (const auto& c : cases) {
    // Each iteration overwrites both scripts before probing again.
    write_node(c.node);
    write_openclaw(c.openclaw);
    RuntimeProbe probe = probe_runtime(paths, settings);
    EXPECT_EQ(probe.node_version, std::nullopt) << c.node;
    EXPECT_EQ(probe.openclaw_version, std::nullopt) << c.openclaw;
  }
}

TEST_F(RuntimeProbeTest, FindsNothingWhenNoRuntimeIsInstalled) {
  // With neither file present both versions are simply absent.
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, std::nullopt);
  EXPECT_EQ(probe.openclaw_version, std::nullopt);
}

TEST_F(RuntimeProbeTest, FollowsLinksToTheExecutablesButNotDanglingOnes) {
  write_text(home / "real/node", "#!/bin/sh\necho v23.1.0\n", true);
  std::filesystem::create_directories(paths.node_executable.parent_path());
  // node is a link to a real script and is followed; the openclaw link points at a path never
  // created, so that executable counts as absent.
  std::filesystem::create_symlink(home / "real/node", paths.node_executable);
  std::filesystem::create_symlink(home / "missing/openclaw", paths.openclaw_executable);
  RuntimeProbe probe = probe_runtime(paths, settings);
  EXPECT_EQ(probe.node_version, "v23.1.0");
  EXPECT_EQ(probe.openclaw_version, std::nullopt);
}

TEST_F(RuntimeProbeTest, RunsOpenClawWithTheNodeDirectoryFirstOnPath) {
  write_node("echo v22.12.0");
  // The fake prints PATH up to its first colon, that is its first entry, which must be the folder
  // holding node.
  write_openclaw("echo \"${PATH%%:*}\"");
  EXPECT_EQ(probe_runtime(paths, settings).openclaw_version,
            paths.node_executable.parent_path().string());
}

TEST_F(RuntimeProbeTest, ReportsAGatewayListeningOnTheConfiguredPort) {
  // A plain socket listening on the configured port is enough for gateway_running.
  test::TestListener listener(settings.gateway_port);
  ASSERT_TRUE(listener.listening());
  EXPECT_TRUE(probe_runtime(paths, settings).gateway_running);
}

// Scripts that note each run in <home>/runs, over a runtime with a manifest.
class CachedProbeTest : public RuntimeProbeTest {
 protected:
  // Each script appends its own name to the runs file before printing its version, so run_count
  // tells how many queries ran. The two lib files, one in a nested folder, give the manifest
  // something to list.
  void install(const std::string& node_version = "v22.12.0") {
    write_node("echo node >> '" + runs().string() + "'; echo " + node_version);
    write_openclaw("echo openclaw >> '" + runs().string() + "'; echo 2026.5.28");
    write_text(paths.runtime_dir / "lib/part.js", "part");
    write_text(paths.runtime_dir / "lib/deep/inner.js", "inner");
    // An ASSERT in a void helper only returns from the helper; the calling test carries on.
    ASSERT_TRUE(write_runtime_manifest(paths.runtime_dir));
  }
  // Past the step in which a file system may stamp two changes alike; a tree younger than
  // that is looked at afresh every time.
  static void let_timestamps_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
  std::filesystem::path runs() const { return home / "runs"; }
  // Each run adds one line, so counting newlines gives the number of queries; no runs file yet
  // means zero.
  std::size_t run_count() const {
    std::string text = std::filesystem::exists(runs()) ? read_text(runs()) : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(CachedProbeTest, AnUnchangedRuntimeIsQueriedOnceWhileTheGatewayIsCheckedEveryTime) {
  install();
  // Settling first makes the tree old enough for this probe's result to be kept.
  let_timestamps_settle();
  RuntimeProbe first = probe_runtime(paths, settings);
  EXPECT_EQ(first.node_version, "v22.12.0");
  EXPECT_EQ(first.openclaw_version, "2026.5.28");
  EXPECT_FALSE(first.gateway_running);
  // One node query and one openclaw query.
  EXPECT_EQ(run_count(), 2u);

  // A listener started between probes shows the gateway check is live even while the versions come
  // from the kept result.
  test::TestListener listener(settings.gateway_port);
  ASSERT_TRUE(listener.listening());
  RuntimeProbe again = probe_runtime(paths, settings);
  EXPECT_EQ(run_count(), 2u);
  EXPECT_EQ(again.node_version, first.node_version);
  EXPECT_EQ(again.openclaw_version, first.openclaw_version);
  EXPECT_TRUE(again.gateway_running);

  // forget_runtime_probe drops what was kept for this runtime dir, so the next probe queries both
  // again, taking the count from 2 to 4.
  forget_runtime_probe(paths.runtime_dir);
  EXPECT_EQ(probe_runtime(paths, settings).openclaw_version, "2026.5.28");
  EXPECT_EQ(run_count(), 4u);
}

TEST_F(CachedProbeTest, ARuntimeChangedRightBeforeTheProbeIsQueriedAgain) {
  // No settling after install: the tree is too young to keep a result, so each of the two probes
  // runs both executables, 2 + 2 runs.
  install();
  (void)probe_runtime(paths, settings);
  (void)probe_runtime(paths, settings);
  EXPECT_EQ(run_count(), 4u);
}

TEST_F(CachedProbeTest, AChangedRuntimeIsQueriedAfreshAfterAProbeKeptWhatItFound) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(const RuntimeProbe&)> expect;
  };
  // Each case changes the runtime in a way the kept result must notice: listed files vanishing,
  // node swapped for a new file by rename, or openclaw rewritten to the same size. The rest are
  // node losing its execute bit or being deleted, and a rewritten manifest that lists a file no
  // longer there.
  const Case cases[] = {
      {"a listed file deleted",
       [this] { fs::remove(paths.runtime_dir / "lib/part.js"); },
       [](const RuntimeProbe& p) {
         // A listed file that is gone is reported as damage naming its path relative to the
         // runtime dir, and no openclaw version is given then.
         EXPECT_EQ(p.damage, "lib/part.js is missing");
         EXPECT_FALSE(p.openclaw_version);
       }},
      {"a directory of listed files removed",
       [this] { fs::remove_all(paths.runtime_dir / "lib/deep"); },
       [](const RuntimeProbe& p) { EXPECT_EQ(p.damage, "lib/deep/inner.js is missing"); }},
      {"Node.js replaced by another file",
       [this] {
         write_text(home / "new-node", "#!/bin/sh\necho v23.4.0\n", true);
         fs::rename(home / "new-node", paths.node_executable);
       },
       [](const RuntimeProbe& p) { EXPECT_EQ(p.node_version, "v23.4.0"); }},
      {"OpenClaw rewritten in place to the same size",
       [this] {
         // The new script differs from install's by one character, so the size is unchanged and
         // only other file details can reveal the change.
         write_text(paths.openclaw_executable,
                    "#!/bin/sh\necho openclaw >> '" + runs().string() + "'; echo 2026.5.29\n",
                    true);
       },
       [](const RuntimeProbe& p) { EXPECT_EQ(p.openclaw_version, "2026.5.29"); }},
      {"Node.js no longer executable",
       [this] { ASSERT_EQ(::chmod(paths.node_executable.c_str(), 0644), 0); },
       [](const RuntimeProbe& p) { EXPECT_FALSE(p.node_version); }},
      {"Node.js deleted",
       [this] { fs::remove(paths.node_executable); },
       [](const RuntimeProbe& p) { EXPECT_FALSE(p.node_version); }},
      {"the manifest rewritten for an added file",
       [this] {
         // The manifest is rewritten while lib/new.js exists, then that file is removed, leaving
         // the new manifest listing a missing file.
         write_text(paths.runtime_dir / "lib/new.js", "new");
         ASSERT_TRUE(write_runtime_manifest(paths.runtime_dir));
         fs::remove(paths.runtime_dir / "lib/new.js");
       },
       [](const RuntimeProbe& p) { EXPECT_EQ(p.damage, "lib/new.js is missing"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written runtime tree.
    fs::remove_all(paths.runtime_dir);
    install();
    let_timestamps_settle();
    // The first settled probe must be kept, which the second probe proves by adding no runs; only
    // then is the change applied, so the last probe shows the kept result being dropped.
    RuntimeProbe kept = probe_runtime(paths, settings);
    ASSERT_EQ(kept.node_version, "v22.12.0");
    ASSERT_EQ(kept.openclaw_version, "2026.5.28");
    ASSERT_FALSE(kept.damage);
    std::size_t runs_before = run_count();
    ASSERT_EQ(probe_runtime(paths, settings).openclaw_version, "2026.5.28");
    ASSERT_EQ(run_count(), runs_before) << "the unchanged runtime was queried again";

    c.change();
    c.expect(probe_runtime(paths, settings));
  }
}

class GatewayListenerTest : public ::testing::Test {
 protected:
  GatewayListenerTest() { settings = test::fast_settings(); }

  // A port tool that records its arguments, prints `output` and exits with `code`.
  void use_fake_port_tool(const std::string& output, int code) {
    // Points settings at a script in dir that saves its arguments to dir/args, so the last call's
    // arguments can be checked afterwards.
    settings.port_tool = dir / "lsof";
    write_text(settings.port_tool,
               "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\nprintf '" + output +
                   "'\nexit " + std::to_string(code) + "\n",
               true);
  }
  // A listing line in the port tool's column layout for the configured port in LISTEN state.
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
  // With a real listener and a tool that does not exist, detection can only come from the
  // connection.
  settings.port_tool = dir / "no-such-tool";
  EXPECT_TRUE(gateway_listener_detected(settings));
}

TEST_F(GatewayListenerTest, FindsNothingOnAFreePortWithTheRealPortTool) {
  // The configured port is free, so neither the connection nor the port tool finds a listener.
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
  // Each run overwrites args, so this is the last case's call: the tool is asked for TCP sockets
  // listening on the configured port only.
  EXPECT_EQ(read_text(dir / "args"), "-nP -iTCP:" + port + " -sTCP:LISTEN\n");
}

TEST_F(GatewayListenerTest, ReportsNothingWhenThePortToolCannotRun) {
  // With no listener and a port tool that cannot start, detection reports false rather than an
  // error.
  settings.port_tool = dir / "no-such-tool";
  EXPECT_FALSE(gateway_listener_detected(settings));
}

}  // namespace
}  // namespace quillfen
