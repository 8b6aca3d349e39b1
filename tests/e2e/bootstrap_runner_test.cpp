// First launch through the headless runner: `quillfen --invoke start_bootstrap --until
// bootstrap_done` installs the packaged runtime from the resource dir and starts the
// real gateway, which keeps running after the runner has ended and answers the next
// launch's chat. The application's
// gateway port is fixed, so the test runs only when that port is free, and it ends the
// gateway it caused by PID (after checking that the process belongs to its temp HOME).
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/desktop_auth.h"
#include "app/app_config.h"
#include "platform/process.h"
#include "runtime/gateway.h"
#include "runtime/runtime_manager.h"
#include "support/dev_service.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The PIDs listening on the application's gateway port whose HOME is `home`.
std::vector<pid_t> gateways_of(const fs::path& home) {
  platform::SpawnOptions options;
  options.program = RuntimeSettings{}.port_tool;
  options.args = {"-t", "-iTCP:" + std::to_string(RuntimeSettings{}.gateway_port), "-sTCP:LISTEN"};
  options.stdin_spec = platform::Null{};
  std::vector<pid_t> pids;
  auto listed = platform::run_and_capture(options);
  if (!listed) return pids;
  std::istringstream in(listed->stdout_text);
  for (pid_t pid; in >> pid;) {
    std::string environment = read_text("/proc/" + std::to_string(pid) + "/environ");
    if (environment.find(std::string("HOME=") + home.string() + '\0') != std::string::npos) {
      pids.push_back(pid);
    }
  }
  return pids;
}

struct Invocation {
  std::vector<json> lines;
  platform::ExitStatus status;
};

// Runs the runner and reads its JSON lines up to the first that `last` accepts (or the
// end of its output), then waits for it to exit. Reading stops at that line because the
// gateway, which outlives the runner, may hold a copy of the runner's output.
Invocation invoke(const fs::path& dir, std::vector<std::string> arguments,
                  const std::function<bool(const json&)>& last) {
  platform::SpawnOptions options;
  options.program = QUILLFEN_APP_BINARY;
  options.args = std::move(arguments);
  options.env = {{"HOME", (dir / "home").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"QUILLFEN_RESOURCE_DIR", (dir / "resources").string()}};
  options.stdin_spec = platform::Null{};
  options.stdout_spec = platform::Pipe{};
  options.stderr_spec = platform::ToFile{dir / "runner.log", false};
  Invocation invocation;
  auto runner = platform::Process::spawn(options);
  if (!runner) {
    ADD_FAILURE() << runner.error();
    return invocation;
  }
  platform::LineReader reader(runner->stdout_fd());
  while (auto line = reader.next_line()) {
    auto value = json::parse(*line, nullptr, false);
    if (value.is_discarded()) continue;
    invocation.lines.push_back(value);
    if (last(value)) break;
  }
  if (auto exited = runner->wait()) invocation.status = *exited;
  return invocation;
}

TEST(BootstrapThroughTheRunner, InstallsTheRuntimeAndLeavesTheGatewayRunningForTheNextLaunch) {
  auto packaged = packaged_runtime_dir();
  if (!packaged) GTEST_SKIP() << "no packaged runtime (scripts/build-runtime)";
  if (gateway_listener_detected(RuntimeSettings{})) {
    GTEST_SKIP() << "the application's gateway port is in use";
  }
  TempDir dir;
  fs::create_directories(dir / "resources");
  fs::create_directory_symlink(*packaged, dir / "resources/runtime");
  struct KillGatewaysAtEnd {
    fs::path home;
    ~KillGatewaysAtEnd() {
      for (pid_t pid : gateways_of(home)) ::kill(-pid, SIGKILL);
    }
  } kill_at_end{dir / "home"};

  // Signed in before the runtime is prepared, as in the application: the runner puts
  // the stored token into OpenClaw's configuration, and the dev service's model answers
  // the chat below.
  if (!fs::exists(dev_service_binary())) GTEST_SKIP() << "no dev-account-service build";
  auto service = DevService::start();
  ASSERT_TRUE(service) << service.error();
  auto token = service->issue_token();
  ASSERT_TRUE(token) << token.error();
  ScopedEnv api("QUILLFEN_API_BASE_URL", service->api_base_url());
  fs::path token_file = dir / "data" / std::string(kIdentifier) / kDesktopAuthTokenFileName;
  write_text(token_file, *token);
  fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);

  Invocation bootstrap = invoke(
      dir.path(), {"--invoke", "start_bootstrap", "--until", "bootstrap_done", "--timeout", "300"},
      [](const json& line) {
        std::string event = line.value("event", "");
        return event == "bootstrap_done" || event == "bootstrap_error" || line.contains("error");
      });
  std::string transcript;
  for (const auto& line : bootstrap.lines) transcript += line.dump() + "\n";
  transcript += read_text(dir / "runner.log");
  ASSERT_TRUE(bootstrap.status.success()) << transcript;

  std::vector<int> progress;
  std::optional<json> done;
  for (const auto& line : bootstrap.lines) {
    if (line.value("event", "") == "bootstrap_progress")
      progress.push_back(line["payload"]["progress"]);
    if (line.value("event", "") == "bootstrap_done") done = line["payload"];
    if (line.contains("result")) EXPECT_EQ(line["result"]["progress"], 2) << transcript;
  }
  EXPECT_EQ(progress, (std::vector<int>{2, 12, 56, 88, 96})) << transcript;
  ASSERT_TRUE(done) << transcript;
  EXPECT_EQ((*done)["ready"], true);
  RuntimePaths paths = RuntimePaths::from_home(dir / "home");
  EXPECT_TRUE(fs::is_regular_file(paths.openclaw_executable));
  EXPECT_FALSE(fs::is_symlink(paths.runtime_dir));

  // The runner has ended; its gateway has not.
  EXPECT_EQ(gateways_of(dir / "home").size(), 1u);

  Invocation status = invoke(dir.path(), {"--invoke", "get_gateway_status"},
                             [](const json& line) { return line.contains("result"); });
  ASSERT_TRUE(status.status.success());
  ASSERT_FALSE(status.lines.empty());
  const json& reply = status.lines.back()["result"];
  EXPECT_EQ(reply["connected"], true) << reply.dump();
  EXPECT_EQ(reply["endpoint"], "ws://127.0.0.1:18789");
  EXPECT_EQ(reply["control_url"], "http://127.0.0.1:18791/");
  const std::string version = packaged_openclaw_version();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(reply["runtime"].get<std::string>().rfind("openclaw OpenClaw " + version + " ", 0), 0u)
      << reply.dump();

  // The next launch chats through that gateway.
  Invocation chat =
      invoke(dir.path(),
             {"--invoke", "send_chat", R"({"prompt":"What is 2+2?"})", "--until", "chat_done",
              "--timeout", "240"},
             [](const json& line) {
               return line.value("event", "") == "chat_done" || line.contains("error");
             });
  std::string chat_transcript;
  for (const auto& line : chat.lines) chat_transcript += line.dump() + "\n";
  ASSERT_TRUE(chat.status.success()) << chat_transcript << read_text(dir / "runner.log");
  // Around the result: the gateway found listening, the chunks, the end of the stream.
  std::optional<std::string> stream;
  std::vector<json> chunks;
  for (const auto& line : chat.lines) {
    if (line.contains("result")) stream = line["result"]["stream_id"];
    if (line.value("event", "") == "chat_chunk") chunks.push_back(line["payload"]);
  }
  ASSERT_TRUE(stream) << chat_transcript;
  std::string answer;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk["session_id"], *stream);
    answer += chunk["chunk"].get<std::string>();
  }
  EXPECT_NE(answer.find("2 + 2 = 4"), std::string::npos) << chat_transcript;
  EXPECT_EQ(chat.lines.back()["event"], "chat_done");
  EXPECT_EQ(chat.lines.back()["payload"]["session_id"], *stream);
  // Still the one gateway from the first launch.
  EXPECT_EQ(gateways_of(dir / "home").size(), 1u);
}

}  // namespace
}  // namespace quillfen::test
