// A real browser signs in through the development account service's page: the CORS
// preflight and the JSON POST reach the loopback listener as a browser sends them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "auth/desktop_auth.h"
#include "auth/account_profile.h"
#include "runtime/openclaw_config.h"
#include "support/dev_service.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "support/webdriver.h"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// The script reads the page's data-outcome attribute and returns an empty string while it is
// unset, so wait_for_value keeps polling.
constexpr const char* kOutcome = "return document.body.dataset.outcome || ''";

class SigninBrowserTest : public ::testing::Test {
 protected:
  // Each step asserts, so a failed start leaves the later members empty. The browser profile and
  // the app data both live under the test's temp dir.
  void SetUp() override {
    if (!ChromeDriver::available()) GTEST_SKIP() << "chromium or chromedriver is not installed";
    auto service = DevService::start();
    ASSERT_TRUE(service) << service.error();
    service_.emplace(std::move(*service));
    auto driver = ChromeDriver::start();
    ASSERT_TRUE(driver) << driver.error();
    driver_.emplace(std::move(*driver));
    auto browser = WebDriverSession::create(driver_->port(),
                                            ChromeDriver::headless_chromium(dir_ / "profile"));
    ASSERT_TRUE(browser) << browser.error();
    browser_.emplace(std::move(*browser));
    app_->app_data_dir_ = dir_ / "data";
  }

  // The method opens the page, finds the #signin button and clicks it. TRY and TRY_VOID return the
  // first failing step's error.
  Status click_sign_in(const std::string& url) {
    TRY_VOID(browser_->navigate(url));
    auto button = TRY(browser_->find_css("#signin"));
    return browser_->click(button);
  }

  TempDir dir_;
  // The fake handle records the events the coordinator emits, and tests wait on them.
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  std::optional<DevService> service_;
  std::optional<ChromeDriver> driver_;
  std::optional<WebDriverSession> browser_;
};

TEST_F(SigninBrowserTest, BrowserSignInStoresAnAcceptedTokenAndInstallsTheProvider) {
  // The runtime home is kept under the temp dir and the gateway is given a free port, so the
  // config written at sign-in can be read back below.
  auto runtime =
      RuntimeManager::with_home(dir_ / "home", RuntimeSettings{.gateway_port = free_port()});
  DesktopAuthCoordinator auth(runtime);
  auto token_file = dir_ / "data" / "desktop-auth-dev-token";
  // The coordinator writes the signed-in token to this file instead of its usual store.
  auth.configure_dev_storage_path(token_file);

  auto page = signin_page_address(service_->base_url() + "/");
  ASSERT_TRUE(page);
  auto attempt = auth.start_sign_in(app_, *page);
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(click_sign_in(attempt->signin_url));

  auto outcome = browser_->wait_for_value(kOutcome, "signed_in", 20s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "signed_in");
  // The wait ends once the last recorded event reports the signed_in phase, which can come after
  // the page's own outcome.
  ASSERT_TRUE(app_->wait_for(
      [](const std::vector<RecordedEvent>& events) {
        return !events.empty() && events.back().payload["phase"] == "signed_in";
      },
      10s));

  std::string token = read_text(token_file);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // Only the owner may read and write the token file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The token the page handed over is one the account service accepts.
  auto profile = fetch_account_profile(service_->api_base_url(), token);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->email, "dev@quillfen.test");

  auto config = read_or_init_openclaw_config(runtime.paths());
  // Signing in installs the token as the API key of the quillfen-openai provider in the runtime
  // config.
  EXPECT_EQ(config["models"]["providers"]["quillfen-openai"]["apiKey"], token);
}

// A new attempt closes the earlier attempt's listener: the earlier page cannot reach
// Quillfen any more and says so.
TEST_F(SigninBrowserTest, PageOfAnOutdatedSignInCannotSignIn) {
  // This coordinator is built without a runtime, and the test checks only the page outcome, the
  // token file and the status event.
  DesktopAuthCoordinator auth;
  auth.configure_dev_storage_path(dir_ / "data" / "desktop-auth-dev-token");
  auto page = signin_page_address(service_->base_url()).value();
  auto first = auth.start_sign_in(app_, page);
  // Starting the second attempt closes the first attempt's loopback listener.
  auto second = auth.start_sign_in(app_, page);
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(click_sign_in(first->signin_url));
  auto outcome = browser_->wait_for_value(kOutcome, "failed", 20s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "failed");
  // The failed page must leave no token behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "desktop-auth-dev-token"));
  // The status stays pending because the second attempt is still waiting for its browser.
  EXPECT_EQ(app_->events_named("auth_status_changed").back().payload["phase"],
            "pending_browser_auth");

  // The second attempt's page still signs in.
  ASSERT_TRUE(click_sign_in(second->signin_url));
  // value() throws if the wait failed, which fails the test.
  EXPECT_EQ(browser_->wait_for_value(kOutcome, "signed_in", 20s).value(), "signed_in");
}

}  // namespace
}  // namespace quillfen::test
