/*
 * Builds the RuntimeManager around a shared RuntimeInner holding paths, settings, the stored
 * bootstrap status and the gateway child process, and runs start-up. with_home probes the runtime
 * and stores a derived status at construction, while create_unprobed skips the probe and also sets
 * no settings. initialize syncs the OpenClaw configuration and probes again. It then either starts
 * the gateway in the background or announces readiness, and finally starts the cron task watcher.
 * publish_status stores a status and also emits it to the app when there is one.
 */
#include "runtime/runtime_manager.h"

#include <signal.h>

#include <cstdio>

#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "runtime/task_watcher.h"

namespace quillfen {

RuntimeManager RuntimeManager::create() {
  return with_home(resolve_home());
}

RuntimeManager RuntimeManager::create_unprobed() {
  auto inner = std::make_shared<RuntimeInner>();
  inner->paths = RuntimePaths::from_home(resolve_home());
  return RuntimeManager(std::move(inner));
}

RuntimeManager RuntimeManager::with_home(const std::filesystem::path& home,
                                         RuntimeSettings settings) {
  auto inner = std::make_shared<RuntimeInner>();
  inner->paths = RuntimePaths::from_home(home);
  inner->settings = std::move(settings);
  RuntimeManager manager(std::move(inner));
  manager.store_status(derive_bootstrap_status(probe_runtime(manager)));
  return manager;
}

void RuntimeManager::configure_bundled_runtime(const std::filesystem::path& source) {
  inner_->packaged_runtime_source.set(source);
  // The probe and the store run inside one with_locked call, so no other with_locked writer can
  // store a status between them.
  inner_->stored_status.with_locked([&](BootstrapStatus& stored) {
    stored = derive_bootstrap_status(probe_runtime(*this));
  });
}

BootstrapStatus RuntimeManager::status() const {
  return inner_->stored_status.get();
}

void RuntimeManager::store_status(const BootstrapStatus& status) const {
  inner_->stored_status.set(status);
}

void RuntimeManager::publish_status(const std::shared_ptr<AppHandle>& app, const std::string& event,
                                    const BootstrapStatus& status) const {
  store_status(status);
  if (app) app->emit(event, to_json(status));
}

void RuntimeManager::publish_error(const std::shared_ptr<AppHandle>& app,
                                   const std::string& message) const {
  publish_status(app, "bootstrap_error", BootstrapStatus::failed(message));
}

bool RuntimeManager::stop_own_gateway() const {
  return inner_->gateway_child.with_locked([](std::optional<platform::Process>& child) {
    if (!child) return false;
    // It leads the process group it was started in; its helpers go with it.
    if (::kill(-child->pid(), SIGKILL) != 0) (void)child->kill(SIGKILL);
    (void)child->wait();
    child->close_pipes();
    child.reset();
    return true;
  });
}

void RuntimeManager::initialize(std::shared_ptr<AppHandle> app) {
  // Configuration problems surface later, when a command or the gateway start
  // rewrites the file.
  (void)sync_embedded_openclaw_state(*this);
  RuntimeProbe probe = probe_runtime(*this);
  BootstrapStatus derived = derive_bootstrap_status(probe);
  store_status(derived);
  // A gateway is started only when both versions were found and none is running. In that case
  // bootstrap_done is not emitted here.
  if (probe.node_version && probe.openclaw_version && !probe.gateway_running) {
    start_gateway_in_background(*this, app);
  } else if (derived.phase == BootstrapPhase::ready && app) {
    app->emit("bootstrap_done", to_json(derived));
  }
  // app is moved only here, after its last use above. A watcher failure is printed but does not
  // stop start-up.
  if (auto watching = start_cron_task_watcher(*this, std::move(app)); !watching) {
    std::fprintf(stderr, "%s\n", watching.error().c_str());
  }
}

}  // namespace quillfen
