/*
 * Reads, seeds and edits OpenClaw's openclaw.json and works out from it which model provider and
 * key the agent uses. Every write passes through ConfigLock, which takes the manager's config
 * mutex and then a file lock, and through replace_config_file, which keeps a hand-written relaxed
 * file as a backup and then replaces the file atomically. sync_embedded_openclaw_state moves an
 * older state directory into place and then writes the minimal document, checking again once the
 * lock is held. The sign-in functions run that sync first and then edit_openclaw_config, a locked
 * read-change-write that skips the write when nothing changed. openclaw_connection_info reads the
 * config and the agent's auth-profiles file without taking any lock.
 */
#include "runtime/openclaw_config.h"

#include <mutex>
#include <system_error>

#include "base/background.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "runtime/copy_dir.h"
#include "runtime/json_state_file.h"
#include "runtime/service_urls.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// The error_code overload makes a path that cannot be checked count as absent instead of throwing.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The state directory moves to its current place once, from the first older location
// that exists.
Status migrate_older_state_dir(const RuntimePaths& paths) {
  // Once the current directory exists nothing moves again. When both older names exist,
  // ".openclaw" wins because it comes first in the list.
  if (path_exists(paths.state_dir)) return {};
  for (const char* name : {".openclaw", ".Quillfen"}) {
    fs::path older = paths.openclaw_home_dir / name;
    if (!path_exists(older)) continue;
    TRY_VOID(ensure_parent_dir(paths.state_dir));
    std::error_code error;
    // A rename fails across filesystems, for example. The recursive copy then fills the new place
    // and leaves the older directory behind, and the check above keeps the move from running
    // again.
    fs::rename(older, paths.state_dir, error);
    if (error) TRY_VOID(copy_dir_recursive(older, paths.state_dir));
    return {};
  }
  return {};
}

constexpr const char* kConfigWhat = "OpenClaw config";

const nlohmann::json& minimal_config() {
  static const nlohmann::json minimal = {{"gateway", nlohmann::json::object()},
                                         {"meta", nlohmann::json::object()}};
  return minimal;
}

// Example: {"meta":{"v":1}} has only allowed keys but differs from the minimal document, so it
// yields true and is replaced. {} also yields true. {"agents":{}} yields false at its first key.
bool needs_minimal_config(const std::optional<nlohmann::json>& config) {
  if (!config) return true;
  for (const auto& [key, value] : config->items()) {
    if (key != "meta" && key != "gateway") return false;
  }
  // Already the minimal document: nothing to write.
  return *config != minimal_config();
}

// Replaces the file atomically; a new file is private to the user because it comes to
// hold the account token. A file the user wrote with comments or trailing commas is
// kept beside it first, since the rewrite drops them.
Status replace_config_file(const fs::path& path, const LoadedJsonFile& loaded,
                           const std::string& text) {
  // The backup is taken before the write, so the user's original text with its comments survives
  // the rewrite.
  if (loaded.relaxed) TRY(back_up_relaxed_file(path, loaded, kConfigWhat));
  std::optional<unsigned> mode;
  // Only a file that does not exist yet gets an explicit mode; for an existing file no mode is
  // passed.
  if (!path_exists(path)) mode = 0600;
  return platform::write_file_atomic(path, text, mode);
}

// Both locks of the configuration file: the manager's mutex for this process's
// threads, then the file lock for other processes (the headless runner beside the
// application, two runners).
class ConfigLock {
 public:
  // The mutex is taken first, so threads of this process queue on it rather than on the file lock.
  // If the file lock fails, the local unique_lock releases the mutex on return. The directory is
  // created first because the lock is taken for that path.
  static Result<ConfigLock> acquire(const RuntimeManager& manager) {
    std::unique_lock thread_lock(manager.inner().config_mutex);
    fs::path path = embedded_openclaw_config_path(manager.paths());
    TRY_VOID(ensure_parent_dir(path));
    auto file_lock = platform::FileLock::acquire(path);
    if (!file_lock) {
      return fail("Failed to lock OpenClaw config " + path.string() + ": " + file_lock.error());
    }
    return ConfigLock(std::move(thread_lock), std::move(*file_lock));
  }

 private:
  ConfigLock(std::unique_lock<std::mutex> thread_lock, platform::FileLock file_lock)
      : thread_lock_(std::move(thread_lock)), file_lock_(std::move(file_lock)) {}
  // Released in reverse order: the file lock first.
  std::unique_lock<std::mutex> thread_lock_;
  platform::FileLock file_lock_;
};

Status write_minimal_config(const fs::path& config_path, const LoadedJsonFile& loaded) {
  auto text = serialize_openclaw_config(minimal_config());
  if (!text) {
    return fail("Failed to serialize minimal OpenClaw config " + config_path.string() + ": " +
                text.error());
  }
  // The appended line feed gives the file its single trailing newline; serialize_openclaw_config
  // leaves it out.
  if (auto written = replace_config_file(config_path, loaded, *text + "\n"); !written) {
    return fail("Failed to write minimal OpenClaw config " + config_path.string() + ": " +
                written.error());
  }
  return {};
}

Status write_config_document(const fs::path& config_path, const LoadedJsonFile& loaded,
                             const nlohmann::json& config) {
  auto text = serialize_openclaw_config(config);
  if (!text) {
    return fail("Failed to serialize OpenClaw config " + config_path.string() + ": " +
                text.error());
  }
  if (auto written = replace_config_file(config_path, loaded, *text + "\n"); !written) {
    return fail("Failed to write OpenClaw config " + config_path.string() + ": " + written.error());
  }
  return {};
}

// A non-object parent or member is replaced by an empty object, discarding its value. Example:
// {"models":3} becomes {"models":{}}, and the returned member is the new empty object.
nlohmann::json& ensure_object_member(nlohmann::json& object, const char* key) {
  if (!object.is_object()) object = nlohmann::json::object();
  nlohmann::json& member = object[key];
  if (!member.is_object()) member = nlohmann::json::object();
  return member;
}

nlohmann::json desktop_auth_provider_record(const std::string& token, const std::string& base_url) {
  // "reasoning" lets the agent run with --thinking high; without it the runtime refuses
  // every chat turn for this model.
  return {
      {"api", "openai-completions"},
      {"apiKey", token},
      {"baseUrl", base_url},
      {"models", nlohmann::json::array({{{"api", "openai-completions"},
                                         {"id", kDesktopAuthModelId},
                                         {"name", kDesktopAuthModelId},
                                         {"reasoning", true}}})},
  };
}

// Returns null for a null pointer, a non-object or a missing key, so chained calls tolerate any
// missing level.
const nlohmann::json* member_of(const nlohmann::json* object, const std::string& key) {
  if (!object || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// A value made only of A-Z, 0-9 and "_" names an environment variable rather than
// being a key itself.
bool looks_like_env_var_name(const std::string& value) {
  // Example: "OPENAI_API_KEY" passes. "abc-123" fails on its lowercase letters and on "-", so it
  // is treated as a literal key.
  for (char c : value) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> string_member(const nlohmann::json* object, const std::string& key) {
  const nlohmann::json* member = member_of(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The key of the first profile (ascending key order) that `matches`, when it has a
// text key.
template <typename Predicate>
std::optional<std::string> first_profile_key(const nlohmann::json* profiles, Predicate matches) {
  // items() walks the keys in ascending order. A profile without a text "key" is skipped even when
  // it matches.
  if (!profiles || !profiles->is_object()) return std::nullopt;
  for (const auto& [name, profile] : profiles->items()) {
    if (!profile.is_object()) continue;
    auto key = string_member(&profile, "key");
    if (key && matches(profile)) return key;
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const OpenClawConnectionInfo& info) {
  Json json = Json::object();
  json["api_url"] = info.api_url;
  json["api_key"] = info.api_key;
  return json;
}

// The mutex is held only for the migration and is released before the file is read, so the lock
// taken below is not re-entered.
Status sync_embedded_openclaw_state(const RuntimeManager& manager) {
  {
    std::lock_guard lock(manager.inner().config_mutex);
    TRY_VOID(migrate_older_state_dir(manager.paths()));
  }
  fs::path config_path = embedded_openclaw_config_path(manager.paths());
  // Most calls find a usable file and need no lock; a file that cannot be read or
  // parsed is reported and never replaced.
  auto loaded = TRY(load_json_object_file(config_path, kConfigWhat));
  if (!needs_minimal_config(loaded.document)) return {};
  auto lock = TRY(ConfigLock::acquire(manager));
  // The file is read again under the lock because another thread or process may have written it
  // since the first read; writing based on the stale read could reset its work.
  loaded = TRY(load_json_object_file(config_path, kConfigWhat));
  if (!needs_minimal_config(loaded.document)) return {};
  return write_minimal_config(config_path, loaded);
}

nlohmann::json read_or_init_openclaw_config(const RuntimePaths& paths) {
  auto loaded = load_json_object_file(embedded_openclaw_config_path(paths), kConfigWhat);
  // A load error and a missing document both give an empty object, so callers cannot tell them
  // apart.
  if (loaded && loaded->document) return std::move(*loaded->document);
  return nlohmann::json::object();
}

Result<std::string> serialize_openclaw_config(const nlohmann::json& config) {
  try {
    // nlohmann::json keeps object keys in a std::map, which orders them by byte value.
    return config.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

Status write_openclaw_config(const RuntimePaths& paths, const nlohmann::json& config) {
  fs::path config_path = embedded_openclaw_config_path(paths);
  // The parent directory is created here because replace_config_file does not create it. The empty
  // LoadedJsonFile reflects that no file was read before this write.
  TRY_VOID(ensure_parent_dir(config_path));
  return write_config_document(config_path, LoadedJsonFile{}, config);
}

nlohmann::json& ensure_models_providers_mut(nlohmann::json& config) {
  return ensure_object_member(ensure_object_member(config, "models"), "providers");
}

nlohmann::json& ensure_skills_entries_mut(nlohmann::json& config) {
  return ensure_object_member(ensure_object_member(config, "skills"), "entries");
}

// skipBootstrap, contextInjection and an empty skills array go only together with the
// localModelLean flag. The supportsTools pass runs whether or not that flag exists. Example:
// compat {"supportsTools":false} loses that key and, once empty, compat itself is removed.
void clear_local_model_lean(nlohmann::json& config) {
  if (!config.is_object()) return;
  if (auto agents = config.find("agents"); agents != config.end() && agents->is_object()) {
    if (auto defaults = agents->find("defaults");
        defaults != agents->end() && defaults->is_object()) {
      auto experimental = defaults->find("experimental");
      if (experimental != defaults->end() && experimental->is_object() &&
          experimental->contains("localModelLean")) {
        experimental->erase("localModelLean");
        if (experimental->empty()) defaults->erase(experimental);
        defaults->erase("skipBootstrap");
        defaults->erase("contextInjection");
        if (auto skills = defaults->find("skills");
            skills != defaults->end() && skills->is_array() && skills->empty()) {
          defaults->erase(skills);
        }
      }
    }
  }
  auto models = config.find("models");
  if (models == config.end() || !models->is_object()) return;
  auto providers = models->find("providers");
  if (providers == models->end() || !providers->is_object()) return;
  for (auto& [id, record] : providers->items()) {
    // The "custom-" test matches only the user's providers; other providers' compat settings stay
    // untouched.
    if (!id.starts_with("custom-") || !record.is_object()) continue;
    auto entries = record.find("models");
    if (entries == record.end() || !entries->is_array()) continue;
    for (auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto compat = entry.find("compat");
      if (compat == entry.end() || !compat->is_object()) continue;
      compat->erase("supportsTools");
      if (compat->empty()) entry.erase(compat);
    }
  }
}

Status with_openclaw_config_locked(const RuntimeManager& manager,
                                   const std::function<Status()>& work) {
  // Both locks stay held until work returns, and the lock object then releases them.
  auto lock = TRY(ConfigLock::acquire(manager));
  return work();
}

Status edit_openclaw_config(const RuntimeManager& manager,
                            const std::function<Status(nlohmann::json&)>& change) {
  auto lock = TRY(ConfigLock::acquire(manager));
  fs::path config_path = embedded_openclaw_config_path(manager.paths());
  // A file that cannot be read or parsed fails here, before change runs, so the file stays as it
  // is.
  auto loaded = TRY(load_json_object_file(config_path, kConfigWhat));
  nlohmann::json config = loaded.document.value_or(nlohmann::json::object());
  try {
    // Exceptions thrown by nlohmann::json inside change, such as a type error, become a failure,
    // and nothing is written. Other exception types are not caught here.
    TRY_VOID(change(config));
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  // An edit that changes nothing leaves the file as it is, byte for byte.
  if (config == loaded.document.value_or(nlohmann::json::object())) return {};
  return write_config_document(config_path, loaded, config);
}

Status sync_desktop_auth_provider(const RuntimeManager& manager, const std::string& token) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  // The base address is resolved before any lock is taken; if it fails, the config is not touched.
  std::string base_url = TRY(model_api_base_url());
  return edit_openclaw_config(manager, [&](nlohmann::json& config) -> Status {
    ensure_models_providers_mut(config)[kDesktopAuthProviderId] =
        desktop_auth_provider_record(token, base_url);
    // Signing in makes the account's provider the one in use again.
    clear_local_model_lean(config);
    nlohmann::json& defaults =
        ensure_object_member(ensure_object_member(config, "agents"), "defaults");
    // The whole model object is replaced, so any fallbacks the user had are cleared. The entry
    // added to defaults.models below leaves the other entries in place.
    defaults["model"] = {{"fallbacks", nlohmann::json::array()},
                         {"primary", kDesktopAuthPrimaryModel}};
    ensure_object_member(defaults, "models")[kDesktopAuthPrimaryModel] = nlohmann::json::object();
    return {};
  });
}

Status remove_desktop_auth_provider(const RuntimeManager& manager) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  return edit_openclaw_config(manager, [](nlohmann::json& config) -> Status {
    ensure_models_providers_mut(config).erase(kDesktopAuthProviderId);
    return {};
  });
}

Status sync_stored_desktop_auth_provider(const RuntimeManager& manager,
                                         const std::optional<std::string>& token) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  if (!token) {
    return edit_openclaw_config(manager, [](nlohmann::json& config) -> Status {
      // providers is found without being created, so a config that has no models.providers stays
      // equal to what was read and is not rewritten.
      nlohmann::json* providers = nullptr;
      if (auto models = config.find("models"); models != config.end() && models->is_object()) {
        if (auto found = models->find("providers"); found != models->end() && found->is_object()) {
          providers = &*found;
        }
      }
      if (providers) providers->erase(kDesktopAuthProviderId);
      return {};
    });
  }
  // The record written at sign-in already holds this token: its address belongs to
  // the service that issued the token, and the user's other choices stay as they are.
  nlohmann::json config = read_or_init_openclaw_config(manager.paths());
  const nlohmann::json* record =
      member_of(member_of(member_of(&config, "models"), "providers"), kDesktopAuthProviderId);
  if (string_member(record, "apiKey") == *token) return {};
  return sync_desktop_auth_provider(manager, *token);
}

OpenClawConnectionInfo openclaw_connection_info(const RuntimeManager& manager) {
  (void)sync_embedded_openclaw_state(manager);
  const RuntimePaths& paths = manager.paths();
  nlohmann::json config =
      read_json_file(embedded_openclaw_config_path(paths)).value_or(nlohmann::json::object());
  nlohmann::json credentials =
      read_json_file(paths.state_dir / "agents" / "main" / "agent" / "auth-profiles.json")
          .value_or(nlohmann::json::object());

  const nlohmann::json* providers = member_of(member_of(&config, "models"), "providers");
  // A "providers" value that is not an object counts as no providers at all.
  if (providers && !providers->is_object()) providers = nullptr;

  std::optional<std::string> id;
  auto primary = string_member(
      member_of(member_of(member_of(&config, "agents"), "defaults"), "model"), "primary");
  if (primary) {
    // Example: "quillfen-openai/openai/gpt-5.4-mini" gives "quillfen-openai". A primary without
    // "/" gives npos, and the whole text becomes the prefix.
    std::string prefix = primary->substr(0, primary->find('/'));
    // Without usable providers the prefix is taken anyway; provider is then null and api_url stays
    // empty, but the id still selects a profile key.
    if (!providers || providers->contains(prefix)) id = prefix;
  }
  // Without a usable primary, the first provider in ascending key order is chosen.
  if (!id && providers && !providers->empty()) id = providers->begin().key();

  const nlohmann::json* provider = id ? member_of(providers, *id) : nullptr;
  if (provider && !provider->is_object()) provider = nullptr;

  OpenClawConnectionInfo info;
  info.api_url = string_member(provider, "baseUrl").value_or("");

  const nlohmann::json* profiles = member_of(&credentials, "profiles");
  auto key_for_provider = [&](const std::string& wanted) -> std::optional<std::string> {
    auto key = first_profile_key(profiles, [&](const nlohmann::json& profile) {
      return string_member(&profile, "provider") == wanted;
    });
    if (key && !key->empty()) return key;
    return std::nullopt;
  };
  // The order of choice is: the provider's literal apiKey, then a profile for this provider, then
  // an "openai" profile, then any profile's key. An apiKey that names an environment variable is
  // skipped.
  if (auto api_key = string_member(provider, "apiKey");
      api_key && !api_key->empty() && !looks_like_env_var_name(*api_key)) {
    info.api_key = *api_key;
  } else if (auto key = id ? key_for_provider(*id) : std::nullopt) {
    info.api_key = *key;
  } else if (auto openai_key = key_for_provider("openai")) {
    info.api_key = *openai_key;
  } else if (auto any_key =
                 first_profile_key(profiles, [](const nlohmann::json&) { return true; })) {
    info.api_key = *any_key;
  }
  return info;
}

Status open_control_ui(const RuntimeManager& manager) {
  const RuntimePaths& paths = manager.paths();
  platform::SpawnOptions options;
  options.program = paths.openclaw_executable;
  options.args = {"dashboard"};
  options.env.emplace_back("PATH", runtime_path(paths.runtime_dir));
  apply_openclaw_runtime_env(options, paths, manager.settings());
  options.stdin_spec = platform::Inherit{};
  options.stdout_spec = platform::Null{};
  options.stderr_spec = platform::Null{};
  // When the spawn succeeds, the Process is moved into the reaper's closure, which owns it from
  // then on.
  auto process = platform::Process::spawn(options);
  if (!process) return fail("Failed to open OpenClaw dashboard: " + process.error());
  // Nobody waits for the dashboard; a detached reaper keeps it from lingering as a zombie.
  return spawn_service("the dashboard reaper",
                       [child = std::move(*process)]() mutable { (void)child.wait(); });
}

}  // namespace quillfen
