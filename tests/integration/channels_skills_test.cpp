// Channels and built-in skills against the real packaged OpenClaw runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/core_state.h"
#include "lib/skill_commands.h"
#include "lib/skill_templates.h"
#include "platform/atomic_file.h"
#include "runtime/channels.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Files of this process cannot grow past `bytes` while it lives: a write beyond fails
// part-way (EFBIG), the way it would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
};

// A temp HOME with the packaged runtime installed (linked) into it, and a gateway on a
// free port. Every gateway the test starts is ended by its PID.
class RealChannelsAndSkills : public testing::Test {
 protected:
  void SetUp() override {
    auto packaged = test::packaged_runtime_dir();
    if (!packaged) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
    if (const char* home_before = std::getenv("HOME")) saved_home_ = home_before;
    // OpenClaw children inherit HOME; keep them away from the user's own files.
    ::setenv("HOME", home_.path().c_str(), 1);

    RuntimeSettings settings;
    settings.gateway_port = test::free_port();
    settings.control_port = test::free_port();
    settings.gateway_wait_limit = std::chrono::seconds(60);
    settings.gateway_wait_interval = std::chrono::milliseconds(200);
    manager_ = RuntimeManager::with_home(home_.path(), settings);
    fs::create_directories(manager_->paths().runtime_dir.parent_path());
    fs::create_directory_symlink(*packaged, manager_->paths().runtime_dir);
  }

  void TearDown() override {
    if (manager_) stop_our_gateway();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  std::optional<pid_t> gateway_pid() const {
    return manager_->inner().gateway_child.with_locked(
        [](const std::optional<platform::Process>& child) -> std::optional<pid_t> {
          if (!child) return std::nullopt;
          return child->pid();
        });
  }

  void stop_our_gateway() {
    manager_->inner().gateway_child.with_locked([](std::optional<platform::Process>& child) {
      if (!child) return;
      // The gateway leads its own process group; its helpers go with it.
      ::kill(-child->pid(), SIGKILL);
      (void)child->wait();
      child.reset();
    });
  }

  bool gateway_log_mentions(const std::string& text, std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      auto log = platform::read_file(manager_->paths().gateway_log_path);
      if (log && log->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  test::TempDir home_;
  std::optional<std::string> saved_home_;
  std::optional<RuntimeManager> manager_;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
};

TEST_F(RealChannelsAndSkills, ConnectingTelegramRestartsTheGatewayWhichListensAgainWithTheChannel) {
  ASSERT_TRUE(start_gateway_blocking(*manager_, app_));
  auto first = gateway_pid();
  ASSERT_TRUE(first);

  ChannelDraft draft{.bot_token = "  123456789:made-up-token-for-tests  "};
  auto detail = connect_embedded_channel(*manager_, app_, "telegram", draft);
  ASSERT_TRUE(detail) << detail.error() << "\n"
                      << platform::read_file(manager_->paths().gateway_log_path).value_or("");
  EXPECT_EQ(detail->status, "connected");
  EXPECT_TRUE(detail->connected);

  auto second = gateway_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_NE(::kill(*first, 0), 0) << "the gateway before the change still runs";
  EXPECT_TRUE(gateway_listener_detected(manager_->settings()));
  // The restarted runtime read the entry: it starts its Telegram provider (which then
  // cannot reach Telegram, and must not take the gateway down).
  EXPECT_TRUE(
      gateway_log_mentions("[telegram] [default] starting provider", std::chrono::seconds(30)));
  auto config = read_or_init_openclaw_config(manager_->paths());
  EXPECT_EQ(config["channels"]["telegram"]["botToken"], "123456789:made-up-token-for-tests");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(gateway_listener_detected(manager_->settings()));

  auto listed = list_channels(*manager_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[1].id, "telegram");
  EXPECT_EQ((*listed)[1].status, "connected");

  auto disconnected = disconnect_embedded_channel(*manager_, app_, "telegram");
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(disconnected->status, "not_connected");
  EXPECT_FALSE(read_or_init_openclaw_config(manager_->paths()).contains("channels"));
  EXPECT_TRUE(gateway_listener_detected(manager_->settings()));
}

TEST_F(RealChannelsAndSkills, AConnectThatCannotWriteTheConfigFailsClearlyAndLosesNothing) {
  ASSERT_TRUE(start_gateway_blocking(*manager_, app_));
  auto gateway = gateway_pid();
  ASSERT_TRUE(gateway);
  fs::path config_path = embedded_openclaw_config_path(manager_->paths());
  auto before = platform::read_file(config_path);
  ASSERT_TRUE(before) << before.error();

  ChannelDraft draft{.bot_token = "123456789:made-up-token-for-tests"};
  Result<ChannelDetail> refused = fail("not tried");
  {
    // Room for the old file, not for the new one with the channel in it.
    FileSizeLimit full(before->size() + 8);
    refused = connect_embedded_channel(*manager_, app_, "telegram", draft);
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to write OpenClaw config " + config_path.string() + ": File too large");

  // The previous file is intact, no half-written copy is left beside it, and the
  // gateway was not restarted for a change that did not happen.
  EXPECT_EQ(platform::read_file(config_path).value_or(""), *before);
  for (const auto& entry : fs::directory_iterator(config_path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(gateway_pid(), gateway);
  EXPECT_TRUE(gateway_listener_detected(manager_->settings()));
  auto listed = list_channels(*manager_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[1].status, "not_connected");

  // With room again, the same connect goes through.
  auto connected = connect_embedded_channel(*manager_, app_, "telegram", draft);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(connected->connected);
  auto config = read_or_init_openclaw_config(manager_->paths());
  EXPECT_EQ(config["channels"]["telegram"]["botToken"], "123456789:made-up-token-for-tests");
}

TEST_F(RealChannelsAndSkills, ChannelsWhosePluginsTheRuntimeCannotLoadAreNotOffered) {
  EXPECT_EQ(runtime_supports_channel(manager_->paths(), "telegram"), true);
  for (auto [id, text] : {std::pair{"discord", "Discord"}, std::pair{"feishu", "Feishu"}}) {
    EXPECT_EQ(runtime_supports_channel(manager_->paths(), id), false) << id;
    ChannelDraft draft{.app_id = "cli_a", .app_secret = "s", .bot_token = "t"};
    auto verified = verify_embedded_channel(*manager_, id, draft);
    ASSERT_FALSE(verified) << id;
    EXPECT_EQ(verified.error(),
              std::string(text) + " is not supported by the installed OpenClaw runtime.");
  }
}

TEST_F(RealChannelsAndSkills, TheRuntimeListsTheInstalledSkillsAndHonoursADisabledOne) {
  CoreState state(*manager_, builtin_skill_items());
  ASSERT_TRUE(sync_builtin_skills(state));
  ASSERT_TRUE(toggle_skill(state, "plexmint-image-models", false));

  auto output = run_openclaw_cli(*manager_, {"skills", "list", "--json"});
  ASSERT_TRUE(output) << output.error();
  auto listed = parse_json_from_mixed_output(*output);
  ASSERT_TRUE(listed) << *output;

  std::map<std::string, nlohmann::json> ours;
  for (const auto& skill : (*listed)["skills"]) {
    if (skill.value("source", "") == "openclaw-managed") ours[skill["name"]] = skill;
  }
  ASSERT_EQ(ours.size(), 3u) << listed->dump(2);
  for (const auto& item : state.skills.get()) {
    ASSERT_TRUE(ours.contains(item.name)) << item.name;
    const auto& skill = ours[item.name];
    EXPECT_EQ(skill["description"], item.description);
    EXPECT_EQ(skill["homepage"], "https://plexmint.ai");
    EXPECT_EQ(skill["disabled"], item.id == "plexmint-image-models") << item.name;
    // The documents require PLEXMINT_KEY, which this environment does not set.
    EXPECT_EQ(skill["missing"]["env"], nlohmann::json::array({"PLEXMINT_KEY"}));
  }
}

}  // namespace
}  // namespace quillfen
