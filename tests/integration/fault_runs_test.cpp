// Faults the real runtime must survive: the gateway dying in the middle of a reply.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "runtime/chat.h"
#include "runtime/openclaw_config.h"
#include "support/dev_service.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A model upstream that takes requests and holds them until released: the reply is
// in flight for as long as the test wants.
class HeldUpstream {
 public:
  HeldUpstream() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      for (int i = 0; i < 600 && !released_; ++i) std::this_thread::sleep_for(100ms);
      response.status = 503;
      response.set_content(R"({"error":{"message":"held upstream released"}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldUpstream() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const { return requests_; }
  void release() { released_ = true; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> released_{false};
};

class GatewayFault : public testing::Test {
 protected:
  void SetUp() override {
    auto packaged = test::packaged_runtime_dir();
    if (!packaged) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
    if (!fs::exists(test::dev_service_binary())) GTEST_SKIP() << "no dev-account-service build";
    remember_env("HOME");
    remember_env("QUILLFEN_API_BASE_URL");
    ::setenv("HOME", home_.path().c_str(), 1);

    RuntimeSettings settings;
    settings.gateway_port = test::free_port();
    settings.control_port = test::free_port();
    settings.gateway_wait_limit = 60s;
    settings.gateway_wait_interval = 200ms;
    manager_ = RuntimeManager::with_home(home_.path(), settings);
    fs::create_directories(manager_->paths().runtime_dir.parent_path());
    fs::create_directory_symlink(*packaged, manager_->paths().runtime_dir);
  }

  void TearDown() override {
    if (manager_) kill_gateway();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The model provider is the dev service at `service`.
  void use_service(const test::DevService& service) {
    ::setenv("QUILLFEN_API_BASE_URL", service.api_base_url().c_str(), 1);
    auto token = service.issue_token();
    ASSERT_TRUE(token) << token.error();
    auto provider = sync_desktop_auth_provider(*manager_, *token);
    ASSERT_TRUE(provider) << provider.error();
  }

  // Ends the gateway the manager started, with its process group.
  bool kill_gateway() {
    bool killed = false;
    manager_->inner().gateway_child.with_locked([&](std::optional<platform::Process>& child) {
      if (!child) return;
      ::kill(-child->pid(), SIGKILL);
      (void)child->wait();
      child.reset();
      killed = true;
    });
    return killed;
  }

  void remember_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  bool done(const std::string& stream_id, std::chrono::milliseconds timeout) {
    return app_->wait_for(
        [&](const std::vector<test::RecordedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [&](const auto& e) {
            return e.name == "chat_done" && e.payload["session_id"] == stream_id;
          });
        },
        timeout);
  }

  std::vector<std::string> chunks(const std::string& stream_id) {
    std::vector<std::string> out;
    for (const auto& event : app_->events_named("chat_chunk")) {
      if (event.payload["session_id"] == stream_id) out.push_back(event.payload["chunk"]);
    }
    return out;
  }

  test::TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<RuntimeManager> manager_;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
};

TEST_F(GatewayFault, AReplyCutByTheGatewaysDeathEndsWithAnErrorAndTheNextMessageRestartsIt) {
  HeldUpstream upstream;
  auto held = test::DevService::start({.env = {{"QUILLFEN_DEV_MODEL_UPSTREAM", upstream.url()}}});
  ASSERT_TRUE(held) << held.error();
  use_service(*held);
  if (HasFatalFailure()) return;

  auto first = send_chat(*manager_, app_, "Tell me a long story", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The model call is in flight: the gateway dies under it.
  ASSERT_TRUE(wait_until([&] { return upstream.requests() > 0; }, 120s))
      << "the model was never called";
  ASSERT_TRUE(kill_gateway()) << "no gateway child to kill";
  upstream.release();
  ASSERT_TRUE(done(first->stream_id, 120s)) << "no chat_done after the gateway died";
  auto cut = chunks(first->stream_id);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back().rfind("openclaw error:", 0), 0u) << cut.back();

  // A working model now; the next message brings the gateway back.
  auto service = test::DevService::start();
  ASSERT_TRUE(service) << service.error();
  use_service(*service);
  if (HasFatalFailure()) return;
  auto second = send_chat(*manager_, app_, "What is 2+2?", first->session_id);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(done(second->stream_id, 180s));
  std::string reply;
  for (const auto& chunk : chunks(second->stream_id)) reply += chunk;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply;
  bool restarted = manager_->inner().gateway_child.with_locked(
      [](std::optional<platform::Process>& child) { return child.has_value(); });
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace quillfen
