/*
 * Drives the loopback listener that DesktopAuthCoordinator opens for a browser sign-in.
 * start_sign_in returns a port and a fresh state. A POST to /auth/callback with a JSON token and
 * the matching state stores the token in the configured file, announces signed_in through an
 * auth_status_changed event recorded by FakeAppHandle, and ends the listener; a bad callback
 * reports auth_error and leaves the attempt waiting. The fixture records every attempt, so
 * TearDown can sign out and end them all. CallbackServer is also tested alone with short deadline,
 * timeout and connection limits.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/callback_listener.h"
#include "auth/desktop_auth.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_manager.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCallback = "/auth/callback";

// status stays 0 when the request could not be sent, which is how a closed port shows up.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

// Sign-in attempts against a coordinator whose token file lives in a temp dir, each
// with a real loopback listener.
class CallbackListenerTest : public ::testing::Test {
 protected:
  // The app data directory and the configured token path both lie under dir_/data, so the token
  // file sits where the app would look for it.
  void SetUp() override {
    app_->app_data_dir_ = dir_ / "data";
    auth_.configure_dev_storage_path(token_file_);
  }

  // Listeners that never got their POST are ended with a stale callback.
  void TearDown() override {
    (void)auth_.sign_out(app_);
    // The one-second connect limit keeps teardown short when a listener is already gone. Results
    // are ignored because most ports are closed by then.
    for (const auto& attempt : started_) {
      httplib::Client client("127.0.0.1", attempt.port);
      client.set_connection_timeout(1, 0);
      (void)client.Post(kCallback, body("t", attempt.state), "application/json");
    }
  }

  // Every attempt is recorded so TearDown can end its listener.
  PendingDesktopSignIn start() {
    auto started = auth_.start_sign_in(app_, "http://127.0.0.1:9/signin");
    EXPECT_TRUE(started) << started.error();
    started_.push_back(*started);
    return *started;
  }

  static std::string body(const std::string& token, const std::string& state) {
    return json{{"token", token}, {"state", state}}.dump();
  }

  // A body and Content-Type go out only for non-empty content, so GET and OPTIONS requests carry
  // neither. A transport failure yields a default Answer rather than an error.
  static Answer send(std::uint16_t port, const std::string& method, const std::string& path,
                     const std::string& content = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    if (!content.empty()) {
      request.body = content;
      request.set_header("Content-Type", "application/json");
    }
    auto result = client.send(request);
    if (!result) return {};
    return {result->status, result->body, result->headers};
  }

  static Answer post(std::uint16_t port, const std::string& content) {
    return send(port, "POST", kCallback, content);
  }

  // All three headers must match exactly; a missing one compares as empty text and fails.
  static bool has_cors(const Answer& answer) {
    auto header = [&](const char* name) {
      auto found = answer.headers.find(name);
      return found == answer.headers.end() ? std::string() : found->second;
    };
    return header("Access-Control-Allow-Origin") == "*" &&
           header("Access-Control-Allow-Methods") == "POST, OPTIONS" &&
           header("Access-Control-Allow-Headers") == "Content-Type";
  }

  static std::string content_type(const Answer& answer) {
    auto found = answer.headers.find("Content-Type");
    return found == answer.headers.end() ? "" : found->second;
  }

  // The listener has ended when its port refuses connections.
  static bool listener_ended(std::uint16_t port) {
    // Tries up to 100 times, 20 ms apart with a 200 ms connect limit, and returns true on the
    // first GET that fails. Any failure counts, not only a refusal.
    for (int i = 0; i < 100; ++i) {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(0, 200000);
      if (!client.Get("/")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Null Json when no status event has been recorded.
  Json last_status_event() {
    auto events = app_->events_named("auth_status_changed");
    return events.empty() ? Json() : events.back().payload;
  }

  // signed_in is announced once the browser has its 200, so it may trail the reply.
  Json status_event_once_signed_in() {
    (void)app_->wait_for(
        [](const std::vector<RecordedEvent>& events) {
          for (const auto& event : events) {
            if (event.name == "auth_status_changed" && event.payload["phase"] == "signed_in") {
              return true;
            }
          }
          return false;
        },
        5s);
    // If no signed_in event arrives within 5 s, the wait's result is dropped and the latest event
    // is returned anyway, so the caller's check fails on it. The latest event need not be the
    // signed_in one.
    return last_status_event();
  }

  TempDir dir_;
  // dir_ is declared first, so it is built before this path, which refers to it.
  std::filesystem::path token_file_ = dir_ / "data" / "desktop-auth-dev-token";
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  DesktopAuthCoordinator auth_;
  std::vector<PendingDesktopSignIn> started_;
};

// Only the exact path /auth/callback is routed. A query or trailing slash gives 404, other methods
// on that path give 405, and OPTIONS gives 204 with no body. Every answer carries the CORS
// headers, and every non-204 answer is JSON.
TEST_F(CallbackListenerTest, RequestsOtherThanPostAnswerAndKeepTheListenerOpen) {
  auto attempt = start();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 404, R"({"ok":false,"error":"not_found"})"},
      {"POST", "/auth/other", 404, R"({"ok":false,"error":"not_found"})"},
      {"POST", "/auth/callback?x=1", 404, R"({"ok":false,"error":"not_found"})"},
      {"OPTIONS", "/auth/callback/", 404, R"({"ok":false,"error":"not_found"})"},
      {"GET", "/auth/callback", 405, R"({"ok":false,"error":"method_not_allowed"})"},
      {"PUT", "/auth/callback", 405, R"({"ok":false,"error":"method_not_allowed"})"},
      {"DELETE", "/auth/callback", 405, R"({"ok":false,"error":"method_not_allowed"})"},
      {"PATCH", "/auth/callback", 405, R"({"ok":false,"error":"method_not_allowed"})"},
      {"OPTIONS", "/auth/callback", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // GET goes without a body and every other method sends {}.
    auto answer = send(attempt.port, c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(has_cors(answer));
    if (c.status != 204) EXPECT_EQ(content_type(answer), "application/json");
  }
  // Still the same attempt, still listening: the real callback is accepted.
  auto accepted = post(attempt.port, body("tok", attempt.state));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(status_event_once_signed_in(),
            to_json(DesktopAuthStatus{DesktopAuthPhase::SignedIn, {}}));
}

// start() itself announces pending_browser_auth, with no error, before any callback arrives.
TEST_F(CallbackListenerTest, AcceptedCallbackStoresTheTokenAndEndsTheListener) {
  auto attempt = start();
  EXPECT_EQ(last_status_event().dump(), R"({"phase":"pending_browser_auth","lastError":null})");

  auto answer = post(attempt.port, body("account-token-1", attempt.state));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_TRUE(has_cors(answer));
  EXPECT_EQ(content_type(answer), "application/json");

  EXPECT_EQ(status_event_once_signed_in().dump(), R"({"phase":"signed_in","lastError":null})");
  // The stored token has no trailing newline, and the file is readable and writable by its owner
  // only.
  EXPECT_EQ(read_text(token_file_), "account-token-1");
  struct stat info {};
  ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(auth_.pending_sign_in());
  EXPECT_TRUE(listener_ended(attempt.port));
}

// Both fields are trimmed before use, so the padded state still matches and the file holds the
// bare token.
TEST_F(CallbackListenerTest, SpacesAroundTokenAndStateAreTrimmed) {
  auto attempt = start();
  auto answer = post(attempt.port, body("  \t spaced-token \n", " " + attempt.state + "  "));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(read_text(token_file_), "spaced-token");
}

// An earlier world-readable file gets new content and is also narrowed to mode 0600.
TEST_F(CallbackListenerTest, ExistingTokenFileIsTightenedToOwnerOnly) {
  write_text(token_file_, "old-token");
  ::chmod(token_file_.c_str(), 0644);
  auto attempt = start();
  EXPECT_EQ(post(attempt.port, body("new-token", attempt.state)).status, 200);
  EXPECT_EQ(read_text(token_file_), "new-token");
  struct stat info {};
  ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each row starts a fresh attempt, which ends the previous row's listener, so the substituted
// state is that row's own.
TEST_F(CallbackListenerTest, InvalidCallbacksAnswerABare500AndReportAuthErrorButTheAttemptGoesOn) {
  struct Case {
    std::string name;
    std::string content;  // "<state>" is replaced by the attempt's state
    std::string error;    // exact, or a prefix when it ends with "…"
  };
  // Blank but present fields get their own messages, with the token checked before the state.
  // Absent fields or fields of the wrong type count as bad JSON. Reading fails for a non-UTF-8
  // body and for one over 65536 bytes.
  const Case cases[] = {
      {"not JSON", "{token: 1", "Invalid desktop auth callback JSON: …"},
      {"empty body", "", "Invalid desktop auth callback JSON: …"},
      {"not an object", R"(["tok", "<state>"])", "Invalid desktop auth callback JSON: …"},
      {"missing token", R"({"state":"<state>"})", "Invalid desktop auth callback JSON: …"},
      {"token not a string", R"({"token":7,"state":"<state>"})",
       "Invalid desktop auth callback JSON: …"},
      {"missing state", R"({"token":"tok"})", "Invalid desktop auth callback JSON: …"},
      {"blank token", R"({"token":"  ","state":"<state>"})",
       "Desktop auth callback is missing token."},
      {"blank state", R"({"token":"tok","state":" "})", "Desktop auth callback is missing state."},
      {"blank token and state", R"({"token":"","state":""})",
       "Desktop auth callback is missing token."},
      {"state mismatch", R"({"token":"tok","state":"someone-else"})",
       "Desktop auth callback state mismatch."},
      {"not UTF-8", "{\"token\":\"t\xff\",\"state\":\"<state>\"}",
       "Failed to read desktop auth callback body: …"},
      {"over 64 KiB", R"({"token":")" + std::string(70000, 'a') + R"(","state":"<state>"})",
       "Failed to read desktop auth callback body: body is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = start();
    std::string content = c.content;
    if (auto at = content.find("<state>"); at != std::string::npos) {
      // 7 is the length of "<state>", and only its first occurrence is replaced.
      content.replace(at, 7, attempt.state);
    }
    // An empty body is sent with the POST all the same.
    httplib::Client client("127.0.0.1", attempt.port);
    auto result = client.Post(kCallback, content, "application/json");
    ASSERT_TRUE(result);
    // Unlike the 404 and 405 answers, these failures come back as 500 with an empty body and no
    // CORS header.
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "");
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));

    // The last recorded event, not just any event, must be auth_error.
    ASSERT_TRUE(app_->wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          return !events.empty() && events.back().payload["phase"] == "auth_error";
        },
        5s));
    std::string error = last_status_event()["lastError"];
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_GT(error.size(), prefix.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Nothing is written, the same attempt stays pending, and its listener still answers OPTIONS
    // with 204.
    EXPECT_FALSE(std::filesystem::exists(token_file_));
    // The attempt stays the pending one and its listener keeps answering.
    EXPECT_EQ(auth_.pending_sign_in().value().state, attempt.state);
    EXPECT_EQ(send(attempt.port, "OPTIONS", kCallback).status, 204);
  }
  // The last attempt still takes its genuine callback.
  auto attempt = started_.back();
  EXPECT_EQ(post(attempt.port, body("tok", attempt.state)).status, 200);
  EXPECT_EQ(status_event_once_signed_in()["phase"], "signed_in");
  EXPECT_EQ(read_text(token_file_), "tok");
  EXPECT_TRUE(listener_ended(attempt.port));
}

TEST_F(CallbackListenerTest, ChunkedBodyOverTheLimitIsRefusedWhileItArrives) {
  auto attempt = start();
  httplib::Client client("127.0.0.1", attempt.port);
  // No Content-Length: the limit must hold while the body streams in.
  auto sent = std::make_shared<std::size_t>(0);
  // A content provider with no length makes httplib send the body chunked. It writes 8192-byte
  // pieces until 1 MiB, and a false from write, once the server has dropped the connection, stops
  // it early.
  auto result = client.Post(
      kCallback,
      [sent](std::size_t, httplib::DataSink& sink) {
        std::string piece(8192, 'a');
        if (*sent >= 1024 * 1024) {
          sink.done();
          return true;
        }
        *sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  // The server may close the connection before replying, so a missing result is accepted and only
  // a received status is checked.
  if (result) EXPECT_EQ(result->status, 500);
  ASSERT_TRUE(app_->wait_for(
      [](const std::vector<RecordedEvent>& events) {
        // events is never empty here, since start() already announced pending_browser_auth.
        return events.back().payload["phase"] == "auth_error";
      },
      5s));
  EXPECT_EQ(last_status_event()["lastError"],
            "Failed to read desktop auth callback body: body is larger than 65536 bytes");
}

// The second start ends the first listener without storing a token or leaving the pending phase.
TEST_F(CallbackListenerTest, ANewSignInClosesTheFirstListenerAndTheSecondSucceeds) {
  auto first = start();
  auto second = start();
  ASSERT_NE(first.port, second.port);
  ASSERT_NE(first.state, second.state);

  EXPECT_TRUE(listener_ended(first.port));
  EXPECT_EQ(last_status_event()["phase"], "pending_browser_auth");
  EXPECT_FALSE(std::filesystem::exists(token_file_));

  EXPECT_EQ(post(second.port, body("second-token", second.state)).status, 200);
  EXPECT_EQ(status_event_once_signed_in()["phase"], "signed_in");
  EXPECT_EQ(read_text(token_file_), "second-token");
}

// Sign-out answers the signed_out status, closes the open listener and leaves no token file.
TEST_F(CallbackListenerTest, SignOutClosesThePendingListener) {
  auto attempt = start();
  auto signed_out = auth_.sign_out(app_);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(*signed_out, (DesktopAuthStatus{DesktopAuthPhase::SignedOut, {}}));

  EXPECT_TRUE(listener_ended(attempt.port));
  EXPECT_EQ(last_status_event()["phase"], "signed_out");
  EXPECT_FALSE(std::filesystem::exists(token_file_));
}

// A local connection that sends nothing, or one byte now and then.
class RawConnection {
 public:
  // A blocking connect on loopback; connected() reports whether it succeeded.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // True once the other side has closed the connection (within `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    // A poll timeout or error gives false. After a successful poll, a peek returning 0 (orderly
    // close) or an error, or POLLHUP, counts as closed, while pending data does not. Peeking
    // leaves any data in place.
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0 || (descriptor.revents & POLLHUP);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Eleven raw connections stay open at once: one drips headers that never end with a blank line,
// and ten stay idle. One wrong-state POST comes on top of them, yet the genuine callback must
// still be answered in under 2 s.
TEST_F(CallbackListenerTest, LocalClientsNeitherHoldNorEndTheAttempt) {
  auto attempt = start();
  // One client drips a request, ten sit idle, one posts a wrong state as a page of any
  // origin can (text/plain needs no preflight).
  RawConnection dripping(attempt.port);
  ASSERT_TRUE(dripping.connected());
  std::atomic<bool> done{false};
  std::thread drip([&] {
    std::string request = "POST /auth/callback HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // One byte goes out every 200 ms. The loop ends when done is set, or when a send fails after
    // the listener has closed.
    for (std::size_t i = 0; !done && i < request.size(); ++i) {
      if (!dripping.send_text(request.substr(i, 1))) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<RawConnection>(attempt.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  httplib::Client hostile("127.0.0.1", attempt.port);
  hostile.set_read_timeout(5, 0);
  auto refused = hostile.Post(kCallback, body("attacker", "guessed"), "text/plain");
  ASSERT_TRUE(refused);
  // The wrong state is refused with 500 without ending the attempt, as the genuine callback that
  // follows still succeeds.
  EXPECT_EQ(refused->status, 500);

  auto began = std::chrono::steady_clock::now();
  auto genuine = post(attempt.port, body("genuine", attempt.state));
  auto took = std::chrono::steady_clock::now() - began;
  // done is set before join, so the drip thread exits after its current sleep.
  done = true;
  drip.join();
  EXPECT_EQ(genuine.status, 200);
  EXPECT_EQ(genuine.body, R"({"ok":true})");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(status_event_once_signed_in()["phase"], "signed_in");
  EXPECT_EQ(read_text(token_file_), "genuine");
  EXPECT_TRUE(listener_ended(attempt.port));
  // The listener's end cut the connections it still had open.
  EXPECT_TRUE(idle.front()->closed_by_peer(2s));
}

// The server alone, with short limits.
class CallbackServerTest : public ::testing::Test {
 protected:
  // Builds the server with the given limits and a GET / handler that answers hi. It binds a free
  // loopback port before listening on its own thread.
  void serve(CallbackServerLimits limits) {
    server_ = std::make_unique<CallbackServer>(limits);
    server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hi", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  // server_ is null and thread_ is not joinable in tests that never called serve.
  void TearDown() override {
    if (server_) server_->request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<CallbackServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// The closed_by_peer wait spaces the bytes about 100 ms apart, far inside the 5 s read timeout, so
// only the 800 ms request deadline can end the request. Its 133 bytes would take over 13 s if
// never cut, and the bounds of 700 ms to 3 s pin the deadline.
TEST_F(CallbackServerTest, ARequestThatDripsPastTheDeadlineIsCutOff) {
  serve({.request_deadline = 800ms, .read_timeout = 5s, .max_connections = 4});
  RawConnection dripping(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(dripping.connected());
  auto began = std::chrono::steady_clock::now();
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  bool cut = false;
  for (char c : request) {
    // Each byte comes well within the read timeout.
    if (!dripping.send_text(std::string(1, c)) || dripping.closed_by_peer(100ms)) {
      cut = true;
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(cut);
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
  // Requests within the deadline are served as before.
  httplib::Client client("127.0.0.1", port_);
  auto answer = client.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hi");
}

// 60 s limits rule out any timeout. The loop waits up to a second for the server to count the idle
// connection; then stopping must end listening within 2 s and close that connection.
TEST_F(CallbackServerTest, StopEndsTheServerAndItsOpenConnectionsAtOnce) {
  serve({.request_deadline = 60s, .read_timeout = 60s, .max_connections = 4});
  RawConnection idle(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(idle.connected());
  for (int i = 0; i < 100 && server_->open_connections() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->open_connections(), 1u);
  auto began = std::chrono::steady_clock::now();
  server_->request_stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(idle.closed_by_peer(1s));
}

// A stop requested before listen_after_bind is kept, so listening returns within 2 s with no
// client connecting.
TEST(CallbackServer, AStopAskedForBeforeListeningStillEndsIt) {
  CallbackServer server;
  ASSERT_GT(server.bind_to_any_port("127.0.0.1"), 0);
  server.request_stop();
  auto began = std::chrono::steady_clock::now();
  std::thread listening([&] { server.listen_after_bind(); });
  listening.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(CallbackServer, AStopAskedForBeforeListeningEndsItWhileClientsKeepConnecting) {
  CallbackServer server;
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  server.request_stop();
  std::atomic<bool> ended{false};
  std::thread listening([&] {
    server.listen_after_bind();
    ended = true;
  });
  // Connections closer together than the accept loop's idle interval.
  bool refused = false;
  for (int i = 0; i < 150 && !refused; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    // Get runs before ended is read, so refused counts only a failed connection made after
    // listen_after_bind has returned.
    refused = !client.Get("/") && ended;
    std::this_thread::sleep_for(20ms);
  }
  listening.join();
  EXPECT_TRUE(refused);
}

TEST_F(CallbackListenerTest, TokenFileThatCannotBeWrittenFailsTheCallback) {
  // The token file's directory is a regular file.
  write_text(dir_ / "blocker", "");
  // The directory cannot be created because blocker is a file, and the error message names that
  // path.
  auth_.configure_dev_storage_path(dir_ / "blocker" / "desktop-auth-dev-token");
  auto attempt = start();
  // The write failure answers 500, like a bad callback.
  EXPECT_EQ(post(attempt.port, body("tok", attempt.state)).status, 500);
  ASSERT_TRUE(app_->wait_for(
      [](const std::vector<RecordedEvent>& events) {
        return events.back().payload["phase"] == "auth_error";
      },
      5s));
  std::string error = last_status_event()["lastError"];
  EXPECT_EQ(error.rfind(
                "Failed to create desktop auth directory " + (dir_ / "blocker").string() + ": ", 0),
            0u)
      << error;
  // The attempt was already taken off before the write failed.
  EXPECT_FALSE(auth_.pending_sign_in());
}

// Uses its own coordinator, bound to a RuntimeManager rooted in dir_/home with a free gateway
// port; the fixture's auth_ is untouched and this attempt is not in started_. The accepted token
// becomes the apiKey of the quillfen-openai provider, whose name also prefixes the default primary
// model. sign_out removes the provider along with the token file.
TEST_F(CallbackListenerTest, SignInWritesTheProviderAndSignOutRemovesIt) {
  auto runtime =
      RuntimeManager::with_home(dir_ / "home", RuntimeSettings{.gateway_port = free_port()});
  DesktopAuthCoordinator auth(runtime);
  auth.configure_dev_storage_path(token_file_);
  auto attempt = auth.start_sign_in(app_, "http://127.0.0.1:9/signin");
  ASSERT_TRUE(attempt);
  EXPECT_EQ(post(attempt->port, body("runtime-token", attempt->state)).status, 200);

  auto config = read_or_init_openclaw_config(runtime.paths());
  EXPECT_EQ(config["models"]["providers"]["quillfen-openai"]["apiKey"], "runtime-token");
  EXPECT_EQ(config["agents"]["defaults"]["model"]["primary"],
            "quillfen-openai/openai/gpt-5.4-mini");

  ASSERT_TRUE(auth.sign_out(app_));
  config = read_or_init_openclaw_config(runtime.paths());
  EXPECT_FALSE(config["models"]["providers"].contains("quillfen-openai"));
  EXPECT_FALSE(std::filesystem::exists(token_file_));
}

TEST_F(CallbackListenerTest, StartSignInBindsTheReturnedPortWithAFreshState) {
  // Stdout is captured so the start log line can be checked.
  testing::internal::CaptureStdout();
  auto first = start();
  // OPTIONS getting 204 shows the returned port is already bound when start_sign_in returns.
  EXPECT_EQ(send(first.port, "OPTIONS", kCallback).status, 204);
  auto second = start();
  EXPECT_EQ(send(second.port, "OPTIONS", kCallback).status, 204);
  std::string log = testing::internal::GetCapturedStdout();
  for (const auto& attempt : {first, second}) {
    // Each state has 32 characters, every one a letter or a digit.
    EXPECT_EQ(attempt.state.size(), 32u);
    EXPECT_EQ(attempt.state.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
  }
  EXPECT_NE(first.state, second.state);
  // The log line holds the port, the state and the sign-in address, and ends with a newline.
  EXPECT_NE(log.find("[desktop-auth] starting sign-in session port=" + std::to_string(first.port) +
                     " state=" + first.state + " base_url=http://127.0.0.1:9/signin\n"),
            std::string::npos)
      << log;
  // The coordinator keeps the page address without the query.
  EXPECT_EQ(auth_.pending_sign_in(),
            (PendingDesktopSignIn{"http://127.0.0.1:9/signin", second.port, second.state}));
}

}  // namespace
}  // namespace quillfen::test
