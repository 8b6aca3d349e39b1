// Chat streaming and the session store against the real packaged OpenClaw runtime, with
// the development account service as the model.
#include "runtime/chat.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "platform/atomic_file.h"
#include "runtime/openclaw_config.h"
#include "runtime/sessions.h"
#include "support/dev_service.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temp HOME with the packaged runtime linked in, the dev service's model as the
// provider, and a gateway on a free port that the test ends by its PID.
class RealChat : public testing::Test {
 protected:
  void SetUp() override {
    auto packaged = test::packaged_runtime_dir();
    if (!packaged) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
    if (!fs::exists(test::dev_service_binary())) GTEST_SKIP() << "no dev-account-service build";
    auto service = test::DevService::start();
    ASSERT_TRUE(service) << service.error();
    service_.emplace(std::move(*service));

    remember_env("HOME");
    remember_env("QUILLFEN_API_BASE_URL");
    // OpenClaw children inherit HOME; keep them away from the user's own files.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("QUILLFEN_API_BASE_URL", service_->api_base_url().c_str(), 1);

    RuntimeSettings settings;
    settings.gateway_port = test::free_port();
    settings.control_port = test::free_port();
    settings.gateway_wait_limit = 60s;
    settings.gateway_wait_interval = 200ms;
    manager_ = RuntimeManager::with_home(home_.path(), settings);
    fs::create_directories(manager_->paths().runtime_dir.parent_path());
    fs::create_directory_symlink(*packaged, manager_->paths().runtime_dir);

    auto token = service_->issue_token();
    ASSERT_TRUE(token) << token.error();
    auto provider = sync_desktop_auth_provider(*manager_, *token);
    ASSERT_TRUE(provider) << provider.error();
  }

  void TearDown() override {
    if (manager_) {
      manager_->inner().gateway_child.with_locked([](std::optional<platform::Process>& child) {
        if (!child) return;
        // The gateway leads its own process group; its helpers go with it.
        ::kill(-child->pid(), SIGKILL);
        (void)child->wait();
        child.reset();
      });
    }
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void remember_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // The reply of one stream: its chunks joined, after its chat_done.
  std::string reply_of(const std::string& stream_id) {
    bool done = app_->wait_for(
        [&](const std::vector<test::RecordedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [&](const auto& e) {
            return e.name == "chat_done" && e.payload["session_id"] == stream_id;
          });
        },
        180s);
    EXPECT_TRUE(done) << "no chat_done for " << stream_id;
    std::string reply;
    for (const auto& event : app_->events_named("chat_chunk")) {
      if (event.payload["session_id"] == stream_id)
        reply += event.payload["chunk"].get<std::string>();
    }
    return reply;
  }

  std::string gateway_log() const {
    return platform::read_file(manager_->paths().gateway_log_path).value_or("(no gateway log)");
  }

  test::TempDir home_;
  std::optional<test::DevService> service_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<RuntimeManager> manager_;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
};

TEST_F(RealChat, AConversationIsAnsweredStoredListedReloadedAndContinued) {
  auto first = send_chat(*manager_, app_, "What is 2+2?", std::nullopt);
  ASSERT_TRUE(first) << first.error() << "\n" << gateway_log();
  EXPECT_EQ(first->stream_id, first->session_id);
  std::string reply = reply_of(first->stream_id);
  EXPECT_EQ(reply.find("openclaw error:"), std::string::npos) << reply;
  EXPECT_NE(reply.find("2 + 2 = 4"), std::string::npos) << reply;
  for (const auto& event : app_->events_named("chat_chunk")) {
    EXPECT_EQ(event.payload["agent_session_id"], first->session_id);
  }

  fs::path transcript = session_transcript_path(manager_->paths(), first->session_id);
  ASSERT_TRUE(fs::exists(transcript)) << "sessions dir holds: " << [&] {
    std::string names;
    for (const auto& entry : fs::directory_iterator(session_transcripts_dir(manager_->paths()))) {
      names += entry.path().filename().string() + " ";
    }
    return names;
  }();

  auto sessions = list_recent_sessions(*manager_);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_FALSE(sessions->empty());
  EXPECT_EQ((*sessions)[0], (RecentSession{first->session_id, "What is 2+2?", "just now"}));
  // The runtime's side files (trajectories) are no conversations of their own.
  EXPECT_EQ(sessions->size(), 1u) << to_json(*sessions).dump(2);

  auto history = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u) << test::read_text(transcript);
  EXPECT_EQ((*history)[0],
            (ChatHistoryMessage{"history-" + first->session_id + "-0", "user", "What is 2+2?"}));
  EXPECT_EQ((*history)[1].role, "assistant");
  EXPECT_NE((*history)[1].text.find("2 + 2 = 4"), std::string::npos) << (*history)[1].text;

  auto second = send_chat(*manager_, app_, "And what is 3+4?", "  " + first->session_id + " ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session_id, first->session_id);
  EXPECT_NE(second->stream_id, first->stream_id);
  EXPECT_TRUE(std::regex_match(second->stream_id, std::regex(first->session_id + "-[0-9]+")));
  std::string second_reply = reply_of(second->stream_id);
  EXPECT_NE(second_reply.find("3 + 4 = 7"), std::string::npos) << second_reply;

  auto continued = load_chat_session(*manager_, first->session_id);
  ASSERT_TRUE(continued) << continued.error();
  ASSERT_EQ(continued->size(), 4u) << test::read_text(transcript);
  EXPECT_EQ((*continued)[2].text, "And what is 3+4?");
  EXPECT_NE((*continued)[3].text.find("3 + 4 = 7"), std::string::npos);
  auto relisted = list_recent_sessions(*manager_);
  ASSERT_TRUE(relisted) << relisted.error();
  EXPECT_EQ(relisted->size(), 1u) << to_json(*relisted).dump(2);
}

}  // namespace
}  // namespace quillfen
