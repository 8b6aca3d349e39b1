/*
 * Kills every writing command at random moments in a forked child, then checks that each watched
 * state file holds either its old or its new content and that no atomic-write temporary file
 * survives the next start. For each command the fixture writes an old state and runs the command
 * once unkilled, which records the new version and how long the run takes. Twelve rounds follow,
 * each of which resets the old state, forks, sleeps a random time of up to 1.2 times that
 * duration, sends SIGKILL and compares the files. Each round then counts leftover temporaries and
 * calls next_start, which must remove all of them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "app/commands.h"
#include "app/setup.h"
#include "platform/atomic_file.h"
#include "runtime/openclaw_config.h"
#include "runtime/sessions.h"
#include "runtime/skill_templates.h"
#include "runtime/task_metadata.h"
#include "support/fake_gateway.h"
#include "support/fake_app_handle.h"
#include "unit/runtime/fake_openclaw_fixture.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::read_text;
using test::write_text;

// One writing command as the interface sends it (or the start-up every process runs).
struct WritingCommand {
  // Used only to label failure messages; each lambda builds nothing itself and receives the
  // child's context.
  std::string name;
  std::function<bool(CommandContext&)> run;
};

// Returns false both for a name the table lacks and for a failed run. The static table is built on
// the first call in a process, and only forked children call this, so each child builds its own.
bool call(CommandContext& context, const std::string& name, Json args) {
  static const CommandTable table = build_command_table();
  const Command* command = table.find(name);
  if (command == nullptr) return false;
  // Args pairs the command name with its moved JSON arguments, as the dispatcher would pass them.
  auto result = run_command(*command, context, Args(name, std::move(args)));
  // Seen only when a run that nobody killed fails.
  if (!result) std::fprintf(stderr, "%s: %s\n", name.c_str(), result.error().message.c_str());
  return bool(result);
}

// Performs a full sign-in inside one process: starts the desktop sign-in against an unused
// loopback base URL, then posts a token to the callback server it started. The post echoes the
// state value the start returned. True only when the callback answers HTTP 200.
bool sign_in(CommandContext& context) {
  static const CommandTable table = build_command_table();
  auto started =
      run_command(*table.find("start_desktop_sign_in"), context,
                  Args("start_desktop_sign_in", Json{{"signinBaseUrl", "http://127.0.0.1:9"}}));
  if (!started) return false;
  // The start result reports the local port its callback server listens on.
  httplib::Client client("127.0.0.1", (*started)["port"].get<int>());
  auto body = Json{{"token", "signed-in-token"}, {"state", (*started)["state"]}}.dump();
  auto answer = client.Post("/auth/callback", body, "application/json");
  // A null answer means the connection itself failed.
  return answer && answer->status == 200;
}

// Built once. Every argument names something write_old_state creates (session s1, task job-1, the
// enabled video skill, the channel's old token), so each command changes at least one watched
// file.
const std::vector<WritingCommand>& writing_commands() {
  static const std::vector<WritingCommand> commands = {
      {"start-up", [](CommandContext& c) { return bool(run_configuration_steps(c.state, c.app)); }},
      {"toggle_skill",
       [](CommandContext& c) {
         // The old config enables this skill, so disabling it rewrites the config.
         return call(c, "toggle_skill", {{"skillId", "plexmint-video-models"}, {"enabled", false}});
       }},
      {"rename_recent_session",
       [](CommandContext& c) {
         // The old sessions file titles s1 "Old", so this rename changes it.
         return call(c, "rename_recent_session", {{"sessionId", "s1"}, {"title", "New"}});
       }},
      {"delete_recent_session",
       [](CommandContext& c) {
         return call(c, "delete_recent_session", {{"sessionId", "s1"}});
       }},
      // The shared writer of OpenClaw's session index, whichever command binds a session.
      {"session index binding",
       [](CommandContext& c) {
         // The old index binds the main key to "old"; rebinding to s1 rewrites it while keeping
         // the "other" entry.
         return bool(bind_main_session_to_session_id(c.state.runtime.paths(), "s1"));
       }},
      {"create_task",
       [](CommandContext& c) {
         // An interval task of 30 minutes; the fake gateway answers cron.add with id job-2.
         return call(c, "create_task",
                     {{"payload",
                       {{"title", "T"},
                        {"description", "D"},
                        {"prompt", "P"},
                        {"scheduleMode", "interval"},
                        {"intervalValue", 30},
                        {"intervalUnit", "minute"}}}});
       }},
      {"delete_task",
       [](CommandContext& c) {
         // job-1 is the one task in the old metadata file.
         return call(c, "delete_task", {{"taskId", "job-1"}});
       }},
      {"connect_channel",
       [](CommandContext& c) {
         return call(c, "connect_channel",
                     {{"channelId", "telegram"}, {"draft", {{"botToken", "new"}}}});
       }},
      {"disconnect_channel",
       [](CommandContext& c) {
         return call(c, "disconnect_channel", {{"channelId", "telegram"}});
       }},
      {"save_model_provider",
       [](CommandContext& c) {
         // A provider with a null id, written with its key into the state directory's provider
         // file, which is watched.
         return call(c, "save_model_provider",
                     {{"provider",
                       {{"id", nullptr},
                        {"name", "Local"},
                        {"baseUrl", "http://127.0.0.1:9/v1"},
                        {"apiKey", "sk-local-123456"},
                        {"model", "m"},
                        {"small", true}}}});
       }},
      {"set_skill_key",
       [](CommandContext& c) {
         return call(c, "set_skill_key",
                     {{"skillId", "plexmint-video-models"}, {"key", "pk-123456789"}});
       }},
      {"export_chat_session",
       [](CommandContext& c) {
         // The export lands in data_dir, a watched path, so the new version has a file where the
         // old had none.
         auto dir = c.app->app_data_dir();
         // Short-circuits to false when the app handle reports no data directory.
         return dir && call(c, "export_chat_session",
                            {{"sessionId", "s1"},
                             {"format", "markdown"},
                             {"path", (*dir / "export.md").string()}});
       }},
      {"sign-in callback", sign_in},
      {"sign_out", [](CommandContext& c) { return call(c, "sign_out", Json::object()); }},
  };
  // A static, so every round and every child sees the same list in the same order.
  return commands;
}

// A gateway port that accepts and drops every connection, so that the many probes of
// the killed runs never fill its backlog.
// A gateway that answers the handshake with any token, and the task requests as a
// gateway with no jobs would.
class AcceptingListener {
 public:
  // The port the fake gateway listens on, handed to the fixture before any child is forked.
  std::uint16_t port() const { return gateway_.port(); }

 private:
  test::FakeGateway gateway_{
      0, "", [](const test::FakeGateway::Request& request, const test::FakeGateway::Send& send,
                const test::FakeGateway::Close&) {
        // Every method except cron.add and cron.list gets a plain ok payload; cron.add returns a
        // fresh id distinct from the stored job-1.
        nlohmann::json payload = {{"ok", true}};
        if (request.method == "cron.add") payload = {{"id", "job-2"}};
        if (request.method == "cron.list") payload = {{"jobs", nlohmann::json::array()}};
        send(test::gateway_response(request.id, payload));
      }};
};

// A home with every state file in its old version and a stand-in OpenClaw whose
// gateway port listens.
struct KilledWriters : testing::Test {
  // Declared before openclaw so it is built first and destroyed last, keeping the port open for
  // the fixture's whole life.
  AcceptingListener gateway;
  test::FakeOpenClaw openclaw;
  // Default initializers run in declaration order, so paths and data_dir read the openclaw fixture
  // only after it is built; moving them above it would read an unbuilt member.
  RuntimePaths paths = openclaw.manager().paths();
  fs::path data_dir = openclaw.home / "data";
  fs::path token_file = data_dir / kDesktopAuthTokenFileName;

  KilledWriters() {
    // Set before any fork, so each child's manager inherits the listening port.
    openclaw.settings.gateway_port = gateway.port();
  }

  // Every file any listed command may write; a file absent from this list could be torn by a kill
  // without the test noticing.
  std::vector<fs::path> watched_files() const {
    std::vector<fs::path> files = {embedded_openclaw_config_path(paths),
                                   paths.sessions_file,
                                   paths.tasks_file,
                                   session_index_path(paths),
                                   token_file,
                                   session_transcript_path(paths, "s1"),
                                   paths.state_dir / "quillfen-model-providers.json",
                                   data_dir / "export.md"};
    for (const auto& skill : builtin_skill_items()) {
      files.push_back(paths.state_dir / "skills" / skill.id / "SKILL.md");
    }
    return files;
  }

  // Starts each round from the same bytes; remove errors are ignored because on the first round
  // the directories may not exist yet.
  void write_old_state() const {
    std::error_code ignored;
    fs::remove_all(paths.state_dir, ignored);
    fs::remove_all(data_dir, ignored);
    // As an earlier start left it, so that each command writes the file once.
    write_text(embedded_openclaw_config_path(paths), R"({
  "agents": {"defaults": {"workspace": "/elsewhere"}},
  "update": {"checkOnStart": false},
  "session": {"resetByChannel": {"webchat": {"mode": "idle", "idleMinutes": 5256000}}},
  "channels": {"telegram": {"enabled": true, "botToken": "old"}},
  "gateway": {"bind": "custom", "customBindHost": "127.0.0.1"},
  "models": {"providers": {"quillfen-openai": {"apiKey": "old-token", "baseUrl": "http://127.0.0.1:9/api/llm/v1"}}},
  "skills": {"entries": {"plexmint-image-models": {"enabled": true},
                         "plexmint-music-models": {"enabled": false},
                         "plexmint-video-models": {"enabled": true}}}
})");
    write_text(token_file, "stored-token");
    write_text(paths.sessions_file, R"({"s1": {"title": "Old"}, "s2": {"title": "Keep"}})");
    ASSERT_TRUE(write_task_metadata(
        paths.tasks_file,
        {{"job-1", CronTaskMetadata{"Old task", "", "P", "interval", "Every 5 minutes", 5, "minute",
                                    std::nullopt, std::nullopt}}}));
    write_text(session_index_path(paths),
               R"({"agent:main:main": {"sessionId": "old"}, "other": {"sessionId": "o"}})");
    // A one-line transcript ending in a newline, so an export of s1 has something to read.
    write_text(session_transcript_path(paths, "s1"), R"({"type":"session","version":3,"id":"s1"})"
                                                     "\n");
  }

  // Each watched file's content (none when absent), with the times that differ from
  // run to run set to 0.
  std::map<fs::path, std::optional<std::string>> contents() const {
    // Only the exact form "updatedAt": followed by digits is normalised, e.g. "updatedAt": 1712
    // becomes "updatedAt": 0, so timestamps don't make identical writes look different.
    static const std::regex times(R"("updatedAt": [0-9]+)");
    std::map<fs::path, std::optional<std::string>> result;
    for (const auto& file : watched_files()) {
      // An absent file maps to nullopt, so a file that should not exist but was partly created
      // matches neither version.
      if (fs::exists(file)) {
        result[file] = std::regex_replace(read_text(file), times, R"("updatedAt": 0)");
      } else {
        result[file] = std::nullopt;
      }
    }
    return result;
  }

  // Walks the whole home, so leftovers in any subdirectory are found.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(openclaw.home.path())) {
      if (platform::is_atomic_write_temp_name(entry.path().filename().string())) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // Runs the command in a child process; kills it after `kill_after` unless it is none.
  // True when the child finished with success.
  bool run_in_child(const WritingCommand& command,
                    std::optional<std::chrono::microseconds> kill_after) {
    // After fork the child builds its own state and app handle and never returns into the test;
    // the parent only sleeps, kills and reaps.
    pid_t child = ::fork();
    if (child == 0) {
      // A fresh CoreState per child, with auth pointed at the fixture's token file, as a new
      // process would have.
      CoreState state(openclaw.manager(), builtin_skill_items());
      state.auth.configure_dev_storage_path(token_file);
      auto app = std::make_shared<test::FakeAppHandle>();
      app->app_data_dir_ = data_dir;
      CommandContext context{state, app};
      ::_exit(command.run(context) ? 0 : 1);
    }
    // With no delay the parent just waits for the run to end; the caller times that run.
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed child ends by signal, so this returns false; the kill rounds ignore it. If the
    // child already exited, the kill hits a not-yet-reaped child and waitpid still collects it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // What the next start of the application or the runner does first.
  void next_start() const {
    // Building the state and removing abandoned temporaries is all the next start is expected to
    // need for a clean home.
    CoreState state(openclaw.manager(), builtin_skill_items());
    state.auth.configure_dev_storage_path(token_file);
    state.auth.remove_abandoned_temp_files();
  }
};

// Outcome: after any kill each watched file is one of the two versions, and after next_start no
// temporary file remains.
TEST_F(KilledWriters, EveryFileIsTheOldOrTheNewVersionAndNoTemporaryFileOutlivesTheNextStart) {
#if defined(__SANITIZE_THREAD__)
  // The children are forked from a parent whose fake gateway runs a thread, and
  // ThreadSanitizer cannot start threads in such a child; the plain and ASan runs cover it.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  // Twelve kill moments per command.
  constexpr int kRounds = 12;
  // A fixed seed makes the draws repeatable; the moments still scale with each measured duration.
  std::mt19937 random(20260114);
  // Only recorded as a property, never asserted: it shows how often a kill landed mid-write.
  int kills_with_leftovers = 0;
  for (const auto& command : writing_commands()) {
    write_old_state();
    auto old_version = contents();
    auto started = Clock::now();
    // The unkilled run must succeed, because its result defines the new version.
    ASSERT_TRUE(run_in_child(command, std::nullopt)) << command.name << " failed unkilled";
    auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    auto new_version = contents();
    // Guards against a vacuous check: a command that writes nothing would pass every round.
    EXPECT_NE(new_version, old_version) << command.name << " wrote nothing to check";

    for (int round = 0; round < kRounds; ++round) {
      write_old_state();
      // Up to 20% past the unkilled duration, e.g. 5000 µs gives 0 to 6000 µs, so some kills land
      // after the child has finished.
      std::uniform_int_distribution<long> moment(0, duration.count() * 6 / 5);
      run_in_child(command, std::chrono::microseconds(moment(random)));
      // contents() yields the same keys as old_version and new_version, so the lookups never add
      // entries.
      for (const auto& [file, content] : contents()) {
        EXPECT_TRUE(content == old_version[file] || content == new_version[file])
            << command.name << ", round " << round << ": " << file << " is neither version:\n"
            << content.value_or("<absent>");
      }
      // Counted before next_start, which must remove them.
      if (!temp_files().empty()) ++kills_with_leftovers;
      next_start();
      // Fails only if a temporary file survives the cleanup.
      EXPECT_EQ(temp_files(), std::vector<fs::path>{}) << command.name << ", round " << round;
    }
  }
  RecordProperty("kills_that_left_temporary_files", kills_with_leftovers);
}

}  // namespace
}  // namespace quillfen
