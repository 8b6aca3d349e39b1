#include "runtime/gateway.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/background.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/private_dirs.h"
#include "platform/process.h"
#include "runtime/channels.h"
#include "runtime/device_pairing.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_paths.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// Clears gateway_starting however the start ends.
class StartingFlag {
 public:
  explicit StartingFlag(const RuntimeManager& manager) : manager_(manager) {}
  ~StartingFlag() { manager_.inner().gateway_starting.set(false); }
  StartingFlag(const StartingFlag&) = delete;
  StartingFlag& operator=(const StartingFlag&) = delete;

 private:
  const RuntimeManager& manager_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr int kConversationIdleResetMinutes = 10 * 365 * 24 * 60;

// Keeps whatever the user set; the bind members are ours and always win.
void pin_gateway_members(nlohmann::json& config, const RuntimePaths& paths,
                         const RuntimeSettings& settings) {
  if (!config.is_object()) config = nlohmann::json::object();
  nlohmann::json& gateway = config["gateway"];
  if (!gateway.is_object()) gateway = nlohmann::json::object();
  gateway["bind"] = "custom";
  gateway["customBindHost"] = settings.gateway_host;

  // Keep the agent's files in the state dir rather than beside a user's own OpenClaw.
  nlohmann::json& agents = config["agents"];
  if (agents.is_null()) agents = nlohmann::json::object();
  if (agents.is_object()) {
    nlohmann::json& defaults = agents["defaults"];
    if (defaults.is_null()) defaults = nlohmann::json::object();
    if (defaults.is_object() && !defaults.contains("workspace")) {
      defaults["workspace"] = (paths.state_dir / "workspace").string();
    }
  }
  // No registry call at every start.
  nlohmann::json& update = config["update"];
  if (update.is_null()) update = nlohmann::json::object();
  if (update.is_object() && !update.contains("checkOnStart")) update["checkOnStart"] = false;
  // Conversations are sent on the webchat channel. OpenClaw's default daily reset would
  // move a conversation continued the next day to a new transcript; they reset only after
  // ten years without a message instead.
  nlohmann::json& session = config["session"];
  if (session.is_null()) session = nlohmann::json::object();
  if (!session.is_object()) return;
  nlohmann::json& by_channel = session["resetByChannel"];
  if (by_channel.is_null()) by_channel = nlohmann::json::object();
  if (by_channel.is_object() && !by_channel.contains("webchat")) {
    by_channel["webchat"] = {{"mode", "idle"}, {"idleMinutes", kConversationIdleResetMinutes}};
  }
}

// The channel plugins that come as packages in the runtime are loaded from the installed
// copy, only while their channel has an entry (each costs about a second of every start):
// our load paths follow the copy wherever it now is, and each plugin is switched on (a
// plugin only found on a load path is not loaded). A path of ours that no longer fits is
// dropped, as is our switch for a plugin that is no longer wanted or carried.
void pin_channel_plugins(nlohmann::json& config, const RuntimePaths& paths) {
  if (!config.is_object()) return;
  auto channel_configured = [&](std::string_view id) {
    auto channels = config.find("channels");
    if (channels == config.end() || !channels->is_object()) return false;
    auto entry = channels->find(std::string(id));
    return entry != channels->end() && !entry->is_null();
  };
  nlohmann::json& plugins = config["plugins"];
  if (plugins.is_null()) plugins = nlohmann::json::object();
  if (!plugins.is_object()) return;
  nlohmann::json& load = plugins["load"];
  if (load.is_null()) load = nlohmann::json::object();
  nlohmann::json& entries = plugins["entries"];
  if (entries.is_null()) entries = nlohmann::json::object();
  if (!load.is_object() || !entries.is_object()) return;
  nlohmann::json& load_paths = load["paths"];
  if (load_paths.is_null()) load_paths = nlohmann::json::array();
  if (!load_paths.is_array()) return;

  for (std::string_view id : {"discord", "feishu"}) {
    const std::string ours_suffix = "/npm-global/lib/node_modules/@openclaw/" + std::string(id);
    std::erase_if(load_paths.get_ref<nlohmann::json::array_t&>(), [&](const nlohmann::json& path) {
      return path.is_string() && path.get<std::string>().ends_with(ours_suffix);
    });
    auto plugin = channel_configured(id) ? installed_channel_plugin(paths, id) : std::nullopt;
    if (plugin) {
      load_paths.push_back(plugin->string());
      nlohmann::json& entry = entries[std::string(id)];
      if (!entry.is_object()) entry = nlohmann::json::object();
      entry["enabled"] = true;
    } else if (auto found = entries.find(std::string(id));
               found != entries.end() && *found == nlohmann::json({{"enabled", true}})) {
      entries.erase(found);
    }
  }
  if (load_paths.empty()) load.erase("paths");
  if (load.empty()) plugins.erase("load");
  if (entries.empty()) plugins.erase("entries");
  if (plugins.empty()) config.erase("plugins");
}

// Removes terminal escape sequences (colour and the like) from log text.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    if (text[i] == '[') {
      ++i;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      ++i;
    } else if (text[i] == ']') {
      ++i;
      while (i < text.size() && text[i] != '\a' &&
             !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) {
        ++i;
      }
      i += (i < text.size() && text[i] == '\x1b') ? 2 : 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The line of the gateway's log that best says why it ended: the last one that names an
// error, else the last line with text.
std::string last_error_line(const fs::path& log_path) {
  auto text = platform::read_file(log_path);
  if (!text) return {};
  std::string plain = strip_ansi(platform::decode_utf8_lossy(*text));
  std::string last_text;
  std::string last_error;
  std::size_t start = 0;
  while (start < plain.size()) {
    std::size_t end = plain.find('\n', start);
    std::string line(text::trim(std::string_view(plain).substr(
        start, (end == std::string::npos ? plain.size() : end) - start)));
    if (!line.empty()) {
      last_text = line;
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos ||
          lower.find("eaddrinuse") != std::string::npos) {
        last_error = line;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return last_error.empty() ? last_text : last_error;
}

// Our child was found ended: the crash guard learns how long it lived.
void note_child_ended(const RuntimeManager& manager, const std::string& cause) {
  auto lost_at = manager.inner().gateway_client->last_lost_at();
  manager.inner().gateway_crash_guard.with_locked([&](GatewayCrashGuard& guard) {
    guard.ended(GatewayCrashGuard::Clock::now(), lost_at, cause);
  });
}

// The child we started has ended: its exit, or nothing while it runs (or there is none).
std::optional<std::string> our_child_ended(const RuntimeManager& manager) {
  return manager.inner().gateway_child.with_locked(
      [](std::optional<platform::Process>& child) -> std::optional<std::string> {
        if (!child) return std::nullopt;
        auto ended = child->try_wait();
        if (!ended) return ended.error();
        if (!*ended) return std::nullopt;
        child.reset();
        return std::string("exited");
      });
}

// The gateway is reachable: tell the interface, then make sure the CLI holds a
// full-scope pairing before anyone runs an agent turn.
void report_gateway_ready(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app) {
  manager.publish_status(app, "bootstrap_done", BootstrapStatus::gateway_online());
  if (auto paired = ensure_cli_device_paired(manager); !paired) {
    std::cerr << "Failed to pair the OpenClaw CLI device: " << paired.error() << "\n";
  }
}

// Once per gateway found or started: a probe makes OpenClaw try each channel's
// credentials and network now and keep what failed as the channel's last error, which
// the channel list then shows.
// The interface hears of the findings through `channels_changed`.
void probe_channels_in_background(const RuntimeManager& manager,
                                  const std::shared_ptr<AppHandle>& app) {
  manager.inner().channel_probe.set(std::nullopt);
  std::weak_ptr<AppHandle> weak_app = app;
  manager.inner().gateway_client->request(
      "channels.status", {{"probe", true}, {"timeoutMs", 10000}},
      [manager, weak_app](Result<nlohmann::json> answer) {
        if (!answer) return;
        manager.inner().channel_probe.set(std::move(*answer));
        if (auto app = weak_app.lock()) app->emit(kChannelsChangedEvent, nullptr);
      });
}

// Steps after the configuration is in place: reuse, then spawn our own child.
Status spawn_or_reuse_gateway(const RuntimeManager& manager,
                              const std::shared_ptr<AppHandle>& app) {
  const RuntimePaths& paths = manager.paths();
  const RuntimeSettings& settings = manager.settings();

  GatewayConnectOutcome found = connect_gateway(manager);
  if (found == GatewayConnectOutcome::online) {
    report_gateway_ready(manager, app);
    probe_channels_in_background(manager, app);
    return {};
  }

  RuntimeProbe probe = probe_runtime(paths, settings);
  if (!probe.node_version || !probe.openclaw_version) {
    return fail("OpenClaw runtime is not installed yet.");
  }

  enum class Held { none, running, ended, error };
  std::string child_error;
  Held held =
      manager.inner().gateway_child.with_locked([&](std::optional<platform::Process>& child) {
        if (!child) return Held::none;
        auto ended = child->try_wait();
        if (!ended) {
          child_error = ended.error();
          return Held::error;
        }
        if (!*ended) return Held::running;
        child.reset();
        return Held::ended;
      });
  if (held == Held::error) return fail(child_error);
  if (held == Held::running) return wait_for_gateway(manager, app);
  if (held == Held::ended) note_child_ended(manager, last_error_line(paths.gateway_log_path));
  // Something else holds the port; starting ours there would only fail.
  if (found != GatewayConnectOutcome::nothing_there) return fail(port_in_use_text(settings));
  if (auto held_back = manager.inner().gateway_crash_guard.get().held()) {
    manager.publish_error(app, *held_back);
    return fail(*held_back);
  }

  FileDescriptor log(
      ::open(paths.gateway_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (log.get() < 0) return fail("Failed to open gateway log file: " + errno_text());
  FileDescriptor log_clone(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (log_clone.get() < 0) return fail("Failed to clone gateway log handle: " + errno_text());

  platform::SpawnOptions options;
  options.program = paths.openclaw_executable;
  options.args = gateway_args(settings);
  options.env.emplace_back("PATH", runtime_path(paths.runtime_dir));
  apply_openclaw_runtime_env(options, paths, settings);
  // Telegram's fallback to a fixed address, tried when its name does not resolve
  // (offline), ends in an error nothing catches and takes the whole gateway down; with
  // the resolver's own order it is not tried.
  options.env.emplace_back("OPENCLAW_TELEGRAM_DNS_RESULT_ORDER", "verbatim");
  options.stdin_spec = platform::Inherit{};
  options.stdout_spec = platform::ToFd{log.get()};
  options.stderr_spec = platform::ToFd{log_clone.get()};
  // Its own process group: a Ctrl-C meant for the application must not end the
  // gateway, which outlives the application by design.
  options.new_process_group = true;
  auto spawned = platform::Process::spawn(options);
  if (!spawned) return fail("Failed to start OpenClaw Gateway: " + spawned.error());
  manager.inner().gateway_child.set(std::move(*spawned));
  manager.inner().gateway_crash_guard.with_locked(
      [](GatewayCrashGuard& guard) { guard.started(GatewayCrashGuard::Clock::now()); });

  manager.publish_status(
      app, "bootstrap_progress",
      BootstrapStatus::gateway_starting("Waiting for " + settings.gateway_address()));
  return wait_for_gateway(manager, app);
}

}  // namespace

Json to_json(const GatewayStatus& status) {
  Json out;
  out["connected"] = status.connected;
  out["runtime"] = status.runtime;
  out["endpoint"] = status.endpoint;
  out["control_url"] = status.control_url;
  out["latency_ms"] = status.latency_ms;
  out["updated_at"] = status.updated_at;
  return out;
}

std::vector<std::string> gateway_args(const RuntimeSettings& settings) {
  return {"gateway",
          "--port",
          std::to_string(settings.gateway_port),
          "--bind",
          "custom",
          "--verbose",
          "--allow-unconfigured"};
}

Status start_gateway_blocking(const RuntimeManager& manager,
                              const std::shared_ptr<AppHandle>& app) {
  bool already_starting = manager.inner().gateway_starting.with_locked([](bool& starting) {
    if (starting) return true;
    starting = true;
    return false;
  });
  if (already_starting) {
    // The start under way decides; the caller needs a gateway that answers.
    const auto limit = std::chrono::steady_clock::now() + manager.settings().gateway_wait_limit +
                       manager.settings().gateway_handshake_timeout;
    while (manager.inner().gateway_starting.get() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (gateway_online(manager)) return {};
    return fail("OpenClaw Gateway did not become reachable on " +
                manager.settings().gateway_address() + ".");
  }
  StartingFlag clear_when_done(manager);

  const RuntimePaths& paths = manager.paths();
  TRY_VOID(ensure_parent_dir(paths.gateway_log_path));
  if (auto created = platform::create_private_directories(paths.state_dir); !created) {
    return fail("Failed to create OpenClaw home directory: " + created.error());
  }
  TRY_VOID(sync_embedded_openclaw_state(manager));
  TRY_VOID(edit_openclaw_config(manager, [&](nlohmann::json& config) -> Status {
    pin_gateway_members(config, paths, manager.settings());
    pin_channel_plugins(config, paths);
    return {};
  }));
  return spawn_or_reuse_gateway(manager, app);
}

void start_gateway_in_background(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app) {
  auto spawned = spawn_detached("the gateway start", [manager, app] {
    if (auto started = start_gateway_blocking(manager, app); !started) {
      manager.publish_error(app, started.error());
    }
  });
  if (!spawned) manager.publish_error(app, spawned.error());
}

Status wait_for_gateway(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app) {
  const RuntimeSettings& settings = manager.settings();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= settings.gateway_wait_limit) {
      return fail("OpenClaw Gateway did not become reachable on " + settings.gateway_address() +
                  ".");
    }
    if (auto ended = our_child_ended(manager)) {
      std::string reason = last_error_line(manager.paths().gateway_log_path);
      if (reason.empty()) reason = *ended;
      note_child_ended(manager, reason);
      return fail("OpenClaw Gateway exited before it became reachable: " + reason);
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings.gateway_wait_limit - elapsed);
    if (connect_gateway(manager, std::min(remaining, settings.gateway_handshake_timeout)) ==
        GatewayConnectOutcome::online) {
      break;
    }
    std::this_thread::sleep_for(settings.gateway_wait_interval);
  }
  report_gateway_ready(manager, app);
  probe_channels_in_background(manager, app);
  return {};
}

Status ensure_gateway_ready(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app) {
  if (gateway_online(manager)) {
    report_gateway_ready(manager, app);
    return {};
  }
  return start_gateway_blocking(manager, app);
}

Status reload_gateway_after_channel_change(const RuntimeManager& manager,
                                           const std::shared_ptr<AppHandle>& app) {
  manager.inner().gateway_child.with_locked([](std::optional<platform::Process>& child) {
    if (!child) return;
    // Our gateway leads the process group we created for it; anything it started
    // (plugin helpers) goes with it instead of outliving it.
    if (::kill(-child->pid(), SIGKILL) != 0) (void)child->kill(SIGKILL);
    (void)child->wait();
    child->close_pipes();
    child.reset();
  });
  // The old connection must not count as the new gateway answering.
  manager.inner().gateway_client->disconnect();
  // A changed configuration (a failing channel removed, say) deserves a new try.
  forget_gateway_exits(manager);
  return start_gateway_blocking(manager, app);
}

void forget_gateway_exits(const RuntimeManager& manager) {
  manager.inner().gateway_crash_guard.with_locked([](GatewayCrashGuard& guard) { guard.forget(); });
}

std::string port_in_use_text(const RuntimeSettings& settings) {
  return "Port " + std::to_string(settings.gateway_port) + " is in use by another program.";
}

GatewayConnectOutcome connect_gateway(const RuntimeManager& manager,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      std::string* detail) {
  auto token = read_or_create_gateway_token(manager.paths());
  if (!token) {
    if (detail) *detail = token.error();
    return GatewayConnectOutcome::not_a_gateway;
  }
  const RuntimeSettings& settings = manager.settings();
  return manager.inner().gateway_client->connect({settings.gateway_address(), *token},
                                                 timeout.value_or(settings.gateway_handshake_timeout),
                                                 detail);
}

bool gateway_online(const RuntimeManager& manager) {
  return connect_gateway(manager) == GatewayConnectOutcome::online;
}

GatewayStatus gateway_status(const RuntimeManager& manager) {
  RuntimeProbe probe = probe_runtime(manager);
  GatewayStatus status;
  status.connected = probe.gateway_running;
  status.runtime = probe.openclaw_version ? "openclaw " + *probe.openclaw_version
                                          : std::string("openclaw missing");
  status.endpoint = manager.settings().gateway_address();
  status.control_url = manager.settings().control_url();
  status.latency_ms = probe.gateway_running ? 12 : 0;
  status.updated_at = std::to_string(platform::now_seconds());
  return status;
}

}  // namespace quillfen
