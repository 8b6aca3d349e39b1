/*
 * Starts the development account service for each test and talks to it over HTTP, checking its
 * profile, chat completion, model list, sign-in and pricing routes. The fixture's SetUp starts a
 * DevService and points an httplib client at its base URL. Tests that need other options start
 * their own instance with an options struct: accepted tokens, a token store path or extra
 * environment. Tokens come from issue_token and are sent as Bearer headers, so every test that
 * expects a 200 issues one first. The last two tests spawn the service binary directly to check
 * that it exits on SIGTERM and prints its URL as its first stdout line.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/dev_service.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// Holds one running service and a client for it per test. Both are optional so that SetUp fills
// them only after the start has succeeded.
class DevAccountServiceTest : public ::testing::Test {
 protected:
  // A failed start stops the test at the assertion, before either optional is filled, and the
  // start's error text is printed.
  void SetUp() override {
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error();
    service_.emplace(std::move(*started));
    client_.emplace(service_->base_url());
  }

  // Builds the Authorization header the service reads. The refusal tests also send another scheme
  // and no header at all.
  httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Posts a chat request under the given token to the model API path, with the JSON body
  // serialised by dump.
  httplib::Result chat(const std::string& token, const json& request) {
    return client_->Post("/api/llm/v1/chat/completions", bearer(token), request.dump(),
                         "application/json");
  }

  std::optional<DevService> service_;
  std::optional<httplib::Client> client_;
};

// Builds a chat request whose system message and earlier user turn carry arithmetic of their own.
// Its last user turn is an array of text parts, with a bracketed time prefix before `text`, so a
// correct answer uses only `text`. `stream` chooses between a single JSON reply and an event
// stream.
json user_turn(const std::string& text, bool stream) {
  return {{"model", "openai/gpt-5.4-mini"},
          {"stream", stream},
          {"messages",
           {{{"role", "system"}, {"content", "You are helpful. 3+3 is not the question."}},
            {{"role", "user"}, {"content", "earlier question 5*5"}},
            {{"role", "assistant"}, {"content", "earlier answer"}},
            {{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "[Sat 2026-12-12 13:24 UTC] " + text}}}}}}}};
}

// The data lines of an SSE body, in order.
std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> data;
  std::size_t at = 0;
  // Each match starts at a "data: " prefix and runs to the blank line that ends the event. The 6
  // skipped characters are the prefix itself.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    // Without a closing blank line, end is npos and substr takes the rest of the body. The next
    // find then starts at npos and ends the loop.
    auto end = body.find("\n\n", at);
    data.push_back(body.substr(at + 6, end - at - 6));
    at = end;
  }
  return data;
}

// An issued token opens the profile. Its data object must carry every listed key and the email the
// token was issued for.
TEST_F(DevAccountServiceTest, ProfileAnswersAnIssuedTokenWithAllThirteenMembers) {
  auto token = service_->issue_token("ann@example.com");
  ASSERT_TRUE(token) << token.error();
  auto result = client_->Get("/api/user/profile", bearer(*token));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  auto data = json::parse(result->body).at("data");
  for (const char* key :
       {"id", "name", "email", "credit", "subCredit", "pkgCode", "subStatus", "avatar", "status",
        "lastPaymentTime", "nextBillingTime", "appName", "appVersion"}) {
    EXPECT_TRUE(data.contains(key)) << key;
  }
  EXPECT_EQ(data["email"], "ann@example.com");
}

TEST_F(DevAccountServiceTest, ProfileRefusesMissingAndUnknownTokensWithPlainText) {
  // Three refusals: no header, a Bearer token that was never issued, and a non-Bearer scheme.
  for (const auto& headers : {httplib::Headers{}, bearer("not-issued"),
                              httplib::Headers{{"Authorization", "Basic abc"}}}) {
    auto result = client_->Get("/api/user/profile", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    // rfind at position 0 can only match at the start, so this checks that Content-Type begins
    // with text/plain, whatever parameters follow.
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    EXPECT_FALSE(result->body.empty());
  }
}

TEST_F(DevAccountServiceTest, AcceptsTokensGivenOnTheCommandLine) {
  // Ends the fixture's service before starting one that accepts a fixed token without issuing it.
  service_.reset();
  auto started = DevService::start({.accepted_tokens = {"fixed-test-token"}});
  ASSERT_TRUE(started) << started.error();
  httplib::Client client(started->base_url());
  auto result = client.Get("/api/user/profile", bearer("fixed-test-token"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST_F(DevAccountServiceTest, TokenStoreKeepsTokensAcrossARestart) {
  TempDir dir;
  auto store = dir / "tokens";
  std::string token;
  {
    // The first instance lives only in this block, so it has stopped before the store file is
    // inspected and before the second instance starts.
    auto first = DevService::start({.token_store = store});
    ASSERT_TRUE(first) << first.error();
    token = first->issue_token().value();
  }
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  // The token store must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = DevService::start({.token_store = store});
  ASSERT_TRUE(second) << second.error();
  httplib::Client client(second->base_url());
  // A token issued by the stopped instance works here only if this instance read it back from the
  // store.
  auto result = client.Get("/api/user/profile", bearer(token));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST_F(DevAccountServiceTest, ChatAnswersTheLastUserMessageWithArithmetic) {
  auto token = service_->issue_token().value();
  auto result = chat(token, user_turn("What is 2+2?", false));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  auto body = json::parse(result->body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(body["choices"][0]["message"]["role"], "assistant");
  std::string content = body["choices"][0]["message"]["content"];
  // The answer states the sum with spaces around the operator and also quotes the question as it
  // was asked.
  EXPECT_NE(content.find("2 + 2 = 4"), std::string::npos) << content;
  EXPECT_NE(content.find("What is 2+2?"), std::string::npos) << content;
  // The runtime's time envelope and earlier turns are not part of the answer.
  EXPECT_EQ(content.find("2026"), std::string::npos) << content;
  EXPECT_EQ(content.find("25"), std::string::npos) << content;
}

// Two identical requests must give the same content, and 12 / 4 must be answered as 3.
TEST_F(DevAccountServiceTest, ChatIsDeterministic) {
  auto token = service_->issue_token().value();
  auto first = chat(token, user_turn("Tell me about 12 / 4 please", false));
  auto second = chat(token, user_turn("Tell me about 12 / 4 please", false));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse(first->body)["choices"][0]["message"]["content"],
            json::parse(second->body)["choices"][0]["message"]["content"]);
  EXPECT_NE(json::parse(first->body)["choices"][0]["message"]["content"].get<std::string>().find(
                "12 / 4 = 3"),
            std::string::npos);
}

TEST_F(DevAccountServiceTest, StreamingChatSendsValidChunksEndingWithDone) {
  auto token = service_->issue_token().value();
  auto request = user_turn("What is 2+2?", true);
  // Asks for a usage chunk and declares a tool, so the test also sees that the declared tool is
  // never called.
  request["stream_options"] = {{"include_usage", true}};
  request["tools"] = {{{"type", "function"},
                       {"function", {{"name", "read"}, {"parameters", {{"type", "object"}}}}}}};
  auto result = chat(token, request);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
  auto data = sse_data(result->body);
  // Four or more data lines are needed. The last must be the [DONE] marker, which is not JSON, so
  // the loop below leaves it out.
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(data.back(), "[DONE]");
  std::string content;
  std::string finish_reason;
  bool saw_usage = false;
  // Every line but the last is a chunk. The answer is the concatenation of all content deltas.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    auto chunk = json::parse(data[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    // A chunk with no choices is taken as the usage chunk.
    if (chunk["choices"].empty()) {
      saw_usage = chunk.contains("usage");
      continue;
    }
    const auto& choice = chunk["choices"][0];
    EXPECT_FALSE(choice["delta"].contains("tool_calls"));
    if (choice["delta"].contains("content")) content += choice["delta"]["content"];
    // finish_reason is null in every chunk except the closing one, so only a string value is kept.
    if (choice["finish_reason"].is_string()) finish_reason = choice["finish_reason"];
  }
  EXPECT_TRUE(saw_usage);
  EXPECT_EQ(finish_reason, "stop");
  EXPECT_NE(content.find("= 4"), std::string::npos) << content;
}

// Both the chat route and the model-list route refuse a token that was never issued.
TEST_F(DevAccountServiceTest, ModelApiRefusesUnknownTokens) {
  auto result = chat("not-issued", user_turn("hello", false));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  auto models = client_->Get("/api/llm/v1/models", bearer("not-issued"));
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 401);
}

TEST_F(DevAccountServiceTest, ModelsListNamesTheProviderModel) {
  auto token = service_->issue_token().value();
  auto result = client_->Get("/api/llm/v1/models", bearer(token));
  ASSERT_TRUE(result);
  // The first listed model has the same id that user_turn requests.
  EXPECT_EQ(json::parse(result->body)["data"][0]["id"], "openai/gpt-5.4-mini");
}

TEST_F(DevAccountServiceTest, SignInPagePostsToTheCallbackPortWithTheState) {
  // The page must echo the port and the state as quoted strings, and name both the callback path
  // it posts to and the success link.
  auto result = client_->Get("/signin?desktop=1&port=43210&state=abcDEF123");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("id=\"signin\""), std::string::npos);
  EXPECT_NE(result->body.find("\"43210\""), std::string::npos);
  EXPECT_NE(result->body.find("\"abcDEF123\""), std::string::npos);
  EXPECT_NE(result->body.find("/auth/callback"), std::string::npos);
  EXPECT_NE(result->body.find("quillfen://auth/success"), std::string::npos);
}

TEST_F(DevAccountServiceTest, SignInPageKeepsAHostileStateOutOfTheMarkup) {
  // The state is the URL-encoded form of a closing script tag followed by a bold tag. Its decoded
  // text must not appear raw in the page.
  auto result = client_->Get("/signin?desktop=1&port=43210&state=%3C%2Fscript%3E%3Cb%3E");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.find("</script><b>"), std::string::npos);
  // A port that is not a number leaves the page without a callback address.
  auto without_port = client_->Get("/signin?desktop=1&port=x1&state=abc");
  ASSERT_TRUE(without_port);
  EXPECT_EQ(without_port->body.find("/auth/callback"), std::string::npos);
}

TEST_F(DevAccountServiceTest, PricingPageIsServed) {
  auto result = client_->Get("/pricing");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("Pro"), std::string::npos);
}

TEST_F(DevAccountServiceTest, ForwardsModelCallsToTheUpstreamServer) {
  // A local upstream server records the Authorization header and the model it receives.
  httplib::Server upstream;
  std::string seen_authorization;
  std::string seen_model;
  upstream.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seen_authorization = req.get_header_value("Authorization");
    seen_model = json::parse(req.body)["model"];
    res.set_content(
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"from upstream"},"finish_reason":"stop"}]})",
        "application/json");
  });
  // The port is known from the bind before the serving thread starts, so it can go into the
  // service's environment.
  int port = upstream.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { upstream.listen_after_bind(); });

  // Points the service at the upstream with a base URL that ends in /v1/, and supplies a key and a
  // model name to send instead of the request's own.
  auto started = DevService::start(
      {.env = {{"QUILLFEN_DEV_MODEL_UPSTREAM", "http://127.0.0.1:" + std::to_string(port) + "/v1/"},
               {"QUILLFEN_DEV_MODEL_UPSTREAM_KEY", "upstream-key"},
               {"QUILLFEN_DEV_MODEL_UPSTREAM_MODEL", "local-model"}}});
  ASSERT_TRUE(started) << started.error();
  auto token = started->issue_token().value();
  httplib::Client client(started->base_url());
  auto result = client.Post("/api/llm/v1/chat/completions", bearer(token),
                            user_turn("hi", false).dump(), "application/json");
  // The server thread is stopped and joined before the result is checked. The join also makes the
  // values the handler wrote visible on this thread.
  upstream.stop();
  serving.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(json::parse(result->body)["choices"][0]["message"]["content"], "from upstream");
  // The service sends its own upstream key, not the user's token, and the configured model in
  // place of the one in the request.
  EXPECT_EQ(seen_authorization, "Bearer upstream-key");
  EXPECT_EQ(seen_model, "local-model");
}

TEST_F(DevAccountServiceTest, StopsWithExitCodeZeroOnSigterm) {
  // Runs the service binary as a child with port 0 and with its stdout discarded.
  auto process = platform::Process::spawn({.program = dev_service_binary(),
                                           .args = {"--port", "0"},
                                           .stdin_spec = platform::Null{},
                                           .stdout_spec = platform::Null{}});
  ASSERT_TRUE(process) << process.error();
  // Gives the process time to start before the signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(process->kill(SIGTERM));
  auto status = process->wait();
  ASSERT_TRUE(status);
  // success() holds only when the process exited with code zero.
  EXPECT_TRUE(status->success());
}

TEST_F(DevAccountServiceTest, ListensOnTheGivenPort) {
  // free_port supplies the port, and the service's first stdout line must be its base URL on that
  // port.
  auto port = free_port();
  auto process = platform::Process::spawn({.program = dev_service_binary(),
                                           .args = {"--port", std::to_string(port)},
                                           .stdin_spec = platform::Null{},
                                           .stdout_spec = platform::Pipe{}});
  ASSERT_TRUE(process) << process.error();
  platform::LineReader reader(process->stdout_fd());
  auto line = reader.next_line();
  // The process is stopped before the line is checked, so a failed assertion does not leave it
  // running.
  ASSERT_TRUE(process->kill(SIGTERM));
  (void)process->wait();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "http://127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace quillfen::test
