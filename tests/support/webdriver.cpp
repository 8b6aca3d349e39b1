/*
 * Drives a WebDriver server over loopback HTTP for browser tests. The anonymous send helper
 * performs every request, turns transport errors, non-JSON bodies and non-200 statuses into
 * failures, and returns only the reply's "value" member. WebDriverSession holds a driver port and
 * a session id, prefixes each command path with "/session/<id>", and deletes the session when the
 * object still holding the id is destroyed. ChromeDriver spawns chromedriver on a free port, polls
 * its status until it is ready, and terminates the process on destruction; sessions are then
 * created against its port() with capabilities such as headless_chromium.
 */
#include "support/webdriver.h"

#include <httplib.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Key under which the WebDriver protocol returns an element reference in a find reply.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";
constexpr const char* kChromium = "/usr/bin/chromium";

// Any method other than "GET" or "DELETE" is sent as a POST with the JSON body, and the body is
// ignored for GET and DELETE. A successful reply without "value" yields a null JSON rather than a
// failure.
Result<json> send(std::uint16_t port, const std::string& method, const std::string& path,
                  const json& body) {
  httplib::Client client("127.0.0.1", port);
  // A sixty-second read timeout keeps slow page scripts and navigation from failing the request
  // early.
  client.set_read_timeout(60, 0);
  httplib::Result result = method == "GET" ? client.Get(path)
                           : method == "DELETE"
                               ? client.Delete(path)
                               : client.Post(path, body.dump(), "application/json");
  if (!result)
    return fail("WebDriver " + method + " " + path + ": " + httplib::to_string(result.error()));
  // Parsing without exceptions means a malformed body comes back discarded and is reported with
  // its raw text.
  auto answer = json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return fail("WebDriver " + method + " " + path + " answered " + result->body);
  }
  if (result->status != 200) {
    return fail("WebDriver " + method + " " + path + " failed: " + answer.dump());
  }
  return answer.value("value", json());
}

}  // namespace

Result<WebDriverSession> WebDriverSession::create(std::uint16_t driver_port,
                                                  const json& capabilities) {
  // The capabilities are nested as {"capabilities": {"alwaysMatch": ...}}, the shape the
  // new-session request expects.
  auto value = TRY(
      send(driver_port, "POST", "/session", {{"capabilities", {{"alwaysMatch", capabilities}}}}));
  if (!value.contains("sessionId")) return fail("WebDriver gave no session: " + value.dump());
  WebDriverSession session;
  session.port_ = driver_port;
  session.session_id_ = value["sessionId"];
  return session;
}

WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept {
  *this = std::move(other);
}

WebDriverSession& WebDriverSession::operator=(WebDriverSession&& other) noexcept {
  if (this != &other) {
    port_ = other.port_;
    // Emptying the source id means the moved-from destructor sends no DELETE, so only one object
    // ends the session.
    session_id_ = std::exchange(other.session_id_, "");
  }
  return *this;
}

WebDriverSession::~WebDriverSession() {
  // Errors from the DELETE are dropped because a destructor has no way to report them.
  if (!session_id_.empty()) (void)send(port_, "DELETE", "/session/" + session_id_, json());
}

Result<json> WebDriverSession::command(const std::string& method, const std::string& path,
                                       const json& body) {
  return send(port_, method, "/session/" + session_id_ + path, body);
}

Status WebDriverSession::navigate(const std::string& url) {
  TRY(command("POST", "/url", {{"url", url}}));
  return {};
}

Result<std::string> WebDriverSession::find_css(const std::string& selector) {
  auto value = TRY(command("POST", "/element", {{"using", "css selector"}, {"value", selector}}));
  if (!value.contains(kElementKey)) return fail("no element " + selector + ": " + value.dump());
  return value[kElementKey].get<std::string>();
}

Status WebDriverSession::click(const std::string& element) {
  TRY(command("POST", "/element/" + element + "/click", json::object()));
  return {};
}

Result<json> WebDriverSession::execute(const std::string& script) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
}

Result<json> WebDriverSession::execute_async(const std::string& script) {
  return command("POST", "/execute/async", {{"script", script}, {"args", json::array()}});
}

// Polls every 100 ms. Reaching the deadline is not an error: the last value is returned and the
// caller must compare it. With a zero timeout the loop never runs and a null JSON comes back. A
// failing script ends the wait at once with its failure.
Result<json> WebDriverSession::wait_for_value(const std::string& script, const json& expected,
                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = TRY(execute(script));
    if (last == expected) return last;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

bool ChromeDriver::available() {
  return std::filesystem::exists(kChromeDriver) && std::filesystem::exists(kChromium);
}

Result<ChromeDriver> ChromeDriver::start() {
  ChromeDriver driver;
  // Setting the port first lets both the spawn arguments and the readiness poll use it.
  driver.port_ = free_port();
  driver.process_ = TRY(platform::Process::spawn(
      {.program = kChromeDriver,
       .args = {"--port=" + std::to_string(driver.port_), "--allowed-ips=127.0.0.1"},
       .stdin_spec = platform::Null{},
       .stdout_spec = platform::Null{},
       .stderr_spec = platform::Null{}}));
  // If chromedriver never reports ready, the local driver's destructor terminates the spawned
  // process on the failure return.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = send(driver.port_, "GET", "/status", json());
    // send already unwraps "value", so this reads value.ready; a refused connection just counts as
    // not ready yet.
    if (status && status->value("ready", false)) return driver;
    std::this_thread::sleep_for(100ms);
  }
  return fail("chromedriver did not become ready");
}

ChromeDriver::ChromeDriver(ChromeDriver&& other) noexcept {
  *this = std::move(other);
}

ChromeDriver& ChromeDriver::operator=(ChromeDriver&& other) noexcept {
  if (this != &other) {
    // Stopping first ends any process this object already owns so it is not left running when
    // replaced.
    stop();
    process_ = std::exchange(other.process_, std::nullopt);
    port_ = other.port_;
  }
  return *this;
}

ChromeDriver::~ChromeDriver() {
  stop();
}

void ChromeDriver::stop() {
  // A missing process or a non-positive PID leaves nothing to signal, but the optional is still
  // cleared.
  if (!process_ || process_->pid() <= 0) {
    process_.reset();
    return;
  }
  (void)process_->kill(SIGTERM);
  (void)process_->wait();
  process_.reset();
}

// Each profile_dir gives chromium its own user data directory, so sessions given different
// directories do not share profile state.
json ChromeDriver::headless_chromium(const std::filesystem::path& profile_dir) {
  return {{"browserName", "chrome"},
          {"goog:chromeOptions",
           {{"binary", kChromium},
            {"args",
             {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--no-default-browser-check",
              "--user-data-dir=" + profile_dir.string()}}}}};
}

}  // namespace quillfen::test
