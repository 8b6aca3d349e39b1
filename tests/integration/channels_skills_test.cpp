// Channels and built-in skills against the real packaged OpenClaw runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "app/core_state.h"
#include "app/commands/skill_commands.h"
#include "runtime/skill_templates.h"
#include "platform/atomic_file.h"
#include "runtime/channels.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_manifest.h"
#include "support/real_runtime.h"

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

class RealChannelsAndSkills : public test::RealRuntimeTest {
 protected:
  bool gateway_log_mentions(const std::string& text, std::chrono::seconds timeout) const {
    return wait_until([&] { return gateway_log().find(text) != std::string::npos; }, timeout);
  }
};

TEST_F(RealChannelsAndSkills, ConnectingTelegramRestartsTheGatewayWhichListensAgainWithTheChannel) {
  ASSERT_TRUE(start_gateway_blocking(*manager_, app_));
  auto first = gateway_pid();
  ASSERT_TRUE(first);

  ChannelDraft draft{.bot_token = "  123456789:made-up-token-for-tests  "};
  auto detail = connect_embedded_channel(*manager_, app_, "telegram", draft);
  ASSERT_TRUE(detail) << detail.error() << "\n" << gateway_log();
  // Saved and enabled; the restarted gateway's probe may already have found the made-up
  // token wrong.
  EXPECT_TRUE(detail->status == "connected" || detail->status == "error") << detail->status;
  EXPECT_EQ(detail->connected, detail->status == "connected");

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

  // The made-up token cannot work (Telegram refuses it, or cannot be reached from
  // here): the channel reads "error" with OpenClaw's reason, and the gateway stays up.
  std::optional<ChannelSummary> telegram;
  EXPECT_TRUE(wait_until(
      [&] {
        auto listed = list_channels(*manager_);
        if (!listed) return false;
        telegram = (*listed)[1];
        return telegram->status == "error";
      },
      std::chrono::seconds(40)))
      << (telegram ? to_json(*telegram).dump() : "no list") << "\n" << gateway_log();
  ASSERT_TRUE(telegram);
  EXPECT_EQ(telegram->id, "telegram");
  EXPECT_FALSE(telegram->connected);
  EXPECT_FALSE(telegram->last_error.value_or("").empty());
  EXPECT_TRUE(gateway_online(*manager_));
  // The failing channel can be disconnected from its error state.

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

// Discord and Feishu come as plugin packages inside the runtime: connecting either with
// made-up credentials loads its plugin from the installed copy, the gateway stays up, the
// channel reads "error" with OpenClaw's reason, and nothing is downloaded for it.
TEST_F(RealChannelsAndSkills, DiscordAndFeishuLoadFromTheInstalledRuntimeAndReportBadCredentials) {
  // Any npm call of the runtime would go to a closed loopback port, never to the network.
  set_env("npm_config_registry", "http://127.0.0.1:9/");
  auto files_before = runtime_manifest_text(*packaged_);
  ASSERT_TRUE(files_before) << files_before.error();
  ASSERT_TRUE(start_gateway_blocking(*manager_, app_));

  struct Case {
    const char* id;
    ChannelDraft draft;
    const char* loaded_line;
    std::size_t row;  // in the list: feishu, telegram, discord
  };
  const std::vector<Case> cases = {
      {"discord",
       {.bot_token = "MTIzNDU2Nzg5MDEyMzQ1Njc4.made-up.token-for-tests"},
       "[discord] [default] starting provider",
       2},
      {"feishu",
       {.app_id = "cli_madeup0000000000", .app_secret = "made-up-secret-for-tests"},
       "starting feishu[default]",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(runtime_supports_channel(manager_->paths(), c.id), true);
    auto detail = connect_embedded_channel(*manager_, app_, c.id, c.draft);
    ASSERT_TRUE(detail) << detail.error() << "\n" << gateway_log();
    // Saved and enabled; OpenClaw may have found the credentials wrong already (its probe
    // is sent as soon as the restarted gateway answers), else it does below.
    EXPECT_TRUE(detail->status == "connected" || detail->status == "error") << detail->status;

    // The plugin is loaded from the installed copy of the runtime, and its provider starts.
    auto plugins = read_or_init_openclaw_config(manager_->paths())["plugins"];
    fs::path plugin_dir =
        manager_->paths().runtime_dir / "npm-global/lib/node_modules/@openclaw" / c.id;
    EXPECT_NE(std::find(plugins["load"]["paths"].begin(), plugins["load"]["paths"].end(),
                        plugin_dir.string()),
              plugins["load"]["paths"].end())
        << plugins.dump(2);
    EXPECT_EQ(plugins["entries"][c.id]["enabled"], true);
    EXPECT_TRUE(gateway_log_mentions(std::string("[plugins] loading ") + c.id + " from ",
                                     std::chrono::seconds(30)))
        << gateway_log();
    EXPECT_TRUE(gateway_log_mentions(c.loaded_line, std::chrono::seconds(30))) << gateway_log();

    std::optional<ChannelSummary> row;
    EXPECT_TRUE(wait_until(
        [&] {
          auto listed = list_channels(*manager_);
          if (!listed) return false;
          row = (*listed)[c.row];
          return row->status == "error";
        },
        std::chrono::seconds(40)))
        << (row ? to_json(*row).dump() : "no list") << "\n" << gateway_log();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, c.id);
    EXPECT_FALSE(row->connected);
    EXPECT_FALSE(row->last_error.value_or("").empty());
    // Still up a while after its channel failed.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(gateway_online(*manager_)) << gateway_log();

    auto disconnected = disconnect_embedded_channel(*manager_, app_, c.id);
    ASSERT_TRUE(disconnected) << disconnected.error();
    EXPECT_EQ(disconnected->status, "not_connected");
  }

  auto files_after = runtime_manifest_text(*packaged_);
  ASSERT_TRUE(files_after) << files_after.error();
  EXPECT_TRUE(*files_after == *files_before) << "the runtime's files changed";
  EXPECT_FALSE(fs::exists(manager_->paths().state_dir / "npm"));
  EXPECT_FALSE(fs::exists(home_.path() / ".npm/_cacache"));
}

TEST_F(RealChannelsAndSkills, TheRuntimeListsTheInstalledSkillsAndHonoursADisabledOne) {
  CoreState state(*manager_, builtin_skill_items());
  ASSERT_TRUE(state.skills.sync(state.runtime));
  ASSERT_TRUE(state.skills.toggle(state.runtime, "plexmint-image-models", false));

  auto output = run_openclaw_cli(*manager_, {"skills", "list", "--json"});
  ASSERT_TRUE(output) << output.error();
  auto listed = parse_json_from_mixed_output(*output);
  ASSERT_TRUE(listed) << *output;

  std::map<std::string, nlohmann::json> ours;
  for (const auto& skill : (*listed)["skills"]) {
    if (skill.value("source", "") == "openclaw-managed") ours[skill["name"]] = skill;
  }
  ASSERT_EQ(ours.size(), 3u) << listed->dump(2);
  for (const auto& item : state.skills.items()) {
    ASSERT_TRUE(ours.contains(item.name)) << item.name;
    const auto& skill = ours[item.name];
    EXPECT_EQ(skill["description"], item.description);
    EXPECT_EQ(skill["homepage"], "https://plexmint.ai");
    EXPECT_EQ(skill["disabled"], item.id == "plexmint-image-models") << item.name;
    // The documents require PLEXMINT_KEY, which this environment does not set.
    EXPECT_EQ(skill["missing"]["env"], nlohmann::json::array({"PLEXMINT_KEY"}));
  }
}

// OpenClaw's own listing of the skills, by name; empty with a message when it failed.
std::map<std::string, nlohmann::json> listed_skills(const RuntimeManager& runtime) {
  std::map<std::string, nlohmann::json> by_name;
  auto output = run_openclaw_cli(runtime, {"skills", "list", "--json"});
  if (!output) {
    ADD_FAILURE() << output.error();
    return by_name;
  }
  auto listed = parse_json_from_mixed_output(*output);
  if (!listed) {
    ADD_FAILURE() << *output;
    return by_name;
  }
  for (const auto& skill : (*listed)["skills"]) by_name[skill.value("name", "")] = skill;
  return by_name;
}

TEST_F(RealChannelsAndSkills, ASkillGivenItsKeyIsEligibleAndWithoutItNotAgain) {
  CoreState state(*manager_, builtin_skill_items());
  ASSERT_TRUE(state.skills.sync(state.runtime));
  const std::string id = "plexmint-music-models";
  auto item = state.skills.set_key(state.runtime, id, "pm-test-key-1234");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->eligible, true);

  auto with_key = listed_skills(*manager_);
  for (const auto& skill : state.skills.items()) {
    ASSERT_TRUE(with_key.contains(skill.name)) << skill.name;
    const auto& listed = with_key[skill.name];
    // Only the keyed skill changed.
    EXPECT_EQ(listed.value("eligible", false), skill.id == id) << listed.dump(2);
    EXPECT_EQ(listed["missing"]["env"], skill.id == id ? nlohmann::json::array()
                                                       : nlohmann::json::array({"PLEXMINT_KEY"}))
        << skill.name;
  }

  auto removed = state.skills.set_key(state.runtime, id, std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->eligible, false);
  auto without_key = listed_skills(*manager_)[item->name];
  EXPECT_EQ(without_key.value("eligible", true), false) << without_key.dump(2);
  EXPECT_EQ(without_key["missing"]["env"], nlohmann::json::array({"PLEXMINT_KEY"}));
}

}  // namespace
}  // namespace quillfen
