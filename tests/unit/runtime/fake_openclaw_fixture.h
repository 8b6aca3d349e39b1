#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "support/fake_gateway.h"
#include "support/test_env.h"

namespace quillfen::test {

// A gateway on a free loopback port that answers the handshake with any token. An
// `agent` run answers "reply to <message>" in one final event; the scheduled-task
// methods answer what the test scripted (answer), else an empty list, an empty run
// history or {"ok": true}.
class FakeGatewayListener {
 public:
  // The payload of the answer, or the error message of a refusal.
  using Answer = std::function<Result<nlohmann::json>(const nlohmann::json& params)>;

  FakeGatewayListener()
      : gateway_(0, "", [this](const FakeGateway::Request& request, const FakeGateway::Send& send,
                               const FakeGateway::Close&) { handle(request, send); }) {}
  std::uint16_t port() const { return gateway_.port(); }
  std::vector<FakeGateway::Request> requests() const { return gateway_.requests(); }
  // The requests of one method, in order.
  std::vector<nlohmann::json> params_of(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : requests()) {
      if (request.method == method) out.push_back(request.params);
    }
    return out;
  }
  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(answer);
  }

 private:
  void handle(const FakeGateway::Request& request, const FakeGateway::Send& send) {
    if (request.method == "agent") {
      std::string run = request.params.value("idempotencyKey", "");
      std::string key = request.params.value("sessionKey", "");
      std::string text = "reply to " + request.params.value("message", "");
      send(gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
      send(chat_event(run, key, "final", text));
      send(gateway_response(request.id, {{"runId", run}, {"status", "ok"}}));
      return;
    }
    Answer scripted;
    {
      std::lock_guard lock(mutex_);
      if (auto found = answers_.find(request.method); found != answers_.end()) {
        scripted = found->second;
      }
    }
    Result<nlohmann::json> payload = nlohmann::json{{"ok", true}};
    if (scripted) {
      payload = scripted(request.params);
    } else if (request.method == "cron.list") {
      payload = nlohmann::json{{"jobs", nlohmann::json::array()}, {"hasMore", false}};
    } else if (request.method == "cron.runs") {
      payload = nlohmann::json{{"entries", nlohmann::json::array()}, {"hasMore", false}};
    }
    if (payload) {
      send(gateway_response(request.id, *payload));
    } else {
      send(gateway_error(request.id, "INVALID_REQUEST", payload.error()));
    }
  }

  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  FakeGateway gateway_;
};

// A temp home whose installed runtime is a shell script standing in for `openclaw`.
// Every call is logged; the answer to the n-th call of "<a1>-<a2>" is the script
// snippet responses/<a1>-<a2>.<n>.sh, else responses/<a1>-<a2>.sh, else silence with
// exit status 0. The pairing call of the runtime's device setup always succeeds.
class FakeOpenClaw {
 public:
  FakeOpenClaw() {
    write_text(home.path() / "fake/responses/.keep", "");
    write_text(manager_paths().openclaw_executable, script(), true);
    settings.gateway_port = listener.port();
    settings.port_tool = "/bin/false";
    settings.gateway_wait_limit = std::chrono::milliseconds(200);
    settings.gateway_wait_interval = std::chrono::milliseconds(20);
  }

  RuntimeManager manager() const { return RuntimeManager::with_home(home.path(), settings); }
  RuntimePaths manager_paths() const { return RuntimePaths::from_home(home.path()); }

  void respond(const std::string& key, const std::string& snippet) {
    write_text(home.path() / "fake/responses" / (key + ".sh"), snippet);
  }

  // Each call's arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    std::istringstream log(read_text(home.path() / "fake/calls.log"));
    std::vector<std::string> current;
    for (std::string line; std::getline(log, line);) {
      if (line == "--END--") {
        result.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return result;
  }

  // The calls other than the runtime probe's version query and the device pairing.
  std::vector<std::vector<std::string>> cron_calls() const {
    std::vector<std::vector<std::string>> result;
    for (auto& call : calls()) {
      if (call.size() == 3 && call[2] == kPairingJob) continue;
      if (call == std::vector<std::string>{"--version"}) continue;
      result.push_back(call);
    }
    return result;
  }

  static constexpr const char* kPairingJob = "00000000-0000-4000-8000-000000000000";

  TempDir home;
  FakeGatewayListener listener;
  RuntimeSettings settings;

 private:
  std::string script() const {
    std::string fake = (home.path() / "fake").string();
    return "#!/bin/sh\n"
           "fake='" +
           fake +
           "'\n"
           "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --END--; } >> "
           "\"$fake/calls.log\"\n"
           "if [ \"$3\" = " +
           kPairingJob +
           " ]; then\n"
           "  mkdir -p \"$OPENCLAW_STATE_DIR/identity\" \"$OPENCLAW_STATE_DIR/devices\"\n"
           "  echo '{\"deviceId\":\"cli-1\"}' > \"$OPENCLAW_STATE_DIR/identity/device.json\"\n"
           "  echo '{\"cli-1\":{\"scopes\":[\"operator.admin\"]}}' > "
           "\"$OPENCLAW_STATE_DIR/devices/paired.json\"\n"
           "  echo 'unknown cron job id' >&2; exit 1\n"
           "fi\n"
           "key=\"$1-$2\"\n"
           "n=$(( $(cat \"$fake/count-$key\" 2>/dev/null || echo 0) + 1 ))\n"
           "echo $n > \"$fake/count-$key\"\n"
           "if [ -f \"$fake/responses/$key.$n.sh\" ]; then . \"$fake/responses/$key.$n.sh\"; "
           "elif [ -f \"$fake/responses/$key.sh\" ]; then . \"$fake/responses/$key.sh\"; fi\n"
           "exit 0\n";
  }
};

}  // namespace quillfen::test
