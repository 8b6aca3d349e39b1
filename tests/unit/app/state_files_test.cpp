/*
 * Tests the state files the start-up writes. A second start that finds everything in place changes
 * no file's inode, modification time or content. Start-up and sign-out remove abandoned
 * atomic-write temporaries but leave other names alone. Two forked processes editing skills and
 * session titles at once lose no edit. A watcher forked as nobody uses inotify to try to open
 * every temporary file written beside the tokens.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "app/commands/skill_commands.h"
#include "app/setup.h"
#include "platform/atomic_file.h"
#include "runtime/openclaw_config.h"
#include "runtime/sessions.h"
#include "runtime/skill_templates.h"
#include "support/fake_app_handle.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// A home as the application and the headless runner see it at start.
struct StateFiles : testing::Test {
  test::TempDir home;
  RuntimeSettings settings{.gateway_port = test::free_port(), .port_tool = "/bin/false"};
  fs::path data_dir = home / "data";
  fs::path token_file = data_dir / kDesktopAuthTokenFileName;

  // Each call builds a new RuntimeManager over the same home, as a separate start or process
  // would.
  std::unique_ptr<CoreState> fresh_state(std::vector<SkillItem> skills = builtin_skill_items()) {
    return std::make_unique<CoreState>(RuntimeManager::with_home(home.path(), settings),
                                       std::move(skills));
  }
  std::shared_ptr<test::FakeAppHandle> fresh_app() {
    auto app = std::make_shared<test::FakeAppHandle>();
    app->app_data_dir_ = data_dir;
    return app;
  }
  RuntimePaths paths() const { return RuntimePaths::from_home(home.path()); }
  fs::path config_file() const { return embedded_openclaw_config_path(paths()); }

  // Every file under the home with what would show a rewrite.
  std::map<fs::path, std::tuple<ino_t, std::int64_t, std::string>> snapshot() const {
    std::map<fs::path, std::tuple<ino_t, std::int64_t, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      files[entry.path()] = {
          info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          read_text(entry.path())};
    }
    return files;
  }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (platform::is_atomic_write_temp_name(entry.path().filename().string())) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

TEST_F(StateFiles, AStartThatFindsEverythingInPlaceWritesNothing) {
  // ScopedEnv sets the variable for its scope only.
  test::ScopedEnv api("QUILLFEN_API_BASE_URL", "http://127.0.0.1:4321");
  write_text(token_file, "tok");
  ASSERT_TRUE(run_configuration_steps(*fresh_state(), fresh_app()));
  auto config = json::parse(read_text(config_file()));
  // The token file's text becomes the provider's API key.
  ASSERT_EQ(config["models"]["providers"]["quillfen-openai"]["apiKey"], "tok");
  auto before = snapshot();

  // The headless runner beside the application, with an environment of its own.
  test::ScopedEnv other_api("QUILLFEN_API_BASE_URL", "http://127.0.0.1:9999");
  ASSERT_TRUE(run_configuration_steps(*fresh_state(), fresh_app()));
  auto after = snapshot();
  // Equal sizes also rule out files that were added or removed.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, state] : before) {
    EXPECT_TRUE(after.contains(path) && after[path] == state) << path << " was rewritten";
  }
}

TEST_F(StateFiles, StartUpAndSignOutRemoveTheTemporaryFilesOfKilledWriters) {
  // Each leftover ends in ".tmp-" and ten characters; not_ours has a shorter suffix and is
  // expected to survive every cleanup.
  const std::vector<fs::path> leftovers = {
      paths().state_dir / "openclaw.json.tmp-Ab12Cd34Ef",
      paths().state_dir / "tarnby-sessions.json.tmp-0000000000",
      paths().state_dir / "agents/main/sessions/sessions.json.tmp-ZzZzZzZzZz",
      paths().state_dir / "skills/plexmint-video-models/SKILL.md.tmp-abcdefghij",
      paths().app_data_dir / "gateway-token.tmp-QQQQQQQQQQ",
      data_dir / "desktop-auth-dev-token.tmp-TokenToken",
  };
  const fs::path not_ours = paths().state_dir / "openclaw.json.tmp-short";
  // Used twice: before the first start and again after the second start, ahead of sign-out.
  auto place = [&] {
    for (const auto& path : leftovers) write_text(path, "tok");
    write_text(not_ours, "keep");
  };
  place();
  ASSERT_TRUE(run_configuration_steps(*fresh_state(), fresh_app()));
  EXPECT_EQ(temp_files(), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(not_ours));

  // The second round starts first and only then plants the leftovers, so the removal must come
  // from sign_out.
  auto state = fresh_state();
  auto app = fresh_app();
  ASSERT_TRUE(run_configuration_steps(*state, app));
  place();
  ASSERT_TRUE(state->auth.sign_out(app));
  EXPECT_EQ(temp_files(), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(not_ours));
}

// Disabled skill items with ids prefix+0 up to prefix+count-1.
std::vector<SkillItem> numbered_skills(const std::string& prefix, int count) {
  std::vector<SkillItem> skills;
  for (int i = 0; i < count; ++i) {
    SkillItem skill;
    skill.id = prefix + std::to_string(i);
    skill.enabled = false;
    skills.push_back(skill);
  }
  return skills;
}

TEST_F(StateFiles, TwoProcessesTogglingSkillsAndRenamingConversationsLoseNothing) {
  constexpr int kEdits = 50;
  ASSERT_TRUE(run_configuration_steps(*fresh_state(), fresh_app()));
  std::vector<pid_t> children;
  // Each child gets its own skills and session ids, so every edit is distinct and a lost one can
  // be counted.
  for (const std::string prefix : {"a", "b"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A process of its own: its own manager and in-process lock, as a second runner has.
      auto state = fresh_state(numbered_skills(prefix + "-skill-", kEdits));
      int failures = 0;
      for (int i = 0; i < kEdits; ++i) {
        std::string n = std::to_string(i);
        // Each edit is a read-modify-write of a shared file; failures make the child exit 1.
        failures += state->skills.toggle(state->runtime, prefix + "-skill-" + n, true) ? 0 : 1;
        failures +=
            rename_recent_session(state->runtime, prefix + "-chat-" + n, "Title " + n) ? 0 : 1;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child reported a failure";
  }
  // Read only after both children have been reaped.
  auto entries = json::parse(read_text(config_file()))["skills"]["entries"];
  auto titles = read_session_metadata(paths().sessions_file);
  ASSERT_TRUE(titles) << titles.error();
  int lost_toggles = 0;
  int lost_titles = 0;
  for (const std::string prefix : {"a", "b"}) {
    for (int i = 0; i < kEdits; ++i) {
      std::string n = std::to_string(i);
      auto entry = entries.find(prefix + "-skill-" + n);
      // A missing entry or one not true counts as a lost toggle.
      if (entry == entries.end() || (*entry)["enabled"] != true) ++lost_toggles;
      auto title = titles->find(prefix + "-chat-" + n);
      if (title == titles->end() || title->second.title != "Title " + n) ++lost_titles;
    }
  }
  EXPECT_EQ(lost_toggles, 0);
  EXPECT_EQ(lost_titles, 0);
  // The built-in skills' switches written at start stay too.
  EXPECT_EQ(entries["plexmint-video-models"]["enabled"], true);
}

// Watches the directories as another user and tries to read every temporary file the
// moment it appears. Exit status: 0 none was readable, 1 one was opened, 2 one had
// bits for others; writes how many temporary files it saw to `report`.
int watch_as_other_user(const std::vector<fs::path>& dirs, int stop_fd, int report_fd) {
  int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return 3;
  std::map<int, fs::path> watched;
  for (const auto& dir : dirs) {
    int wd = ::inotify_add_watch(inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    if (wd < 0) return 4;
    watched[wd] = dir;
  }
  int outcome = 0;
  long seen = 0;
  // Aligned for inotify_event, 64 KiB, so a burst of events can be read at once.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    ::poll(fds, 2, 1000);
    ssize_t got = ::read(inotify, buffer, sizeof buffer);
    for (ssize_t offset = 0; got > 0 && offset < got;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
      // Each record is the header plus len bytes of name, so this steps to the next event.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 || !platform::is_atomic_write_temp_name(event->name)) continue;
      ++seen;
      fs::path path = watched[event->wd] / event->name;
      // A successful open as nobody is the worst outcome and sets 1; the mode check can set 2 only
      // while the outcome is still 0.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        outcome = 1;
        ::close(fd);
      }
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 0077) != 0 && outcome == 0) {
        outcome = 2;
      }
    }
    // Stops only once a read finds nothing and the stop pipe is closed, so queued events are
    // drained first.
    if (got <= 0 && (fds[1].revents & (POLLIN | POLLHUP))) break;
  }
  (void)::write(report_fd, &seen, sizeof seen);
  return outcome;
}

TEST_F(StateFiles, NoTemporaryFileBesideTheTokensIsEverReadableByAnotherUser) {
  // Skipped unless the test runs as root and a nobody account can be used.
  auto nobody = test::nobody_when_root();
  if (!nobody) GTEST_SKIP() << "needs root, to watch as nobody";
  // Directories others may enter, as an older version created them: the files
  // themselves must keep the token private.
  for (const fs::path& dir : {home.path(), paths().state_dir, data_dir, paths().app_data_dir}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
  }
  // Every directory from app_data_dir up to the home is opened as well, so nobody can reach it.
  for (fs::path dir = paths().app_data_dir; dir != home.path(); dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
  }
  auto state = fresh_state();
  auto app = fresh_app();
  ASSERT_TRUE(run_configuration_steps(*state, app));

  int stop[2];
  int report[2];
  // O_CLOEXEC keeps both pipes out of any program a child might exec.
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<fs::path> dirs = {paths().state_dir, data_dir, paths().app_data_dir};
  pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  // Groups, then gid, then uid, because once the uid is nobody the group changes are no longer
  // permitted.
  if (watcher == 0) {
    ::close(stop[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->gid) != 0 || ::setuid(nobody->uid) != 0) {
      ::_exit(5);
    }
    ::_exit(watch_as_other_user(dirs, stop[0], report[1]));
  }
  ::close(stop[0]);
  ::close(report[1]);
  // Give the watcher its watches before the first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A hundred rounds of writing the token file and syncing it into the provider config, all while
  // the watcher looks on.
  for (int i = 0; i < 100; ++i) {
    std::string token = "token-" + std::to_string(i);
    ASSERT_TRUE(save_auth_token(token_file, *app, token));
    ASSERT_TRUE(sync_desktop_auth_provider(state->runtime, token));
  }
  // Writes or reads the gateway token as well, in the app data directory.
  ASSERT_TRUE(read_or_create_gateway_token(paths()));
  ::close(stop[1]);
  int status = 0;
  // Closing the stop write end above gives the watcher POLLHUP, so it drains its events, reports
  // and exits.
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  long seen = 0;
  // The watcher writes its count of seen temporaries to the report pipe just before it exits.
  ASSERT_EQ(::read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(report[0]);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 5 would mean the switch to nobody failed; 3 or 4 mean inotify setup failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a temporary file was opened, 2: one was readable";
  // The watcher did see the writes it was meant to catch.
  EXPECT_GE(seen, 150);
}

}  // namespace
}  // namespace quillfen
