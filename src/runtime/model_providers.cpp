/*
 * Manages the account provider and custom OpenAI-compatible providers under models.providers in
 * openclaw.json, with a side file for each custom provider's display name and small flag. Listing
 * reads both files. Save, delete and select first sync the embedded OpenClaw state, then change
 * the config inside edit_openclaw_config, writing the side file from within that callback.
 * Selecting a provider points agents.defaults at its first model and, for a small model, turns on
 * lean settings. test_model_provider probes a server without touching stored state, by listing
 * /models and optionally sending one chat request.
 */
#include "runtime/model_providers.h"

#include <curl/curl.h>

#include <memory>
#include <variant>

#include "base/json_depth.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "runtime/json_state_file.h"
#include "runtime/openclaw_config.h"

namespace quillfen {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// OpenClaw's non-secret marker for a local endpoint that takes no key; without an
// apiKey it reports the provider as having no credentials.
constexpr const char* kNoKeyMarker = "custom-local";

// What openclaw.json has no room for: each custom provider's name and whether it is a
// small local model. Kept beside openclaw.json and written under its locks.
fs::path metadata_path(const RuntimeManager& manager) {
  return manager.paths().state_dir / "quillfen-model-providers.json";
}

json read_metadata(const RuntimeManager& manager) {
  // A missing, unreadable or non-object file yields an object with an empty providers object, so
  // callers can index providers without further checks.
  json document = read_json_file(metadata_path(manager)).value_or(json::object());
  if (!document.is_object()) document = json::object();
  if (!document["providers"].is_object()) document["providers"] = json::object();
  return document;
}

Status write_metadata(const RuntimeManager& manager, const json& document) {
  auto written = platform::write_file_atomic(metadata_path(manager), document.dump(2) + "\n",
                                             std::nullopt);
  if (!written) return fail("Failed to write " + metadata_path(manager).string() + ": " +
                            written.error());
  return {};
}

// A null or non-object input, or a missing key, gives nullptr, which lets lookups chain through
// absent levels as in selected_provider.
const json* member(const json* object, const std::string& key) {
  if (!object || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// A missing value, or anything other than a string, reads as empty.
std::string string_of(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : "";
}

bool is_custom(const std::string& id) { return id.starts_with(kCustomProviderPrefix); }

// Only the first entry of models counts; save_model_provider writes exactly one.
std::string model_of(const json& record) {
  const json* models = member(&record, "models");
  if (!models || !models->is_array() || models->empty()) return "";
  return string_of(member(&(*models)[0], "id"));
}

// The primary ref is read as provider/model: 'X/llama3' yields 'X' when models.providers.X is an
// object and X is the account id or a custom id. A primary with no '/' is taken whole as the id.
std::optional<std::string> selected_provider(const json& config) {
  std::string primary = string_of(
      member(member(member(member(&config, "agents"), "defaults"), "model"), "primary"));
  if (primary.empty()) return std::nullopt;
  std::string id = primary.substr(0, primary.find('/'));
  const json* record = member(member(member(&config, "models"), "providers"), id);
  if (!record || !record->is_object()) return std::nullopt;
  if (id != kDesktopAuthProviderId && !is_custom(id)) return std::nullopt;
  return id;
}

// The display name comes from the side file and falls back to the id, but the account provider
// always shows a fixed name.
ModelProvider provider_from(const std::string& id, const json& record, const json& metadata) {
  ModelProvider provider;
  provider.id = id;
  provider.kind = is_custom(id) ? "custom" : "account";
  provider.base_url = string_of(member(&record, "baseUrl"));
  provider.model = model_of(record);
  std::string key = string_of(member(&record, "apiKey"));
  // The marker stored for keyless servers does not count as a key.
  provider.has_api_key = !key.empty() && key != kNoKeyMarker;
  if (provider.has_api_key) provider.api_key_hint = secret_hint(key);
  const json* meta = member(member(&metadata, "providers"), id);
  provider.name = string_of(member(meta, "name"));
  if (provider.kind == "account") provider.name = "Quillfen account";
  if (provider.name.empty()) provider.name = id;
  const json* small = member(meta, "small");
  // small holds only for custom providers, and only when the side file stores a real boolean true.
  provider.small = provider.kind == "custom" && small && small->is_boolean() && small->get<bool>();
  return provider;
}

// Makes object[key] an object by replacing any non-object value (or a non-object parent) with {},
// which discards what was there.
json& object_member(json& object, const char* key) {
  if (!object.is_object()) object = json::object();
  json& value = object[key];
  if (!value.is_object()) value = json::object();
  return value;
}

// Drops the key only when it holds an empty object, so a cleared section does not linger.
void erase_if_empty(json& object, const char* key) {
  auto found = object.find(key);
  if (found != object.end() && found->is_object() && found->empty()) object.erase(found);
}

// Points the agent at `id`'s model, with the lean settings exactly when it is small.
void apply_selection(json& config, const std::string& id, bool small) {
  clear_local_model_lean(config);
  json& providers = ensure_models_providers_mut(config);
  json& record = providers[id];
  std::string model = model_of(record);
  // For example, id 'X' with model 'llama3' gives 'X/llama3', which is both the primary and the
  // key under defaults.models.
  std::string primary = id + "/" + model;
  json& defaults = object_member(object_member(config, "agents"), "defaults");
  // Fallbacks are emptied, so no other model is listed for the agent.
  defaults["model"] = {{"fallbacks", json::array()}, {"primary", primary}};
  object_member(defaults, "models")[primary] = json::object();
  if (!small) return;
  object_member(defaults, "experimental")["localModelLean"] = true;
  defaults["skipBootstrap"] = true;
  // Workspace files an earlier model had written (AGENTS.md, SOUL.md, ...) would still be
  // sent with every turn: about half of what a small model must read.
  defaults["contextInjection"] = "never";
  // Without tools it cannot open a skill's instructions, so they are not listed either.
  defaults["skills"] = json::array();
  // The provider's first model is marked as not supporting tools, matching the empty skills list.
  object_member(record["models"][0], "compat")["supportsTools"] = false;
}

// 'My Local LLM!' becomes 'my-local-llm'. ASCII letters are lowercased, each run of other bytes
// becomes one hyphen, and hyphens at the start and end are dropped. The result is cut to 40
// characters, and a name with no letters or digits gives 'provider'.
std::string slug_of(const std::string& name) {
  std::string slug;
  for (char c : name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool plain = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (plain) {
      slug += lower;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 40) slug.resize(40);
  return slug.empty() ? "provider" : slug;
}

// Appends -2, -3 and so on to the prefixed slug until the id is unused, so a second provider named
// 'Local' gets the prefix plus 'local-2'.
std::string new_provider_id(const json& providers, const std::string& name) {
  std::string base = kCustomProviderPrefix + slug_of(name);
  std::string id = base;
  for (int n = 2; providers.contains(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

}  // namespace

// Only the key's hint is emitted, as null when no key is stored; the key itself is not written.
Json to_json(const ModelProvider& provider) {
  Json json = Json::object();
  json["id"] = provider.id;
  json["name"] = provider.name;
  json["baseUrl"] = provider.base_url;
  json["model"] = provider.model;
  json["hasApiKey"] = provider.has_api_key;
  json["apiKeyHint"] = provider.api_key_hint ? Json(*provider.api_key_hint) : Json(nullptr);
  json["small"] = provider.small;
  json["kind"] = provider.kind;
  return json;
}

Json to_json(const ModelProviderList& list) {
  Json json = Json::object();
  json["selected"] = list.selected ? Json(*list.selected) : Json(nullptr);
  Json providers = Json::array();
  for (const auto& provider : list.providers) providers.push_back(to_json(provider));
  json["providers"] = std::move(providers);
  return json;
}

Json to_json(const ModelProviderTest& test) {
  Json json = Json::object();
  json["models"] = test.models;
  json["reply"] = test.reply;
  return json;
}

// Shows at most seven characters. 'sk-abcdefghijkl' (15 characters) gives 'sk-…ijkl', a secret of
// six to eleven characters shows only its last two, and a shorter one shows nothing.
std::string secret_hint(const std::string& secret) {
  if (secret.size() >= 12) return secret.substr(0, 3) + "…" + secret.substr(secret.size() - 4);
  if (secret.size() >= 6) return "…" + secret.substr(secret.size() - 2);
  return "…";
}

Result<std::string> normalize_model_base_url(const std::string& base_url) {
  std::string text(text::trim(base_url));
  if (text.empty()) return fail("Enter the server's base URL.");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme check below can give its own
  // message.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
    return fail("Not a valid URL: " + text);
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return fail("The base URL must start with http:// or https://: " + text);
  }
  char* host = nullptr;
  bool has_host = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host) return fail("Not a valid URL: " + text);
  // Checked on the raw text, because '/models' and '/chat/completions' are appended to it later.
  if (text.find_first_of("?#") != std::string::npos) {
    return fail("The base URL cannot have a query or fragment: " + text);
  }
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Trims the name, model and key and normalizes the URL. Checks run in the order name, URL, model,
// id, key, so the user sees the first failing field in that order.
Result<ModelProviderDraft> validate_model_provider_draft(ModelProviderDraft draft) {
  draft.name = std::string(text::trim(draft.name));
  draft.model = std::string(text::trim(draft.model));
  if (draft.name.empty()) return fail("Enter a name for the provider.");
  draft.base_url = TRY(normalize_model_base_url(draft.base_url));
  if (draft.model.empty()) return fail("Enter the model id.");
  if (draft.model.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("The model id cannot contain spaces.");
  }
  // Only custom ids may be edited; a draft without an id is a new provider.
  if (draft.id && !is_custom(*draft.id)) {
    return fail("The account's provider is set by signing in and cannot be edited.");
  }
  if (draft.api_key) {
    std::string key(text::trim(*draft.api_key));
    // A key with line breaks could not be sent as one header line.
    if (key.find_first_of("\r\n") != std::string::npos) {
      return fail("The API key cannot contain line breaks.");
    }
    draft.api_key = key;
  }
  return draft;
}

// The account provider, when present, comes first, then each custom provider in key order. Other
// entries under models.providers are left out.
ModelProviderList list_model_providers(const RuntimeManager& manager) {
  json config = read_or_init_openclaw_config(manager.paths());
  json metadata = read_metadata(manager);
  ModelProviderList list;
  list.selected = selected_provider(config);
  const json* providers = member(member(&config, "models"), "providers");
  if (!providers || !providers->is_object()) return list;
  if (const json* account = member(providers, kDesktopAuthProviderId);
      account && account->is_object()) {
    list.providers.push_back(provider_from(kDesktopAuthProviderId, *account, metadata));
  }
  for (const auto& [id, record] : providers->items()) {
    if (is_custom(id) && record.is_object()) {
      list.providers.push_back(provider_from(id, record, metadata));
    }
  }
  return list;
}

// Validation runs before any file is touched, so a bad draft changes nothing on disk.
Result<ModelProvider> save_model_provider(const RuntimeManager& manager,
                                          const ModelProviderDraft& unchecked) {
  ModelProviderDraft draft = TRY(validate_model_provider_draft(unchecked));
  TRY_VOID(sync_embedded_openclaw_state(manager));
  ModelProvider saved;
  TRY_VOID(edit_openclaw_config(manager, [&](json& config) -> Status {
    json& providers = ensure_models_providers_mut(config);
    std::string id;
    json record = json::object();
    if (draft.id) {
      id = *draft.id;
      if (!providers.contains(id) || !providers[id].is_object()) {
        return fail("No such model provider: " + id);
      }
      record = providers[id];
    } else {
      id = new_provider_id(providers, draft.name);
    }
    // A draft with no key keeps the stored one, and an empty key, whether given or stored, becomes
    // the no-key marker.
    std::string key = string_of(member(&record, "apiKey"));
    if (draft.api_key) key = *draft.api_key;
    if (key.empty()) key = kNoKeyMarker;
    // Other fields of an edited record are kept; api, baseUrl, apiKey and models are overwritten,
    // and models is cut to one entry.
    record["api"] = "openai-completions";
    record["baseUrl"] = draft.base_url;
    record["apiKey"] = key;
    // "reasoning" lets the agent run with --thinking high, as it does for every chat.
    record["models"] = json::array({{{"api", "openai-completions"},
                                     {"id", draft.model},
                                     {"name", draft.model},
                                     {"reasoning", true}}});
    providers[id] = record;

    // The side file is written inside the config edit, so a failed write makes the callback, and
    // the save, fail.
    json metadata = read_metadata(manager);
    metadata["providers"][id] = {{"name", draft.name}, {"small", draft.small}};
    TRY_VOID(write_metadata(manager, metadata));
    // Re-applied only when this provider is already selected, so a changed model or small flag
    // takes effect at once; saving never selects a provider by itself.
    if (selected_provider(config) == id) apply_selection(config, id, draft.small);
    saved = provider_from(id, providers[id], metadata);
    return {};
  }));
  return saved;
}

Status delete_model_provider(const RuntimeManager& manager, const std::string& id) {
  // The account provider is refused before any sync or edit.
  if (!is_custom(id)) {
    return fail("The account's provider is set by signing in and cannot be deleted.");
  }
  TRY_VOID(sync_embedded_openclaw_state(manager));
  return edit_openclaw_config(manager, [&](json& config) -> Status {
    json& providers = ensure_models_providers_mut(config);
    if (!providers.contains(id)) return fail("No such model provider: " + id);
    // Checked before the record is erased, because selected_provider needs the record to exist.
    bool was_selected = selected_provider(config) == id;
    if (was_selected) {
      clear_local_model_lean(config);
      json& defaults = object_member(object_member(config, "agents"), "defaults");
      std::string primary = string_of(member(member(&defaults, "model"), "primary"));
      // Removes the deleted model's entry from defaults.models, and removes the models object too
      // if that leaves it empty.
      object_member(defaults, "models").erase(primary);
      erase_if_empty(defaults, "models");
    }
    providers.erase(id);
    if (was_selected) {
      // A deleted selection falls back to the account provider if there is one; otherwise the
      // agent is left with no model set.
      if (providers.contains(kDesktopAuthProviderId)) {
        apply_selection(config, kDesktopAuthProviderId, false);
      } else {
        config["agents"]["defaults"].erase("model");
      }
    }
    json metadata = read_metadata(manager);
    // The side file is rewritten only when it held an entry for this id.
    if (metadata["providers"].erase(id) > 0) TRY_VOID(write_metadata(manager, metadata));
    return {};
  });
}

Status select_model_provider(const RuntimeManager& manager, const std::string& id) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  // The small flag is read before the edit, and only a custom id can be small, so selecting the
  // account never turns on lean settings.
  json metadata = read_metadata(manager);
  const json* small = member(member(&metadata, "providers"), id);
  small = member(small, "small");
  bool is_small = is_custom(id) && small && small->is_boolean() && small->get<bool>();
  return edit_openclaw_config(manager, [&](json& config) -> Status {
    json& providers = ensure_models_providers_mut(config);
    // Refuses ids that are neither account nor custom, missing or non-object records, and records
    // without a first model id, since apply_selection builds the primary ref from that model.
    if ((id != kDesktopAuthProviderId && !is_custom(id)) || !providers.contains(id) ||
        !providers[id].is_object() || model_of(providers[id]).empty()) {
      return fail("No such model provider: " + id);
    }
    apply_selection(config, id, is_small);
    return {};
  });
}

namespace {

std::vector<std::string> auth_headers(const std::optional<std::string>& api_key) {
  std::vector<std::string> headers = {"Accept: application/json"};
  // Only a non-empty key adds Authorization, so keyless servers get none.
  if (api_key && !api_key->empty()) headers.push_back("Authorization: Bearer " + *api_key);
  return headers;
}

// The answer's JSON body, or why the exchange failed, in words for the form.
Result<json> exchange_json(const platform::HttpRequest& request, const std::string& what,
                           std::chrono::milliseconds connect_limit,
                           std::chrono::milliseconds limit) {
  auto exchange = platform::http_exchange(request);
  if (auto* failure = std::get_if<platform::HttpFailure>(&exchange)) {
    // A timeout before connecting is reported against the connect limit, and a later one against
    // the whole-exchange limit. After that, headers_arrived tells an unreadable answer apart from
    // an unreachable server.
    if (failure->timed_out && !failure->connected) {
      return fail("No connection to " + request.url + " within " +
                  platform::seconds_text(connect_limit) + " seconds.");
    }
    if (failure->timed_out) {
      return fail(what + " got no answer within " + platform::seconds_text(limit) + " seconds.");
    }
    if (failure->headers_arrived) return fail(what + " answer could not be read: " + failure->detail);
    return fail("Cannot reach " + request.url + ": " + failure->detail);
  }
  const auto& response = std::get<platform::HttpResponse>(exchange);
  // Non-2xx answers show the status and at most the first 300 bytes of the lossily decoded body.
  if (response.status < 200 || response.status > 299) {
    std::string body = platform::decode_utf8_lossy(response.body);
    if (body.size() > 300) body = body.substr(0, 300) + "…";
    return fail(what + " failed with HTTP " + std::to_string(response.status) +
                (body.empty() ? "" : ": " + body));
  }
  const std::string not_json =
      "The server at " + request.url + " is not OpenAI-compatible: its answer is not JSON.";
  // The nesting depth is checked before parsing; a body that fails this check is reported as not
  // JSON, just like one that does not parse.
  if (!check_json_depth(response.body)) return fail(not_json);
  try {
    return json::parse(response.body);
  } catch (const json::exception&) {
    return fail(not_json);
  }
}

}  // namespace

// Nothing in openclaw.json is read or written. Every string id in the listing's data is collected,
// and only a non-blank model also triggers a 32-token, non-streaming chat request whose first
// choice gives the reply.
Result<ModelProviderTest> test_model_provider(const std::string& base_url,
                                              const std::optional<std::string>& api_key,
                                              const std::string& model,
                                              const ModelProbeLimits& limits) {
  std::string base = TRY(normalize_model_base_url(base_url));
  std::string model_id(text::trim(model));

  platform::HttpRequest list_request;
  list_request.url = base + "/models";
  list_request.headers = auth_headers(api_key);
  list_request.connect_timeout = limits.connect;
  list_request.total_timeout = limits.list;
  json listing = TRY(exchange_json(list_request, "Listing the models", limits.connect, limits.list));
  const json* data = member(&listing, "data");
  if (!data || !data->is_array()) {
    return fail("The server at " + list_request.url +
                " is not OpenAI-compatible: its answer has no \"data\" list.");
  }
  ModelProviderTest test;
  for (const auto& entry : *data) {
    std::string id = string_of(member(&entry, "id"));
    if (!id.empty()) test.models.push_back(id);
  }
  // A blank model stops after the listing and returns only the listed ids.
  if (model_id.empty()) return test;

  platform::HttpRequest chat_request;
  chat_request.url = base + "/chat/completions";
  chat_request.headers = auth_headers(api_key);
  chat_request.headers.push_back("Content-Type: application/json");
  chat_request.body =
      json{{"model", model_id},
           {"messages", json::array({{{"role", "user"}, {"content", "Reply with one word: ready"}}})},
           {"max_tokens", 32},
           {"stream", false}}
          .dump();
  chat_request.connect_timeout = limits.connect;
  chat_request.total_timeout = limits.reply;
  json answer = TRY(exchange_json(chat_request, "The test request", limits.connect, limits.reply));
  const json* choices = member(&answer, "choices");
  if (!choices || !choices->is_array() || choices->empty()) {
    return fail("The server at " + chat_request.url +
                " is not OpenAI-compatible: its answer has no \"choices\".");
  }
  // A missing or non-string content gives an empty reply rather than an error.
  test.reply = std::string(
      text::trim(string_of(member(member(&(*choices)[0], "message"), "content"))));
  return test;
}

}  // namespace quillfen
