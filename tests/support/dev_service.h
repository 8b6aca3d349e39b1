#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace quillfen::test {

struct DevServiceOptions {
  // Tokens the service accepts from the start, besides those it issues.
  std::vector<std::string> accepted_tokens;
  std::optional<std::filesystem::path> token_store;
  // Extra environment of the service, e.g. QUILLFEN_DEV_MODEL_UPSTREAM.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// The development account service (tools/dev-account-service) on a free loopback
// port: sign-in page at base_url() + "/signin", profile API at api_base_url() +
// "/user/profile", OpenAI-compatible model API at model_base_url(). The profile and
// model APIs accept only tokens the service issued (issue_token) or was given
// (DevServiceOptions::accepted_tokens). Stopped by PID when destroyed.
class DevService {
 public:
  // The binary is QUILLFEN_DEV_ACCOUNT_SERVICE if set, else <build dir>/dev-account-service.
  static Result<DevService> start(DevServiceOptions options = {});

  DevService(DevService&& other) noexcept;
  DevService& operator=(DevService&& other) noexcept;
  ~DevService();

  const std::string& base_url() const { return base_url_; }  // http://127.0.0.1:<port>
  std::uint16_t port() const { return port_; }
  std::string api_base_url() const { return base_url_ + "/api"; }
  std::string model_base_url() const { return base_url_ + "/api/llm/v1"; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // A fresh token for the account with this e-mail address, issued over HTTP.
  Result<std::string> issue_token(const std::string& email = "dev@quillfen.test") const;

  // What each chat completions request so far carried (GET /dev/model-requests).
  Result<nlohmann::json> model_requests() const;

  // SIGTERM, then waits for the exit (SIGKILL after five seconds).
  void stop();

 private:
  DevService() = default;
  std::optional<platform::Process> process_;
  std::string base_url_;
  std::uint16_t port_ = 0;
};

std::filesystem::path dev_service_binary();

}  // namespace quillfen::test
