/*
 * Tests how channel settings move between user drafts, the runtime's JSON configuration file and
 * the detail rows the interface shows. Pure functions come first: catalogue lookup, building an
 * entry from a draft, deriving status from a saved entry, and merging a live status answer into
 * that status. Then file-backed flows run against a temporary home: listing, verifying, and
 * connecting or disconnecting. Connecting and disconnecting rewrite the file and restart the
 * gateway. When the restart fails, the previous file is put back. Plugin detection decides whether
 * a saved channel can run at all, and it is checked only after the credentials.
 */
#include "runtime/channels.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Builds a draft carrying only a bot token, the single credential that both "telegram" and
// "discord" take.
ChannelDraft token_draft(std::optional<std::string> token) {
  return ChannelDraft{.app_id = std::nullopt, .app_secret = std::nullopt, .bot_token = token};
}

// Builds a draft carrying only the app id and secret that "feishu" needs, with no token.
ChannelDraft feishu_draft(std::optional<std::string> app_id,
                          std::optional<std::string> app_secret) {
  return ChannelDraft{.app_id = app_id, .app_secret = app_secret, .bot_token = std::nullopt};
}

// A home whose runtime is not installed: gateway restarts fail at once.
struct ChannelHome {
  TempDir home;
  // The default member initializer reads `home.path()`, so `home` must stay declared before
  // `manager`, because members are initialized in declaration order.
  RuntimeManager manager = RuntimeManager::with_home(home.path(), test::fast_settings());
  // Shared because the connect and disconnect calls take the handle by shared pointer.
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();

  // Derived from the manager's own paths, so tests read and write the very file the code under
  // test uses.
  std::filesystem::path config_path() const {
    return embedded_openclaw_config_path(manager.paths());
  }
  void write_config(const std::string& text) const { write_text(config_path(), text); }
  // Parses the file anew on each call, so it shows the latest write; it throws if the file is
  // missing or not valid JSON.
  nlohmann::json config() const { return nlohmann::json::parse(read_text(config_path())); }
};

// Lookup is exact: a different case, a leading space, an unknown id and the empty string all fail,
// and the error text echoes the id unchanged.
TEST(ChannelCatalogue, NamesTheThreeChannelsAndRejectsEverythingElseExactly) {
  EXPECT_EQ(channel_name("telegram").value(), "Telegram");
  EXPECT_EQ(channel_name("discord").value(), "Discord");
  EXPECT_EQ(channel_name("feishu").value(), "Feishu");
  for (std::string id : {"Telegram", " telegram", "slack", ""}) {
    EXPECT_EQ(channel_name(id).error(), "Unsupported channel provider: " + id);
  }
}

// Credentials are trimmed before the blank check, and the trim covers tabs and the ideographic
// space U+3000. For "feishu" the app id is checked first, so two blank values report the id. An
// unknown provider fails even when it carries a token.
TEST(BuildChannelConfig, RejectsMissingOrBlankCredentialsWithTheChannelsOwnText) {
  struct Case {
    std::string id;
    ChannelDraft draft;
    std::string error;
  };
  std::vector<Case> cases = {
      {"telegram", token_draft(std::nullopt), "Telegram Bot Token is required."},
      {"telegram", token_draft("   \t"), "Telegram Bot Token is required."},
      {"discord", token_draft("\u3000"), "Discord Bot Token is required."},
      {"feishu", feishu_draft(" ", " "), "Feishu App ID is required."},
      {"feishu", feishu_draft(std::nullopt, "secret"), "Feishu App ID is required."},
      {"feishu", feishu_draft("cli_1", "  "), "Feishu App Secret is required."},
      {"slack", token_draft("x"), "Unsupported channel provider: slack"},
  };
  // Each case must fail; the id is streamed into the failure message so a broken row can be
  // identified.
  for (const auto& c : cases) {
    auto built = build_channel_config(c.id, c.draft);
    ASSERT_FALSE(built) << c.id;
    EXPECT_EQ(built.error(), c.error) << c.id;
  }
}

// Values are stored trimmed. "discord" stores its token under "token", not "botToken". "feishu"
// gets fixed domain, policy and allowFrom members, and any bot token in its draft is ignored.
TEST(BuildChannelConfig, WritesTrimmedValuesAndDiscordsTokenUnderTheKeyTheRuntimeAccepts) {
  EXPECT_EQ(build_channel_config("telegram", token_draft(" abc ")).value(),
            (nlohmann::json{{"enabled", true}, {"botToken", "abc"}}));
  EXPECT_EQ(build_channel_config("discord", token_draft("\tdef\n")).value(),
            (nlohmann::json{{"enabled", true}, {"token", "def"}}));
  ChannelDraft everything{.app_id = " cli_1 ", .app_secret = " s3 ", .bot_token = "unused"};
  EXPECT_EQ(build_channel_config("feishu", everything).value(), nlohmann::json::parse(R"({
    "enabled": true, "appId": "cli_1", "appSecret": "s3", "domain": "feishu",
    "groupPolicy": "open", "dmPolicy": "open", "allowFrom": ["*"]})"));
}

// No entry, a null entry, or a channels value that is not an object all read as not_connected with
// no error. An entry that exists but is blank, disabled or not an object reads as error with that
// channel's incomplete text. A non-boolean "enabled" is ignored, and "feishu" needs no "enabled"
// at all. A disabled entry still yields its trimmed draft ("t1"). For "discord", a blank "token"
// falls back to the older "botToken" key.
TEST(ChannelDetailFromChannels, DerivesTheStatusFromTheEntryAlone) {
  struct Case {
    std::string name;
    std::string id;
    std::string channels;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<ChannelDraft> draft;
  };
  std::vector<Case> cases = {
      {"no entry", "telegram", "{}", "not_connected", std::nullopt, std::nullopt},
      {"null entry", "telegram", R"({"telegram": null})", "not_connected", std::nullopt,
       std::nullopt},
      {"channels not an object", "telegram", "[1]", "not_connected", std::nullopt, std::nullopt},
      {"blank token", "telegram", R"({"telegram": {"enabled": true, "botToken": "  "}})", "error",
       "Saved Telegram configuration is incomplete.", std::nullopt},
      {"disabled", "telegram", R"({"telegram": {"enabled": false, "botToken": " t1 "}})", "error",
       "Saved Telegram configuration is incomplete.", token_draft("t1")},
      {"enabled of another type", "telegram", R"({"telegram": {"enabled": "no", "botToken": "t"}})",
       "connected", std::nullopt, token_draft("t")},
      {"entry not an object", "discord", R"({"discord": "token"})", "error",
       "Saved Discord configuration is incomplete.", std::nullopt},
      {"discord token", "discord", R"({"discord": {"token": "d1"}})", "connected", std::nullopt,
       token_draft("d1")},
      {"discord legacy botToken", "discord", R"({"discord": {"botToken": "d0", "token": " "}})",
       "connected", std::nullopt, token_draft("d0")},
      {"feishu without enabled", "feishu", R"({"feishu": {"appId": "a", "appSecret": "b"}})",
       "connected", std::nullopt, feishu_draft("a", "b")},
      {"feishu without secret", "feishu", R"({"feishu": {"appId": "a"}})", "error",
       "Saved Feishu configuration is incomplete.", std::nullopt},
      {"unknown id with an entry", "slack", R"({"slack": {"botToken": "x"}})", "error",
       "Saved channel configuration is incomplete.", std::nullopt},
  };
  // `connected` must agree with `status == "connected"` in every case, so the two fields never
  // drift apart.
  for (const auto& c : cases) {
    ChannelDetail detail =
        channel_detail_from_channels(c.id, nlohmann::json::parse(c.channels), std::nullopt);
    EXPECT_EQ(detail.status, c.status) << c.name;
    EXPECT_EQ(detail.connected, c.status == "connected") << c.name;
    EXPECT_EQ(detail.last_error, c.last_error) << c.name;
    EXPECT_EQ(detail.draft, c.draft) << c.name;
  }
}

// A supplied last error replaces the derived one, even for "discord", which has no entry here and
// would otherwise have no error at all.
TEST(ChannelDetailFromChannels, AGivenLastErrorWinsOverTheDerivedOne) {
  auto channels = nlohmann::json::parse(R"({"telegram": {"botToken": ""}})");
  EXPECT_EQ(channel_detail_from_channels("telegram", channels, "boom").last_error, "boom");
  EXPECT_EQ(channel_detail_from_channels("discord", channels, "boom").last_error, "boom");
}

// The fourth argument says whether the runtime can run the channel. A saved entry then becomes an
// error with the unsupported text, while keeping its draft so the user can still see it. A channel
// without an entry stays not_connected.
TEST(ChannelDetailFromChannels, AChannelTheRuntimeCannotRunIsNeverReportedConnected) {
  auto channels = nlohmann::json::parse(R"({"discord": {"enabled": true, "token": "d"}})");
  ChannelDetail detail = channel_detail_from_channels("discord", channels, std::nullopt, false);
  EXPECT_FALSE(detail.connected);
  EXPECT_EQ(detail.status, "error");
  EXPECT_EQ(detail.last_error, "Discord is not supported by the installed OpenClaw runtime.");
  EXPECT_EQ(detail.draft, token_draft("d"));
  EXPECT_EQ(channel_detail_from_channels("feishu", channels, std::nullopt, false).status,
            "not_connected");
}

// Only accounts under the channel's own id that are enabled and held in an array count. A
// non-empty, trimmed "lastError" wins. Otherwise a probe with ok false supplies its "error". An
// empty lastError counts as no error, so the second account's "boom" is the one reported.
TEST(LiveChannelStatus, AConnectedChannelThatOpenClawReportsFailingReadsErrorWithItsReason) {
  struct Case {
    std::string name;
    std::string live;  // a channels.status answer
    std::string status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"running without error", R"({"channelAccounts": {"telegram": [
         {"accountId": "default", "enabled": true, "running": true, "lastError": null}]}})",
       "connected", std::nullopt},
      {"last error", R"({"channelAccounts": {"telegram": [
         {"enabled": true, "lastError": "  401: Unauthorized \n"}]}})",
       "error", "401: Unauthorized"},
      {"failed probe", R"({"channelAccounts": {"telegram": [
         {"enabled": true, "lastError": null, "probe": {"ok": false, "error": "fetch failed"}}]}})",
       "error", "fetch failed"},
      {"passed probe", R"({"channelAccounts": {"telegram": [
         {"enabled": true, "probe": {"ok": true, "error": null}}]}})",
       "connected", std::nullopt},
      {"second account fails", R"({"channelAccounts": {"telegram": [
         {"enabled": true, "lastError": ""}, {"enabled": true, "lastError": "boom"}]}})",
       "error", "boom"},
      {"disabled account", R"({"channelAccounts": {"telegram": [
         {"enabled": false, "lastError": "old"}]}})",
       "connected", std::nullopt},
      {"another channel fails", R"({"channelAccounts": {"discord": [{"lastError": "x"}]}})",
       "connected", std::nullopt},
      {"odd shapes", R"({"channelAccounts": {"telegram": {"lastError": "x"}}})", "connected",
       std::nullopt},
      {"no accounts", R"({"ts": 1})", "connected", std::nullopt},
  };
  // The base entry is a fully configured telegram channel, so every case starts from "connected"
  // before the live answer is applied.
  auto channels = nlohmann::json::parse(R"({"telegram": {"enabled": true, "botToken": "t"}})");
  for (const auto& c : cases) {
    ChannelDetail detail = channel_detail_from_channels("telegram", channels, std::nullopt);
    apply_live_channel_status(detail, nlohmann::json::parse(c.live));
    EXPECT_EQ(detail.status, c.status) << c.name;
    EXPECT_EQ(detail.connected, c.status == "connected") << c.name;
    EXPECT_EQ(detail.last_error, c.error) << c.name;
  }
  // Only a channel configured as connected is changed.
  ChannelDetail absent = channel_detail_from_channels("discord", channels, std::nullopt);
  apply_live_channel_status(absent, nlohmann::json::parse(
                                        R"({"channelAccounts": {"discord": [{"lastError": "x"}]}})"));
  EXPECT_EQ(absent.status, "not_connected");
  EXPECT_EQ(absent.last_error, std::nullopt);
}

// `dump()` keeps insertion order, so comparing exact strings pins the key order. The summary is
// the same head closed straight after lastError, without fields and draft.
TEST(ChannelJson, KeepsTheInterfacesKeysInDeclarationOrder) {
  ChannelDetail detail = channel_detail_from_channels(
      "feishu", nlohmann::json::parse(R"({"feishu": {"appId": "a", "appSecret": "b"}})"),
      std::nullopt);
  const std::string head =
      R"j({"id":"feishu","name":"Feishu (Lark)","description":"AI in Feishu groups via )j"
      R"j(WebSocket.","connected":true,"status":"connected","lastError":null)j";
  EXPECT_EQ(to_json(detail).dump(),
            head + R"(,"fields":["appId","appSecret"],"draft":{"appId":"a","appSecret":"b",)"
                   R"("botToken":null}})");
  EXPECT_EQ(to_json(channel_summary(detail)).dump(), head + "}");
}

// Draft values are kept untrimmed, and null is treated like absence. A member of another type
// fails with an error that names its key.
TEST(ChannelDraftJson, AcceptsStringsNullAndAbsenceAndNamesAWrongType) {
  auto draft = channel_draft_from_json(Json::parse(R"({"appId": null, "botToken": " t "})"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(*draft, token_draft(" t "));
  auto wrong = channel_draft_from_json(Json::parse(R"({"appSecret": 7})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected a string or null at appSecret");
}

// With no configuration file, every row is not_connected and the rows come in the fixed order
// feishu, telegram, discord. Listing also writes a minimal file as a side effect.
TEST(ListChannels, WithoutChannelsAnswersThreeUnconnectedRowsInOrder) {
  ChannelHome home;
  auto rows = list_channels(home.manager);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    ids.push_back(row.id);
    EXPECT_EQ(row.status, "not_connected");
    EXPECT_FALSE(row.connected);
    EXPECT_EQ(row.last_error, std::nullopt);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"feishu", "telegram", "discord"}));
  // The minimal configuration was created on the way.
  EXPECT_EQ(read_text(home.config_path()), "{\n  \"gateway\": {},\n  \"meta\": {}\n}\n");
}

// Rows keep the catalogue order: index 0 is feishu (complete without "enabled"), 1 is telegram
// (blank token, so error), and 2 is discord (no entry).
TEST(ListChannels, ReadsEachChannelFromTheFile) {
  ChannelHome home;
  home.write_config(R"({"meta": {}, "channels": {
      "telegram": {"enabled": true, "botToken": "  "},
      "feishu": {"appId": "a", "appSecret": "b"}}})");
  auto rows = list_channels(home.manager);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0].status, "connected");
  EXPECT_EQ((*rows)[1].status, "error");
  EXPECT_EQ((*rows)[1].last_error, "Saved Telegram configuration is incomplete.");
  EXPECT_EQ((*rows)[2].status, "not_connected");
}

// An id outside the catalogue is answered with a generic row with no fields rather than an error.
// Once an entry is saved for it, the row shows the generic incomplete text.
TEST(ChannelDetail, AnswersTheGenericRowForAnIdentifierOutsideTheCatalogue) {
  ChannelHome home;
  auto detail = channel_detail(home.manager, "slack");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->name, "Channel");
  EXPECT_EQ(detail->description, "Connect OpenClaw to an external bot.");
  EXPECT_TRUE(detail->fields.empty());
  EXPECT_EQ(detail->status, "not_connected");

  home.write_config(R"({"channels": {"slack": {"botToken": "x"}}})");
  detail = channel_detail(home.manager, "slack");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->status, "error");
  EXPECT_EQ(detail->last_error, "Saved channel configuration is incomplete.");
}

// Verifying only checks the draft; the configuration file must still not exist afterwards.
TEST(VerifyChannel, AnswersReadyWithoutWritingAnything) {
  ChannelHome home;
  auto verified = verify_embedded_channel(home.manager, "feishu", feishu_draft("a", "b"));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(
      to_json(*verified).dump(),
      R"({"ok":true,"status":"verified","message":"Feishu configuration is ready to connect."})");
  EXPECT_FALSE(std::filesystem::exists(home.config_path()));
}

// A present id with a blank secret reports the secret. Both blank reports the id, which shows the
// id check runs first.
TEST(VerifyChannel, ChecksFeishuAppIdBeforeTheSecretAndRejectsUnknownChannels) {
  ChannelHome home;
  EXPECT_EQ(verify_embedded_channel(home.manager, "feishu", feishu_draft("cli", " ")).error(),
            "Feishu App Secret is required.");
  EXPECT_EQ(verify_embedded_channel(home.manager, "feishu", feishu_draft(" ", " ")).error(),
            "Feishu App ID is required.");
  EXPECT_EQ(verify_embedded_channel(home.manager, "wechat", token_draft("t")).error(),
            "Unsupported channel provider: wechat");
}

// An installed OpenClaw package that bundles only the Telegram plugin, as the pinned
// runtime does.
void install_package_with_telegram_only(const RuntimePaths& paths) {
  // Only the telegram manifest exists under the package's bundled extensions, so telegram is the
  // one channel detected as bundled.
  auto package = paths.runtime_dir / "npm-global/lib/node_modules/openclaw";
  write_text(package / "package.json", R"({"name": "openclaw", "version": "2026.5.28"})");
  write_text(package / "dist/extensions/telegram/openclaw.plugin.json", R"({"id": "telegram"})");
}

// With no package installed, support is unknown (nullopt), which is kept distinct from a definite
// false once a package exists.
TEST(RuntimeSupport, IsUnknownWithoutARuntimeAndFollowsTheBundledPlugins) {
  ChannelHome home;
  EXPECT_EQ(runtime_supports_channel(home.manager.paths(), "discord"), std::nullopt);
  install_package_with_telegram_only(home.manager.paths());
  EXPECT_EQ(runtime_supports_channel(home.manager.paths(), "telegram"), true);
  EXPECT_EQ(runtime_supports_channel(home.manager.paths(), "discord"), false);
  EXPECT_EQ(runtime_supports_channel(home.manager.paths(), "feishu"), false);
}

// A channel plugin package beside openclaw, as npm installs it into the runtime's prefix.
void install_channel_plugin(const RuntimePaths& paths, const std::string& id,
                            const std::string& package_json, bool with_manifest = true) {
  // Places the plugin under the scoped package directory. With `with_manifest` false, only
  // package.json is written.
  auto plugin = paths.runtime_dir / "npm-global/lib/node_modules/@openclaw" / id;
  write_text(plugin / "package.json", package_json);
  if (with_manifest) write_text(plugin / "openclaw.plugin.json", R"({"id": ")" + id + R"("})");
}

// A plugin counts only if its manifest exists and the host version meets its requirement. That
// requirement is "openclaw.compat.pluginApi", or "peerDependencies.openclaw" when pluginApi is
// absent. Versions compare component by component: a host at x.5.28 fails ">=x.6.1", because 5 < 6
// decides before 28 is looked at. A prerelease suffix on the host still meets a requirement of the
// same numbers.
TEST(RuntimeSupport, ACarriedPluginCountsOnlyWhenItAcceptsTheInstalledOpenClaw) {
  struct Case {
    const char* what;
    const char* host_version;
    std::string plugin_package;
    bool with_manifest;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"plugin API of the same release", "2026.6.11",
       R"({"version": "2026.6.11", "openclaw": {"compat": {"pluginApi": ">=2026.6.11"}}})", true,
       true},
      {"older plugin on a newer runtime", "2026.7.35",
       R"({"openclaw": {"compat": {"pluginApi": ">=2026.6.11"}}})", true, true},
      {"plugin API newer than the runtime", "2026.6.11",
       R"({"openclaw": {"compat": {"pluginApi": ">=2026.6.12"}}})", true, false},
      {"newer month, smaller day", "2026.5.28",
       R"({"openclaw": {"compat": {"pluginApi": ">=2026.6.1"}}})", true, false},
      {"only the peer requirement, too new", "2026.5.28",
       R"({"peerDependencies": {"openclaw": ">=2026.6.11"}})", true, false},
      {"only the peer requirement, met", "2026.6.11-beta.2",
       R"({"peerDependencies": {"openclaw": ">=2026.6.11"}})", true, true},
      {"no plugin manifest", "2026.6.11",
       R"({"openclaw": {"compat": {"pluginApi": ">=2026.6.11"}}})", false, false},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps one case's plugin files from leaking into the next.
    ChannelHome home;
    const RuntimePaths& paths = home.manager.paths();
    write_text(paths.runtime_dir / "npm-global/lib/node_modules/openclaw/package.json",
               std::string(R"({"name": "openclaw", "version": ")") + c.host_version + R"("})");
    install_channel_plugin(paths, "discord", c.plugin_package, c.with_manifest);
    EXPECT_EQ(runtime_supports_channel(paths, "discord"), c.supported) << c.what;
    // `installed_channel_plugin` must agree with `runtime_supports_channel` in every case.
    EXPECT_EQ(installed_channel_plugin(paths, "discord").has_value(), c.supported) << c.what;
    // The package of one channel says nothing about another.
    EXPECT_EQ(runtime_supports_channel(paths, "feishu"), false) << c.what;
  }
}

// Missing credentials are reported before missing support. Connect refuses an unsupported channel
// before it writes, so the configuration file is never created.
TEST(VerifyChannel, RefusesAChannelWhosePluginTheInstalledRuntimeLacks) {
  ChannelHome home;
  install_package_with_telegram_only(home.manager.paths());
  EXPECT_EQ(verify_embedded_channel(home.manager, "discord", token_draft("d")).error(),
            "Discord is not supported by the installed OpenClaw runtime.");
  EXPECT_EQ(verify_embedded_channel(home.manager, "feishu", feishu_draft("a", "b")).error(),
            "Feishu is not supported by the installed OpenClaw runtime.");
  // Missing credentials are still named first.
  EXPECT_EQ(verify_embedded_channel(home.manager, "discord", token_draft(" ")).error(),
            "Discord Bot Token is required.");
  EXPECT_TRUE(verify_embedded_channel(home.manager, "telegram", token_draft("t")));

  auto connected = connect_embedded_channel(home.manager, home.app, "discord", token_draft("d"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "Discord is not supported by the installed OpenClaw runtime.");
  EXPECT_FALSE(std::filesystem::exists(home.config_path()));
}

// Row 1 is telegram, which is bundled and stays connected. Row 2 is discord, whose saved entry the
// runtime cannot run, so it reads as an error.
TEST(ListChannels, ShowsASavedChannelTheRuntimeCannotRunAsAnError) {
  ChannelHome home;
  install_package_with_telegram_only(home.manager.paths());
  home.write_config(R"({"channels": {"discord": {"enabled": true, "token": "d"},
                                     "telegram": {"enabled": true, "botToken": "t"}}})");
  auto rows = list_channels(home.manager);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[1].status, "connected");
  EXPECT_EQ((*rows)[2].status, "error");
  EXPECT_EQ((*rows)[2].last_error, "Discord is not supported by the installed OpenClaw runtime.");
}

// A home with the fake runtime installed, whose gateway listens on a free port.
struct GatewayHome : ChannelHome {
  // Declared in the derived struct, so it is built after the base's `home` and can use
  // `home.path()`.
  test::FakeRuntime runtime{home.path() / "fake"};

  // Replaces the base's manager with one whose gateway wait is longer, then installs the fake
  // runtime into that manager's runtime directory.
  GatewayHome() {
    RuntimeSettings settings = test::fast_settings();
    settings.gateway_wait_limit = std::chrono::milliseconds(1500);
    manager = RuntimeManager::with_home(home.path(), settings);
    runtime.install(manager.paths().runtime_dir);
  }
  // Clears the manager's record of the gateway child before the base members, the temporary home
  // among them, are destroyed.
  ~GatewayHome() { manager.inner().gateway_child.set(std::nullopt); }
};

// The gateway is started first, so the connect must restart a running gateway rather than start
// one. Afterwards, exactly two gateway processes have been launched.
TEST(ConnectChannel, StoresTheTrimmedEntryRestartsOurGatewayAndAnswersTheNewDetail) {
  GatewayHome home;
  ASSERT_TRUE(start_gateway_blocking(home.manager, home.app));
  ASSERT_EQ(home.runtime.gateway_pids().size(), 1u);
  int first_gateway = home.runtime.gateway_pids()[0];

  auto detail = connect_embedded_channel(home.manager, home.app, "telegram", token_draft(" abc "));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->status, "connected");
  EXPECT_EQ(detail->draft, token_draft("abc"));
  EXPECT_EQ(home.config()["channels"]["telegram"],
            (nlohmann::json{{"enabled", true}, {"botToken", "abc"}}));

  auto pids = home.runtime.gateway_pids();
  ASSERT_EQ(pids.size(), 2u);
  // `kill` with signal 0 sends nothing and only checks that the process exists; a non-zero return
  // means the first gateway is gone.
  EXPECT_NE(::kill(first_gateway, 0), 0) << "the first gateway still runs";
  EXPECT_TRUE(gateway_listener_detected(home.manager.settings()));
}

// The old discord entry is replaced whole: its "guilds" member and old "botToken" disappear. The
// telegram entry and the top-level "models" member stay as they were.
TEST(ConnectChannel, ReplacesAnEarlierEntryWholeAndKeepsOtherChannels) {
  GatewayHome home;
  home.write_config(R"({"channels": {"discord": {"enabled": false, "botToken": "old",
      "guilds": {}}, "telegram": {"botToken": "t"}}, "models": {}})");
  auto detail = connect_embedded_channel(home.manager, home.app, "discord", token_draft("new"));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(home.config()["channels"]["discord"],
            (nlohmann::json{{"enabled", true}, {"token", "new"}}));
  EXPECT_EQ(home.config()["channels"]["telegram"], (nlohmann::json{{"botToken", "t"}}));
}

// Removing the only channel drops the "channels" member itself, not just its contents; other
// top-level members remain.
TEST(DisconnectChannel, RemovingTheLastChannelRemovesTheChannelsMember) {
  GatewayHome home;
  home.write_config(R"({"channels": {"telegram": {"enabled": true, "botToken": "t"}},
                        "models": {}})");
  auto detail = disconnect_embedded_channel(home.manager, home.app, "telegram");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->status, "not_connected");
  EXPECT_EQ(detail->draft, std::nullopt);
  EXPECT_FALSE(home.config().contains("channels"));
  EXPECT_TRUE(home.config().contains("models"));
}

// An unknown id fails before anything is written, so the file stays byte for byte the same.
TEST(DisconnectChannel, KeepsTheOtherChannelsAndRejectsUnknownIdentifiersBeforeWriting) {
  GatewayHome home;
  home.write_config(R"({"channels": {"telegram": {"botToken": "t"}, "feishu": {}},
                        "models": {}})");
  ASSERT_TRUE(disconnect_embedded_channel(home.manager, home.app, "feishu"));
  EXPECT_EQ(home.config()["channels"], (nlohmann::json{{"telegram", {{"botToken", "t"}}}}));

  std::string before = read_text(home.config_path());
  auto rejected = disconnect_embedded_channel(home.manager, home.app, "irc");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Unsupported channel provider: irc");
  EXPECT_EQ(read_text(home.config_path()), before);
}

// The file saved through `write_openclaw_config` becomes the baseline. After the gateway is set to
// exit, the failed connect must restore it exactly. The reported error is the first restart's, not
// one from the restart after the restore.
TEST(ConnectChannel, AFailedRestartPutsThePreviousFileBackAndAnswersTheFirstError) {
  GatewayHome home;
  // The state a started gateway leaves: a canonical file holding its pinned members.
  ASSERT_TRUE(start_gateway_blocking(home.manager, home.app));
  nlohmann::json config = home.config();
  config["channels"] = {{"feishu", {{"appId", "a"}, {"appSecret", "b"}}}};
  ASSERT_TRUE(write_openclaw_config(home.manager.paths(), config));
  std::string before = read_text(home.config_path());

  home.runtime.set_gateway_mode("exit");
  auto connected = connect_embedded_channel(home.manager, home.app, "telegram", token_draft("t"));
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().starts_with("OpenClaw Gateway exited before it became reachable: "))
      << connected.error();
  EXPECT_EQ(read_text(home.config_path()), before);
  // The one that was running, the failed restart, and the restart after the restore.
  EXPECT_EQ(home.runtime.gateway_pids().size(), 3u);
}

// With no runtime installed, the restart fails at once. The reported error comes from that
// restart, and the removed telegram entry is written back.
TEST(DisconnectChannel, AFailedRestartPutsTheChannelBack) {
  ChannelHome home;  // no runtime: every restart fails
  home.write_config(R"({"channels": {"telegram": {"enabled": true, "botToken": "t"}}})");
  auto disconnected = disconnect_embedded_channel(home.manager, home.app, "telegram");
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error(), "OpenClaw runtime is not installed yet.");
  EXPECT_EQ(home.config()["channels"]["telegram"]["botToken"], "t");
}

}  // namespace
}  // namespace quillfen
