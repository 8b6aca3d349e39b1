// The whole product as a new user meets it: the built application under Xvfb, driven
// through WebKitWebDriver, with the packaged runtime, the development account service
// as web site and API, and Debian's chromium (headless) as the system browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/dev_service.h"
#include "support/test_env.h"
#include "support/webdriver.h"
#include "x_session.h"

namespace quillfen::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kApp = QUILLFEN_APP_BINARY;
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
constexpr std::uint16_t kGatewayPort = 18789;  // the application's fixed gateway port

// Page helpers prepended to every script: find by visible text, click, type.
constexpr const char* kPageHelpers = R"(
const visible = (e) => !!(e && (e.offsetWidth || e.offsetHeight || e.getClientRects().length));
const byText = (text, sel = 'button, a, [role=menuitem], .mantine-NavLink-root, [data-testid=history-row]') =>
  [...document.querySelectorAll(sel)].find((e) => visible(e) && e.textContent.trim() === text);
const clickText = (text, sel) => { const e = byText(text, sel); if (!e) return false; e.click(); return true; };
const typeInto = (el, value) => {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const pageText = () => document.body.innerText;
)";

class UserJourney : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDriver)) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!test::ChromeDriver::available()) GTEST_SKIP() << "chromium or chromedriver is missing";
    runtime_ = test::packaged_runtime_dir();
    if (!runtime_) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
    if (gateway_pid()) GTEST_SKIP() << "port " << kGatewayPort << " is taken";

    auto session = XSession::start(1280, 800);
    ASSERT_TRUE(session) << session.error();
    x_ = std::move(*session);
    auto service = test::DevService::start();
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);

    fs::create_directories(home() / "resources");
    fs::create_symlink(*runtime_, home() / "resources" / "runtime");
    artifacts_ = fs::path(QUILLFEN_BINARY_DIR) / "e2e-artifacts" / "journey";
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
    install_browser_opener();
  }

  void TearDown() override {
    if (HasFailure() && browser_) shot("failure");
    browser_.reset();
    if (driver_) stop_process(*driver_);
    // The gateway outlives the application by design; the test started it, so it ends it.
    if (auto pid = gateway_pid()) ::kill(*pid, SIGTERM);
    if (HasFailure()) std::cerr << "application log:\n" << test::read_text(log_) << "\n";
  }

  fs::path home() const { return x_->home(); }

  // The system browser of this session is a script that records the address it was
  // given: http and https open with it (XDG mimeapps), as they would with a real one.
  void install_browser_opener() {
    fs::path script = home() / "bin" / "e2e-browser";
    test::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n", true);
    test::write_text(home() / ".local/share/applications/e2e-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=" + script.string() +
                         " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    test::write_text(home() / ".config/mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                     "x-scheme-handler/https=e2e-browser.desktop\n");
  }

  EnvChanges app_env() const {
    EnvChanges env = x_->env();
    env.emplace_back("QUILLFEN_RESOURCE_DIR", (home() / "resources").string());
    env.emplace_back("QUILLFEN_WEB_BASE_URL", service_->base_url());
    env.emplace_back("QUILLFEN_API_BASE_URL", service_->api_base_url());
    return env;
  }

  // Starts the driver, which starts the application with automation enabled.
  void launch() {
    auto port = test::free_port();
    platform::SpawnOptions options{
        .program = kDriver, .args = {"--port=" + std::to_string(port)}, .env = app_env()};
    options.stdin_spec = platform::Null{};
    options.stdout_spec = platform::ToFile{log_};
    options.stderr_spec = platform::ToFile{log_, false};
    auto started = platform::Process::spawn(options);
    ASSERT_TRUE(started) << started.error();
    driver_ = std::move(*started);
    json capabilities = {{"webkitgtk:browserOptions",
                          {{"binary", kApp.string()}, {"args", {"--automation"}}}}};
    Result<test::WebDriverSession> created = fail("not tried");
    ASSERT_TRUE(wait_until(
        [&] {
          created = test::WebDriverSession::create(port, capabilities);
          return created.has_value();
        },
        30s))
        << created.error();
    browser_.emplace(std::move(*created));
  }

  void quit() {
    browser_.reset();  // deleting the session ends the application
    if (driver_) stop_process(*driver_);
    driver_.reset();
  }

  // Waits until `condition` (a script expression over the helpers) is true.
  void wait_for(const std::string& condition, std::chrono::milliseconds timeout,
                const std::string& what) {
    auto value = browser_->wait_for_value(std::string(kPageHelpers) + "return !!(" + condition + ");",
                                          true, timeout);
    ASSERT_TRUE(value) << what << ": " << value.error();
    ASSERT_EQ(*value, true) << what << "\npage:\n" << page_text();
  }

  json run(const std::string& body) {
    auto value = browser_->execute(std::string(kPageHelpers) + body);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json();
  }

  void click(const std::string& text) {
    ASSERT_EQ(run("return clickText(" + json(text).dump() + ");"), true) << "no \"" << text << "\"\n"
                                                                         << page_text();
  }

  std::string page_text() {
    auto value = browser_->execute("return document.body ? document.body.innerText : '';");
    return value && value->is_string() ? value->get<std::string>() : "";
  }

  void shot(const std::string& name) {
    auto taken = x_->run_tool("/usr/bin/import",
                              {"-window", "root", (artifacts_ / (name + ".png")).string()});
    EXPECT_TRUE(taken && taken->status.success()) << name;
  }

  std::optional<pid_t> gateway_pid() const {
    platform::SpawnOptions options{
        .program = "/usr/bin/lsof",
        .args = {"-t", "-iTCP@127.0.0.1:" + std::to_string(kGatewayPort), "-sTCP:LISTEN"}};
    options.stdin_spec = platform::Null{};
    auto output = platform::run_and_capture(options);
    if (!output || output->stdout_text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(output->stdout_text));
  }

  // The browser signs in on the service's page and posts to the loopback callback.
  void sign_in_in_browser() {
    std::string url;
    ASSERT_TRUE(wait_until(
        [&] {
          url = test::read_text(opened_);
          return !url.empty();
        },
        20s))
        << "the sign-in page was not opened";
    url = url.substr(0, url.find('\n'));
    fs::remove(opened_);
    EXPECT_EQ(url.rfind(service_->base_url() + "/signin?", 0), 0u) << url;
    auto driver = test::ChromeDriver::start();
    ASSERT_TRUE(driver) << driver.error();
    auto page = test::WebDriverSession::create(driver->port(),
                                               test::ChromeDriver::headless_chromium(home() / "chromium"));
    ASSERT_TRUE(page) << page.error();
    ASSERT_TRUE(page->navigate(url));
    auto button = page->find_css("#signin");
    ASSERT_TRUE(button) << button.error();
    ASSERT_TRUE(page->click(*button));
    auto outcome = page->wait_for_value("return document.body.dataset.outcome || ''", "signed_in", 30s);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "signed_in");
  }

  void send_message(const std::string& text) {
    ASSERT_EQ(run("const box = document.querySelector('textarea[aria-label=Message]');"
                  "if (!box) return false; typeInto(box, " + json(text).dump() + "); return true;"),
              true);
    wait_for("!document.querySelector('button[aria-label=\"Send message\"]').disabled", 5s,
             "send button enabled");
    ASSERT_EQ(run("document.querySelector('button[aria-label=\"Send message\"]').click(); return true;"),
              true);
  }

  std::optional<fs::path> runtime_;
  std::unique_ptr<XSession> x_;
  std::optional<test::DevService> service_;
  std::optional<platform::Process> driver_;
  std::optional<test::WebDriverSession> browser_;
  fs::path artifacts_;
  fs::path log_ = fs::temp_directory_path() / ("quillfen-journey-" + std::to_string(::getpid()) + ".log");
  fs::path opened_ = fs::temp_directory_path() / ("quillfen-opened-" + std::to_string(::getpid()));
};

TEST_F(UserJourney, SignsInPreparesTheRuntimeChatsAndComesBackStraightToTheDashboard) {
  launch();
  wait_for("byText('Sign in with Google')", 60s, "sign-in screen");
  shot("01-sign-in");
  click("Sign in with Google");
  sign_in_in_browser();
  if (HasFatalFailure()) return;

  wait_for("byText('Prepare Runtime')", 30s, "setup screen");
  shot("02-setup");
  click("Prepare Runtime");
  // Copying the runtime, checking Node, starting and reaching the gateway.
  wait_for("byText('New Chat')", 300s, "dashboard after setup");
  shot("03-dashboard");

  const std::string first = "Hello from the journey";
  send_message(first);
  wait_for("pageText().includes('You said: " + first + "')", 180s, "streamed reply");
  wait_for("byText('" + first + "', '[data-testid=history-row] p')", 30s, "conversation in history");
  shot("04-first-reply");

  // Rename it from the row's menu.
  ASSERT_EQ(run("const row = byText('" + first + "', '[data-testid=history-row] p').closest('[data-testid=history-row]');"
                "row.querySelector('button[aria-label=\"Chat history actions\"]').click(); return true;"),
            true);
  wait_for("byText('Rename')", 5s, "row menu");
  click("Rename");
  wait_for("document.querySelector('input[aria-label=\"Conversation title\"]')", 5s, "title editor");
  run("const input = document.querySelector('input[aria-label=\"Conversation title\"]');"
      "typeInto(input, 'Journey notes');"
      "input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
      "return true;");
  wait_for("byText('Journey notes', '[data-testid=history-row] p')", 10s, "renamed conversation");

  // A new chat is empty; the first conversation opens again with its messages.
  click("New Chat");
  wait_for("!pageText().includes('You said: " + first + "')", 10s, "new chat is empty");
  ASSERT_EQ(run("byText('Journey notes', '[data-testid=history-row] p').closest('[data-testid=history-row]').click(); return true;"),
            true);
  wait_for("pageText().includes('You said: " + first + "')", 20s, "reopened conversation");
  shot("05-reopened");

  // The account dialog shows the service's profile and the model API address.
  ASSERT_EQ(run("document.querySelector('button[aria-label=Account]').click(); return true;"), true);
  wait_for("pageText().includes('dev@quillfen.test')", 20s, "profile in the account dialog");
  shot("06-account");
  ASSERT_EQ(run("document.querySelector('[aria-label=\"Account and settings\"] button[aria-label=Close]').click(); return true;"),
            true);

  // Quit and start again: installed runtime, the listening gateway reused.
  auto gateway = gateway_pid();
  ASSERT_TRUE(gateway) << "no gateway listening";
  quit();
  launch();
  wait_for("byText('New Chat')", 60s, "dashboard straight after restart");
  EXPECT_FALSE(run("return !!byText('Prepare Runtime');").get<bool>());
  EXPECT_EQ(gateway_pid(), gateway) << "the gateway was restarted";
  shot("07-restarted");

  // Log out: back at the sign-in screen.
  ASSERT_EQ(run("document.querySelector('button[aria-label=Account]').click(); return true;"), true);
  wait_for("byText('Log Out')", 10s, "log out entry");
  ASSERT_EQ(run("return clickText('Log Out');"), true);
  wait_for("byText('Sign in with Google')", 30s, "sign-in screen after log out");
  shot("08-signed-out");
}

}  // namespace
}  // namespace quillfen::e2e
