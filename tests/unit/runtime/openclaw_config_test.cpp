/*
 * Tests the config-file layer of a RuntimeManager whose home is a fresh temporary directory in
 * every test. Each case seeds, links or damages the config under the state directory, then calls
 * sync, edit, write, read-or-init, the sign-in and sign-out provider helpers or the
 * connection-info lookup. It then checks the exact bytes, file modes, inode numbers and error
 * texts that result. Together the cases pin down these rules: a file that cannot be read or parsed
 * is never replaced, a call that changes nothing writes nothing, and every write is whole and in
 * one canonical layout. A commented file is also backed up once before its first rewrite. Some
 * cases repeat the same steps as another user, in a forked child that is killed mid-write, or from
 * several threads at once.
 */
#include "runtime/openclaw_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "support/other_user.h"
#include "support/test_env.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// The exact bytes sync writes when nothing can be lost: gateway before meta in byte order, a
// two-space indent, empty objects on one line and a final newline. Later tests write it back to
// show that an already minimal file is not rewritten.
constexpr const char* kMinimalText = "{\n  \"gateway\": {},\n  \"meta\": {}\n}\n";

using test::ScopedEnv;

// Default settings, except that both ports come from test::free_port, so each fixture's manager
// gets ports found free when it was built.
RuntimeSettings quiet_settings() {
  RuntimeSettings settings;
  settings.gateway_port = test::free_port();
  settings.control_port = test::free_port();
  return settings;
}

// Fixture giving every test a manager rooted in a new temporary home, plus helpers for the paths
// and the parsed contents the assertions read.
class OpenClawConfig : public ::testing::Test {
 protected:
  OpenClawConfig() : manager(RuntimeManager::with_home(home.path(), quiet_settings())) {}

  const RuntimePaths& paths() const { return manager.paths(); }
  fs::path config_file() const { return embedded_openclaw_config_path(paths()); }
  fs::path profiles_file() const {
    // Auth-profile file under the state directory that openclaw_connection_info consults for keys;
    // only the ConnectionInfo cases seed it.
    return paths().state_dir / "agents/main/agent/auth-profiles.json";
  }
  // Parses strictly and throws on anything but plain JSON, so it is used only after a call has
  // just rewritten the file, or on plain JSON the test wrote itself.
  json config() const { return json::parse(read_text(config_file())); }

  // Declared before manager because members are built in declaration order, and the manager's
  // initializer reads home.path().
  TempDir home;
  RuntimeManager manager;
};

TEST_F(OpenClawConfig, SyncWritesTheMinimalDocumentOnlyWhereNothingCanBeLost) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  // No case holds anything beyond gateway and meta, whatever their values (even gateway as the
  // number 1), so each is replaced by kMinimalText. One further member keeps the file as it is, as
  // SyncLeavesAFileWithOtherMembersByteForByte shows.
  for (const Case& c : std::initializer_list<Case>{
           {"absent", std::nullopt},
           {"empty", ""},
           {"blank", " \n\t\n"},
           {"empty object", "{}"},
           {"meta and gateway with content",
            "{\"gateway\": {\"bind\": \"custom\", \"customBindHost\": \"127.0.0.1\"}, "
            "\"meta\": {\"lastTouchedVersion\": \"1\"}}"},
           {"gateway only", "{\"gateway\": 1}"},
       }) {
    std::error_code ignored;
    // Clears whatever the last case left behind; the error_code overload keeps a missing directory
    // from throwing on the first pass.
    fs::remove_all(paths().state_dir, ignored);
    // An empty optional leaves no file at all, which is the absent case.
    if (c.content) write_text(config_file(), *c.content);
    ASSERT_TRUE(sync_embedded_openclaw_state(manager)) << c.name;
    EXPECT_EQ(read_text(config_file()), kMinimalText) << c.name;
  }
}

TEST_F(OpenClawConfig, AFileThatDoesNotParseIsNeverReplacedAndTheErrorNamesIt) {
  struct Case {
    const char* name;
    std::string content;
    const char* error_part;
  };
  const Case cases[] = {
      {"cut off", "{\"models\": ", "parse error at line 1, column 12"},
      {"not UTF-8", "{\"models\": \"\xc3\x28\"}", "ill-formed UTF-8"},
      {"unquoted key (JSON5 beyond comments and commas)", "{\n  // providers\n  models: {}\n}",
       "line 3, column 3"},
      {"array", "[{\"models\": {}}]", "expected a JSON object, found array"},
      {"string", "\"models\"", "expected a JSON object, found string"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(paths().state_dir, ignored);
    write_text(config_file(), c.content);
    // Every failure message begins with this prefix, which names the file, and only then gives the
    // parser's own text.
    std::string prefix = "Failed to parse OpenClaw config " + config_file().string() + ": ";
    auto synced = sync_embedded_openclaw_state(manager);
    ASSERT_FALSE(synced) << c.name;
    EXPECT_TRUE(synced.error().starts_with(prefix)) << synced.error();
    EXPECT_NE(synced.error().find(c.error_part), std::string::npos) << synced.error();
    // An edit on the same file must fail with the very message sync gave, so the callback's change
    // cannot reach the file.
    auto edited = edit_openclaw_config(manager, [](json& document) -> Status {
      ensure_skills_entries_mut(document)["s"] = {{"enabled", true}};
      return {};
    });
    ASSERT_FALSE(edited) << c.name;
    EXPECT_EQ(edited.error(), synced.error());
    // Sign-in and sign-out are refused too, and after all four calls the bytes are still exactly
    // the case's content.
    EXPECT_FALSE(sync_desktop_auth_provider(manager, "tok")) << c.name;
    EXPECT_FALSE(remove_desktop_auth_provider(manager)) << c.name;
    EXPECT_EQ(read_text(config_file()), c.content) << c.name;
  }
}

TEST_F(OpenClawConfig, AFileThatCannotBeReadIsNeverReplaced) {
  write_text(config_file(), R"({"channels": {"telegram": {"botToken": "t"}}})");
  ::chmod(config_file().c_str(), 0);
  // Both calls must fail with exactly this text: a file that cannot be read is not treated as
  // absent.
  std::string expected =
      "Failed to read OpenClaw config " + config_file().string() + ": Permission denied";
  // Returns 0 on success and a distinct code for each failing call, because the result may come
  // back from another user's run only as an int.
  auto attempt = [&]() -> int {
    auto synced = sync_embedded_openclaw_state(manager);
    if (synced || synced.error() != expected) return 1;
    auto signed_in = sync_desktop_auth_provider(manager, "tok");
    if (signed_in || signed_in.error() != expected) return 2;
    return 0;
  };
  if (auto nobody = test::nobody_when_root()) {
    // Root reads any file; the user who cannot is played by nobody.
    test::chown_tree(home.path(), *nobody);
    EXPECT_EQ(test::run_as_user(*nobody, attempt), 0);
  } else if (::geteuid() == 0) {
    // Without a nobody account, a test running as root cannot be denied the read, so the case is
    // skipped.
    GTEST_SKIP() << "root without a nobody account reads every file";
  } else {
    EXPECT_EQ(attempt(), 0);
  }
  // Neither call touched the mode, which is still 0; the contents are compared only after read
  // access is restored.
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0u);
  ::chmod(config_file().c_str(), 0600);
  EXPECT_EQ(read_text(config_file()), R"({"channels": {"telegram": {"botToken": "t"}}})");
}

TEST_F(OpenClawConfig, AFileWithCommentsIsReadAndKeptAsABackupBeforeItsFirstRewrite) {
  // Holds a line comment, trailing commas and a block comment, so it is not plain JSON, yet the
  // lenient reader accepts it.
  const std::string original =
      "// my setup\n"
      "{\n"
      "  \"channels\": {\"telegram\": {\"botToken\": \"t\",},}, /* keep */\n"
      "  \"models\": {\"providers\": {\"mine\": {\"apiKey\": \"k\"}}},\n"
      "}\n";
  write_text(config_file(), original);
  ::chmod(config_file().c_str(), 0600);
  // The file has members besides gateway and meta, so sync keeps its commented bytes as they are.
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  EXPECT_EQ(read_text(config_file()), original);
  // Both the raw reader and the connection lookup see the values through the comments.
  EXPECT_EQ(read_or_init_openclaw_config(paths())["channels"]["telegram"]["botToken"], "t");
  EXPECT_EQ(openclaw_connection_info(manager).api_key, "k");

  // An edit that changes nothing leaves the comments where they are.
  ASSERT_TRUE(edit_openclaw_config(manager, [](json&) -> Status { return {}; }));
  EXPECT_EQ(read_text(config_file()), original);

  // The first edit that really changes something rewrites the file as plain JSON, so the original
  // is saved first, once, under a name starting with openclaw.json.bak-.
  ASSERT_TRUE(edit_openclaw_config(manager, [](json& document) -> Status {
    ensure_skills_entries_mut(document)["s"] = {{"enabled", true}};
    return {};
  }));
  EXPECT_EQ(config()["channels"]["telegram"]["botToken"], "t");
  EXPECT_EQ(config()["skills"]["entries"]["s"]["enabled"], true);
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(paths().state_dir)) {
    if (entry.path().filename().string().starts_with("openclaw.json.bak-")) {
      backups.push_back(entry.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), original);
  struct stat info {};
  ASSERT_EQ(::stat(backups[0].c_str(), &info), 0);
  // The backup carries mode 0600, the same as the original was given above.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Now plain JSON: later edits need no further backup.
  ASSERT_TRUE(remove_desktop_auth_provider(manager));
  // Counted again: a call on what is now plain JSON must leave the single earlier backup as the
  // only one.
  int count = 0;
  for (const auto& entry : fs::directory_iterator(paths().state_dir)) {
    count += entry.path().filename().string().starts_with("openclaw.json.bak-") ? 1 : 0;
  }
  EXPECT_EQ(count, 1);
}

TEST_F(OpenClawConfig, ACallThatChangesNothingWritesNothing) {
  // Not the canonical form: any rewrite would show.
  const std::string text = R"({"skills": {"entries": {"s": {"enabled": true}}},
    "gateway": {"bind": "custom"},  "models": {"providers": {}}})";
  // Line breaks, spacing and key order all differ from the writer's layout, so any rewrite would
  // change these bytes.
  write_text(config_file(), text);
  struct stat before {};
  ASSERT_EQ(::stat(config_file().c_str(), &before), 0);
  // Each of the three calls finds the document already as it wants it. Other members keep sync
  // away, the skill entry already holds enabled true, and no provider record exists to remove.
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  ASSERT_TRUE(edit_openclaw_config(manager, [](json& document) -> Status {
    ensure_skills_entries_mut(document)["s"] = {{"enabled", true}};
    return {};
  }));
  ASSERT_TRUE(sync_stored_desktop_auth_provider(manager, std::nullopt));
  struct stat after {};
  ASSERT_EQ(::stat(config_file().c_str(), &after), 0);
  // A replacement installs a new file, so an equal inode number together with equal text shows the
  // file was never replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(config_file()), text);

  // The minimal document itself is not rewritten either.
  write_text(config_file(), kMinimalText);
  ASSERT_EQ(::stat(config_file().c_str(), &before), 0);
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  ASSERT_EQ(::stat(config_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(OpenClawConfig, TheStartUpSyncKeepsARecordThatHoldsTheStoredToken) {
  {
    // The inner scope ends this environment override before the second one is set.
    ScopedEnv api("QUILLFEN_API_BASE_URL", "http://127.0.0.1:4321");
    ASSERT_TRUE(sync_desktop_auth_provider(manager, "tok"));
  }
  std::string signed_in = read_text(config_file());
  // Another process with its own environment starts beside the application.
  ScopedEnv api("QUILLFEN_API_BASE_URL", "http://127.0.0.1:9999");
  // Same token under a different base URL: the record already holds the stored token, so it is
  // kept exactly as written under the first URL.
  ASSERT_TRUE(sync_stored_desktop_auth_provider(manager, "tok"));
  EXPECT_EQ(read_text(config_file()), signed_in);

  // A different token builds a new record from the current environment: the 9999 base plus
  // /api/llm/v1.
  ASSERT_TRUE(sync_stored_desktop_auth_provider(manager, "other-token"));
  EXPECT_EQ(config()["models"]["providers"]["quillfen-openai"]["apiKey"], "other-token");
  EXPECT_EQ(config()["models"]["providers"]["quillfen-openai"]["baseUrl"],
            "http://127.0.0.1:9999/api/llm/v1");

  // No stored token removes the record and leaves providers as an empty object.
  ASSERT_TRUE(sync_stored_desktop_auth_provider(manager, std::nullopt));
  EXPECT_EQ(config()["models"]["providers"], json::object());

  // With no providers path at all, a missing token changes nothing. This is unlike
  // remove_desktop_auth_provider, which creates the path.
  write_text(config_file(), R"({"channels": {}})");
  ASSERT_TRUE(sync_stored_desktop_auth_provider(manager, std::nullopt));
  EXPECT_EQ(read_text(config_file()), R"({"channels": {}})");
}

TEST_F(OpenClawConfig, AFreshStateDirectoryIsPrivateToTheUser) {
  // A state directory created by sync gets mode 0700 and its config gets 0600.
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  struct stat info {};
  ASSERT_EQ(::stat(paths().state_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(OpenClawConfig, ASymlinkedConfigurationIsEditedThroughTheLink) {
  // The real file lives outside the state directory, and the config path is made a symlink to it.
  fs::path real = home / "dotfiles/openclaw.json";
  write_text(real, R"({"channels": {}})");
  fs::create_directories(paths().state_dir);
  fs::create_symlink(real, config_file());
  // The write goes through the link: the link itself remains, and its target gains the provider
  // record.
  ASSERT_TRUE(sync_desktop_auth_provider(manager, "tok"));
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(json::parse(read_text(real))["models"]["providers"]["quillfen-openai"]["apiKey"],
            "tok");
}

TEST_F(OpenClawConfig, SyncLeavesAFileWithOtherMembersByteForByte) {
  // Each text holds a member beyond gateway and meta, one with surrounding whitespace, and each
  // must stay byte for byte.
  for (const std::string content : {"{\"meta\": {}, \"models\": {}}", "{\"zzz\":1}",
                                    "  {\"channels\": {\"telegram\": {}}}  "}) {
    write_text(config_file(), content);
    ASSERT_TRUE(sync_embedded_openclaw_state(manager));
    EXPECT_EQ(read_text(config_file()), content);
  }
}

TEST_F(OpenClawConfig, SyncMovesTheOlderStateDirectoryIntoPlaceBeforeAnythingElse) {
  // Two older directories exist under openclaw_home_dir; .openclaw is looked at before .Quillfen.
  write_text(paths().openclaw_home_dir / ".openclaw/openclaw.json", "{\"models\": {\"a\": 1}}");
  write_text(paths().openclaw_home_dir / ".openclaw/agents/main/sessions/sessions.json", "{}");
  write_text(paths().openclaw_home_dir / ".Quillfen/openclaw.json", "{\"other\": 1}");
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  // The directory is moved, not copied: the source is gone, and the whole tree, sessions included,
  // is now the state directory.
  EXPECT_FALSE(fs::exists(paths().openclaw_home_dir / ".openclaw"));
  EXPECT_EQ(read_text(config_file()), "{\"models\": {\"a\": 1}}");
  EXPECT_TRUE(fs::exists(paths().state_dir / "agents/main/sessions/sessions.json"));
  // Only the first older directory found is taken.
  EXPECT_TRUE(fs::exists(paths().openclaw_home_dir / ".Quillfen/openclaw.json"));
}

TEST_F(OpenClawConfig, SyncTakesTheSecondOlderDirectoryWhenTheFirstIsMissing) {
  // With .openclaw absent, .Quillfen is moved into place instead.
  write_text(paths().openclaw_home_dir / ".Quillfen/openclaw.json", "{\"other\": 1}");
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  EXPECT_EQ(read_text(config_file()), "{\"other\": 1}");
  EXPECT_FALSE(fs::exists(paths().openclaw_home_dir / ".Quillfen"));
}

TEST_F(OpenClawConfig, SyncMigratesOnlyWhileTheStateDirectoryIsMissing) {
  // A state directory that already exists, even an empty one, blocks migration. The older file
  // stays, and the empty directory just gets the minimal document.
  fs::create_directories(paths().state_dir);
  write_text(paths().openclaw_home_dir / ".openclaw/openclaw.json", "{\"models\": {}}");
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  EXPECT_TRUE(fs::exists(paths().openclaw_home_dir / ".openclaw/openclaw.json"));
  EXPECT_EQ(read_text(config_file()), kMinimalText);
}

TEST_F(OpenClawConfig, SyncReportsADirectoryThatCannotBePrepared) {
  // The state directory's place is taken by a file, so its config cannot be written.
  write_text(paths().state_dir, "not a directory");
  auto result = sync_embedded_openclaw_state(manager);
  ASSERT_FALSE(result);
  // The message names the directory and ends with the system's error text.
  EXPECT_EQ(result.error(),
            "Failed to prepare directory " + paths().state_dir.string() + ": Not a directory");
}

TEST_F(OpenClawConfig, ReadOrInitStartsFromAnEmptyObjectForAnythingButAnObject) {
  // No file, or a top-level value that is not an object, reads as an empty object. An object is
  // returned as parsed, and reading leaves the file untouched.
  EXPECT_EQ(read_or_init_openclaw_config(paths()), json::object());
  write_text(config_file(), "[1]");
  EXPECT_EQ(read_or_init_openclaw_config(paths()), json::object());
  write_text(config_file(), "{\"a\": [1]}");
  EXPECT_EQ(read_or_init_openclaw_config(paths()), json::parse("{\"a\": [1]}"));
  EXPECT_EQ(read_text(config_file()), "{\"a\": [1]}");
}

TEST_F(OpenClawConfig, WritesKeysInByteOrderWithTwoSpacesAndEmptiesOnOneLine) {
  // Worked order: "Alpha" (first byte 0x41) comes before "_" (0x5F), then "zeta" (0x7A), then the
  // multibyte key, whose first byte is above 0x7F. Nested keys sort too, so a comes before b
  // inside zeta.
  json document = {{"zeta", {{"b", json::array()}, {"a", json::object()}}},
                   {"\xc3\xa9t\xc3\xa9", "\xe4\xbd\xa0\xe5\xa5\xbd"},
                   {"Alpha", {1, "two", nullptr, true}},
                   {"_", 1.5}};
  ASSERT_TRUE(write_openclaw_config(paths(), document));
  EXPECT_EQ(read_text(config_file()),
            "{\n"
            "  \"Alpha\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"_\": 1.5,\n"
            "  \"zeta\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"\xc3\xa9t\xc3\xa9\": \"\xe4\xbd\xa0\xe5\xa5\xbd\"\n"
            "}\n");
}

TEST_F(OpenClawConfig, WriteReportsTextThatIsNotUtf8) {
  // A string that is not valid UTF-8 fails in serialization, before any file is created.
  auto result = write_openclaw_config(paths(), json{{"bad", "\xff"}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to serialize OpenClaw config " +
                                         config_file().string() + ": "))
      << result.error();
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(OpenClawConfig, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  // A directory in the file's place makes the final rename fail.
  fs::create_directories(config_file() / "inside");
  auto result = write_openclaw_config(paths(), json{{"models", json::object()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to write OpenClaw config " + config_file().string() + ": Is a directory");
  // The directory in the way survives untouched.
  EXPECT_TRUE(fs::is_directory(config_file() / "inside"));
  int entries = 0;
  // The only entry left in the state directory is the target itself, so the temporary file written
  // before the rename has been removed.
  for (const auto& entry : fs::directory_iterator(paths().state_dir)) {
    ++entries;
    EXPECT_EQ(entry.path(), config_file());
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(OpenClawConfig, AWriterKilledAtAnyMomentLeavesACompleteFile) {
  json old_document = {{"channels", {{"telegram", {{"botToken", "old"}}}}}};
  auto first = write_openclaw_config(paths(), old_document);
  ASSERT_TRUE(first) << first.error();
  // Large enough that one write takes a while.
  json new_document = old_document;
  // 20000 extra entries make each write long enough for a kill to land partway through it.
  for (int i = 0; i < 20000; ++i) new_document["skills"]["entries"]["s" + std::to_string(i)] = i;

  // A fixed seed, so every run uses the same sequence of kill delays.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes in a loop until it is killed and never returns to the test framework.
      for (;;) (void)write_openclaw_config(paths(), new_document);
    }
    // Kills after 0 to 19999 microseconds, so each round stops the writer at a different point.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = read_text(config_file());
    // The non-throwing parse marks torn text as discarded instead of throwing.
    auto parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded())
        << "round " << round << ": torn file of " << text.size() << " bytes";
    // Only a whole old or a whole new document is acceptable.
    EXPECT_TRUE(parsed == old_document || parsed == new_document) << "round " << round;
    // The next start keeps the user's channels rather than resetting the file.
    ASSERT_TRUE(sync_embedded_openclaw_state(manager));
    EXPECT_TRUE(read_or_init_openclaw_config(paths()).contains("channels"));
    // Restores the old document so that every round starts from the same file.
    ASSERT_TRUE(write_openclaw_config(paths(), old_document));
  }
}

TEST_F(OpenClawConfig, EnsureMutMakesEachLevelAnObject) {
  // An array at the top is replaced by an object, and then each level below it is created.
  json document = json::array();
  ensure_models_providers_mut(document)["p"] = 1;
  EXPECT_EQ(document, json::parse(R"({"models": {"providers": {"p": 1}}})"));

  // entries as a number and models as an array are both replaced by objects, while the sibling x
  // is kept.
  document = json::parse(R"({"skills": {"entries": 3, "x": 1}, "models": []})");
  ensure_skills_entries_mut(document)["s"] = {{"enabled", true}};
  ensure_models_providers_mut(document);
  EXPECT_EQ(document, json::parse(R"({"skills": {"entries": {"s": {"enabled": true}}, "x": 1},
                                       "models": {"providers": {}}})"));

  // Levels that are already objects are kept with all their members.
  document = json::parse(R"({"models": {"providers": {"keep": {}}, "mode": "merge"}})");
  ensure_models_providers_mut(document);
  EXPECT_EQ(document, json::parse(R"({"models": {"providers": {"keep": {}}, "mode": "merge"}})"));
}

TEST_F(OpenClawConfig, LockedEditsFromManyThreadsKeepEveryChange) {
  ASSERT_TRUE(sync_embedded_openclaw_state(manager));
  std::vector<std::thread> threads;
  // Four threads of 25 edits each add 100 distinct keys named t<thread>-<i>. All 100 remain only
  // if each read-modify-write runs alone.
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread names its own keys.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto edited = edit_openclaw_config(manager, [&](json& document) -> Status {
          ensure_skills_entries_mut(document)["t" + std::to_string(t) + "-" + std::to_string(i)] =
              i;
          return {};
        });
        ASSERT_TRUE(edited) << edited.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(config()["skills"]["entries"].size(), 100u);
}

TEST_F(OpenClawConfig, AFailedEditWritesNothing) {
  write_text(config_file(), "{\"models\": {}}");
  // The callback changes the document and then fails: its error is returned as it is, and nothing
  // is written.
  auto edited = edit_openclaw_config(manager, [](json& document) -> Status {
    document["models"]["x"] = 1;
    return fail("nope");
  });
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "nope");
  EXPECT_EQ(read_text(config_file()), "{\"models\": {}}");

  edited = edit_openclaw_config(manager, [](json& document) -> Status {
    // Indexing an array with a string key throws the JSON library's type error; edit turns that
    // into a failed result and still writes nothing.
    document = json::array();
    document["key"] = 1;  // a type error of the JSON library
    return {};
  });
  ASSERT_FALSE(edited);
  EXPECT_EQ(read_text(config_file()), "{\"models\": {}}");
}

TEST_F(OpenClawConfig, SignInReplacesTheProviderRecordAndKeepsOtherProviders) {
  // A base URL ending in /api/ still gives /api/llm/v1, with no second api segment.
  ScopedEnv api("QUILLFEN_API_BASE_URL", "http://127.0.0.1:4321/api/");
  write_text(config_file(), R"({
    "models": {"providers": {
      "quillfen-openai": {"apiKey": "old", "extra": true, "models": []},
      "other": {"baseUrl": "https://other.example/v1"}}},
    "agents": {"defaults": {"model": "old-model", "models": {"other/m": {"alias": "o"}}}},
    "channels": {"telegram": {"enabled": true}}
  })");
  ASSERT_TRUE(sync_desktop_auth_provider(manager, "tok-123"));
  // The record is replaced whole, so extra and the old models list are gone, while the other
  // provider stays. The default model string becomes an object naming the new primary with empty
  // fallbacks, and the new model is added beside the existing alias entry.
  EXPECT_EQ(config(), json::parse(R"({
    "models": {"providers": {
      "quillfen-openai": {
        "api": "openai-completions",
        "apiKey": "tok-123",
        "baseUrl": "http://127.0.0.1:4321/api/llm/v1",
        "models": [{"api": "openai-completions", "id": "openai/gpt-5.4-mini",
                    "name": "openai/gpt-5.4-mini", "reasoning": true}]},
      "other": {"baseUrl": "https://other.example/v1"}}},
    "agents": {"defaults": {
      "model": {"fallbacks": [], "primary": "quillfen-openai/openai/gpt-5.4-mini"},
      "models": {"other/m": {"alias": "o"}, "quillfen-openai/openai/gpt-5.4-mini": {}}}},
    "channels": {"telegram": {"enabled": true}}
  })"));
}

TEST_F(OpenClawConfig, SignInOnAFreshStateDirectoryKeepsTheMinimalMembers) {
  // With the variable unset the built-in base URL is used, and gateway and meta from the minimal
  // document survive the sign-in.
  ScopedEnv api("QUILLFEN_API_BASE_URL", std::nullopt);
  ASSERT_TRUE(sync_desktop_auth_provider(manager, "t"));
  json document = config();
  EXPECT_EQ(document["gateway"], json::object());
  EXPECT_EQ(document["meta"], json::object());
  EXPECT_EQ(document["models"]["providers"]["quillfen-openai"]["baseUrl"],
            "https://api.quillfen.kelmor.com/api/llm/v1");
}

TEST_F(OpenClawConfig, SignOutRemovesOnlyTheProviderAndLeavesPrimary) {
  ASSERT_TRUE(sync_desktop_auth_provider(manager, "tok"));
  auto document = config();
  document["models"]["providers"]["other"] = {{"apiKey", "k"}};
  ASSERT_TRUE(write_openclaw_config(paths(), document));
  // Sign-out drops only that record; the other provider stays, and primary still points at the
  // removed one.
  ASSERT_TRUE(remove_desktop_auth_provider(manager));
  document = config();
  EXPECT_FALSE(document["models"]["providers"].contains("quillfen-openai"));
  EXPECT_TRUE(document["models"]["providers"].contains("other"));
  EXPECT_EQ(document["agents"]["defaults"]["model"]["primary"],
            "quillfen-openai/openai/gpt-5.4-mini");
}

TEST_F(OpenClawConfig, SignOutWithoutAProviderCreatesTheProvidersPath) {
  write_text(config_file(), "{\"channels\": {}}");
  // Unlike the stored-token sync with no token, sign-out creates models.providers when it is
  // missing.
  ASSERT_TRUE(remove_desktop_auth_provider(manager));
  EXPECT_EQ(config(), json::parse(R"({"channels": {}, "models": {"providers": {}}})"));
}

TEST_F(OpenClawConfig, ConnectionInfoFollowsTheKeySelectionRules) {
  struct Case {
    const char* name;
    const char* config;
    const char* profiles;
    OpenClawConnectionInfo expected;
  };
  // Worked rules from these cases. The provider named before the slash in primary wins; otherwise
  // the first provider in key order wins (a before b, though b is written first). An apiKey shaped
  // like an environment-variable name is not a key. Then the first profile for that provider id is
  // used, even with an empty key, and an empty key falls to an openai profile. The last resort is
  // the first profile whose key is text, so "" beats kz and the numeric 5 is skipped.
  const Case cases[] = {
      {"nothing at all", nullptr, nullptr, {"", ""}},
      {"the signed-in provider",
       R"({"agents": {"defaults": {"model": {"primary": "quillfen-openai/openai/gpt-5.4-mini"}}},
           "models": {"providers": {"quillfen-openai": {"baseUrl": "https://u/v1", "apiKey": "tok"},
                                    "a": {"baseUrl": "https://a", "apiKey": "ka"}}}})",
       nullptr,
       {"https://u/v1", "tok"}},
      {"an environment-variable name is not a key; the provider's profile is",
       R"({"agents": {"defaults": {"model": {"primary": "p/m"}}},
           "models": {"providers": {"p": {"baseUrl": "https://p", "apiKey": "OPENAI_API_KEY_2"}}}})",
       R"({"profiles": {"a:1": {"provider": "openai", "key": "k-openai"},
                        "b:1": {"provider": "p", "key": "k-p"}}})",
       {"https://p", "k-p"}},
      {"primary foo/bar without provider foo takes the first provider in key order",
       R"({"agents": {"defaults": {"model": {"primary": "foo/bar"}}},
           "models": {"providers": {"b": {"baseUrl": "https://b", "apiKey": "kb"},
                                    "a": {"baseUrl": "https://a", "apiKey": "ka"}}}})",
       nullptr,
       {"https://a", "ka"}},
      {"primary without providers names the id; its profile gives the key",
       R"({"agents": {"defaults": {"model": {"primary": "solo"}}}})",
       R"({"profiles": {"x": {"provider": "other", "key": "k-other"},
                        "y": {"provider": "solo", "key": "k-solo"}}})",
       {"", "k-solo"}},
      {"an empty key of the provider's profile falls through to the openai profile",
       R"({"models": {"providers": {"p": {"apiKey": ""}}}})",
       R"({"profiles": {"a": {"provider": "p", "key": ""},
                        "b": {"provider": "p", "key": "later"},
                        "c": {"provider": "openai", "key": "k-openai"}}})",
       {"", "k-openai"}},
      {"any profile with a text key, even an empty one, is the last resort",
       R"({"models": {"providers": {"p": {"apiKey": "ENV_NAME"}}}})",
       R"({"profiles": {"a": {"provider": "x", "key": 5}, "b": {"provider": "y", "key": ""},
                        "c": {"provider": "z", "key": "kz"}}})",
       {"", ""}},
      {"unusable files count as empty", "[1, 2", "not json", {"", ""}},
      {"a provider that is not an object gives no url or key",
       R"({"models": {"providers": {"p": "https://p"}}})",
       R"({"profiles": {"z": {"provider": "q", "key": "kq"}}})",
       {"", "kq"}},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Clears the state directory so no earlier case's config or profiles carry over.
    fs::remove_all(paths().state_dir, ignored);
    if (c.config) write_text(config_file(), c.config);
    if (c.profiles) write_text(profiles_file(), c.profiles);
    EXPECT_EQ(openclaw_connection_info(manager), c.expected) << c.name;
  }
}

TEST_F(OpenClawConfig, ConnectionInfoIsAnObjectWithUrlThenKey) {
  // The expected text puts api_url before api_key, the reverse of byte order, so the object keeps
  // the order in which its fields were set.
  EXPECT_EQ(to_json(OpenClawConnectionInfo{"u", "k"}).dump(), R"({"api_url":"u","api_key":"k"})");
}

TEST_F(OpenClawConfig, ConnectionInfoSynchronisesTheStateFirst) {
  // Only the older directory holds a config. The lookup finds provider m there, which shows
  // migration ran first; with no primary, the sole provider is taken.
  write_text(paths().openclaw_home_dir / ".openclaw/openclaw.json",
             R"({"models": {"providers": {"m": {"baseUrl": "https://m", "apiKey": "km"}}}})");
  EXPECT_EQ(openclaw_connection_info(manager), (OpenClawConnectionInfo{"https://m", "km"}));
}

TEST_F(OpenClawConfig, ControlUiStartsTheDashboardWithTheRuntimeEnvironment) {
  fs::path marker = home / "dashboard.txt";
  // The fake executable records its first argument, the config-path variable and PATH. It writes
  // to a temporary name and then renames, so the marker never appears half-written; the trailing
  // echo adds output on stdout as well.
  write_text(paths().openclaw_executable,
             "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$OPENCLAW_CONFIG_PATH\" \"$PATH\" > '" +
                 marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() +
                 "'\necho noise\n",
             true);
  ASSERT_TRUE(open_control_ui(manager));
  // Polls up to 250 times 20 ms, five seconds in all, since open_control_ui can return before the
  // script has run.
  for (int i = 0; i < 250 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker));
  // PATH must begin with the runtime's bin directory, with the inherited path following the colon.
  EXPECT_TRUE(read_text(marker).starts_with("dashboard|" + config_file().string() + "|" +
                                            (paths().runtime_dir / "bin").string() + ":"))
      << read_text(marker);
}

TEST_F(OpenClawConfig, ControlUiReportsARuntimeThatCannotStart) {
  // This fixture installs no executable, so starting it fails with the system's error text.
  auto opened = open_control_ui(manager);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open OpenClaw dashboard: No such file or directory");
}

}  // namespace
}  // namespace quillfen
