// End to end through the headless runner: `quillfen --invoke start_desktop_sign_in`
// prints the sign-in address, a real browser signs in on the development account
// service's page, and the runner reports the signed-in status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/account_profile.h"
#include "platform/process.h"
#include "support/dev_service.h"
#include "support/test_env.h"
#include "support/webdriver.h"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The next JSON line of the runner that satisfies `wanted`; none at end of output.
std::optional<json> next_line_where(platform::LineReader& reader,
                                    const std::function<bool(const json&)>& wanted,
                                    std::vector<std::string>& seen) {
  // Each line read is kept in `seen` whether or not it parses, so a failed assertion can print the
  // runner's whole output. The loop ends only when next_line returns nothing, which is the end of
  // the runner's stdout.
  while (auto line = reader.next_line()) {
    seen.push_back(*line);
    // Parsing with exceptions off turns plain-text lines into a discarded value, so they are
    // skipped instead of aborting the test.
    auto value = json::parse(*line, nullptr, false);
    if (!value.is_discarded() && wanted(value)) return value;
  }
  return std::nullopt;
}

// Used only to build failure messages, one runner line per text line.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(SigninThroughTheRunner, BrowserSignInIsReportedByTheRunnerAndInstallsTheProvider) {
  // Skipping, rather than failing, keeps machines without a browser driver green.
  if (!ChromeDriver::available()) GTEST_SKIP() << "chromium or chromedriver is not installed";
  TempDir dir;
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();

  platform::SpawnOptions options;
  options.program = QUILLFEN_APP_BINARY;
  // The runner calls start_desktop_sign_in with a JSON argument, then keeps running until it emits
  // auth_status_changed or the timeout passes. The sign-in base URL is given with a trailing
  // slash.
  options.args = {"--invoke",
                  "start_desktop_sign_in",
                  json{{"signinBaseUrl", service->base_url() + "/"}}.dump(),
                  "--until",
                  "auth_status_changed",
                  "--timeout",
                  "90"};
  // HOME and XDG_DATA_HOME point into the temp dir, so the token file and the config checked at
  // the end are written there and nowhere else.
  options.env = {{"HOME", (dir / "home").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"QUILLFEN_API_BASE_URL", service->api_base_url()},
                 {"QUILLFEN_WEB_BASE_URL", service->base_url()},
                 {"QUILLFEN_RESOURCE_DIR", (dir / "resources").string()}};
  options.stdin_spec = platform::Null{};
  options.stdout_spec = platform::Pipe{};
  // Only stdout is piped for the JSON lines. Stderr goes to a file that is appended to failure
  // messages.
  options.stderr_spec = platform::ToFile{dir / "runner.log"};
  auto runner = platform::Process::spawn(options);
  ASSERT_TRUE(runner) << runner.error();
  platform::LineReader reader(runner->stdout_fd());
  std::vector<std::string> seen;

  // The first line with a "result" key is the invoke reply that carries the sign-in URL.
  auto result = next_line_where(
      reader, [](const json& line) { return line.contains("result"); }, seen);
  ASSERT_TRUE(result) << joined(seen) << read_text(dir / "runner.log");
  std::string signin_url = (*result)["result"]["signinUrl"];
  // rfind with position 0 is a prefix test. It returns 0 only if the URL starts with base_url +
  // "/signin?desktop=1&port=", whatever port follows.
  EXPECT_EQ(signin_url.rfind(service->base_url() + "/signin?desktop=1&port=", 0), 0u) << signin_url;

  {
    // The block scope destroys the browser session and driver before the test waits on the runner
    // again.
    auto driver = ChromeDriver::start();
    ASSERT_TRUE(driver) << driver.error();
    auto browser =
        WebDriverSession::create(driver->port(), ChromeDriver::headless_chromium(dir / "profile"));
    ASSERT_TRUE(browser) << browser.error();
    ASSERT_TRUE(browser->navigate(signin_url));
    auto button = browser->find_css("#signin");
    ASSERT_TRUE(button) << button.error();
    ASSERT_TRUE(browser->click(*button));
    // This polls the script until it returns "signed_in" or 30 s pass. The page signals its
    // outcome through a data attribute on the body.
    auto outcome =
        browser->wait_for_value("return document.body.dataset.outcome || ''", "signed_in", 30s);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "signed_in");
  }

  // This reads on from the same reader, so lines consumed while looking for the result are not
  // seen again. `seen` keeps accumulating both phases.
  auto signed_in = next_line_where(
      reader,
      [](const json& line) {
        return line.value("event", "") == "auth_status_changed" &&
               line["payload"]["phase"] == "signed_in";
      },
      seen);
  ASSERT_TRUE(signed_in) << joined(seen) << read_text(dir / "runner.log");
  EXPECT_EQ((*signed_in)["payload"]["lastError"], nullptr);
  // With --until, the runner should exit on its own once the awaited event is printed.
  auto exited = runner->wait();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->success());

  // The token lives under the app's directory inside the test's XDG_DATA_HOME.
  auto token_file = dir / "data" / "com.kelmor.tarnby-wevra" / "desktop-auth-dev-token";
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // Only the permission bits are compared: owner read/write and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string token = read_text(token_file);
  // The stored token must be accepted by the service's API, not just be present.
  auto profile = fetch_account_profile(service->api_base_url(), token);
  EXPECT_TRUE(profile) << profile.error();

  // The runner must also have written the model provider into the config under HOME, keyed by the
  // same token and pointing at the service's model endpoint.
  auto config = json::parse(read_text(dir / "home" / ".quillfen" / "openclaw.json"));
  const auto& provider = config["models"]["providers"]["quillfen-openai"];
  EXPECT_EQ(provider["apiKey"], token);
  EXPECT_EQ(provider["baseUrl"], service->model_base_url());
}

}  // namespace
}  // namespace quillfen::test
