#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/mutex_protected.h"
#include "base/result.h"
#include "platform/process.h"
#include "runtime/bootstrap_status.h"
#include "runtime/gateway_client.h"
#include "runtime/gateway_crash_guard.h"
#include "runtime/runtime_paths.h"
#include "runtime/runtime_settings.h"

namespace quillfen {

// Shared state of the one runtime owner. Each member has its own lock; the order,
// where two are held, is bootstrap_running before stored_status.
struct RuntimeInner {
  RuntimePaths paths;
  RuntimeSettings settings;
  MutexProtected<BootstrapStatus> stored_status;
  MutexProtected<bool> bootstrap_running{false};
  MutexProtected<bool> gateway_starting{false};
  MutexProtected<std::optional<platform::Process>> gateway_child;
  MutexProtected<GatewayCrashGuard> gateway_crash_guard;
  MutexProtected<bool> cron_watcher_started{false};
  MutexProtected<std::optional<std::filesystem::path>> packaged_runtime_source;
  // The one connection to the gateway; chat and the health checks share it.
  std::shared_ptr<GatewayClient> gateway_client = std::make_shared<GatewayClient>();
  // The answer of the last channel probe on this gateway (OpenClaw keeps a probe's
  // findings only in that answer).
  MutexProtected<std::optional<nlohmann::json>> channel_probe;
  // Replies still streaming, by stream id: what stops each.
  MutexProtected<std::map<std::string, std::function<void()>>> chat_stoppers;
  // Every read-change-write of openclaw.json holds this, so edits from different
  // threads never lose each other's changes.
  std::mutex config_mutex;
};

// A cheap handle; copies share one RuntimeInner.
class RuntimeManager {
 public:
  // Reads HOME/USERPROFILE; probes the installed runtime.
  static RuntimeManager create();
  // The same without the probe; the stored status stays the initial one until a probe.
  static RuntimeManager create_unprobed();
  // Everything computed from an explicit home, with explicit fixed values.
  static RuntimeManager with_home(const std::filesystem::path& home, RuntimeSettings settings = {});

  const RuntimePaths& paths() const { return inner_->paths; }
  const RuntimeSettings& settings() const { return inner_->settings; }
  RuntimeInner& inner() const { return *inner_; }

  void configure_bundled_runtime(const std::filesystem::path& source);
  void initialize(std::shared_ptr<AppHandle> app);

  BootstrapStatus status() const;
  void store_status(const BootstrapStatus& status) const;
  void publish_status(const std::shared_ptr<AppHandle>& app, const std::string& event,
                      const BootstrapStatus& status) const;
  void publish_error(const std::shared_ptr<AppHandle>& app, const std::string& message) const;
  // Ends the gateway this manager started (with its process group) and waits for it;
  // true when there was one. A gateway started by someone else is left alone.
  bool stop_own_gateway() const;

 private:
  explicit RuntimeManager(std::shared_ptr<RuntimeInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<RuntimeInner> inner_;
};

// What is installed at `paths`: the two version queries and the gateway check. What the
// queries and the manifest check found is reused while the runtime's manifest, its two
// executables and the directories holding its files stand unchanged (a file removed or
// replaced in any of them counts as a change); the gateway is looked at on every call.
RuntimeProbe probe_runtime(const RuntimePaths& paths, const RuntimeSettings& settings);
// Drops what probe_runtime keeps about the runtime at `runtime_dir`; for its writers.
void forget_runtime_probe(const std::filesystem::path& runtime_dir);
// The same, with the gateway counted as running only when it answers the manager's
// client with hello-ok.
RuntimeProbe probe_runtime(const RuntimeManager& manager);

// A TCP connect within the timeout, then the port tool's LISTEN lines.
bool gateway_listener_detected(const RuntimeSettings& settings);

}  // namespace quillfen
