/*
 * Checks how runtime locations are derived from a home directory and what environment child
 * processes get. Home comes from HOME, then USERPROFILE, then a /tmp fallback, and
 * RuntimePaths::from_home lays every path out below it. runtime_path puts the runtime's bin
 * folders ahead of the inherited PATH. Further tests cover read_json_file rejecting unusable files
 * and ensure_parent_dir creating ancestors. They also cover apply_openclaw_runtime_env adding
 * state, config and token variables, with the token shared through a private file. ScopedEnv sets
 * or clears one variable for a single test, so environment cases don't leak into each other.
 */
#include "runtime/runtime_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/test_env.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

using test::ScopedEnv;

// Returns the value of the last entry named `name` in the spawn environment, so a variable added
// twice reads as its later setting; nullopt when no entry has that name.
std::optional<std::string> env_value(const platform::SpawnOptions& options,
                                     const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [key, set] : options.env) {
    if (key == name) value = set;
  }
  return value;
}

TEST(RuntimeHome, ComesFromHomeFirst) {
  ScopedEnv home("HOME", "/home/alice");
  ScopedEnv profile("USERPROFILE", "/Users/x");
  EXPECT_EQ(resolve_home(), fs::path("/home/alice"));
}

TEST(RuntimeHome, FallsBackToUserProfileWhenHomeIsUnset) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", "/Users/x");
  // With HOME cleared, resolve_home must fall back to USERPROFILE, and both the state folder and
  // the app data folder then sit below that profile path.
  RuntimePaths paths = RuntimePaths::from_home(resolve_home());
  EXPECT_EQ(paths.state_dir, fs::path("/Users/x/.quillfen"));
  EXPECT_EQ(paths.app_data_dir, fs::path("/Users/x/Library/Application Support/Quillfen"));
}

TEST(RuntimeHome, IsTmpWhenNeitherVariableIsSet) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  RuntimePaths paths = RuntimePaths::from_home(resolve_home());
  // With neither variable set, every listed path, including the token file, must start with /tmp/,
  // which rules out a relative path or one built at the filesystem root.
  for (const fs::path& path :
       {paths.app_data_dir, paths.bootstrap_dir, paths.install_log_path, paths.gateway_log_path,
        paths.state_dir, paths.openclaw_home_dir, paths.tasks_file, paths.sessions_file,
        paths.runtime_dir, paths.node_executable, paths.openclaw_executable,
        paths.gateway_token_file}) {
    EXPECT_TRUE(path.string().starts_with("/tmp/")) << path;
  }
}

TEST(RuntimePaths, FollowTheFixedLayoutBelowHome) {
  // A one-letter home keeps the expected strings short: state files sit in a dot folder directly
  // in /h, while bootstrap, logs, runtime and openclaw-home all hang off app_data_dir.
  RuntimePaths paths = RuntimePaths::from_home("/h");
  EXPECT_EQ(paths.app_data_dir, fs::path("/h/Library/Application Support/Quillfen"));
  EXPECT_EQ(paths.bootstrap_dir, paths.app_data_dir / "bootstrap");
  EXPECT_EQ(paths.install_log_path, paths.app_data_dir / "bootstrap/install-progress.log");
  EXPECT_EQ(paths.gateway_log_path, paths.app_data_dir / "logs/gateway.log");
  EXPECT_EQ(paths.state_dir, fs::path("/h/.quillfen"));
  EXPECT_EQ(paths.openclaw_home_dir, paths.app_data_dir / "openclaw-home");
  EXPECT_EQ(paths.tasks_file, fs::path("/h/.quillfen/tarnby-tasks.json"));
  EXPECT_EQ(paths.sessions_file, fs::path("/h/.quillfen/tarnby-sessions.json"));
  EXPECT_EQ(paths.runtime_dir, paths.app_data_dir / "runtime");
  EXPECT_EQ(paths.node_executable, paths.app_data_dir / "runtime/bin/node");
  EXPECT_EQ(paths.openclaw_executable, paths.app_data_dir / "runtime/bin/openclaw");
  // The embedded config lives in the state folder, not under app data.
  EXPECT_EQ(embedded_openclaw_config_path(paths), fs::path("/h/.quillfen/openclaw.json"));
}

TEST(RuntimePath, PutsTheRuntimeBinariesBeforeTheInheritedPath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // The runtime's bin and npm-global/bin come first, so its executables are found before any of
  // the same name on the inherited PATH.
  EXPECT_EQ(runtime_path("/r"), "/r/bin:/r/npm-global/bin:/usr/bin:/bin");
}

TEST(RuntimePath, EndsWithAColonWhenPathIsUnset) {
  ScopedEnv path("PATH", std::nullopt);
  // With PATH unset the inherited part is empty, but the separator before it is still written,
  // giving the trailing colon.
  EXPECT_EQ(runtime_path("/r"), "/r/bin:/r/npm-global/bin:");
}

TEST(ReadJsonFile, IsAbsentForEveryUnusableFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  // Each case gets its own file, except the missing one which is never written; all five must read
  // as absent. This includes text trailing a complete value and a string holding a byte that is
  // not valid UTF-8.
  for (const Case& c : std::initializer_list<Case>{{"missing", std::nullopt},
                                                   {"empty", ""},
                                                   {"only an opening brace", "{"},
                                                   {"trailing garbage", "{} x"},
                                                   {"invalid UTF-8", "{\"a\": \"\xff\"}"}}) {
    fs::path file = dir / (std::string(c.name) + ".json");
    if (c.content) write_text(file, *c.content);
    EXPECT_FALSE(read_json_file(file).has_value()) << c.name;
  }
}

TEST(ReadJsonFile, ReturnsAnyJsonValue) {
  TempDir dir;
  // Leading spaces and a trailing newline are accepted, and a top-level array counts as well as an
  // object.
  write_text(dir / "a.json", "  [1, {\"b\": null}]\n");
  auto value = read_json_file(dir / "a.json");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse("[1, {\"b\": null}]"));
}

TEST(EnsureParentDir, CreatesMissingAncestorsAndSucceedsAgain) {
  TempDir dir;
  fs::path file = dir / "a/b/c.json";
  // Only the parent chain a/b is created, never the file itself, and a second call over
  // directories that now exist still succeeds.
  ASSERT_TRUE(ensure_parent_dir(file));
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(ensure_parent_dir(file));
}

TEST(EnsureParentDir, SucceedsForAPathWithoutParent) {
  // A bare file name has an empty parent, which counts as success.
  EXPECT_TRUE(ensure_parent_dir("c.json"));
}

TEST(EnsureParentDir, ReportsTheParentThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "file", "x");
  // A regular file stands where a directory is needed, so creating file/sub fails; the error names
  // that directory rather than the file's own path and ends with the system's message.
  auto result = ensure_parent_dir(dir / "file/sub/c.json");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to prepare directory " + (dir / "file/sub").string() + ": Not a directory");
}

TEST(OpenClawRuntimeEnv, SetsStateAndConfigPathsFirstThenTokenAndPlainOutput) {
  TempDir home;
  RuntimePaths paths = RuntimePaths::from_home(home.path());
  platform::SpawnOptions options;
  apply_openclaw_runtime_env(options, paths);
  // Exactly four variables are added; the first three have fixed slots, while NO_COLOR is only
  // checked by name.
  ASSERT_EQ(options.env.size(), 4u);
  EXPECT_EQ(options.env[0].first, "OPENCLAW_STATE_DIR");
  EXPECT_EQ(options.env[0].second, paths.state_dir.string());
  EXPECT_EQ(options.env[1].first, "OPENCLAW_CONFIG_PATH");
  // The config path is openclaw.json inside the state dir, the same file
  // embedded_openclaw_config_path gives.
  EXPECT_EQ(options.env[1].second, (paths.state_dir / "openclaw.json").string());
  EXPECT_EQ(options.env[2].first, "OPENCLAW_GATEWAY_TOKEN");
  EXPECT_EQ(env_value(options, "NO_COLOR"), "1");
}

TEST(OpenClawRuntimeEnv, GivesEveryChildTheSameTokenKeptInAPrivateFile) {
  TempDir home;
  RuntimePaths paths = RuntimePaths::from_home(home.path());
  platform::SpawnOptions first;
  platform::SpawnOptions second;
  // The token file is what ties the two calls together: both must carry the same token, and the
  // file must hold exactly that text.
  apply_openclaw_runtime_env(first, paths);
  apply_openclaw_runtime_env(second, paths);
  auto token = env_value(first, "OPENCLAW_GATEWAY_TOKEN");
  ASSERT_TRUE(token.has_value());
  // The length floor rejects an empty or short token.
  EXPECT_GE(token->size(), 32u);
  EXPECT_EQ(env_value(second, "OPENCLAW_GATEWAY_TOKEN"), token);
  EXPECT_EQ(read_text(paths.gateway_token_file), *token);
  struct stat info {};
  ASSERT_EQ(::stat(paths.gateway_token_file.c_str(), &info), 0);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Another installation gets a token of its own.
  TempDir other_home;
  platform::SpawnOptions other;
  apply_openclaw_runtime_env(other, RuntimePaths::from_home(other_home.path()));
  EXPECT_NE(env_value(other, "OPENCLAW_GATEWAY_TOKEN"), token);
}

TEST(OpenClawRuntimeEnv, ReachesARealChildProcess) {
  TempDir home;
  RuntimePaths paths = RuntimePaths::from_home(home.path());
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // The shell prints the state dir, NO_COLOR and the token's length rather than the token, joined
  // by bars. The comparison therefore shows the variables really reached the child's environment.
  options.args = {"-c",
                  "printf '%s|%s|%s' \"$OPENCLAW_STATE_DIR\" \"$NO_COLOR\" "
                  "\"${#OPENCLAW_GATEWAY_TOKEN}\""};
  options.stdin_spec = platform::Null{};
  apply_openclaw_runtime_env(options, paths);
  auto output = platform::run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  // Expected output is built from the same paths plus the token file's size, in the form
  // state|1|length.
  EXPECT_EQ(output->stdout_text, paths.state_dir.string() + "|1|" +
                                     std::to_string(read_text(paths.gateway_token_file).size()));
}

}  // namespace
}  // namespace quillfen
