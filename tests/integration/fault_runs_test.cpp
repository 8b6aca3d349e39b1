// Faults the real runtime must survive: the gateway dying in the middle of a reply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/chat.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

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

// Each test starts the dev services it makes the model.
class GatewayFault : public test::RealRuntimeTest {
 protected:
  GatewayFault()
      : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service_by_test}) {}
};

TEST_F(GatewayFault, AReplyCutByTheGatewaysDeathEndsWithAnErrorAndTheNextMessageRestartsIt) {
  HeldUpstream upstream;
  auto held = test::DevService::start({.env = {{"QUILLFEN_DEV_MODEL_UPSTREAM", upstream.url()}}});
  ASSERT_TRUE(held) << held.error();
  use_dev_service(*held);
  if (HasFatalFailure()) return;

  auto first = send_chat(*manager_, app_, "Tell me a long story", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The model call is in flight: the gateway dies under it.
  ASSERT_TRUE(wait_until([&] { return upstream.requests() > 0; }, 120s))
      << "the model was never called";
  ASSERT_TRUE(end_our_gateway()) << "no gateway child to kill";
  upstream.release();
  ASSERT_TRUE(chat_done(first->stream_id, 120s)) << "no chat_done after the gateway died";
  auto cut = chunks_of(first->stream_id);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back().rfind("openclaw error:", 0), 0u) << cut.back();

  // A working model now; the next message brings the gateway back.
  auto service = test::DevService::start();
  ASSERT_TRUE(service) << service.error();
  use_dev_service(*service);
  if (HasFatalFailure()) return;
  auto second = send_chat(*manager_, app_, "What is 2+2?", first->session_id);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(chat_done(second->stream_id, 180s));
  std::string reply;
  for (const auto& chunk : chunks_of(second->stream_id)) reply += chunk;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply;
  EXPECT_TRUE(gateway_pid().has_value()) << "no gateway after the second message";
}

}  // namespace
}  // namespace quillfen
