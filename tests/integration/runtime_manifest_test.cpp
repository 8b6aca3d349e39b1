/*
 * Installs the real packaged runtime in a temp home and writes its manifest. It then checks that
 * the manifest check and two runtime probes find it intact. Next it deletes most of OpenClaw's
 * dist and expects the probe to report damage and a "Runtime needs repair" status that points into
 * dist. The timings of the check and the probes go to stderr, and only the damaged probe's time is
 * asserted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/process.h"
#include "runtime/bootstrap_status.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_manifest.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program with no input and discards its output; the result is true only when the program
// started and exited successfully.
bool run(const fs::path& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(options);
  return output && output->status.success();
}

// The packaged runtime, installed as a copy of links to its files (cheap, and deleting
// from the copy leaves the package alone), with the manifest the assembly script writes.
TEST(RealRuntimeManifest, AnInstalledRuntimeWithMostOfOpenClawDeletedNeedsRepair) {
  auto packaged = packaged_runtime_dir();
  // Without a packaged runtime there is nothing to install, so the test is skipped rather than
  // failed.
  if (!packaged) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
  TempDir home;
  RuntimeSettings settings;
  settings.gateway_port = free_port();
  RuntimePaths paths = RuntimePaths::from_home(home.path());
  fs::create_directories(paths.runtime_dir.parent_path());
  // cp -al makes hard links instead of copies; the canonical path follows a symlinked package
  // directory to its real files.
  ASSERT_TRUE(run("/bin/cp", {"-al", fs::canonical(*packaged).string(), paths.runtime_dir.string()}));
  ASSERT_TRUE(run(fs::path(QUILLFEN_SOURCE_DIR) / "scripts/write-runtime-manifest",
                  {paths.runtime_dir.string()}));

  auto began = std::chrono::steady_clock::now();
  RuntimeManifestCheck intact = check_runtime_manifest(paths.runtime_dir);
  auto check_took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(intact.outcome, RuntimeManifestCheck::Outcome::intact) << intact.problem;
  std::cerr << "manifest check of the real runtime took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(check_took).count() << " ms\n";
  // Old enough for the probe to keep what it found: the deletion below must still show.
  std::this_thread::sleep_for(150ms);
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(derive_bootstrap_status(probe_runtime(paths, settings)),
            BootstrapStatus::runtime_installed());
  auto first_probe_took = std::chrono::steady_clock::now() - began;
  // A second probe right after the first; its time is logged in microseconds to show what a probe
  // costs with kept results.
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(derive_bootstrap_status(probe_runtime(paths, settings)),
            BootstrapStatus::runtime_installed());
  auto kept_probe_took = std::chrono::steady_clock::now() - began;
  std::cerr << "probe of the real runtime took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first_probe_took).count()
            << " ms, then "
            << std::chrono::duration_cast<std::chrono::microseconds>(kept_probe_took).count()
            << " us with what it kept\n";

  // Most of OpenClaw's dist goes; --version alone still answers.
  fs::path dist = paths.runtime_dir / "npm-global/lib/node_modules/openclaw/dist";
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(dist)) {
    // Keeps every tenth entry in iteration order and deletes the rest: of 25 entries, those
    // counted 0, 10 and 20 stay and the other 22 go.
    if (removed++ % 10 != 0) fs::remove_all(entry.path());
  }
  began = std::chrono::steady_clock::now();
  RuntimeProbe probe = probe_runtime(paths, settings);
  auto probe_took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(probe.damage);
  BootstrapStatus status = derive_bootstrap_status(probe);
  EXPECT_EQ(status.phase, BootstrapPhase::error);
  EXPECT_EQ(status.headline, "Runtime needs repair");
  // The error text must point into dist, where the deleted files were.
  EXPECT_NE(status.error->find("npm-global/lib/node_modules/openclaw/dist/"), std::string::npos)
      << *status.error;
  // Bounds the damaged probe's time; the earlier timings are only logged.
  EXPECT_LT(probe_took, 5s);
}

}  // namespace
}  // namespace quillfen::test
