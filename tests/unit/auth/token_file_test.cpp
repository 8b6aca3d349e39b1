/*
 * Covers the desktop sign-in token file and the coordinator that reads it.
 * resolve_dev_token_file_path picks an explicit path or a fixed file name under the app data
 * directory, and load_auth_token and save_auth_token read trimmed content and write it owner-only.
 * DesktopAuthCoordinator takes its storage path from configure_dev_storage_path and derives its
 * status from that file. It deletes the file on sign-out, closing any pending callback listener,
 * and copies the token into the runtime's model provider config.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <httplib.h>
#include <sys/stat.h>

#include "auth/desktop_auth.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

namespace fs = std::filesystem;

TEST(TokenFilePath, GivenPathWinsOverTheApplicationDirectory) {
  FakeAppHandle app;
  app.app_data_dir_ = "/data/app";
  EXPECT_EQ(resolve_dev_token_file_path(fs::path("/elsewhere/token"), &app).value(),
            fs::path("/elsewhere/token"));
  // With no explicit path, the file name desktop-auth-dev-token is joined onto the app data
  // directory.
  EXPECT_EQ(resolve_dev_token_file_path(std::nullopt, &app).value(),
            fs::path("/data/app/desktop-auth-dev-token"));
}

// A null app handle and an app whose data directory cannot be resolved fail with different
// messages; the second carries the handle's own reason after the colon.
TEST(TokenFilePath, FailsWithoutPathOrUsableApplicationDirectory) {
  EXPECT_EQ(resolve_dev_token_file_path(std::nullopt, nullptr).error(),
            "App handle is required for desktop auth dev storage.");
  FakeAppHandle app;  // its data directory cannot be resolved
  EXPECT_EQ(resolve_dev_token_file_path(std::nullopt, &app).error(),
            "Failed to resolve desktop auth app data directory: no application data directory");
}

TEST(LoadAuthToken, TrimsTheFileAndTreatsUnusableContentAsNoToken) {
  TempDir dir;
  auto file = dir / "token";
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> token;
  };
  // A missing file, content that is blank after Unicode trimming, and bytes that are not UTF-8 all
  // give an empty optional, not an error; only usable text becomes a token, with its inner space
  // kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt},  {"", std::nullopt},
      {" \n\t \n", std::nullopt},    {"\xe3\x80\x80", std::nullopt},  // an ideographic space only
      {"tok\xff\xfe", std::nullopt},                                  // not UTF-8
      {"  abc-123 \n", "abc-123"},   {"a b", "a b"},
  };
  for (const auto& c : cases) {
    // Removing the file each round keeps a missing-file case from seeing content left by the case
    // before.
    fs::remove(file);
    if (c.content) write_text(file, *c.content);
    // An explicit path means the null app handle is not needed; the check after the loop shows the
    // handle is required when no path is given.
    auto token = load_auth_token(file, nullptr);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, c.token) << (c.content ? *c.content : "<no file>");
  }
  EXPECT_EQ(load_auth_token(std::nullopt, nullptr).error(),
            "App handle is required for desktop auth dev storage.");
}

TEST(SaveAuthToken, CreatesTheDirectoryAndWritesOwnerOnlyWithoutLineEnd) {
  TempDir dir;
  FakeAppHandle app;
  app.app_data_dir_ = dir / "nested" / "data";
  ASSERT_TRUE(save_auth_token(std::nullopt, app, "tok-1"));
  auto file = dir / "nested" / "data" / "desktop-auth-dev-token";
  EXPECT_EQ(read_text(file), "tok-1");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared, so file-type bits in st_mode do not matter; 0600 is
  // read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A rewrite replaces the content completely.
  ASSERT_TRUE(save_auth_token(std::nullopt, app, "t2"));
  EXPECT_EQ(read_text(file), "t2");
}

TEST(SaveAuthToken, ReportsAFileThatCannotBeWritten) {
  TempDir dir;
  FakeAppHandle app;
  fs::create_directories(dir / "token-is-a-dir");
  // A directory at the token path makes the write fail; only the prefix with the path is checked
  // because the system's reason follows the colon.
  auto error = save_auth_token(dir / "token-is-a-dir", app, "tok").error();
  EXPECT_EQ(
      error.rfind(
          "Failed to write desktop auth token file " + (dir / "token-is-a-dir").string() + ": ", 0),
      0u)
      << error;
}

class CoordinatorStatusTest : public ::testing::Test {
 protected:
  // Setting the storage path before each case lets the coordinator work without an app data
  // directory.
  void SetUp() override { auth_.configure_dev_storage_path(token_file_); }

  TempDir dir_;
  fs::path token_file_ = dir_ / "desktop-auth-dev-token";
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  DesktopAuthCoordinator auth_;
};

TEST_F(CoordinatorStatusTest, CurrentStatusIsDerivedFromTheTokenFileWithoutEmitting) {
  // Starting a sign-in opens a local callback listener whose port and state are used later to
  // confirm that sign-out closes it.
  auto pending = auth_.start_sign_in(app_, "http://127.0.0.1:9/signin");
  ASSERT_TRUE(pending);
  std::size_t emitted = app_->events().size();
  auth_.update_and_emit(*app_, DesktopAuthPhase::AuthError, "boom");
  ++emitted;

  // Although the last emitted phase was AuthError, current_status reads only the token file, so
  // with no file it reports SignedOut with no error; whitespace-only content also counts as signed
  // out.
  EXPECT_EQ(auth_.current_status().value(), (DesktopAuthStatus{DesktopAuthPhase::SignedOut, {}}));
  write_text(token_file_, "  \n");
  EXPECT_EQ(auth_.current_status().value().phase, DesktopAuthPhase::SignedOut);
  write_text(token_file_, "tok");
  EXPECT_EQ(auth_.current_status().value(), (DesktopAuthStatus{DesktopAuthPhase::SignedIn, {}}));
  // Reading the status must add no events beyond the one update_and_emit sent.
  EXPECT_EQ(app_->events().size(), emitted);

  // Signing out closes the attempt's listener.
  ASSERT_TRUE(auth_.sign_out(app_));
  bool closed = false;
  // The listener may close asynchronously. The POST is therefore retried up to 100 times, with a
  // 200 ms connection timeout and 20 ms pauses, and a failed request means nothing is listening.
  for (int i = 0; i < 100 && !closed; ++i) {
    httplib::Client client("127.0.0.1", pending->port);
    client.set_connection_timeout(0, 200000);
    closed = !client.Post("/auth/callback", R"({"token":"t","state":")" + pending->state + R"("})",
                          "application/json");
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(std::filesystem::exists(token_file_));
}

TEST_F(CoordinatorStatusTest, StatusNeedsAConfiguredTokenPath) {
  DesktopAuthCoordinator unconfigured;
  EXPECT_EQ(unconfigured.current_status().error(),
            "App handle is required for desktop auth dev storage.");
  EXPECT_FALSE(unconfigured.dev_token_path());
  EXPECT_EQ(auth_.dev_token_path(), token_file_);
}

TEST_F(CoordinatorStatusTest, StatusJsonHasPhaseAndLastErrorInOrder) {
  EXPECT_EQ(to_json(DesktopAuthStatus{}).dump(), R"({"phase":"signed_out","lastError":null})");
  EXPECT_EQ(to_json(DesktopAuthStatus{DesktopAuthPhase::AuthError, "x"}).dump(),
            R"({"phase":"auth_error","lastError":"x"})");
  EXPECT_EQ(to_json(PendingDesktopSignIn{"u", 5, "s"}).dump(),
            R"({"signinUrl":"u","port":5,"state":"s"})");
}

TEST_F(CoordinatorStatusTest, SignOutDeletesTheTokenAndEmitsSignedOut) {
  write_text(token_file_, "tok");
  auto status = auth_.sign_out(app_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (DesktopAuthStatus{DesktopAuthPhase::SignedOut, {}}));
  EXPECT_FALSE(fs::exists(token_file_));
  // The event payload is the same JSON that to_json gives for the returned status.
  EXPECT_EQ(app_->events_named("auth_status_changed").back().payload.dump(),
            R"({"phase":"signed_out","lastError":null})");
  // Signing out again, with no file left, still succeeds.
  EXPECT_TRUE(auth_.sign_out(app_));
}

TEST_F(CoordinatorStatusTest, SignOutWithoutAnyPathFailsAndChangesNothing) {
  DesktopAuthCoordinator unconfigured;
  // With no configured path and an app whose data directory cannot resolve, sign-out fails before
  // emitting anything.
  EXPECT_EQ(unconfigured.sign_out(app_).error(),
            "Failed to resolve desktop auth app data directory: no application data directory");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(CoordinatorStatusTest, SyncRuntimeAuthProviderFollowsTheTokenFile) {
  // A runtime under the temporary home on a free gateway port keeps its config file apart from
  // other runs.
  auto runtime =
      RuntimeManager::with_home(dir_ / "home", RuntimeSettings{.gateway_port = free_port()});
  write_text(token_file_, " stored-token\n");
  // The stored token is trimmed before it becomes the provider's apiKey; once the file is gone,
  // the next sync removes the provider entry altogether.
  ASSERT_TRUE(auth_.sync_runtime_auth_provider(runtime));
  auto config = read_or_init_openclaw_config(runtime.paths());
  EXPECT_EQ(config["models"]["providers"]["quillfen-openai"]["apiKey"], "stored-token");

  fs::remove(token_file_);
  ASSERT_TRUE(auth_.sync_runtime_auth_provider(runtime));
  config = read_or_init_openclaw_config(runtime.paths());
  EXPECT_FALSE(config["models"]["providers"].contains("quillfen-openai"));

  DesktopAuthCoordinator unconfigured;
  EXPECT_EQ(unconfigured.sync_runtime_auth_provider(runtime).error(),
            "App handle is required for desktop auth dev storage.");
}

}  // namespace
}  // namespace quillfen::test
