/*
 * Tests the model-provider API in three groups. Draft validation and key hints are checked as pure
 * functions. test_model_provider is probed against an httplib server running on a background
 * thread. The save, list, select, delete and sign-out calls are run against the embedded OpenClaw
 * JSON config under a temporary home. The config tests seed a file holding the account's provider
 * and one unrelated provider. They then check that each call changes only its own entries, so the
 * account block and "someone-else" must compare equal as JSON afterwards.
 */
#include "runtime/model_providers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "runtime/openclaw_config.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

using nlohmann::json;

// Each case breaks one field of an otherwise valid draft, so the expected message shows which
// check fires. The single accepted case also shows that the trailing slash is dropped from the
// stored base URL.
TEST(ModelProviderDraft, ValidationNamesTheFirstFault) {
  struct Case {
    const char* name;
    const char* base_url;
    const char* model;
    std::optional<std::string> id;
    const char* error;  // nullptr: accepted
  };
  // Whitespace-only name and model count as empty. A space in the URL, or a scheme with no host,
  // is not a valid URL. The scheme and query messages quote the input back. Passing the id
  // "quillfen-openai" is refused with the account-provider message.
  const Case cases[] = {
      {"  ", "http://127.0.0.1:8080/v1", "m", {}, "Enter a name for the provider."},
      {"Local", "", "m", {}, "Enter the server's base URL."},
      {"Local", "127.0.0.1:8080 /v1", "m", {}, "Not a valid URL: 127.0.0.1:8080 /v1"},
      {"Local", "ftp://host/v1", "m", {}, "The base URL must start with http:// or https://: ftp://host/v1"},
      {"Local", "file:///etc/passwd", "m", {}, "The base URL must start with http:// or https://: file:///etc/passwd"},
      {"Local", "http://", "m", {}, "Not a valid URL: http://"},
      {"Local", "http://h/v1?x=1", "m", {}, "The base URL cannot have a query or fragment: http://h/v1?x=1"},
      {"Local", "http://h/v1", " ", {}, "Enter the model id."},
      {"Local", "http://h/v1", "qwen 2", {}, "The model id cannot contain spaces."},
      {"Local", "http://h/v1", "m", std::string("quillfen-openai"),
       "The account's provider is set by signing in and cannot be edited."},
      {"Local", "https://h:1/v1/", "m", {}, nullptr},
  };
  for (const auto& c : cases) {
    // Designated initializers must follow the declaration order of ModelProviderDraft; api_key and
    // small keep their defaults here.
    ModelProviderDraft draft{.id = c.id, .name = c.name, .base_url = c.base_url, .model = c.model};
    auto checked = validate_model_provider_draft(draft);
    if (c.error) {
      // The base URL is streamed so a failing case can be told apart from the others.
      ASSERT_FALSE(checked) << c.base_url;
      EXPECT_EQ(checked.error(), c.error);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->base_url, "https://h:1/v1");
    }
  }
}

// The first key shows 3 leading and 4 trailing characters, 7 in all. The 8-character key shows
// only its last 2. A 3-character key shows nothing but the ellipsis.
TEST(SecretHint, NeverGivesAwayMoreThanSevenCharacters) {
  EXPECT_EQ(secret_hint("pk-1234567890abcdef"), "pk-…cdef");
  EXPECT_EQ(secret_hint("abcdefgh"), "…gh");
  EXPECT_EQ(secret_hint("abc"), "…");
}

// A loopback OpenAI-compatible stand-in whose answers each test picks.
class StandIn {
 public:
  // bind_to_any_port picks a free loopback port before the thread starts, so base() is usable as
  // soon as the constructor returns. listen_after_bind then serves that socket in the background.
  StandIn() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return so join() can finish; destroying a joinable std::thread
  // would call std::terminate.
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  // Ends in "/v1" with no slash, so tests that append "/" or "/models" build exact URLs.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Written by handlers on the server thread and read by the test only after the probe call has
  // returned.
  std::string authorization;
  json chat_body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Checks both probe requests. The key is sent as a Bearer header, and the chat request names the
// chosen model with streaming off. The model ids come back in server order, and the reply "
// ready\n" is trimmed to "ready".
TEST(TestModelProvider, ListsTheModelsAndReturnsTheReply) {
  StandIn stand_in;
  stand_in.server().Get("/v1/models", [&](const httplib::Request& request, httplib::Response& response) {
    stand_in.authorization = request.get_header_value("Authorization");
    response.set_content(R"({"object":"list","data":[{"id":"qwen-small"},{"id":"llama-3"}]})",
                         "application/json");
  });
  stand_in.server().Post("/v1/chat/completions",
                         [&](const httplib::Request& request, httplib::Response& response) {
                           stand_in.chat_body = json::parse(request.body);
                           response.set_content(
                               R"({"choices":[{"message":{"role":"assistant","content":" ready\n"}}]})",
                               "application/json");
                         });
  // The base carries a trailing slash; the request paths must still match /v1/models and
  // /v1/chat/completions exactly for the handlers to run.
  auto test = test_model_provider(stand_in.base() + "/", std::string("sk-test"), "qwen-small");
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ(test->models, (std::vector<std::string>{"qwen-small", "llama-3"}));
  EXPECT_EQ(test->reply, "ready");
  EXPECT_EQ(stand_in.authorization, "Bearer sk-test");
  EXPECT_EQ(stand_in.chat_body["model"], "qwen-small");
  EXPECT_EQ(stand_in.chat_body["stream"], false);
}

// One handler branches on the Authorization value, so each case selects a server behaviour through
// the key it passes; unmatched keys get an empty 200.
TEST(TestModelProvider, FaultsOfTheServerAreNamed) {
  StandIn stand_in;
  stand_in.server().Get("/v1/models", [](const httplib::Request& request, httplib::Response& response) {
    std::string kind = request.get_header_value("Authorization");
    if (kind == "Bearer html") response.set_content("<html>hello</html>", "text/html");
    if (kind == "Bearer nodata") response.set_content(R"({"models":[]})", "application/json");
    if (kind == "Bearer slow") {
      // 1500 ms is well past the 300 ms list limit below, so the probe gives up before this
      // handler answers.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      response.set_content(R"({"data":[]})", "application/json");
    }
  });
  // Any other path answers 404.
  const std::string models = stand_in.base() + "/models";
  struct Case {
    std::string base;
    std::string key;
    std::string error_start;
  };
  // The first base points at loopback port 1, where nothing in this test listens. "/x" moves the
  // path off the registered route to get a 404. Only message prefixes are compared because the
  // text after them can vary.
  const Case cases[] = {
      {"http://127.0.0.1:1/nothing", "", "Cannot reach http://127.0.0.1:1/nothing/models: "},
      {stand_in.base() + "/x", "", "Listing the models failed with HTTP 404"},
      {stand_in.base(), "html", "The server at " + models + " is not OpenAI-compatible: its answer is not JSON."},
      {stand_in.base(), "nodata",
       "The server at " + models + " is not OpenAI-compatible: its answer has no \"data\" list."},
      {stand_in.base(), "slow", "Listing the models got no answer within 0.3 seconds."},
  };
  // Short limits keep the slow and unreachable cases quick.
  ModelProbeLimits limits{.connect = std::chrono::milliseconds(300),
                          .list = std::chrono::milliseconds(300),
                          .reply = std::chrono::milliseconds(300)};
  for (const auto& c : cases) {
    auto test = test_model_provider(c.base, c.key, "m", limits);
    ASSERT_FALSE(test) << c.base << " " << c.key;
    EXPECT_TRUE(test.error().starts_with(c.error_start)) << test.error();
  }
  // The scheme is rejected before any request is made, with the same message as draft validation
  // and with the default limits.
  EXPECT_EQ(test_model_provider("ftp://127.0.0.1/v1", std::nullopt, "m").error(),
            "The base URL must start with http:// or https://: ftp://127.0.0.1/v1");
}

// The model list succeeds, so the failure comes from the chat step. A JSON answer lacking
// "choices" is reported against the chat URL built from the base.
TEST(TestModelProvider, ANonChatAnswerIsNotOpenAICompatible) {
  StandIn stand_in;
  stand_in.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
  });
  stand_in.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"result":"hi"})", "application/json");
  });
  auto test = test_model_provider(stand_in.base(), std::nullopt, "m");
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error(), "The server at " + stand_in.base() +
                              "/chat/completions is not OpenAI-compatible: its answer has no \"choices\".");
}

// Each test gets a fresh temporary home and a manager on a free gateway port. SetUp writes a known
// config before the test body runs.
struct ModelProviderConfig : testing::Test {
  test::TempDir home;
  RuntimeManager manager =
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port()});
  // Compared whole against the stored account provider after each call, so any change to it fails
  // the test.
  const json account = {{"api", "openai-completions"},
                        {"apiKey", "account-token-123456"},
                        {"baseUrl", "http://127.0.0.1:9/api/llm/v1"},
                        {"models", json::array({{{"id", kDesktopAuthModelId}, {"reasoning", true}}})}};

  std::filesystem::path path() const { return embedded_openclaw_config_path(manager.paths()); }
  // Rereads the file on every call, so it reflects the latest write.
  json config() const { return json::parse(test::read_text(path())); }
  void SetUp() override {
    // The primary model is the account's, and the provider map holds one foreign entry, so tests
    // can check that neither is touched.
    json initial = {{"gateway", json::object()},
                    {"meta", json::object()},
                    {"models", {{"providers", {{kDesktopAuthProviderId, account},
                                               {"someone-else", {{"baseUrl", "http://x"}}}}}}},
                    {"agents",
                     {{"defaults",
                       {{"model", {{"fallbacks", json::array()}, {"primary", kDesktopAuthPrimaryModel}}},
                        {"models", {{kDesktopAuthPrimaryModel, json::object()}}}}}}}};
    test::write_text(path(), initial.dump());
  }
  // Uses EXPECT because ASSERT cannot be used in a function returning a value. On failure a
  // default ModelProvider is returned and the test's own checks then fail.
  ModelProvider save(ModelProviderDraft draft) {
    auto saved = save_model_provider(manager, draft);
    EXPECT_TRUE(saved) << saved.error();
    return saved.value_or(ModelProvider{});
  }
};

// The name "My Llama" becomes the id "custom-my-llama". The to_json check shows the secret part of
// the key never appears in the serialized provider.
TEST_F(ModelProviderConfig, AddingAProviderLeavesTheAccountsAndKeepsTheKeyHidden) {
  ModelProvider local = save({.name = "My Llama", .base_url = "http://127.0.0.1:8080/v1/",
                              .api_key = std::string("sk-local-secret-9876"), .model = "llama"});
  EXPECT_EQ(local.id, "custom-my-llama");
  EXPECT_EQ(local.kind, "custom");
  EXPECT_EQ(local.api_key_hint, "sk-…9876");
  EXPECT_EQ(to_json(local).dump().find("secret"), std::string::npos);

  json after = config();
  EXPECT_EQ(after["models"]["providers"][kDesktopAuthProviderId], account);
  EXPECT_EQ(after["models"]["providers"]["someone-else"], (json{{"baseUrl", "http://x"}}));
  EXPECT_EQ(after["models"]["providers"]["custom-my-llama"]["baseUrl"], "http://127.0.0.1:8080/v1");
  EXPECT_EQ(after["agents"]["defaults"]["model"]["primary"], kDesktopAuthPrimaryModel);

  // The account's provider is listed first and selected. "someone-else" is not listed, so only 2
  // entries appear.
  ModelProviderList list = list_model_providers(manager);
  EXPECT_EQ(list.selected, kDesktopAuthProviderId);
  ASSERT_EQ(list.providers.size(), 2u);
  EXPECT_EQ(list.providers[0].kind, "account");
  EXPECT_EQ(list.providers[1].name, "My Llama");
  EXPECT_EQ(list.providers[1].model, "llama");

  // null keeps the stored key, "" removes it; a second provider of the same name gets
  // an id of its own.
  save({.id = local.id, .name = "My Llama", .base_url = "http://127.0.0.1:8080/v1", .model = "llama2"});
  // The save above passed no api_key, and the stored key is unchanged.
  EXPECT_EQ(config()["models"]["providers"]["custom-my-llama"]["apiKey"], "sk-local-secret-9876");
  ModelProvider keyless = save({.id = local.id, .name = "My Llama", .base_url = "http://127.0.0.1:8080/v1",
                                .api_key = std::string(""), .model = "llama2"});
  EXPECT_FALSE(keyless.has_api_key);
  EXPECT_EQ(keyless.api_key_hint, std::nullopt);
  // A new draft whose name matches an existing provider gets "-2" appended instead of overwriting
  // it.
  EXPECT_EQ(save({.name = "My Llama", .base_url = "http://h/v1", .model = "x"}).id, "custom-my-llama-2");
  // An id absent from the config fails rather than creating a provider.
  EXPECT_EQ(save_model_provider(manager, {.id = std::string("custom-gone"), .name = "a",
                                          .base_url = "http://h", .model = "m"}).error(),
            "No such model provider: custom-gone");
}

// Marking a provider small writes nothing lean by itself. The lean settings appear only while it
// is selected and are removed when another provider is selected.
TEST_F(ModelProviderConfig, LeanSettingsFollowTheSelectedSmallProvider) {
  ModelProvider small = save({.name = "Tiny", .base_url = "http://127.0.0.1:8080/v1", .model = "qwen", .small = true});
  ModelProvider big = save({.name = "Big", .base_url = "http://127.0.0.1:8081/v1", .model = "llama"});
  // True if any of the five lean markers is present.
  auto lean_of = [&](const json& c) {
    return c["agents"]["defaults"].contains("experimental") ||
           c["agents"]["defaults"].contains("skipBootstrap") ||
           c["agents"]["defaults"].contains("contextInjection") ||
           c["agents"]["defaults"].contains("skills") ||
           c["models"]["providers"][small.id]["models"][0].contains("compat");
  };
  EXPECT_FALSE(lean_of(config())) << "written before the small provider is selected";

  ASSERT_TRUE(select_model_provider(manager, small.id));
  json selected = config();
  // The primary is "<provider id>/<model>", here "custom-tiny/qwen".
  EXPECT_EQ(selected["agents"]["defaults"]["model"]["primary"], "custom-tiny/qwen");
  EXPECT_EQ(selected["agents"]["defaults"]["experimental"]["localModelLean"], true);
  EXPECT_EQ(selected["agents"]["defaults"]["skipBootstrap"], true);
  EXPECT_EQ(selected["agents"]["defaults"]["contextInjection"], "never");
  EXPECT_EQ(selected["agents"]["defaults"]["skills"], json::array());
  EXPECT_EQ(selected["models"]["providers"][small.id]["models"][0]["compat"]["supportsTools"], false);
  EXPECT_EQ(selected["models"]["providers"][kDesktopAuthProviderId], account);
  EXPECT_EQ(list_model_providers(manager).selected, small.id);

  ASSERT_TRUE(select_model_provider(manager, big.id));
  json switched = config();
  EXPECT_FALSE(lean_of(switched));
  EXPECT_EQ(switched["agents"]["defaults"]["model"]["primary"], "custom-big/llama");

  // Passing back through the small provider checks that selecting the account also clears the lean
  // settings.
  ASSERT_TRUE(select_model_provider(manager, small.id));
  ASSERT_TRUE(select_model_provider(manager, kDesktopAuthProviderId));
  EXPECT_FALSE(lean_of(config()));
  EXPECT_EQ(config()["agents"]["defaults"]["model"]["primary"], kDesktopAuthPrimaryModel);
  // Foreign providers in the config cannot be selected.
  EXPECT_EQ(select_model_provider(manager, "someone-else").error(), "No such model provider: someone-else");
}

// Sign-out removes just the account's entry and leaves everything else equal to before, including
// the lean settings of the selected local provider.
TEST_F(ModelProviderConfig, SignOutRemovesOnlyTheAccountsProviderAndDeleteOnlyTheUsers) {
  ModelProvider local = save({.name = "Local", .base_url = "http://127.0.0.1:8080/v1", .model = "m", .small = true});
  ASSERT_TRUE(select_model_provider(manager, local.id));
  json before = config();
  ASSERT_TRUE(remove_desktop_auth_provider(manager));
  json after = config();
  EXPECT_FALSE(after["models"]["providers"].contains(kDesktopAuthProviderId));
  // Erasing that one key from the earlier snapshot gives the expected config.
  before["models"]["providers"].erase(kDesktopAuthProviderId);
  EXPECT_EQ(after, before);

  EXPECT_EQ(delete_model_provider(manager, kDesktopAuthProviderId).error(),
            "The account's provider is set by signing in and cannot be deleted.");
  // With the account already gone, deleting the selected small provider removes its lean settings
  // and the whole model block, since nothing is left to fall back to.
  ASSERT_TRUE(delete_model_provider(manager, local.id));
  json deleted = config();
  EXPECT_FALSE(deleted["models"]["providers"].contains(local.id));
  EXPECT_FALSE(deleted["agents"]["defaults"].contains("experimental"));
  EXPECT_FALSE(deleted["agents"]["defaults"].contains("model"));
  EXPECT_EQ(deleted["models"]["providers"]["someone-else"], (json{{"baseUrl", "http://x"}}));
  // The list is empty even though "someone-else" remains in the file.
  EXPECT_EQ(list_model_providers(manager).providers.size(), 0u);
}

// While the account exists, deleting the selected provider restores the account's primary model
// and resets the models map to that single entry.
TEST_F(ModelProviderConfig, DeletingTheSelectedProviderHandsBackToTheAccount) {
  ModelProvider local = save({.name = "Local", .base_url = "http://127.0.0.1:8080/v1", .model = "m"});
  ASSERT_TRUE(select_model_provider(manager, local.id));
  ASSERT_TRUE(delete_model_provider(manager, local.id));
  json after = config();
  EXPECT_EQ(after["agents"]["defaults"]["model"]["primary"], kDesktopAuthPrimaryModel);
  EXPECT_EQ(after["agents"]["defaults"]["models"], (json{{kDesktopAuthPrimaryModel, json::object()}}));
  EXPECT_EQ(after["models"]["providers"][kDesktopAuthProviderId], account);
}

}  // namespace
}  // namespace quillfen
