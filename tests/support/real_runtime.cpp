/*
 * Implements the RealRuntimeTest fixture. The constructor picks free ports and short gateway
 * waits. SetUp skips when the runtime or a needed dev service build is missing; otherwise it
 * points HOME at the temp home, builds the manager, links the runtime and optionally starts a dev
 * service. TearDown kills the gateway the manager started and restores the environment. The other
 * helpers read the manager's gateway state, its log, or the events recorded by `app_`.
 */
#include "support/real_runtime.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "platform/atomic_file.h"
#include "runtime/openclaw_config.h"

namespace quillfen::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RealRuntimeTest::RealRuntimeTest(RealRuntimeOptions options) : options_(options) {
  // Ports are chosen at construction, so each was free only at that moment.
  settings_.gateway_port = free_port();
  settings_.control_port = free_port();
  settings_.gateway_wait_limit = 60s;
  settings_.gateway_wait_interval = 200ms;
}

void RealRuntimeTest::SetUp() {
  packaged_ = packaged_runtime_dir();
  // GTEST_SKIP and ASSERT_TRUE here leave only SetUp; gtest then does not run the test body.
  if (!packaged_) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
  if (options_.model != RealRuntimeOptions::Model::none && !fs::exists(dev_service_binary())) {
    GTEST_SKIP() << "no dev-account-service build";
  }
  // OpenClaw children inherit HOME; keep them away from the user's own files.
  set_env("HOME", home_.path().string());
  // Built from `settings_` here, after any derived constructor has changed them.
  manager_ = RuntimeManager::with_home(home_.path(), settings_);
  if (options_.link_runtime) link_installed_runtime();

  if (options_.model == RealRuntimeOptions::Model::dev_service) {
    DevServiceOptions service_options;
    // The variable is set for the service only when the delay is positive.
    if (options_.model_word_delay_ms > 0) {
      service_options.env.emplace_back("QUILLFEN_DEV_MODEL_WORD_DELAY_MS",
                                       std::to_string(options_.model_word_delay_ms));
    }
    auto service = DevService::start(std::move(service_options));
    ASSERT_TRUE(service) << service.error();
    // Kept in `service_` so the dev service lives as long as the fixture.
    service_.emplace(std::move(*service));
    use_dev_service(*service_);
  }
}

void RealRuntimeTest::TearDown() {
  // `manager_` is empty when SetUp was skipped before creating it.
  if (manager_) end_our_gateway();
  // Newest first, so a name set twice gets its first old value back.
  while (!env_.empty()) env_.pop_back();
}

void RealRuntimeTest::set_env(const char* name, const std::string& value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void RealRuntimeTest::link_installed_runtime() {
  fs::create_directories(manager_->paths().runtime_dir.parent_path());
  // Throws `filesystem_error` if `runtime_dir` already exists.
  fs::create_directory_symlink(*packaged_, manager_->paths().runtime_dir);
}

void RealRuntimeTest::use_dev_service(const DevService& service) {
  // The base URL is set before the token is issued and the provider synced.
  set_env("QUILLFEN_API_BASE_URL", service.api_base_url());
  auto token = service.issue_token();
  ASSERT_TRUE(token) << token.error();
  auto provider = sync_desktop_auth_provider(*manager_, *token);
  ASSERT_TRUE(provider) << provider.error();
}

bool RealRuntimeTest::end_our_gateway() {
  bool ended = false;
  manager_->inner().gateway_child.with_locked([&](std::optional<platform::Process>& child) {
    if (!child) return;
    // The gateway leads its own process group; its helpers go with it.
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
    // Reset so the manager no longer sees a running child.
    child.reset();
    ended = true;
  });
  return ended;
}

std::optional<pid_t> RealRuntimeTest::gateway_pid() const {
  return manager_->inner().gateway_child.with_locked(
      [](const std::optional<platform::Process>& child) -> std::optional<pid_t> {
        if (!child) return std::nullopt;
        return child->pid();
      });
}

std::string RealRuntimeTest::gateway_log() const {
  // A missing or unreadable log yields the placeholder text.
  return platform::read_file(manager_->paths().gateway_log_path).value_or("(no gateway log)");
}

bool RealRuntimeTest::chat_done(const std::string& stream_id, std::chrono::milliseconds timeout) {
  return app_->wait_for(
      [&](const std::vector<RecordedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) {
          return e.name == "chat_done" && e.payload["session_id"] == stream_id;
        });
      },
      timeout);
}

std::vector<std::string> RealRuntimeTest::chunks_of(const std::string& stream_id) const {
  std::vector<std::string> chunks;
  for (const auto& event : app_->events_named("chat_chunk")) {
    // Chunks come in emit order.
    if (event.payload["session_id"] == stream_id) chunks.push_back(event.payload["chunk"]);
  }
  return chunks;
}

bool RealRuntimeTest::wait_until(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) {
  // Polls every 100 ms, so it may overrun the deadline by about one interval. The condition is
  // checked at least once, even with a zero timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace quillfen::test
