#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process.h"

namespace quillfen::test {

// One W3C WebDriver session over plain HTTP on loopback (chromedriver, WebKitWebDriver).
class WebDriverSession {
 public:
  // Creates a session with `capabilities` as "alwaysMatch".
  static Result<WebDriverSession> create(std::uint16_t driver_port,
                                         const nlohmann::json& capabilities);

  WebDriverSession(WebDriverSession&& other) noexcept;
  WebDriverSession& operator=(WebDriverSession&& other) noexcept;
  ~WebDriverSession();  // deletes the session

  Status navigate(const std::string& url);
  // The element reference of the first match of a CSS selector.
  Result<std::string> find_css(const std::string& selector);
  Status click(const std::string& element);
  // Runs `script` (a function body) in the page and returns its value.
  Result<nlohmann::json> execute(const std::string& script);
  // Runs `script` with a callback as its last argument and returns what it passes.
  Result<nlohmann::json> execute_async(const std::string& script);
  // Runs `script` until it returns `expected` or the timeout passes; returns the last value.
  Result<nlohmann::json> wait_for_value(const std::string& script, const nlohmann::json& expected,
                                        std::chrono::milliseconds timeout);

 private:
  WebDriverSession() = default;
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body);

  std::uint16_t port_ = 0;
  std::string session_id_;
};

// chromedriver on a free loopback port, stopped by PID when destroyed.
class ChromeDriver {
 public:
  static bool available();
  static Result<ChromeDriver> start();

  ChromeDriver(ChromeDriver&& other) noexcept;
  ChromeDriver& operator=(ChromeDriver&& other) noexcept;
  ~ChromeDriver();

  std::uint16_t port() const { return port_; }
  // Capabilities for Debian's chromium, headless, with a profile under `profile_dir`.
  static nlohmann::json headless_chromium(const std::filesystem::path& profile_dir);

 private:
  ChromeDriver() = default;
  void stop();
  std::optional<platform::Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace quillfen::test
