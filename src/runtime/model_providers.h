#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// Providers the user adds get ids with this prefix; every other entry of
// models.providers but the account's belongs to someone else and is left alone.
inline constexpr const char* kCustomProviderPrefix = "custom-";

struct ModelProvider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  bool has_api_key = false;
  std::optional<std::string> api_key_hint;
  bool small = false;
  std::string kind;  // "account" or "custom"

  bool operator==(const ModelProvider&) const = default;
};

struct ModelProviderList {
  std::optional<std::string> selected;
  std::vector<ModelProvider> providers;
};

struct ModelProviderDraft {
  std::optional<std::string> id;  // none adds a provider
  std::string name;
  std::string base_url;
  std::optional<std::string> api_key;  // none keeps the stored key, "" removes it
  std::string model;
  bool small = false;
};

struct ModelProviderTest {
  std::vector<std::string> models;
  std::string reply;
};

// camelCase keys, as the web interface reads them.
Json to_json(const ModelProvider& provider);
Json to_json(const ModelProviderList& list);
Json to_json(const ModelProviderTest& test);

// A short hint of a secret that never gives it away: its first three and last four
// characters around an ellipsis for a long one, only an ellipsis and the last two for
// a shorter one, an ellipsis alone for a very short one.
std::string secret_hint(const std::string& secret);

// The base address without trailing slashes, or why it is unusable.
Result<std::string> normalize_model_base_url(const std::string& base_url);

// The draft trimmed and with its base address normalized, or the first fault found.
Result<ModelProviderDraft> validate_model_provider_draft(ModelProviderDraft draft);

// The account's provider (when signed in) and the user's, the account's first.
ModelProviderList list_model_providers(const RuntimeManager& manager);
// Adds (no id) or changes one of the user's providers.
Result<ModelProvider> save_model_provider(const RuntimeManager& manager,
                                          const ModelProviderDraft& draft);
// Removes one of the user's providers; when it was the one in use, the account's
// provider (if any) takes over.
Status delete_model_provider(const RuntimeManager& manager, const std::string& id);
// Points the agent's primary model at the provider; the lean settings for small local
// models are written exactly while a small provider is selected.
Status select_model_provider(const RuntimeManager& manager, const std::string& id);

struct ModelProbeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds list{15000};
  std::chrono::milliseconds reply{60000};
};

// GET <base>/models, then one short chat completion with `model`.
Result<ModelProviderTest> test_model_provider(const std::string& base_url,
                                              const std::optional<std::string>& api_key,
                                              const std::string& model,
                                              const ModelProbeLimits& limits = {});

}  // namespace quillfen
