/*
 * Tests the sign-in commands against a table holding only the auth commands, a fake app handle and
 * a temporary data directory with the development token file. Starting sign-in opens a loopback
 * callback listener; the fixture records each started port and state and, on tear-down, signs out
 * and posts a callback with the matching state to every listener so none is left waiting. Deep
 * link handling is checked separately against the recorded calls of a fake main window.
 */
#include "app/commands/auth_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core_state.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

class AuthCommandsTest : public ::testing::Test {
 protected:
  // The token file lives under the app data dir, so both point inside the temporary directory.
  void SetUp() override {
    register_auth_commands(table_);
    app_->app_data_dir_ = dir_ / "data";
    state_.auth.configure_dev_storage_path(dir_ / "data" / "desktop-auth-dev-token");
  }

  void TearDown() override {
    // Ends a listener left waiting by a test.
    (void)call("sign_out");
    // Posting a callback that carries the listener's own state lets its wait finish; the replies
    // are ignored.
    for (const auto& [port, state] : started_) {
      httplib::Client client("127.0.0.1", port);
      (void)client.Post("/auth/callback", Json{{"token", "t"}, {"state", state}}.dump(),
                        "application/json");
    }
  }

  CommandResult call(const std::string& name, Json args = Json::object()) {
    return test::call_command(table_, state_, app_, name, std::move(args));
  }

  TempDir dir_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  CoreState state_{
      RuntimeManager::with_home(dir_ / "home", RuntimeSettings{.gateway_port = free_port()}), {}};
  CommandTable table_;
  std::vector<std::pair<std::uint16_t, std::string>> started_;
};

TEST_F(AuthCommandsTest, StartDesktopSignInReturnsTheCompleteSigninUrl) {
  auto result = call("start_desktop_sign_in", {{"signinBaseUrl", "  http://127.0.0.1:5173/// "}});
  ASSERT_TRUE(result) << result.error().message;
  std::uint16_t port = (*result)["port"];
  std::string state = (*result)["state"];
  started_.emplace_back(port, state);
  // Comparing whole dumps also checks that no other keys are returned.
  EXPECT_EQ(result->dump(), Json({{"signinUrl", "http://127.0.0.1:5173/signin?desktop=1&port=" +
                                                    std::to_string(port) + "&state=" + state},
                                  {"port", port},
                                  {"state", state}})
                                .dump());
  EXPECT_EQ(state_.auth.pending_sign_in()->signin_url, "http://127.0.0.1:5173/signin");
}

TEST_F(AuthCommandsTest, StartDesktopSignInRejectsAnEmptyBaseAndStartsNothing) {
  // " // " trims down to nothing, and the failure leaves no event and no pending sign-in behind.
  auto result = call("start_desktop_sign_in", {{"signinBaseUrl", " // "}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Desktop signin base URL is empty.");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(state_.auth.pending_sign_in());

  auto missing = call("start_desktop_sign_in");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CommandError::Kind::BadArguments);
}

// While a sign-in is pending, status comes from the token file: writing "tok" flips it to
// signed_in, and neither check emits an event.
TEST_F(AuthCommandsTest, GetAuthStatusDuringPendingSignInReadsTheTokenFileAndNeverEmits) {
  auto started = call("start_desktop_sign_in", {{"signinBaseUrl", "http://127.0.0.1:5173"}});
  ASSERT_TRUE(started);
  started_.emplace_back((*started)["port"], (*started)["state"]);
  std::size_t emitted = app_->events().size();

  EXPECT_EQ(call("get_auth_status")->dump(), R"({"phase":"signed_out","lastError":null})");
  write_text(dir_ / "data" / "desktop-auth-dev-token", "tok");
  EXPECT_EQ(call("get_auth_status")->dump(), R"({"phase":"signed_in","lastError":null})");
  EXPECT_EQ(app_->events().size(), emitted);
}

TEST_F(AuthCommandsTest, SignOutAnswersTheSignedOutStatus) {
  write_text(dir_ / "data" / "desktop-auth-dev-token", "tok");
  EXPECT_EQ(call("sign_out")->dump(), R"({"phase":"signed_out","lastError":null})");
  EXPECT_EQ(call("get_auth_status")->dump(), R"({"phase":"signed_out","lastError":null})");
}

TEST_F(AuthCommandsTest, AccountProfileRunsOffTheCommandThread) {
  const Command* command = table_.find("get_account_profile");
  ASSERT_NE(command, nullptr);
  // get_account_profile is registered Async and start_desktop_sign_in Serial; call_command still
  // runs both on the calling thread.
  EXPECT_EQ(command->mode, ExecutionMode::Async);
  EXPECT_EQ(table_.find("start_desktop_sign_in")->mode, ExecutionMode::Serial);
  auto result = call("get_account_profile");
  ASSERT_FALSE(result);
  // With no token file the profile fetch fails with the sign-in-again message.
  EXPECT_EQ(result.error().message, "Desktop account token not found. Please sign in again.");
}

TEST(HandleDeepLink, OnlyTheExactSuccessLinkRaisesTheMainWindow) {
  // Only the exact lower-case link counts; a trailing slash, a query, another path, an upper-case
  // scheme or empty text leave the window untouched.
  const std::pair<const char*, bool> cases[] = {
      {"quillfen://auth/success", true},      {"quillfen://auth/success/", false},
      {"quillfen://auth/success?x=1", false}, {"quillfen://auth/failure", false},
      {"QUILLFEN://auth/success", false},     {"", false},
  };
  for (const auto& [url, raises] : cases) {
    auto app = std::make_shared<FakeAppHandle>();
    ASSERT_TRUE(app->create_window({.label = "main"}));
    handle_deep_link(app, url);
    auto expected = raises ? std::vector<std::string>{"show", "unminimize", "set_focus"}
                           : std::vector<std::string>{};
    EXPECT_EQ(app->fake_window("main")->calls, expected) << url;
  }
}

TEST(HandleDeepLink, TriesEveryStepEvenWhenOneFailsAndNeedsNoWindow) {
  auto app = std::make_shared<FakeAppHandle>();
  handle_deep_link(app, "quillfen://auth/success");  // no window: nothing happens
  ASSERT_TRUE(app->create_window({.label = "main"}));
  // Every window call now fails, yet all three are still attempted in order and no event is
  // emitted for the failures.
  app->fake_window("main")->fail_with = "window gone";
  handle_deep_link(app, "quillfen://auth/success");
  EXPECT_EQ(app->fake_window("main")->calls,
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace quillfen::test
