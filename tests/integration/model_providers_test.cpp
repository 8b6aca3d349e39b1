// A provider of the user's own beside the account's, against the real packaged OpenClaw
// runtime: a second development account service stands in for a local model server.
#include "runtime/model_providers.h"

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <chrono>

#include "runtime/chat.h"
#include "runtime/cli_bridge.h"
#include "runtime/openclaw_config.h"
#include "runtime/skill_catalog.h"
#include "runtime/skill_templates.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fixture whose tests start their own development services, so each test decides what the
// account provider and the local provider point at.
class RealModelProviders : public test::RealRuntimeTest {
 protected:
  RealModelProviders()
      : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service_by_test}) {}

  // Reads the embedded configuration from disk on every call, so each check sees the latest write;
  // nlohmann's parse throws if the file is not valid JSON.
  json config() const {
    return json::parse(test::read_text(embedded_openclaw_config_path(manager_->paths())));
  }
};

TEST_F(RealModelProviders, ASelectedLocalProviderAnswersTheChatAndTheAccountsStaysAsItWas) {
  auto account_service = test::DevService::start();
  ASSERT_TRUE(account_service) << account_service.error();
  use_dev_service(*account_service);
  // A copy of the account provider's record taken before any local provider exists; the end of the
  // test requires it back unchanged.
  json account_record = config()["models"]["providers"][kDesktopAuthProviderId];

  auto local_service = test::DevService::start();
  ASSERT_TRUE(local_service) << local_service.error();
  // A second service with its own token plays the local model server; the token becomes the
  // provider's API key below.
  auto local_token = local_service->issue_token("local@quillfen.test");
  ASSERT_TRUE(local_token) << local_token.error();

  // The probe talks to the local endpoint directly, before anything is saved, and must list the
  // model and return a non-empty reply.
  auto probe = test_model_provider(local_service->model_base_url(), *local_token, kDesktopAuthModelId);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_NE(std::find(probe->models.begin(), probe->models.end(), kDesktopAuthModelId),
            probe->models.end());
  EXPECT_FALSE(probe->reply.empty());

  // A turn through the account's provider, to compare what a small model is sent.
  auto regular = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(regular) << regular.error() << "\n" << gateway_log();
  ASSERT_TRUE(chat_done(regular->stream_id, 180s)) << gateway_log();
  // The account service's recorded model requests; the last one is the full-size turn that the
  // lean turn is measured against.
  auto regular_requests = account_service->model_requests();
  ASSERT_TRUE(regular_requests) << regular_requests.error();
  ASSERT_FALSE(regular_requests->empty());

  // The provider is saved as small; after it is selected, the configuration must carry
  // localModelLean set to true.
  auto saved = save_model_provider(*manager_, {.name = "Local",
                                               .base_url = local_service->model_base_url(),
                                               .api_key = *local_token,
                                               .model = kDesktopAuthModelId,
                                               .small = true});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(select_model_provider(*manager_, saved->id));
  EXPECT_EQ(config()["agents"]["defaults"]["experimental"]["localModelLean"], true);
  // The runtime's own schema accepts the provider, the lean settings and a skill's key.
  SkillCatalog skills(builtin_skill_items());
  // Giving a skill a key writes it into the same configuration, so the validation below covers it
  // too; the catalog must report the skill eligible.
  auto keyed = skills.set_key(*manager_, "plexmint-image-models", std::string("pk-integration-key"));
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->eligible, true);
  // The runtime's own config validate reads the file just written, and its JSON verdict must say
  // valid.
  auto validated = run_openclaw_cli(*manager_, {"config", "validate", "--json"});
  ASSERT_TRUE(validated) << validated.error();
  auto verdict = parse_json_from_mixed_output(*validated);
  ASSERT_TRUE(verdict) << *validated;
  EXPECT_EQ((*verdict)["valid"], true) << *validated;

  // Only the local provider can answer now.
  account_service->stop();
  // With the account service stopped, a correct answer can only have come from the local provider.
  auto sent = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(sent) << sent.error() << "\n" << gateway_log();
  ASSERT_TRUE(chat_done(sent->stream_id, 180s)) << gateway_log();
  std::string reply;
  for (const auto& chunk : chunks_of(sent->stream_id)) reply += chunk;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply << "\n" << gateway_log();

  // The lean settings: the small model reads no tool schemas and a fraction of the text.
  auto lean_requests = local_service->model_requests();
  ASSERT_TRUE(lean_requests) << lean_requests.error();
  ASSERT_FALSE(lean_requests->empty());
  const json& full_turn = regular_requests->back();
  const json& lean_turn = lean_requests->back();
  std::cout << "prompt of one turn: regular " << full_turn.dump() << "\n"
            << "prompt of one turn: small model " << lean_turn.dump() << "\n";
  // A regular turn carries more than 10 tool schemas, while the lean turn carries none.
  EXPECT_GT(full_turn["tools"].get<int>(), 10) << full_turn.dump();
  EXPECT_EQ(lean_turn["tools"], 0) << lean_turn.dump();
  // The lean body must be under a fifth of the regular one: with a regular body of 40000 chars,
  // the lean body must stay under 8000.
  EXPECT_LT(lean_turn["body_chars"].get<std::size_t>() * 5,
            full_turn["body_chars"].get<std::size_t>())
      << lean_turn.dump() << " vs " << full_turn.dump();

  // Deleting the selected provider must undo the selection: the account record matches the earlier
  // copy, the primary model is the account's again and the lean settings are gone.
  ASSERT_TRUE(delete_model_provider(*manager_, saved->id));
  json after = config();
  EXPECT_EQ(after["models"]["providers"][kDesktopAuthProviderId], account_record);
  EXPECT_FALSE(after["models"]["providers"].contains(saved->id));
  EXPECT_EQ(after["agents"]["defaults"]["model"]["primary"], kDesktopAuthPrimaryModel);
  EXPECT_FALSE(after["agents"]["defaults"].contains("experimental"));
}

}  // namespace
}  // namespace quillfen
