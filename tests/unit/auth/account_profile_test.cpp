/*
 * Tests the account profile code, from JSON conversion up to HTTP fetching.
 * profile_value_as_string and account_profile_from_value are checked on parsed JSON.
 * fetch_account_profile runs against ProfileServer, a loopback httplib server with a fixed reply,
 * against SilentListener sockets for its two timeouts, and against DevService, a local service
 * that issues tokens. get_account_profile reads the token file from the app data directory and the
 * base address from QUILLFEN_API_BASE_URL, which ApiBaseOverride sets and later restores. Error
 * texts are compared exactly or by prefix.
 */
#include "auth/account_profile.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "auth/desktop_auth.h"
#include "support/dev_service.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// Containers and null become empty text, and strings are kept exactly, spaces included. Integers
// keep every digit up to the unsigned 64-bit maximum. A number written as 1e2 parses as floating
// point, so it prints as 100.0, just like 100.0 itself.
TEST(ProfileValueAsString, ConvertsEachJsonKindAsTheTableSays) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},     {"[1,2]", ""},      {"{\"a\":1}", ""},
      {"true", "true"}, {"false", "false"}, {"12", "12"},
      {"-7", "-7"},     {"0", "0"},         {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},   {"100.0", "100.0"}, {"0.5", "0.5"},
      {"1e2", "100.0"}, {"-2.25", "-2.25"}, {"\"  spaced text  \"", "  spaced text  "},
      {"\"\"", ""},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    EXPECT_EQ(profile_value_as_string(&value), expected) << text;
  }
  // A null pointer, as for an absent member, also yields empty text.
  EXPECT_EQ(profile_value_as_string(nullptr), "");
}

// Members are copied without trimming or case change, and a non-scalar name turns into empty text.
// Keys outside data, and unknown keys inside it, are ignored.
TEST(AccountProfileFromValue, MixedMembersBecomeTextAndMissingOnesEmpty) {
  auto profile = account_profile_from_value(json::parse(
      R"({"data":{"email":"Ann@Example.com ","credit":12,"subCredit":1.5,"status":true,
          "name":{"first":"Ann"},"unknown":"x"},"other":1})"));
  ASSERT_TRUE(profile) << profile.error();
  AccountProfile expected;
  expected.email = "Ann@Example.com ";
  expected.credit = "12";
  expected.sub_credit = "1.5";
  expected.status = "true";
  EXPECT_EQ(*profile, expected);
}

// Any root that is not an object holding an object under data, including null and arrays, fails
// with the same message.
TEST(AccountProfileFromValue, FailsWithoutADataObject) {
  for (const char* text :
       {R"({"data":null})", R"({"ok":true})", R"({"data":[1]})", R"({"data":"x"})", "[]", "null"}) {
    EXPECT_EQ(account_profile_from_value(json::parse(text)).error(),
              "Account profile response is missing data.")
        << text;
  }
}

// The comparison is on dumped text, so it fixes both the key order and the camelCase names, and
// unset fields dump as empty strings.
TEST(AccountProfileJson, HasTheThirteenKeysInOrder) {
  AccountProfile profile;
  profile.id = "1";
  profile.app_version = "0.1.0";
  EXPECT_EQ(to_json(profile).dump(),
            R"({"id":"1","name":"","email":"","credit":"","subCredit":"","pkgCode":"",)"
            R"("subStatus":"","avatar":"","status":"","lastPaymentTime":"",)"
            R"("nextBillingTime":"","appName":"","appVersion":"0.1.0"})");
}

// A loopback server answering GET /api/user/profile with a fixed answer.
class ProfileServer {
 public:
  // The handler captures status, body and content type by copy, since it runs on the server thread
  // after the constructor has returned; it records the Authorization header it received.
  // bind_to_any_port picks a free loopback port before the listen thread starts, so base() is
  // usable as soon as construction ends.
  ProfileServer(int status, std::string body, std::string content_type) {
    server_.Get("/api/user/profile",
                [=, this](const httplib::Request& request, httplib::Response& response) {
                  authorization_ = request.get_header_value("Authorization");
                  response.status = status;
                  response.set_content(body, content_type);
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must precede join(), because listen_after_bind returns only once the server is stopped.
  ~ProfileServer() {
    server_.stop();
    thread_.join();
  }
  // The route is /api/user/profile, so the fetch appends /user/profile to this base.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // Written on the server thread and read only after the fetch has returned, by which time the
  // handler has run.
  std::string authorization_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(FetchAccountProfile, SendsTheTokenAsBearerAndReadsTheMixedCase) {
  ProfileServer server(200,
                       R"({"data":{"email":"a@b.c","credit":12,"subCredit":1.5,"status":true}})",
                       "application/json");
  auto profile = fetch_account_profile(server.base(), "tok-123");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(server.authorization_, "Bearer tok-123");
  EXPECT_EQ(profile->email, "a@b.c");
  EXPECT_EQ(profile->credit, "12");
  EXPECT_EQ(profile->sub_credit, "1.5");
  EXPECT_EQ(profile->status, "true");
  EXPECT_EQ(profile->name, "");
}

// A non-2xx status puts the status and body into the message. A 2xx body that is not JSON,
// including an empty one, gives the JSON error with the parser's text after the prefix.
TEST(FetchAccountProfile, ReportsEachKindOfBadAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  const Case cases[] = {
      {401, "Unauthorized: token expired", "text/plain",
       "Account profile request failed with HTTP 401: Unauthorized: token expired"},
      {500, "bad \xff byte", "text/plain",
       "Account profile request failed with HTTP 500: bad \xEF\xBF\xBD byte"},
      {200, R"({"data": null})", "application/json", "Account profile response is missing data."},
      {200, R"({"ok": true})", "application/json", "Account profile response is missing data."},
      {200, "<html>not json</html>", "text/html", "Invalid account profile response JSON: …"},
      {200, "", "application/json", "Invalid account profile response JSON: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ProfileServer server(c.status, c.body, c.content_type);
    auto error = fetch_account_profile(server.base(), "tok").error();
    // rfind at position 0 returns 0 only on a prefix match, and the size check demands some detail
    // after the prefix. "…" takes several bytes in UTF-8, so its length is taken from a string
    // rather than assumed to be one.
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_GT(error.size(), prefix.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(FetchAccountProfile, RequestThatCannotBeSentIsReported) {
  // A free_port port with nothing listening, a text that is no URL and a file URL all fail before
  // any answer, and all share the same prefix.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(free_port()) + "/api",
                                  std::string("not a url"), std::string("file:///etc")}) {
    auto error = fetch_account_profile(base, "tok").error();
    EXPECT_EQ(error.rfind("Failed to request account profile: ", 0), 0u) << error;
  }
}

// A loopback port whose connections the kernel completes but nobody ever answers.
class SilentListener {
 public:
  // The zeroed address has port 0, so bind takes any free loopback port and getsockname reads back
  // which one. Nothing ever calls accept, so the kernel completes up to backlog handshakes and the
  // client then waits for a reply that never comes.
  explicit SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, backlog);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  // Connections that take up the queue, so that further ones are not even accepted.
  void fill_queue(int count) {
    for (int i = 0; i < count; ++i) {
      // The socket is non-blocking, so connect returns at once even when the queue is already
      // full. The later sleep gives the kernel time to settle these connections before the test
      // connects.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// The first listener completes the TCP connection, so only the 500 ms total limit can end the
// call, quoted as 0.5 seconds. With backlog 0 and a filled queue, the connect itself stalls, so
// the 300 ms connect limit fires and is quoted as 0.3. Both calls must end well under 3 s.
TEST(FetchAccountProfile, AServiceThatNeverAnswersTimesOutWithAClearError) {
  using namespace std::chrono_literals;
  SilentListener silent(16);
  auto began = std::chrono::steady_clock::now();
  auto profile = fetch_account_profile(silent.base(), "tok", {.connect = 2s, .total = 500ms});
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(),
            "Failed to request account profile: the account service did not answer within 0.5 "
            "seconds");
  EXPECT_LT(took, 3s);

  SilentListener full(0);
  full.fill_queue(4);
  began = std::chrono::steady_clock::now();
  profile = fetch_account_profile(full.base(), "tok", {.connect = 300ms, .total = 5s});
  took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(),
            "Failed to request account profile: no connection to the account service within 0.3 "
            "seconds");
  EXPECT_LT(took, 3s);
}

// Fifty thousand nested arrays exceed the depth limit of 512 named in the message.
TEST(FetchAccountProfile, AnAnswerNestedPastTheLimitIsRefused) {
  ProfileServer server(200, R"({"data": )" + std::string(50000, '[') + std::string(50000, ']') + "}",
                       "application/json");
  EXPECT_EQ(fetch_account_profile(server.base(), "tok").error(),
            "Invalid account profile response JSON: JSON nested deeper than 512 levels");
}

class DevServiceProfileTest : public ::testing::Test {
 protected:
  // Each test starts its own service. The optional holds it because DevService is obtained only
  // through start.
  void SetUp() override {
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error();
    service_.emplace(std::move(*started));
  }
  std::optional<DevService> service_;
};

// The credit figures are what DevService reports for an issued token, and an unknown token is
// turned away with 401.
TEST_F(DevServiceProfileTest, FetchesTheProfileOfAnIssuedToken) {
  auto token = service_->issue_token("ann@example.com");
  ASSERT_TRUE(token) << token.error();
  auto profile = fetch_account_profile(service_->api_base_url(), *token);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->email, "ann@example.com");
  EXPECT_EQ(profile->credit, "1000");
  EXPECT_EQ(profile->sub_credit, "250.5");
  EXPECT_FALSE(profile->pkg_code.empty());
  EXPECT_FALSE(profile->name.empty());

  auto refused = fetch_account_profile(service_->api_base_url(), "unknown").error();
  EXPECT_EQ(refused.rfind("Account profile request failed with HTTP 401: ", 0), 0u) << refused;
}

// std::launch::async runs each call on its own thread, so the six requests overlap. token is
// captured by reference, which is sound because every future is drained before token goes out of
// scope.
TEST_F(DevServiceProfileTest, SeveralRequestsMayBeInFlightAtOnce) {
  auto token = service_->issue_token().value();
  std::vector<std::future<Result<AccountProfile>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return fetch_account_profile(service_->api_base_url(), token);
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
}

// get_account_profile reads the environment's base address; restored afterwards.
class ApiBaseOverride {
 public:
  // Any earlier value is kept in saved_ so the destructor can put it back. When there was none,
  // the variable is removed instead.
  explicit ApiBaseOverride(const std::string& value) {
    if (const char* old = std::getenv("QUILLFEN_API_BASE_URL")) saved_ = old;
    ::setenv("QUILLFEN_API_BASE_URL", value.c_str(), 1);
  }
  ~ApiBaseOverride() {
    if (saved_)
      ::setenv("QUILLFEN_API_BASE_URL", saved_->c_str(), 1);
    else
      ::unsetenv("QUILLFEN_API_BASE_URL");
  }

 private:
  std::optional<std::string> saved_;
};

// Three trailing slashes are appended to the base, and the fetch still succeeds. A missing token
// file and one holding only whitespace give the same message, and a token followed by a newline is
// used.
TEST_F(DevServiceProfileTest, GetAccountProfileUsesTheStoredTokenAndTheBaseWithoutTrailingSlashes) {
  TempDir dir;
  FakeAppHandle app;
  app.app_data_dir_ = dir.path();
  DesktopAuthCoordinator auth;
  ApiBaseOverride base(service_->api_base_url() + "///");

  EXPECT_EQ(get_account_profile(auth, &app).error(),
            "Desktop account token not found. Please sign in again.");
  write_text(dir / "desktop-auth-dev-token", " \n ");
  EXPECT_EQ(get_account_profile(auth, &app).error(),
            "Desktop account token not found. Please sign in again.");

  write_text(dir / "desktop-auth-dev-token",
             service_->issue_token("bo@example.com").value() + "\n");
  auto profile = get_account_profile(auth, &app);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->email, "bo@example.com");
}

// Without an app handle no token path can be resolved, and that error comes back as is.
TEST(GetAccountProfile, UnresolvableTokenPathIsReportedUnchanged) {
  DesktopAuthCoordinator auth;
  EXPECT_EQ(get_account_profile(auth, nullptr).error(),
            "App handle is required for desktop auth dev storage.");
}

}  // namespace
}  // namespace quillfen::test
