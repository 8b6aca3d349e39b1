// The whole product as a new user meets it: the built application under Xvfb, driven
// through WebKitWebDriver, with the packaged runtime, the development account service
// as web site and API, and Debian's chromium (headless) as the system browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/openclaw_config.h"
#include "runtime/runtime_paths.h"
#include "runtime/task_metadata.h"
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
const statusLine = () => (document.querySelector('[data-testid=status-line]') || {}).textContent;
const taskCard = (title) => [...document.querySelectorAll('[data-testid=task-card]')]
  .find((c) => [...c.querySelectorAll('p')].some((p) => p.textContent === title));
const channelCard = (name) => document.querySelector(`[role=button][aria-label="${name}"]`);
const channelBadge = (name) => {
  const card = channelCard(name);
  if (!card) { clickText('Channels', '.mantine-NavLink-root'); return null; }
  return card.querySelector('.mantine-Badge-root').textContent;
};
const dialogInput = (label) => {
  const field = [...document.querySelectorAll('[aria-label="Account and settings"] label')]
    .find((l) => l.textContent.trim() === label);
  const input = field && document.getElementById(field.htmlFor);
  return input ? input.value : null;
};
const channelResult = () => (document.querySelector('[data-testid=channel-result]') || {}).textContent;
const skillRows = () => [...document.querySelectorAll('[data-testid=skill-row]')];
const installedCount = () => (document.querySelector('[data-testid=installed-count]') || {}).textContent;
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
    test::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n",
                     true);
    test::write_text(
        home() / ".local/share/applications/e2e-browser.desktop",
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
    json capabilities = {
        {"webkitgtk:browserOptions", {{"binary", kApp.string()}, {"args", {"--automation"}}}}};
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
    auto value = browser_->wait_for_value(
        std::string(kPageHelpers) + "return !!(" + condition + ");", true, timeout);
    ASSERT_TRUE(value) << what << ": " << value.error();
    ASSERT_EQ(*value, true) << what << "\npage:\n" << page_text();
  }

  json run(const std::string& body) {
    auto value = browser_->execute(std::string(kPageHelpers) + body);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json();
  }

  void click(const std::string& text) {
    ASSERT_EQ(run("return clickText(" + json(text).dump() + ");"), true)
        << "no \"" << text << "\"\n"
        << page_text();
  }

  std::string page_text() {
    auto value = browser_->execute("return document.body ? document.body.innerText : '';");
    return value && value->is_string() ? value->get<std::string>() : "";
  }

  void shot(const std::string& name) {
    // Dialogs and drawers fade in; the page's state is already checked, the picture
    // waits for the transitions to end and for the page to have drawn two frames since.
    std::this_thread::sleep_for(400ms);
    auto drawn = browser_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_TRUE(drawn && *drawn == true) << name << ": " << (drawn ? drawn->dump() : drawn.error());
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
    auto page = test::WebDriverSession::create(
        driver->port(), test::ChromeDriver::headless_chromium(home() / "chromium"));
    ASSERT_TRUE(page) << page.error();
    ASSERT_TRUE(page->navigate(url));
    auto button = page->find_css("#signin");
    ASSERT_TRUE(button) << button.error();
    ASSERT_TRUE(page->click(*button));
    auto outcome =
        page->wait_for_value("return document.body.dataset.outcome || ''", "signed_in", 30s);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "signed_in");
  }

  void send_message(const std::string& text) {
    ASSERT_EQ(run("const box = document.querySelector('textarea[aria-label=Message]');"
                  "if (!box) return false; typeInto(box, " +
                  json(text).dump() + "); return true;"),
              true);
    wait_for("!document.querySelector('button[aria-label=\"Send message\"]').disabled", 5s,
             "send button enabled");
    ASSERT_EQ(
        run("document.querySelector('button[aria-label=\"Send message\"]').click(); return true;"),
        true);
  }

  void click_nav(const std::string& label) {
    ASSERT_EQ(run("return clickText(" + json(label).dump() + ", '.mantine-NavLink-root');"), true)
        << "no tab " << label;
  }

  void type_into(const std::string& selector, const std::string& text) {
    ASSERT_EQ(run("const e = document.querySelector(" + json(selector).dump() +
                  ");"
                  "if (!e) return false; typeInto(e, " +
                  json(text).dump() + "); return true;"),
              true)
        << "no field " << selector;
  }

  void open_account_dialog() {
    ASSERT_EQ(run("document.querySelector('button[aria-label=Account]').click(); return true;"),
              true);
  }

  // "+ New Task", filled in and created; `cron` empty means the interval mode as it opens.
  void create_task(const std::string& name, const std::string& cron, const std::string& prompt) {
    click("+ New Task");
    wait_for("document.querySelector('input[placeholder=\"任务名称\"]')", 10s, "task dialog");
    type_into("input[placeholder=\"任务名称\"]", name);
    if (!cron.empty()) {
      ASSERT_EQ(run("return clickText('Cron 表达式', 'label');"), true);
      wait_for("document.querySelector('input[placeholder=\"例如：0 9 * * *\"]')", 5s,
               "cron field");
      type_into("input[placeholder=\"例如：0 9 * * *\"]", cron);
    }
    type_into("textarea[placeholder=\"AI 指令（如：帮我总结新闻）\"]", prompt);
    click("创建");
    wait_for(
        "taskCard(" + json(name).dump() + ") && !document.querySelector('.mantine-Modal-content')",
        120s, "task " + name + " created");
  }

  void create_and_change_tasks() {
    click_nav("Tasks");
    wait_for("byText('+ New Task')", 10s, "tasks view");
    create_task("Journey interval", "", "Summarise the day");
    create_task("Journey cron", "0 9 * * *", "Plan the morning");
    wait_for("taskCard('Journey cron').innerText.includes('0 9 * * *')", 5s, "cron schedule shown");
    wait_for("byText('Enabled (2)')", 5s, "both tasks enabled");
    shot("06-tasks");
    // The Chinese schedule label is drawn with real glyphs: with no font for it, two
    // different characters both come out as the same missing-glyph box.
    EXPECT_EQ(run(R"(
      const label = [...document.querySelectorAll('[data-testid=task-card] *')]
        .find((e) => e.children.length === 0 && /[\u4e00-\u9fff]/.test(e.textContent));
      if (!label) return 'no Chinese label in the task cards';
      const font = getComputedStyle(label).font;
      const draw = (text) => {
        const canvas = document.createElement('canvas');
        canvas.width = 64; canvas.height = 64;
        const context = canvas.getContext('2d');
        context.font = font;
        context.fillText(text, 8, 48);
        return canvas.toDataURL();
      };
      return draw('每') !== draw('小') ? 'glyphs' : 'boxes in ' + font;)"),
              "glyphs");

    // Turned off: OpenClaw's answer comes back as the new list.
    ASSERT_EQ(run("taskCard('Journey interval').querySelector('input[type=checkbox]').click(); "
                  "return true;"),
              true);
    wait_for(
        "!taskCard('Journey interval').querySelector('input[type=checkbox]').checked && "
        "byText('Disabled (1)') && statusLine() === '已停用任务：Journey interval'",
        120s, "interval task disabled");
    ASSERT_EQ(run("taskCard('Journey cron').querySelector('button[aria-label=\"Delete "
                  "task\"]').click(); return true;"),
              true);
    wait_for(
        "!taskCard('Journey cron') && byText('All (1)') && statusLine() === '已删除任务：Journey "
        "cron'",
        120s, "cron task deleted");
  }

  // Waits until our gateway listens under a PID other than `before`.
  std::optional<pid_t> wait_for_new_gateway(std::optional<pid_t> before) {
    std::optional<pid_t> now;
    wait_until(
        [&] {
          now = gateway_pid();
          return now && now != before;
        },
        180s);
    return now;
  }

  // A channel change restarts the gateway: the window shows the gateway starting and
  // then a fresh dashboard, so the Channels view is opened again until the badge shows.
  void wait_for_channel_badge(const std::string& badge, const std::string& what) {
    wait_for("channelBadge('Telegram') === " + json(badge).dump(), 180s, what);
  }

  void connect_and_disconnect_telegram() {
    click_nav("Channels");
    wait_for_channel_badge("Not connected", "channels view");
    ASSERT_EQ(run("channelCard('Telegram').click(); return true;"), true);
    wait_for("document.querySelector('.mantine-Drawer-content input')", 30s, "Telegram drawer");
    type_into(".mantine-Drawer-content input", "123456789:made-up-token-for-the-journey");
    click("Verify");
    wait_for("channelResult() === 'Telegram configuration is ready to connect.'", 30s, "verified");
    auto before = gateway_pid();
    ASSERT_TRUE(before) << "no gateway listening";
    click("Connect");
    auto restarted = wait_for_new_gateway(before);
    ASSERT_TRUE(restarted && restarted != before)
        << "the gateway was not restarted for the channel";
    // The gateway restarts under the open dashboard: it stays on the Channels tab, with
    // the connected message, without being led back there.
    wait_for("statusLine() === 'Telegram connected'", 180s, "connected message");
    EXPECT_EQ(run("return visible(channelCard('Telegram'));"), true)
        << "the dashboard left the Channels tab";
    EXPECT_EQ(read_or_init_openclaw_config(
                  RuntimePaths::from_home(home()))["channels"]["telegram"]["botToken"],
              "123456789:made-up-token-for-the-journey");
    // The made-up token cannot work (and Telegram is out of reach here): OpenClaw's probe
    // finds it, the card turns to "error" by itself and the drawer says why.
    wait_for_channel_badge("error", "Telegram failing");
    ASSERT_EQ(run("channelCard('Telegram').click(); return true;"), true);
    wait_for("byText('Disconnect') && document.querySelector('[data-testid=channel-result]')",
             30s, "drawer of the failing channel with its reason");
    shot("07-telegram-error");
    click("Disconnect");
    auto again = wait_for_new_gateway(restarted);
    EXPECT_TRUE(again && again != restarted) << "the gateway was not restarted for the disconnect";
    wait_for_channel_badge("Not connected", "Telegram disconnected");
    EXPECT_FALSE(
        read_or_init_openclaw_config(RuntimePaths::from_home(home())).contains("channels"));
  }

  void disable_and_enable_a_skill() {
    click_nav("Skills");
    wait_for("skillRows().length === 3 && installedCount() === '3'", 30s, "three skills installed");
    ASSERT_EQ(run("return clickText('Disable', '[data-testid=skill-row]:first-of-type button');"),
              true);
    wait_for("installedCount() === '2' && byText('Install', '[data-testid=skill-row] button')", 60s,
             "skill disabled");
    shot("08-skill-disabled");
    EXPECT_EQ(skill_disabled_in_config(), true);
    ASSERT_EQ(run("return clickText('Install', '[data-testid=skill-row] button');"), true);
    wait_for("installedCount() === '3' && !byText('Install', '[data-testid=skill-row] button')",
             60s, "skill enabled again");
    EXPECT_EQ(skill_disabled_in_config(), false);
    click_nav("Chat");
  }

  // Whether OpenClaw's configuration has any skill entry turned off.
  bool skill_disabled_in_config() const {
    auto config = read_or_init_openclaw_config(RuntimePaths::from_home(home()));
    const auto& entries = config["skills"]["entries"];
    if (!entries.is_object()) return false;
    for (const auto& [name, entry] : entries.items()) {
      if (entry.is_object() && entry.value("enabled", true) == false) return true;
    }
    return false;
  }

  std::optional<fs::path> runtime_;
  std::unique_ptr<XSession> x_;
  std::optional<test::DevService> service_;
  std::optional<platform::Process> driver_;
  std::optional<test::WebDriverSession> browser_;
  fs::path artifacts_;
  fs::path log_ =
      fs::temp_directory_path() / ("quillfen-journey-" + std::to_string(::getpid()) + ".log");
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
  wait_for("byText('" + first + "', '[data-testid=history-row] p')", 30s,
           "conversation in history");
  shot("04-first-reply");

  // Rename it from the row's menu.
  ASSERT_EQ(
      run("const row = byText('" + first +
          "', '[data-testid=history-row] p').closest('[data-testid=history-row]');"
          "row.querySelector('button[aria-label=\"Chat history actions\"]').click(); return true;"),
      true);
  wait_for("byText('Rename')", 5s, "row menu");
  click("Rename");
  wait_for("document.querySelector('input[aria-label=\"Conversation title\"]')", 5s,
           "title editor");
  run("const input = document.querySelector('input[aria-label=\"Conversation title\"]');"
      "typeInto(input, 'Journey notes');"
      "input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
      "return true;");
  wait_for("byText('Journey notes', '[data-testid=history-row] p')", 10s, "renamed conversation");

  // A new chat is empty; the first conversation opens again with its messages.
  click("New Chat");
  wait_for("!pageText().includes('You said: " + first + "')", 10s, "new chat is empty");
  ASSERT_EQ(run("byText('Journey notes', '[data-testid=history-row] "
                "p').closest('[data-testid=history-row]').click(); return true;"),
            true);
  wait_for("pageText().includes('You said: " + first + "')", 20s, "reopened conversation");
  shot("05-reopened");

  // An answer with a table and a fenced block is shown formatted, and the block's Copy
  // button puts its code on the desktop's clipboard.
  const std::string formatted =
      "Formatted:\n\n| Name | Qty |\n|---|---|\n| Tea | 2 |\n\n```python\nprint(\"journey\")\n```";
  send_message(formatted);
  wait_for("[...document.querySelectorAll('[data-testid=assistant-bubble]')].some((b) => "
           "b.querySelector('table td') && b.querySelector('[data-testid=code-block] pre code'))",
           180s, "formatted reply");
  wait_for("!document.querySelector('button[aria-label=\"Stop generation\"]')", 60s,
           "reply finished");
  shot("05-formatted-reply");
  ASSERT_EQ(run("const blocks = document.querySelectorAll('[data-testid=code-block]');"
                "const block = blocks[blocks.length - 1];"
                "const copy = [...block.querySelectorAll('button')].find((b) => "
                "b.textContent.trim() === 'Copy'); if (!copy) return false; "
                "copy.dataset.journeyCopy = '1'; return true;"),
            true);
  // A real click through the driver: the clipboard takes text only from a user's gesture.
  auto copy = browser_->find_css("[data-journey-copy]");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(browser_->click(*copy));
  std::string clipboard;
  EXPECT_TRUE(wait_until(
      [&] {
        auto read = x_->run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"});
        clipboard = read && read->status.success() ? read->stdout_text : std::string();
        return clipboard.find("print(\"journey\")") != std::string::npos;
      },
      10s))
      << "clipboard holds: " << clipboard;

  create_and_change_tasks();
  if (HasFatalFailure()) return;
  connect_and_disconnect_telegram();
  if (HasFatalFailure()) return;
  disable_and_enable_a_skill();
  if (HasFatalFailure()) return;

  // The account dialog shows the service's profile and the model API address.
  open_account_dialog();
  wait_for("pageText().includes('dev@quillfen.test')", 20s, "profile in the account dialog");
  shot("09-account");
  // Its settings show the model API address and, on request, the key from the sign-in.
  ASSERT_EQ(run("return clickText('Settings', '[aria-label=\"Account and settings\"] button');"),
            true);
  wait_for("dialogInput('API URL') === " + json(service_->model_base_url()).dump(), 20s,
           "API address in the account settings");
  click("Show");
  const std::string signed_in_key = read_or_init_openclaw_config(RuntimePaths::from_home(
      home()))["models"]["providers"][kDesktopAuthProviderId]
                                        .value("apiKey", "");
  EXPECT_FALSE(signed_in_key.empty());
  wait_for("dialogInput('Api Key') === " + json(signed_in_key).dump(), 10s, "API key shown");
  shot("10-account-settings");
  ASSERT_EQ(run("return clickText('Account', '[aria-label=\"Account and settings\"] button');"),
            true);

  // Log out: back at the sign-in screen.
  wait_for("byText('Log Out')", 10s, "log out entry");
  ASSERT_EQ(run("return clickText('Log Out');"), true);
  wait_for("byText('Sign in with Google')", 30s, "sign-in screen after log out");
  shot("11-signed-out");

  // Quit, and start again with a task store that no longer parses: the runtime is found
  // installed, the listening gateway is reused, and the store's error is shown as it is.
  auto gateway = gateway_pid();
  ASSERT_TRUE(gateway) << "no gateway listening";
  quit();
  const fs::path tasks_file = RuntimePaths::from_home(home()).tasks_file;
  const std::string good_tasks = test::read_text(tasks_file);
  ASSERT_NE(good_tasks.find("Journey interval"), std::string::npos) << good_tasks;
  const std::string broken_tasks = good_tasks.substr(0, good_tasks.size() / 2);
  test::write_text(tasks_file, broken_tasks);
  auto parse_error = read_task_metadata(tasks_file);
  ASSERT_FALSE(parse_error);
  ASSERT_EQ(
      parse_error.error().rfind("Failed to parse task metadata " + tasks_file.string() + ": ", 0),
      0u);

  launch();
  wait_for("byText('Sign in with Google')", 60s, "sign-in screen after restart");
  click("Sign in with Google");
  sign_in_in_browser();
  if (HasFatalFailure()) return;
  wait_for("byText('New Chat')", 60s, "dashboard straight after signing in again");
  EXPECT_FALSE(run("return !!byText('Prepare Runtime');").get<bool>());
  EXPECT_EQ(gateway_pid(), gateway) << "the gateway was restarted";
  // The broken store fails the tasks section only; the others load.
  click_nav("Tasks");
  wait_for("[...document.querySelectorAll('[data-testid=section-error]')].some((e) => "
           "e.textContent.includes(" +
               json("Could not load tasks: " + parse_error.error()).dump() + "))",
           30s, "task store error in the tasks section");
  shot("12-restarted-with-broken-tasks");

  ASSERT_EQ(
      run("document.querySelector('button[aria-label=\"刷新任务列表\"]').click(); return true;"),
      true);
  wait_for("statusLine() === " + json("Load tasks failed: " + parse_error.error()).dump(), 30s,
           "task store error after refreshing the tasks");
  shot("13-tasks-error");
  EXPECT_EQ(test::read_text(tasks_file), broken_tasks) << "the broken store was rewritten";

  // Mended by hand, the store lists the task again.
  test::write_text(tasks_file, good_tasks);
  ASSERT_EQ(
      run("document.querySelector('button[aria-label=\"刷新任务列表\"]').click(); return true;"),
      true);
  wait_for("taskCard('Journey interval')", 120s, "task listed again");
}

}  // namespace
}  // namespace quillfen::e2e
