#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_paths.h"

namespace quillfen {

inline constexpr const char* kDesktopAuthProviderId = "quillfen-openai";
inline constexpr const char* kDesktopAuthModelId = "openai/gpt-5.4-mini";
inline constexpr const char* kDesktopAuthPrimaryModel = "quillfen-openai/openai/gpt-5.4-mini";

// The reply of get_openclaw_connection.
struct OpenClawConnectionInfo {
  std::string api_url;
  std::string api_key;

  bool operator==(const OpenClawConnectionInfo&) const = default;
};

// Keys in declaration order: api_url, api_key.
Json to_json(const OpenClawConnectionInfo& info);

// Moves an older state directory into place once, then writes the minimal document
// {"gateway": {}, "meta": {}} to openclaw.json when it is missing, blank, or holds
// nothing but "meta" and "gateway". The file is read as JSON5 as far as people write it
// by hand (comments, trailing commas); one that still cannot be read or parsed, or is
// not an object, is never replaced: the error names the file and the fault. Writes
// under the configuration's locks, so it never resets a file another writer is editing.
Status sync_embedded_openclaw_state(const RuntimeManager& manager);

// The configuration object, or an empty object when the file is missing or unusable.
// Never writes.
nlohmann::json read_or_init_openclaw_config(const RuntimePaths& paths);

// Replaces openclaw.json atomically with `config` in its canonical form: keys in
// ascending byte order, two-space indent, {} and [] for empties, one trailing line feed.
// Takes no lock: edits go through edit_openclaw_config.
Status write_openclaw_config(const RuntimePaths& paths, const nlohmann::json& config);

// The canonical text of a configuration document (without the trailing line feed);
// the error is the JSON writer's message.
Result<std::string> serialize_openclaw_config(const nlohmann::json& config);

// The object at "models"."providers" / "skills"."entries", each level made an object
// (created, or replacing a non-object) on the way.
nlohmann::json& ensure_models_providers_mut(nlohmann::json& config);
nlohmann::json& ensure_skills_entries_mut(nlohmann::json& config);

// Removes the lean settings written for a small local model: the lean flag and
// skipBootstrap (only when the lean flag is there, as both are written together) and
// compat.supportsTools of the user's custom providers' models.
void clear_local_model_lean(nlohmann::json& config);

// One locked read-change-write of openclaw.json: reads it, lets `change` edit the
// document and writes it back unless `change` fails or changed nothing. Every edit of
// the file goes through here so that edits from different threads and processes never
// lose each other's changes. A file that cannot be read or parsed fails the edit and
// stays as it is; one written with comments or trailing commas is kept as
// "openclaw.json.bak-<time>" before it is rewritten as plain JSON. Does not run
// sync_embedded_openclaw_state first.
Status edit_openclaw_config(const RuntimeManager& manager,
                            const std::function<Status(nlohmann::json&)>& change);

// Runs `work` holding the locks edit_openclaw_config holds, for a writer that puts
// back a text it saved.
Status with_openclaw_config_locked(const RuntimeManager& manager,
                                   const std::function<Status()>& work);

// Installs the signed-in account as OpenClaw's model provider and primary model.
Status sync_desktop_auth_provider(const RuntimeManager& manager, const std::string& token);
// Removes the account's provider; the primary model setting stays as it is.
Status remove_desktop_auth_provider(const RuntimeManager& manager);
// At start-up: installs the stored token when the provider record does not hold it yet,
// or, without a token, removes a record that is there. A configuration that already
// agrees is not written (every headless run starts this way, beside the application,
// and must neither rewrite the file nor repoint the provider to its own environment).
Status sync_stored_desktop_auth_provider(const RuntimeManager& manager,
                                         const std::optional<std::string>& token);

// The base address and key of the model provider the agent uses; empty texts when
// unknown. Never fails.
OpenClawConnectionInfo openclaw_connection_info(const RuntimeManager& manager);

// Starts `openclaw dashboard` without waiting for it.
Status open_control_ui(const RuntimeManager& manager);

}  // namespace quillfen
