/*
 * Manages the Telegram, Discord and Feishu channels kept in the embedded OpenClaw configuration's
 * "channels" object. A fixed three-entry catalogue supplies names, descriptions and credential
 * fields, and channel_detail_from_channels turns a saved entry into a ChannelDetail whose status
 * depends on whether the entry is complete, not disabled, and loadable by the installed runtime.
 * list_channels and channel_detail sync the embedded state, read the configuration, then overlay
 * the gateway's live channel status, which can only turn "connected" into "error". Connecting
 * validates and builds the entry before any write. Connecting and disconnecting both go through
 * apply_channel_change, which snapshots the file, edits it, restarts the gateway and rolls back
 * when the restart fails.
 */
#include "runtime/channels.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "platform/atomic_file.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/gateway_client.h"
#include "runtime/openclaw_config.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// One supported channel. fields holds the camelCase draft member names the form asks for, and it
// is copied into ChannelDetail.fields.
struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::string_view short_name;
  std::string_view description;
  std::vector<std::string> fields;
};

// A function-local static, built once on first use, whose string_views point at literals, so
// pointers handed out by find_in_catalogue stay valid for the program's lifetime. Its order is not
// the listing order, which list_channels fixes separately.
const std::array<CatalogueEntry, 3>& catalogue() {
  static const std::array<CatalogueEntry, 3> entries = {{
      {"telegram",
       "Telegram",
       "Telegram",
       "Chat via your own Telegram Bot. Get a token from @BotFather in under a minute.",
       {"botToken"}},
      {"discord",
       "Discord",
       "Discord",
       "Bring AI into your Discord server via the Bot API.",
       {"botToken"}},
      {"feishu",
       "Feishu (Lark)",
       "Feishu",
       "AI in Feishu groups via WebSocket.",
       {"appId", "appSecret"}},
  }};
  return entries;
}

// A linear scan. nullptr for any id outside the catalogue, which callers use both to reject ids
// and to fall back to generic names.
const CatalogueEntry* find_in_catalogue(std::string_view id) {
  for (const auto& entry : catalogue()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The trimmed value, or none when it is missing or blank.
std::optional<std::string> trimmed_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A missing key and a non-string value count alike as absent: {"botToken": 123} gives none, and "
// abc " gives "abc".
std::optional<std::string> trimmed_text_member(const nlohmann::json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return trimmed_value(found->get<std::string>());
}

// The saved credentials when the entry holds all of them.
std::optional<ChannelDraft> complete_draft(std::string_view id, const nlohmann::json* entry) {
  if (!entry || !entry->is_object()) return std::nullopt;
  ChannelDraft draft;
  // Every credential the provider needs must be present and non-blank; one missing member makes
  // the whole draft none, which the caller reports as incomplete.
  if (id == "telegram") {
    draft.bot_token = trimmed_text_member(*entry, "botToken");
    if (!draft.bot_token) return std::nullopt;
  } else if (id == "discord") {
    // The runtime reads Discord's token from "token"; entries written before kept it
    // under "botToken".
    draft.bot_token = trimmed_text_member(*entry, "token");
    // "token" wins when both keys hold a value; the legacy key is read only when "token" is
    // missing or blank.
    if (!draft.bot_token) draft.bot_token = trimmed_text_member(*entry, "botToken");
    if (!draft.bot_token) return std::nullopt;
  } else if (id == "feishu") {
    draft.app_id = trimmed_text_member(*entry, "appId");
    draft.app_secret = trimmed_text_member(*entry, "appSecret");
    if (!draft.app_id || !draft.app_secret) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return draft;
}

// Only the boolean false disables; a missing flag or one of another type does not.
bool disabled_by_flag(const nlohmann::json& entry) {
  auto found = entry.find("enabled");
  return found != entry.end() && found->is_boolean() && !found->get<bool>();
}

std::string unsupported_by_runtime_text(std::string_view short_name) {
  return std::string(short_name) + " is not supported by the installed OpenClaw runtime.";
}

// The error_code overload swallows failures, so a missing, unreadable or non-regular path reads as
// false instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Puts the configuration file back as it was before a change: its exact bytes when they
// were read, else the document as parsed.
void restore_config(const RuntimeManager& manager, const std::optional<std::string>& text,
                    const nlohmann::json& document) {
  (void)with_openclaw_config_locked(manager, [&]() -> Status {
    // The restore runs under the configuration lock, and its own Status is discarded, so a failed
    // restore is never reported to the caller.
    if (text)
      return platform::write_file_atomic(embedded_openclaw_config_path(manager.paths()), *text);
    return write_openclaw_config(manager.paths(), document);
  });
}

// Writes the changed configuration and restarts the gateway so that it reads it; a failed
// restart puts the previous file back and restarts once more.
Result<ChannelDetail> apply_channel_change(
    const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app, std::string_view id,
    const std::function<void(nlohmann::json& config)>& change) {
  // A failure here or inside the edit returns before the gateway is touched, so nothing needs
  // rolling back in those cases.
  TRY_VOID(sync_embedded_openclaw_state(manager));
  std::optional<std::string> previous_text;
  nlohmann::json previous_document;
  TRY_VOID(edit_openclaw_config(manager, [&](nlohmann::json& config) -> Status {
    // The raw bytes are read inside the same edit as the change, so the snapshot matches the file
    // being changed. When the read fails, only the parsed document is kept, and restore_config
    // writes that instead.
    auto text = platform::read_file(embedded_openclaw_config_path(manager.paths()));
    if (text) previous_text = std::move(*text);
    previous_document = config;
    change(config);
    return {};
  }));

  // The second reload's result is ignored. The caller always gets the first restart's error, even
  // when the rollback restart succeeds.
  if (auto restarted = reload_gateway_after_channel_change(manager, app); !restarted) {
    restore_config(manager, previous_text, previous_document);
    (void)reload_gateway_after_channel_change(manager, app);
    return fail(restarted.error());
  }
  // Re-reads the configuration and the live status after the restart, so the returned detail shows
  // what the gateway now reports.
  return channel_detail(manager, id);
}

}  // namespace

// All three keys are always written, null when unset.
Json to_json(const ChannelDraft& draft) {
  Json json = Json::object();
  json["appId"] = json_or_null(draft.app_id);
  json["appSecret"] = json_or_null(draft.app_secret);
  json["botToken"] = json_or_null(draft.bot_token);
  return json;
}

Json to_json(const ChannelDetail& detail) {
  Json json = Json::object();
  json["id"] = detail.id;
  json["name"] = detail.name;
  json["description"] = detail.description;
  json["connected"] = detail.connected;
  json["status"] = detail.status;
  json["lastError"] = json_or_null(detail.last_error);
  json["fields"] = detail.fields;
  // The nested draft is null when the detail has none (for example, when no entry is saved).
  json["draft"] = detail.draft ? to_json(*detail.draft) : Json(nullptr);
  return json;
}

Json to_json(const ChannelSummary& summary) {
  Json json = Json::object();
  json["id"] = summary.id;
  json["name"] = summary.name;
  json["description"] = summary.description;
  json["connected"] = summary.connected;
  json["status"] = summary.status;
  json["lastError"] = json_or_null(summary.last_error);
  return json;
}

Json to_json(const ChannelVerificationResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  json["status"] = result.status;
  json["message"] = json_or_null(result.message);
  return json;
}

// A null value gives an empty draft rather than an error. String members are kept untrimmed,
// because trimming happens in build_channel_config. Members are checked as appId, appSecret,
// botToken, so {"botToken": 5} fails with "expected a string or null at botToken".
Result<ChannelDraft> channel_draft_from_json(const Json& value) {
  ChannelDraft draft;
  if (value.is_null()) return draft;
  if (!value.is_object()) return fail("expected an object");
  auto member = [&](const char* key, std::optional<std::string>& target) -> Status {
    auto found = value.find(key);
    if (found == value.end() || found->is_null()) return {};
    if (!found->is_string()) return fail(std::string("expected a string or null at ") + key);
    target = found->get<std::string>();
    return {};
  };
  TRY_VOID(member("appId", draft.app_id));
  TRY_VOID(member("appSecret", draft.app_secret));
  TRY_VOID(member("botToken", draft.bot_token));
  return draft;
}

// Copies the first six members and drops fields and draft.
ChannelSummary channel_summary(const ChannelDetail& detail) {
  return ChannelSummary{detail.id,        detail.name,   detail.description,
                        detail.connected, detail.status, detail.last_error};
}

Result<std::string> channel_name(std::string_view id) {
  if (const CatalogueEntry* entry = find_in_catalogue(id)) return std::string(entry->short_name);
  return fail("Unsupported channel provider: " + std::string(id));
}

// Telegram and Discord share one path that differs only in the key: a Discord draft with bot_token
// " abc " gives {"enabled": true, "token": "abc"}.
Result<nlohmann::json> build_channel_config(std::string_view id, const ChannelDraft& draft) {
  if (id == "telegram" || id == "discord") {
    auto token = trimmed_value(draft.bot_token);
    if (!token) {
      return fail(id == "telegram" ? "Telegram Bot Token is required."
                                   : "Discord Bot Token is required.");
    }
    // The runtime refuses to start with a Discord entry holding "botToken"; its key is
    // "token".
    return nlohmann::json{{"enabled", true}, {id == "telegram" ? "botToken" : "token", *token}};
  }
  if (id == "feishu") {
    auto app_id = trimmed_value(draft.app_id);
    if (!app_id) return fail("Feishu App ID is required.");
    auto app_secret = trimmed_value(draft.app_secret);
    if (!app_secret) return fail("Feishu App Secret is required.");
    // domain, the two policies and allowFrom are fixed here, not taken from the draft. Because
    // connect replaces the whole entry, each connect rewrites them.
    return nlohmann::json{{"enabled", true},
                          {"appId", *app_id},
                          {"appSecret", *app_secret},
                          {"domain", "feishu"},
                          {"groupPolicy", "open"},
                          {"dmPolicy", "open"},
                          {"allowFrom", nlohmann::json::array({"*"})}};
  }
  return fail("Unsupported channel provider: " + std::string(id));
}

namespace {

// The leading numbers of a version ("2026.6.11-beta.2" gives 2026, 6, 11).
std::vector<long> version_numbers(std::string_view version) {
  std::vector<long> numbers;
  std::size_t i = 0;
  // Parsing stops at the first non-digit or at a missing dot. "1.x" gives [1]. "v2.0" gives an
  // empty vector, because the first character is not a digit.
  while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
    long value = 0;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      value = value * 10 + (version[i] - '0');
      ++i;
    }
    numbers.push_back(value);
    if (i >= version.size() || version[i] != '.') break;
    ++i;
  }
  return numbers;
}

// Whether the plugin's ">=X" requirement on the host holds for `host_version`. A
// requirement of any other form is left to OpenClaw to judge.
bool plugin_accepts_host(const nlohmann::json& plugin_package, const std::string& host_version) {
  // When no requirement string is found, the plugin is accepted.
  auto wanted =
      read_string_field(plugin_package, {"openclaw.compat.pluginApi", "peerDependencies.openclaw"});
  if (!wanted) return true;
  std::string_view range = text::trim(*wanted);
  if (!range.starts_with(">=")) return true;
  std::vector<long> minimum = version_numbers(text::trim(range.substr(2)));
  std::vector<long> host = version_numbers(host_version);
  // When the numbers on either side cannot be parsed, the plugin is also accepted rather than
  // refused.
  if (minimum.empty() || host.empty()) return true;
  // Accepts when host >= minimum, compared number by number, with a shorter prefix ranking lower.
  // A host of 2026.6.11 meets ">=2026.6". A host of 2026.6 fails ">=2026.6.1".
  return !std::lexicographical_compare(host.begin(), host.end(), minimum.begin(), minimum.end());
}

}  // namespace

std::optional<fs::path> installed_channel_plugin(const RuntimePaths& paths, std::string_view id) {
  fs::path modules = paths.runtime_dir / "npm-global/lib/node_modules";
  fs::path plugin = modules / "@openclaw" / std::string(id);
  if (!find_in_catalogue(id) || !file_exists(plugin / "openclaw.plugin.json")) return std::nullopt;
  auto plugin_package = read_json_file(plugin / "package.json");
  auto host_package = read_json_file(modules / "openclaw/package.json");
  if (!plugin_package || !host_package) return std::nullopt;
  auto host_version = read_string_field(*host_package, {"version"});
  if (!host_version || !plugin_accepts_host(*plugin_package, *host_version)) return std::nullopt;
  return plugin;
}

// Returns none only when openclaw's package.json is missing. list_channels and channel_detail
// treat none as supported. verify_embedded_channel refuses only on an explicit false.
std::optional<bool> runtime_supports_channel(const RuntimePaths& paths, std::string_view id) {
  fs::path package = paths.runtime_dir / "npm-global/lib/node_modules/openclaw";
  if (!file_exists(package / "package.json")) return std::nullopt;
  if (file_exists(package / "dist/extensions" / std::string(id) / "openclaw.plugin.json")) {
    return true;
  }
  // Discord and Feishu come as separate packages installed beside openclaw; one made for
  // a newer plugin API than the runtime offers would not load.
  return installed_channel_plugin(paths, id).has_value();
}

// A non-object "channels" value is returned as it is; channel_detail_from_channels checks
// is_object before looking anything up.
Result<nlohmann::json> read_embedded_channels(const RuntimeManager& manager) {
  nlohmann::json config = read_or_init_openclaw_config(manager.paths());
  auto found = config.find("channels");
  if (found == config.end()) return nlohmann::json::object();
  return *found;
}

// Status cases. An absent or null entry gives "not_connected" with no draft. A complete entry not
// disabled by the flag gives "connected", or "error" with the unsupported text when
// runtime_supported is false. Anything else gives "error" with the "incomplete" text; this covers
// a missing credential, and also a complete entry with "enabled": false.
ChannelDetail channel_detail_from_channels(std::string_view id, const nlohmann::json& channels,
                                           const std::optional<std::string>& last_error,
                                           bool runtime_supported) {
  const CatalogueEntry* known = find_in_catalogue(id);
  ChannelDetail detail;
  detail.id = std::string(id);
  detail.name = known ? std::string(known->name) : "Channel";
  detail.description =
      known ? std::string(known->description) : "Connect OpenClaw to an external bot.";
  if (known) detail.fields = known->fields;

  const nlohmann::json* entry = nullptr;
  if (channels.is_object()) {
    auto found = channels.find(std::string(id));
    if (found != channels.end()) entry = &*found;
  }
  std::optional<ChannelDraft> draft = complete_draft(id, entry);
  std::optional<std::string> error_text;
  if (!entry || entry->is_null()) {
    detail.status = "not_connected";
  } else if (draft && !disabled_by_flag(*entry)) {
    if (runtime_supported) {
      detail.status = "connected";
      detail.connected = true;
    } else {
      detail.status = "error";
      // known is non-null here, because complete_draft yields a draft only for the three catalogue
      // ids.
      error_text = unsupported_by_runtime_text(known->short_name);
    }
    detail.draft = draft;
  } else {
    detail.status = "error";
    detail.draft = draft;
    error_text = "Saved " + (known ? std::string(known->short_name) : std::string("channel")) +
                 " configuration is incomplete.";
  }
  // A caller-supplied error overrides the derived text. list_channels and channel_detail pass
  // none, so the derived text is used.
  detail.last_error = last_error ? last_error : error_text;
  return detail;
}

// Returns the channels.status answer first, when it is an object, then the last channel probe,
// when there is one. A failed or timed-out request (3000 ms, blocking) is dropped without an
// error.
std::vector<nlohmann::json> live_channel_status(const RuntimeManager& manager) {
  std::vector<nlohmann::json> views;
  GatewayClient& client = *manager.inner().gateway_client;
  if (!client.online()) return views;
  // A local call: the gateway answers from what it knows, without probing the networks.
  auto answer = client.request_blocking("channels.status", {{"probe", false}},
                                        std::chrono::milliseconds(3000));
  if (answer && answer->is_object()) views.push_back(std::move(*answer));
  if (auto probe = manager.inner().channel_probe.get()) views.push_back(std::move(*probe));
  return views;
}

// Only downgrades a "connected" detail. The first enabled account with a reason wins and ends the
// scan. A missing "enabled" counts as true. The probe is read only when lastError is blank and
// "ok" is exactly false, so {"probe": {"ok": false, "error": "401"}} gives status "error" with
// last_error "401".
void apply_live_channel_status(ChannelDetail& detail, const nlohmann::json& live) {
  if (detail.status != "connected" || !live.is_object()) return;
  auto accounts = live.find("channelAccounts");
  if (accounts == live.end() || !accounts->is_object()) return;
  auto of_channel = accounts->find(detail.id);
  if (of_channel == accounts->end() || !of_channel->is_array()) return;
  auto text_at = [](const nlohmann::json& object, const char* key) -> std::string {
    auto found = object.find(key);
    return found != object.end() && found->is_string()
               ? std::string(text::trim(found->get<std::string>()))
               : std::string();
  };
  for (const auto& account : *of_channel) {
    if (!account.is_object() || account.value("enabled", true) != true) continue;
    std::string reason = text_at(account, "lastError");
    if (reason.empty()) {
      if (auto probe = account.find("probe"); probe != account.end() && probe->is_object() &&
                                              probe->value("ok", true) == false) {
        reason = text_at(*probe, "error");
      }
    }
    if (reason.empty()) continue;
    detail.status = "error";
    detail.connected = false;
    detail.last_error = reason;
    return;
  }
}

// Live status is fetched once and applied to every row; a runtime that is not installed yet counts
// as supporting every channel.
Result<std::vector<ChannelSummary>> list_channels(const RuntimeManager& manager) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  nlohmann::json channels = TRY(read_embedded_channels(manager));
  std::vector<nlohmann::json> live = live_channel_status(manager);
  std::vector<ChannelSummary> rows;
  for (std::string_view id : {"feishu", "telegram", "discord"}) {
    bool supported = runtime_supports_channel(manager.paths(), id).value_or(true);
    ChannelDetail detail = channel_detail_from_channels(id, channels, std::nullopt, supported);
    for (const auto& view : live) apply_live_channel_status(detail, view);
    rows.push_back(channel_summary(detail));
  }
  return rows;
}

Result<ChannelDetail> channel_detail(const RuntimeManager& manager, std::string_view id) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  nlohmann::json channels = TRY(read_embedded_channels(manager));
  bool supported = runtime_supports_channel(manager.paths(), id).value_or(true);
  ChannelDetail detail = channel_detail_from_channels(id, channels, std::nullopt, supported);
  for (const auto& view : live_channel_status(manager)) apply_live_channel_status(detail, view);
  return detail;
}

// build_channel_config runs only to validate, and its entry is discarded. Because it runs first, a
// missing credential is reported before an unsupported runtime or an unknown id.
Result<ChannelVerificationResult> verify_embedded_channel(const RuntimeManager& manager,
                                                          std::string_view id,
                                                          const ChannelDraft& draft) {
  TRY(build_channel_config(id, draft));
  std::string short_name = TRY(channel_name(id));
  // A channel whose plugin the runtime cannot load would be written and then silently
  // ignored, so it is refused before anything is written.
  if (runtime_supports_channel(manager.paths(), id) == false) {
    return fail(unsupported_by_runtime_text(short_name));
  }
  ChannelVerificationResult result;
  result.message = short_name + " configuration is ready to connect.";
  return result;
}

Result<ChannelDetail> connect_embedded_channel(const RuntimeManager& manager,
                                               const std::shared_ptr<AppHandle>& app,
                                               std::string_view id, const ChannelDraft& draft) {
  // Verification repeats the build, so the entry written below has already passed the same checks.
  TRY(verify_embedded_channel(manager, id, draft));
  nlohmann::json entry = TRY(build_channel_config(id, draft));
  return apply_channel_change(manager, app, id, [&](nlohmann::json& config) {
    if (!config.is_object()) config = nlohmann::json::object();
    nlohmann::json& channels = config["channels"];
    if (!channels.is_object()) channels = nlohmann::json::object();
    // Replaces the whole entry, so keys edited by hand in an earlier entry are not kept.
    channels[std::string(id)] = entry;
  });
}

Result<ChannelDetail> disconnect_embedded_channel(const RuntimeManager& manager,
                                                  const std::shared_ptr<AppHandle>& app,
                                                  std::string_view id) {
  // Unknown ids are rejected before the file is touched.
  TRY(channel_name(id));
  return apply_channel_change(manager, app, id, [&](nlohmann::json& config) {
    if (!config.is_object()) {
      config = nlohmann::json::object();
      return;
    }
    auto found = config.find("channels");
    if (found == config.end()) return;
    // A non-object "channels" is emptied and then dropped with the check below, and removing the
    // last channel removes the "channels" key itself.
    if (!found->is_object()) *found = nlohmann::json::object();
    found->erase(std::string(id));
    if (found->empty()) config.erase(found);
  });
}

}  // namespace quillfen
