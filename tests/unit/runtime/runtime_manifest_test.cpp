/*
 * Tests the runtime manifest, a text file named .quillfen-manifest at the top of a runtime tree
 * that lists byte sizes and relative paths. It also tests how probes and the bootstrap react once
 * a tree no longer matches that list. The shell script and runtime_manifest_text must produce
 * identical text. check_runtime_manifest reports intact, no_manifest or damaged along with a
 * problem string, and a damaged install or package becomes an error status or a bootstrap_error
 * event. DamagedRuntimeTest builds on the fake runtime and app handle of FakeRuntimeTest and waits
 * for any background bootstrap to end before teardown.
 */
#include "runtime/runtime_manifest.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/process.h"
#include "runtime/bootstrap.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

using Outcome = RuntimeManifestCheck::Outcome;

// Runs scripts/write-runtime-manifest, the writer scripts/build-runtime uses.
void run_manifest_script(const fs::path& dir) {
  // Runs the script with the tree as its only argument and stdin on the null device. The test
  // fails on a spawn error, or on a nonzero exit with the script's stderr shown.
  platform::SpawnOptions options;
  options.program = fs::path(QUILLFEN_SOURCE_DIR) / "scripts/write-runtime-manifest";
  options.args = {dir.string()};
  options.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE(output->status.success()) << output->stderr_text;
}

// A small runtime-shaped tree.
void make_tree(const fs::path& dir) {
  // 24 bytes: the shebang line with its newline is 10 and the echo line with its newline is 14,
  // which is the size listed for bin/node.
  write_text(dir / "bin/node", "#!/bin/sh\necho v22.12.0\n", true);
  write_text(dir / "bin/openclaw", "launcher\n", true);
  write_text(dir / ".runtime-version", "openclaw-1\n");
  // 21 bytes, the size the expected manifest lists for this file.
  write_text(dir / "npm-global/lib/node_modules/openclaw/openclaw.mjs", "import './dist/a.js'\n");
  // 5000 bytes, the size the cut-short case compares against.
  write_text(dir / "npm-global/lib/node_modules/openclaw/dist/a.js", std::string(5000, 'a'));
  // A name with a space, which the manifest keeps whole after the size field.
  write_text(dir / "npm-global/lib/node_modules/openclaw/dist/b c.js", "b");
  // An empty file, listed with size 0.
  write_text(dir / "npm-global/lib/node_modules/openclaw/dist/empty.js", "");
  fs::create_directories(dir / "npm-global/bin");
  // A symlink, which the expected manifest does not list.
  fs::create_symlink("../lib/node_modules/openclaw/openclaw.mjs", dir / "npm-global/bin/openclaw");
}

TEST(RuntimeManifest, TheAssemblyScriptAndTheBootstrapWriteTheSameList) {
  TempDir dir;
  make_tree(dir.path());
  run_manifest_script(dir.path());
  std::string from_script = read_text(dir.path() / ".quillfen-manifest");
  auto computed = runtime_manifest_text(dir.path());
  ASSERT_TRUE(computed) << computed.error();
  EXPECT_EQ(from_script, *computed);
  // A header line, then one line of size and path per file, sorted by path. bin/openclaw,
  // .runtime-version and the symlink are left out, so only bin/node and the package tree are
  // covered.
  EXPECT_EQ(from_script,
            "quillfen-runtime-manifest 1\n"
            "24 bin/node\n"
            "5000 npm-global/lib/node_modules/openclaw/dist/a.js\n"
            "1 npm-global/lib/node_modules/openclaw/dist/b c.js\n"
            "0 npm-global/lib/node_modules/openclaw/dist/empty.js\n"
            "21 npm-global/lib/node_modules/openclaw/openclaw.mjs\n");
  EXPECT_EQ(check_runtime_manifest(dir.path()).outcome, Outcome::intact);
}

TEST(RuntimeManifest, NamesWhatIsMissingOrChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    Outcome outcome;
    std::string problem;
  };
  const std::string dist = "npm-global/lib/node_modules/openclaw/dist/";
  // Each case damages a fresh tree after its manifest is written. Unlisted files may change or
  // vanish. A problem names the first missing or changed file and counts the rest, so deleting
  // dist gives a.js plus 2 more (b c.js and empty.js). An absent manifest is its own outcome, with
  // no problem text.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, Outcome::intact, ""},
      {"the unlisted files may change",
       [](const fs::path& d) {
         write_text(d / "bin/openclaw", "another launcher, longer\n", true);
         fs::remove(d / ".runtime-version");
       },
       Outcome::intact, ""},
      {"a file deleted", [&](const fs::path& d) { fs::remove(d / (dist + "a.js")); },
       Outcome::damaged, dist + "a.js is missing"},
      {"a file cut short", [&](const fs::path& d) { write_text(d / (dist + "a.js"), "a"); },
       Outcome::damaged, dist + "a.js has 1 bytes instead of 5000"},
      {"most of dist deleted", [&](const fs::path& d) { fs::remove_all(d / dist); },
       Outcome::damaged, dist + "a.js is missing (and 2 more files are missing or changed)"},
      {"no manifest", [](const fs::path& d) { fs::remove(d / ".quillfen-manifest"); },
       Outcome::no_manifest, ""},
      {"not a manifest", [](const fs::path& d) { write_text(d / ".quillfen-manifest", "{}\n"); },
       Outcome::damaged, ".quillfen-manifest is not a runtime manifest"},
      {"a line that does not parse",
       [](const fs::path& d) {
         write_text(d / ".quillfen-manifest", "quillfen-runtime-manifest 1\nbin/node\n");
       },
       Outcome::damaged, ".quillfen-manifest has a line that does not parse"},
      {"cut to its header",
       [](const fs::path& d) { write_text(d / ".quillfen-manifest", "quillfen-runtime-manifest 1\n"); },
       Outcome::damaged, ".quillfen-manifest lists no files"},
  };
  for (const Case& c : cases) {
    // Names the case in every failure message from this iteration.
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_tree(dir.path());
    // The C++ writer produces the manifest each case starts from.
    ASSERT_TRUE(write_runtime_manifest(dir.path()));
    c.damage(dir.path());
    auto check = check_runtime_manifest(dir.path());
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(check.problem, c.problem);
  }
}

class DamagedRuntimeTest : public test::FakeRuntimeTest {
 protected:
  // The destructor body runs before the base fixture's members are torn down, so a background
  // bootstrap gets up to 10 s to stop while the manager and directories still exist.
  ~DamagedRuntimeTest() override {
    test::eventually([&] { return !manager.inner().bootstrap_running.get(); }, 10s);
  }
  // A package directory kept apart from the manager's home, in its own temporary directory.
  fs::path package() const { return packages.path() / "runtime"; }
  const fs::path& runtime_dir() const { return manager.paths().runtime_dir; }
  // The error field of the last bootstrap_error event, or empty when none was sent; used in
  // failure messages and in the package-damage check.
  std::string error_text() const {
    auto errors = app->events_named("bootstrap_error");
    return errors.empty() ? "" : errors.back().payload["error"].get<std::string>();
  }
  TempDir packages;
};

TEST_F(DamagedRuntimeTest, AnInstalledRuntimeMissingFilesNeedsRepairAndOpenClawIsNotRun) {
  fake.install(runtime_dir());
  // An extra file is covered by the manifest, so removing it later counts as damage.
  write_text(runtime_dir() / "lib/part.js", "part");
  ASSERT_TRUE(write_runtime_manifest(runtime_dir()));
  EXPECT_EQ(derive_bootstrap_status(probe_runtime(manager.paths(), manager.settings())),
            BootstrapStatus::runtime_installed());

  fs::remove(runtime_dir() / "lib/part.js");
  // Marks the calls recorded so far, so that only the damaged probe's own calls are inspected.
  auto calls_before = fake.calls().size();
  RuntimeProbe probe = probe_runtime(manager.paths(), manager.settings());
  EXPECT_EQ(probe.damage, "lib/part.js is missing");
  EXPECT_FALSE(probe.openclaw_version);
  // No call made by the damaged probe may mention openclaw, so nothing from the runtime is run.
  for (std::size_t i = calls_before; i < fake.calls().size(); ++i) {
    EXPECT_EQ(fake.calls()[i].find("openclaw"), std::string::npos) << fake.calls()[i];
  }
  BootstrapStatus status = derive_bootstrap_status(probe);
  EXPECT_EQ(status.phase, BootstrapPhase::error);
  EXPECT_EQ(status.headline, "Runtime needs repair");
  EXPECT_EQ(status.error, "The installed runtime is damaged: lib/part.js is missing. Retry Setup "
                          "installs it again.");
  // current_bootstrap_status gives the same error as deriving from a fresh probe.
  EXPECT_EQ(current_bootstrap_status(manager), status);
}

TEST_F(DamagedRuntimeTest, TheCopyCarriesAManifestAndARetryRepairsADamagedInstall) {
  // The package has none: the bootstrap writes one from what it copied.
  fake.package(package());
  // An extra file in the package, which the manifest written after the copy must list.
  write_text(package() / "npm-global/lib/node_modules/openclaw/dist/entry.js", "entry");
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  EXPECT_EQ(check_runtime_manifest(runtime_dir()).outcome, Outcome::intact);
  // The manifest goes into the installed copy, and the package itself stays without one.
  EXPECT_FALSE(fs::exists(package() / ".quillfen-manifest"));
  auto first_gateways = fake.gateway_pids();
  ASSERT_EQ(first_gateways.size(), 1u);

  // Removing dist makes the next probe report the install as needing repair.
  fs::remove_all(runtime_dir() / "npm-global/lib/node_modules/openclaw/dist");
  EXPECT_EQ(derive_bootstrap_status(probe_runtime(manager.paths(), manager.settings())).headline,
            "Runtime needs repair");

  // The retry stops the gateway it started before replacing the runtime under it.
  ASSERT_TRUE(test::eventually([&] { return !manager.inner().bootstrap_running.get(); }));
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s, 2)) << error_text();
  // The retry reinstalls the tree with a fresh, intact manifest and starts a second gateway.
  EXPECT_EQ(check_runtime_manifest(runtime_dir()).outcome, Outcome::intact);
  // kill with signal 0 only tests whether the process exists, and it fails once the first gateway
  // is gone.
  EXPECT_TRUE(test::eventually([&] { return ::kill(first_gateways[0], 0) != 0; }, 2s))
      << "the first gateway still runs";
  EXPECT_EQ(fake.gateway_pids().size(), 2u);
}

TEST_F(DamagedRuntimeTest, AProbeThatKeptWhatItFoundSeesTheTreeARetryWrote) {
  fake.package(package());
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s)) << error_text();
  // Old enough to be kept: a probe now is answered from what it found.
  std::this_thread::sleep_for(150ms);
  // Two probes in a row; the second may be answered from the kept result.
  ASSERT_EQ(probe_runtime(manager).node_version, "v22.12.0");
  ASSERT_EQ(probe_runtime(manager).node_version, "v22.12.0");

  std::string node = read_text(package() / "bin/node");
  // Replaces the 8 characters v22.12.0 in the package's node stub with v22.13.0.
  node.replace(node.find("v22.12.0"), 8, "v22.13.0");
  write_text(package() / "bin/node", node, true);
  ASSERT_TRUE(test::eventually([&] { return !manager.inner().bootstrap_running.get(); }));
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_done", 15s, 2)) << error_text();
  // After the retry copies the changed package, probes report the new version at once and still
  // after 150 ms, so the result kept from before the retry is not reused.
  EXPECT_EQ(probe_runtime(manager).node_version, "v22.13.0");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(probe_runtime(manager).node_version, "v22.13.0");
}

TEST_F(DamagedRuntimeTest, ADamagedPackageIsReportedAfterTheCopy) {
  fake.package(package());
  write_text(package() / "npm-global/lib/node_modules/openclaw/dist/entry.js", "entry");
  // The package gets its manifest from the script and then loses a listed file, so the manifest no
  // longer matches.
  run_manifest_script(package());
  fs::remove(package() / "npm-global/lib/node_modules/openclaw/dist/entry.js");
  manager.configure_bundled_runtime(package());
  ASSERT_TRUE(start_bootstrap(manager, app));
  ASSERT_TRUE(app->wait_for_event("bootstrap_error", 15s));
  // The damage is reported after the copy, with the missing path given relative to the runtime
  // tree.
  EXPECT_EQ(error_text(), "Bundled runtime is damaged: "
                          "npm-global/lib/node_modules/openclaw/dist/entry.js is missing");
}

}  // namespace
}  // namespace quillfen
