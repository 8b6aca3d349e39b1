#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime_manager.h"
#include "support/fake_gateway.h"
#include "support/test_env.h"

namespace quillfen::test {

// A gateway on a free loopback port that answers the handshake with any token: enough
// for the gateway check.
class FakeGatewayListener {
 public:
  FakeGatewayListener() : gateway_(0, "") {}
  std::uint16_t port() const { return gateway_.port(); }
  std::vector<FakeGateway::Request> requests() const { return gateway_.requests(); }

 private:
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
