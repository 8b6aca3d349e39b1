/*
 * Installs the runtime packaged with the application and tracks setup progress. start_bootstrap
 * lets only one bootstrap thread run at a time, guarded by the bootstrap_running flag that
 * run_bootstrap clears when it ends. That thread publishes progress, stops the gateway it started
 * and copies the package into a staging tree. It adds a version marker, a launcher and a manifest,
 * swaps the tree in, probes it and starts the gateway. current_bootstrap_status keeps a stored
 * preparing or error status and otherwise derives one from a fresh probe.
 */
#include "runtime/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "base/background.h"
#include "base/syscall_error.h"
#include "runtime/copy_dir.h"
#include "runtime/gateway.h"
#include "runtime/runtime_manifest.h"
#include "runtime/runtime_paths.h"

namespace quillfen {
namespace fs = std::filesystem;

// The launcher resolves its own directory, so it works wherever the runtime tree sits. It then
// execs the Node.js binary beside it with all arguments passed on.
const std::string_view kOpenClawLauncherScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "SCRIPT_DIR=\"$(CDPATH= cd -- \"$(dirname \"$0\")\" && pwd)\"\n"
    "exec \"$SCRIPT_DIR/node\" "
    "\"$SCRIPT_DIR/../npm-global/lib/node_modules/openclaw/openclaw.mjs\" \"$@\"\n";

const std::string_view kDefaultRuntimeVersionMarker = "runtime-2026.04.17\n";

namespace {

constexpr const char* kEntryScript = "npm-global/lib/node_modules/openclaw/openclaw.mjs";

// True when the status call reports no error; the file type is not checked.
bool metadata_readable(const fs::path& path) {
  std::error_code error;
  [[maybe_unused]] fs::file_status status = fs::status(path, error);
  return !error;
}

bool is_preparing_or_failed(BootstrapPhase phase) {
  switch (phase) {
    case BootstrapPhase::bootstrap_downloading:
    case BootstrapPhase::bootstrap_installing:
    case BootstrapPhase::bootstrap_configuring:
    case BootstrapPhase::gateway_starting:
    case BootstrapPhase::error:
      return true;
    case BootstrapPhase::bootstrap_required:
    case BootstrapPhase::ready:
      return false;
  }
  return false;
}

// Writes `content` to a new file at `path`; the error is the system's text.
Status write_new_file(const fs::path& path, std::string_view content) {
  // O_TRUNC replaces an existing file's content, and open follows a symbolic link at `path`, which
  // is why write_launcher removes the path first. The mode is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it.
      int saved = errno;
      ::close(fd);
      return fail(errno_text(saved));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno_text());
  return {};
}

// The package's own marker is copied when present; otherwise the default marker is written.
Status write_version_marker(const fs::path& source, const fs::path& staging) {
  const fs::path source_marker = source / ".runtime-version";
  const fs::path staging_marker = staging / ".runtime-version";
  std::error_code error;
  if (fs::exists(source_marker, error)) {
    TRY_VOID(ensure_parent_dir(staging_marker));
    fs::copy_file(source_marker, staging_marker, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail("Failed to copy runtime metadata " + source_marker.string() + " to " +
                  staging_marker.string() + ": " + error.message());
    }
    return {};
  }
  if (auto written = write_new_file(staging_marker, kDefaultRuntimeVersionMarker); !written) {
    return fail("Failed to write runtime metadata " + staging_marker.string() + ": " +
                written.error());
  }
  return {};
}

Status write_launcher(const fs::path& staging) {
  std::error_code error;
  // A package without the entry script gets no launcher, and that is not an error.
  if (!fs::exists(staging / kEntryScript, error)) return {};
  const fs::path launcher = staging / "bin/openclaw";
  // A packaged bin/openclaw may be a link; writing through it would change its target.
  std::error_code ignored;
  fs::remove(launcher, ignored);
  if (auto written = write_new_file(launcher, kOpenClawLauncherScript); !written) {
    return fail("Failed to write OpenClaw launcher " + launcher.string() + ": " + written.error());
  }
  if (::chmod(launcher.c_str(), 0755) != 0) {
    return fail("Failed to mark OpenClaw launcher executable " + launcher.string() + ": " +
                errno_text());
  }
  return {};
}

Status copy_bundled_runtime_into_place(const fs::path& source, const RuntimePaths& paths) {
  if (!metadata_readable(source)) return fail("Bundled runtime is missing at " + source.string());
  // The staging tree sits next to the runtime with its extension replaced, e.g. /data/runtime
  // becomes /data/runtime.staging. A leftover from an interrupted run is removed first.
  fs::path staging = paths.runtime_dir;
  staging.replace_extension("staging");
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  TRY_VOID(copy_dir_recursive(source, staging));
  TRY_VOID(write_version_marker(source, staging));
  TRY_VOID(write_launcher(staging));
  // A package assembled without a manifest gets one from what was copied, so that later
  // damage to the installed copy is still noticed.
  if (!fs::exists(fs::symlink_status(staging / kRuntimeManifestName, ignored))) {
    TRY_VOID(write_runtime_manifest(staging));
  }

  // What the probe knew of the old tree goes with it, whether or not the swap succeeds.
  forget_runtime_probe(paths.runtime_dir);
  // The live runtime is removed only after the staging tree is complete, so a failure in any step
  // above leaves the old runtime in place.
  fs::remove_all(paths.runtime_dir, ignored);
  std::error_code rename_error;
  fs::rename(staging, paths.runtime_dir, rename_error);
  Status swapped;
  if (rename_error) {
    // When rename fails, for example across file systems, the staging tree is copied instead and
    // is removed only if that copy succeeded.
    swapped = copy_dir_recursive(staging, paths.runtime_dir);
    if (swapped) fs::remove_all(staging, ignored);
  }
  // Cleared again so the next probe examines the newly installed tree.
  forget_runtime_probe(paths.runtime_dir);
  return swapped;
}

Status run_bootstrap_steps(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app) {
  const RuntimePaths& paths = manager.paths();
  TRY_VOID(ensure_parent_dir(paths.install_log_path));
  TRY_VOID(ensure_parent_dir(paths.gateway_log_path));

  std::optional<fs::path> source = manager.inner().packaged_runtime_source.get();
  if (!source || !metadata_readable(*source)) {
    return fail("Bundled runtime is missing from the application package.");
  }

  manager.publish_status(
      app, "bootstrap_progress",
      BootstrapStatus::make(BootstrapPhase::bootstrap_downloading, 12, "Preparing bundled runtime",
                            "Using the runtime packaged with Quillfen."));
  manager.publish_status(
      app, "bootstrap_progress",
      BootstrapStatus::make(
          BootstrapPhase::bootstrap_installing, 56, "Installing bundled runtime",
          "Copying Node.js and OpenClaw into " + paths.runtime_dir.string() + "."));
  // The gateway we started runs from the runtime about to be replaced.
  if (manager.stop_own_gateway()) std::cerr << "Stopped the gateway before reinstalling the runtime\n";
  TRY_VOID(copy_bundled_runtime_into_place(*source, paths));

  manager.publish_status(
      app, "bootstrap_progress",
      BootstrapStatus::make(BootstrapPhase::bootstrap_configuring, 88, "Verifying runtime",
                            "Checking copied Node.js and OpenClaw executables."));
  // The copy is verified by probing the installed executables, not just by the copy having
  // returned success.
  RuntimeProbe probe = probe_runtime(manager);
  if (probe.damage) return fail("Bundled runtime is damaged: " + *probe.damage);
  if (!probe.node_version || !probe.openclaw_version) {
    return fail("Bundled runtime was copied, but Node.js or OpenClaw could not be executed.");
  }
  return start_gateway_blocking(manager, app);
}

BootstrapStatus preparing_status() {
  return BootstrapStatus::make(BootstrapPhase::bootstrap_downloading, 2,
                               "Preparing bundled runtime",
                               "Preparing the runtime packaged inside Quillfen.");
}

}  // namespace

BootstrapStatus current_bootstrap_status(const RuntimeManager& manager) {
  BootstrapStatus stored = manager.status();
  if (is_preparing_or_failed(stored.phase)) return stored;
  BootstrapStatus derived =
      derive_bootstrap_status(probe_runtime(manager));
  manager.store_status(derived);
  return derived;
}

Result<BootstrapStatus> start_bootstrap(const RuntimeManager& manager,
                                        const std::shared_ptr<AppHandle>& app) {
  std::optional<BootstrapStatus> running_status;
  // The check and the set happen under one lock, so two concurrent callers cannot both start a
  // thread; the second one gets the current status.
  manager.inner().bootstrap_running.with_locked([&](bool& running) {
    if (running) {
      running_status = manager.status();
      return;
    }
    running = true;
  });
  if (running_status) return *running_status;
  // Started (or retried) by the user: a gateway held back after failed starts may try again.
  forget_gateway_exits(manager);

  // Published before the thread starts, so the thread's later steps can never be
  // overwritten by this first one (in the store or in the event order).
  BootstrapStatus status = preparing_status();
  manager.publish_status(app, "bootstrap_progress", status);
  if (auto started =
          spawn_detached("the bootstrap thread", [manager, app] { run_bootstrap(manager, app); });
      !started) {
    // Clears the flag again so a later call can retry.
    manager.inner().bootstrap_running.set(false);
    manager.publish_error(app, started.error());
    return fail(started.error());
  }
  return status;
}

// bootstrap_running is cleared only after any error is published, so a new start's first status
// cannot come before this run's error.
void run_bootstrap(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app) {
  if (auto result = run_bootstrap_steps(manager, app); !result) {
    manager.publish_error(app, result.error());
  }
  manager.inner().bootstrap_running.set(false);
}

}  // namespace quillfen
