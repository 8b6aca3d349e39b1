/*
 * Starts the development account service as a child process, learns its address from the first
 * line the child prints, and stops the child when the owning object goes away. start turns the
 * options into command-line flags and asks for port 0. It pipes only stdout, reads that one line,
 * then closes the pipe. The move operations hand the process over so that only one object ever
 * signals it. issue_token and model_requests each open a fresh HTTP client on base_url_ and turn
 * transport errors, bad statuses or malformed bodies into failures.
 */
#include "support/dev_service.h"

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace quillfen::test {
namespace {

// The first line of the child's output, waiting at most `timeout`.
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds timeout) {
  // The function reads one byte at a time so that nothing past the newline is consumed. It returns
  // nullopt when the deadline passes, at end of file, or on a read error.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    // A poll timeout or error loops back, and the deadline check above then ends the wait.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::filesystem::path dev_service_binary() {
  // A set but empty variable is ignored and falls back to the build directory.
  if (const char* path = std::getenv("QUILLFEN_DEV_ACCOUNT_SERVICE"); path && *path) return path;
  return std::filesystem::path(QUILLFEN_BINARY_DIR) / "dev-account-service";
}

Result<DevService> DevService::start(DevServiceOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = dev_service_binary();
  // Port 0 lets the service choose a free port, which it reports in its first output line.
  spawn.args = {"--port", "0"};
  for (const auto& token : options.accepted_tokens) {
    spawn.args.push_back("--accept-token");
    spawn.args.push_back(token);
  }
  if (options.token_store) {
    spawn.args.push_back("--token-store");
    spawn.args.push_back(options.token_store->string());
  }
  spawn.env = options.env;
  spawn.stdin_spec = platform::Null{};
  spawn.stdout_spec = platform::Pipe{};
  // Stdin is null and stderr is inherited, so the service's own logs appear in the test output.
  spawn.stderr_spec = platform::Inherit{};

  DevService service;
  service.process_ = TRY(platform::Process::spawn(spawn));
  auto line = read_first_line(service.process_->stdout_fd(), std::chrono::seconds(10));
  // Later lines are not read; the service ignores a closed pipe.
  service.process_->close_pipes();
  static const std::string kPrefix = "http://127.0.0.1:";
  // rfind at position 0 is a prefix test. Returning here destroys service, and its destructor
  // stops the child.
  if (!line || line->rfind(kPrefix, 0) != 0) {
    return fail("dev-account-service did not print its base URL (" + spawn.program.string() + ")");
  }
  service.base_url_ = *line;
  service.port_ = static_cast<std::uint16_t>(std::stoi(line->substr(kPrefix.size())));
  return service;
}

// A moved-from service owns no process, so its destructor signals nothing.
DevService::DevService(DevService&& other) noexcept {
  *this = std::move(other);
}

DevService& DevService::operator=(DevService&& other) noexcept {
  if (this != &other) {
    // Stopping first keeps the process this object already owned from outliving it.
    stop();
    // exchange leaves other without a process and with port 0.
    process_ = std::exchange(other.process_, std::nullopt);
    base_url_ = std::move(other.base_url_);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

DevService::~DevService() {
  stop();
}

void DevService::stop() {
  // Without a positive pid there is nothing to signal, so only the handle is dropped.
  if (!process_ || process_->pid() <= 0) {
    process_.reset();
    return;
  }
  (void)process_->kill(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = process_->try_wait();
    // Waiting stops as soon as try_wait fails or reports an exit.
    if (!exited || *exited) {
      process_.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)process_->kill(SIGKILL);
  (void)process_->wait();
  process_.reset();
}

Result<std::string> DevService::issue_token(const std::string& email) const {
  httplib::Client client(base_url_);
  auto result =
      client.Post("/dev/token", nlohmann::json{{"email", email}}.dump(), "application/json");
  if (!result) return fail("token request failed: " + httplib::to_string(result.error()));
  if (result->status != 200)
    return fail("token request answered " + std::to_string(result->status));
  // Parsing without exceptions turns an invalid body into a non-object, which the check below
  // rejects.
  auto body = nlohmann::json::parse(result->body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
    return fail("token request answered " + result->body);
  }
  return body["token"].get<std::string>();
}

Result<nlohmann::json> DevService::model_requests() const {
  httplib::Client client(base_url_);
  auto result = client.Get("/dev/model-requests");
  if (!result) return fail("model request log failed: " + httplib::to_string(result.error()));
  auto body = nlohmann::json::parse(result->body, nullptr, false);
  // The requests value is returned unchecked. Callers such as model_calls_with test whether it is
  // an array.
  if (result->status != 200 || !body.is_object() || !body.contains("requests")) {
    return fail("model request log answered " + std::to_string(result->status) + ": " +
                result->body);
  }
  return body["requests"];
}

}  // namespace quillfen::test
