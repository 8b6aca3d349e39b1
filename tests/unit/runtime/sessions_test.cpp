/*
 * Tests the session store against a temporary home whose gateway is a fake listener with a fake
 * scheduler behind it. The tests cover listing recent conversations (titles, order, the limit of
 * twelve, task rows built from task metadata, scheduler jobs and run logs), renaming and deleting
 * conversations, the session metadata file, binding the main session in the session index, and
 * reading transcript messages. Transcripts get explicit write times, because the list orders rows
 * and labels their ages by those times. An offline manager on the same home shows how task rows
 * and task history behave when no gateway answers.
 */
#include "runtime/sessions.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/clock.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"
#include "fake_scheduler.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Unlike the search test's helper, this one ends the record with a line feed, so lines can be
// concatenated directly.
std::string user_line(const std::string& text) {
  nlohmann::json record = {
      {"type", "message"},
      {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return record.dump() + "\n";
}

std::string assistant_line(const std::string& text) {
  nlohmann::json record = {
      {"type", "message"},
      {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return record.dump() + "\n";
}

// A record of type "session", not "message", so the tests check that title lookup and message
// reading skip it.
const std::string kSessionHeader =
    R"({"type":"session","version":3,"id":"x","timestamp":"2026-12-12T13:24:09.138Z"})"
    "\n";

// Milliseconds since the epoch are turned into a system time and then into the file clock with
// from_sys.
void set_mtime_ms(const fs::path& path, std::uint64_t ms) {
  fs::last_write_time(
      path, fs::file_time_type::clock::from_sys(
                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

// A temp home with a manager whose gateway is a fake scheduler.
class SessionStore : public ::testing::Test {
 protected:
  // Members are built in declaration order (home_, listener_, scheduler_, manager_), so listener_
  // exists before scheduler_ is built from it and before its port is read here.
  SessionStore() : scheduler_(listener_) {
    RuntimeSettings settings;
    settings.gateway_port = listener_.port();
    settings.port_tool = "/nonexistent/lsof";
    manager_ = std::make_unique<RuntimeManager>(RuntimeManager::with_home(home_.path(), settings));
  }

  // The same home with a manager on a port where nothing listens.
  RuntimeManager offline_manager() const {
    RuntimeSettings settings;
    // A free port where nothing listens, so every gateway call from this manager fails.
    settings.gateway_port = test::free_port();
    settings.port_tool = "/nonexistent/lsof";
    return RuntimeManager::with_home(home_.path(), settings);
  }

  const RuntimePaths& paths() const { return manager_->paths(); }
  const RuntimeManager& manager() const { return *manager_; }
  fs::path sessions_dir() const { return session_transcripts_dir(paths()); }

  // The write time is set after the content is written, because writing would otherwise move it to
  // the current time.
  fs::path write_transcript(const std::string& id, const std::string& content,
                            std::uint64_t mtime_ms) {
    fs::path path = session_transcript_path(paths(), id);
    write_text(path, content);
    set_mtime_ms(path, mtime_ms);
    return path;
  }

  void write_run_log(const std::string& task, const std::string& content) {
    scheduler_.add_runs(task, content);
  }

  void write_task(const std::string& id, const std::string& title) {
    // Existing task metadata is read first, so each call adds a task and keeps the ones already
    // written.
    auto existing = read_task_metadata(paths().tasks_file);
    ASSERT_TRUE(existing) << existing.error();
    CronTaskMetadata metadata;
    metadata.title = title;
    metadata.prompt = "p";
    metadata.schedule_mode = "cron";
    metadata.schedule_label = "Cron: * * * * *";
    (*existing)[id] = metadata;
    // A failed assertion only returns from this helper; the test itself carries on.
    ASSERT_TRUE(write_task_metadata(paths().tasks_file, *existing));
  }

  std::vector<RecentSession> list() {
    auto sessions = list_recent_sessions(manager());
    EXPECT_TRUE(sessions) << sessions.error();
    return sessions.value_or(std::vector<RecentSession>{});
  }

  // Returns the title of the first row with this id, or nullopt when the list does not show the
  // id.
  std::optional<std::string> title_of(const std::string& id) {
    for (const auto& session : list()) {
      if (session.id == id) return session.title;
    }
    return std::nullopt;
  }

  TempDir home_;
  test::FakeGatewayListener listener_;
  test::FakeScheduler scheduler_;
  std::unique_ptr<RuntimeManager> manager_;
};

std::vector<std::string> ids(const std::vector<RecentSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& session : sessions) out.push_back(session.id);
  return out;
}

// Half a minute past the mark, as the age is measured against whole seconds.
std::uint64_t minutes_ago(std::uint64_t minutes) {
  return platform::now_millis() - minutes * 60'000 - 30'000;
}

// Titles are whitespace-collapsed user text with the envelope and metadata lines removed, cut to
// 42 characters. Cutting counts characters, not bytes: three copies of the 20-character jp string
// give jp, jp and two more characters. With no usable user text, or when a line that is not a
// message is met first, the title comes from the id.
TEST_F(SessionStore, TitlesComeFromTheFirstUsableUserText) {
  struct Case {
    std::string id;
    std::string content;
    std::string title;
  };
  const std::string sixty(60, 'x');
  const std::string jp = "日本語のテキストをここに書いてください。";  // 20 characters
  const std::vector<Case> cases = {
      {"1",
       kSessionHeader + user_line("[Mon 2025-03-03 09:30 GMT+8] Plan my week") +
           assistant_line("Sure"),
       "Plan my week"},
      {"2",
       user_line("Sender (untrusted metadata):\n```json\n{\n  \"label\": \"desk\"\n}\n```\n"
                 "Hello there"),
       "Hello there"},
      {"3", user_line(sixty), std::string(42, 'x')},
      {"4", user_line("[Sat 2026-12-12 13:24 UTC]   lots   of\tspace  "), "lots of space"},
      {"5", assistant_line("I speak first") + user_line("Then me"), "Then me"},
      {"6", user_line("```\n{\n}\n\"quoted\""), "``` { } \"quoted\""},
      {"7", user_line(jp + jp + jp), jp + jp + "日本"},
      {"chat:team-sync", assistant_line("no user here"), "team sync"},
      {"a-b-c", "not json\n" + user_line("never reached"), "a b c"},
      {"missing-message",
       R"({"type":"message"})"
       "\n" +
           user_line("never reached"),
       "missing message"},
  };
  for (const auto& c : cases) write_transcript(c.id, c.content, minutes_ago(5));
  for (const auto& c : cases) EXPECT_EQ(title_of(c.id), c.title) << c.id;
}

// The 200000-byte line after the first user text is never parsed, because the title search stops
// as soon as it has a title.
TEST_F(SessionStore, TitleSearchStopsAtTheFirstUserTextSoLaterDamageDoesNotMatter) {
  std::string content = kSessionHeader + user_line("[Sat 2026-12-12 13:24 UTC] First words");
  content += std::string(200000, 'z') + "\n";
  write_transcript("big", content, minutes_ago(1));
  EXPECT_EQ(title_of("big"), "First words");
}

TEST_F(SessionStore, UserTitlesWinAndTaskTranscriptsUseTheTaskName) {
  write_transcript("plain", user_line("From transcript"), minutes_ago(1));
  write_transcript("task-seeded", user_line("定时任务：Report\n你现在是桌面助手"), minutes_ago(2));
  write_transcript("task-ascii", user_line("  task:  Weekly  "), minutes_ago(3));
  write_transcript("task-bare", user_line("Task:   "), minutes_ago(4));
  write_transcript("task-named", user_line("定时任务：Old"), minutes_ago(5));
  write_task("named", "  Daily digest ");
  // A user title is trimmed and wins over the transcript. A blank user title is ignored, which is
  // why task-ascii still shows its name from the transcript.
  ASSERT_TRUE(write_session_metadata(
      paths().sessions_file,
      {{"plain", SessionMetadata{"  Mine  "}}, {"task-ascii", SessionMetadata{"   "}}}));
  auto sessions = list();
  std::map<std::string, std::string> titles;
  for (const auto& session : sessions) {
    // Only the first row for each id is kept in case an id is listed twice.
    if (!titles.contains(session.id)) titles[session.id] = session.title;
  }
  EXPECT_EQ(titles["plain"], "Mine");
  EXPECT_EQ(titles["task-seeded"], "Task:Report");
  EXPECT_EQ(titles["task-ascii"], "Task:Weekly");
  EXPECT_EQ(titles["task-bare"], "Task:bare");
  // The task-named transcript belongs to the known task "named", so the task's trimmed title wins
  // over "Old" in the transcript.
  EXPECT_EQ(titles["task-named"], "Task:Daily digest");
}

// The run record names run-session as its transcript, so that transcript is hidden and the job
// shows as task-42, aged by the run's time and titled from the id because no task metadata exists.
TEST_F(SessionStore, SessionsOfTaskRunsAreNotListedOnTheirOwn) {
  write_transcript("run-session", user_line("cron prompt"), minutes_ago(1));
  write_transcript("chat", user_line("hello"), minutes_ago(2));
  write_run_log("42", R"({"ts":)" + std::to_string(minutes_ago(3)) +
                          R"(,"status":"ok","sessionId":"run-session"})"
                          "\n");
  auto sessions = list();
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{"chat", "task-42"}));
  EXPECT_EQ(sessions[1].title, "Task:42");
  EXPECT_EQ(sessions[1].meta, "3 minutes ago");
}

// The task-7 transcript and the task row merge into one row, aged by the newer of the two (1
// minute versus 10 minutes). task-x matches no known task, so it stays a conversation titled from
// its transcript.
TEST_F(SessionStore, ATaskRowAndTheTasksOwnTranscriptAreOneRow) {
  write_task("7", "Report");
  write_run_log("7", R"({"ts":)" + std::to_string(minutes_ago(10)) + "}\n");
  write_transcript("task-7", user_line("a follow-up"), minutes_ago(1));
  // A transcript named like a task no one knows is a conversation of its own.
  write_transcript("task-x", user_line("定时任务：Old"), minutes_ago(20));
  auto sessions = list();
  ASSERT_EQ(ids(sessions), (std::vector<std::string>{"task-7", "task-x"}));
  EXPECT_EQ(sessions[0].meta, "1 minute ago");
  EXPECT_EQ(sessions[0].title, "Task:Report");
  EXPECT_EQ(sessions[1].title, "Task:Old");
}

TEST_F(SessionStore, EqualTimesKeepDirectoryOrderAndTaskRowsComeAfterFiles) {
  std::uint64_t time = minutes_ago(30);
  for (const char* id : {"alpha", "beta", "gamma", "delta"}) write_transcript(id, "", time);
  write_run_log("job", R"({"ts":)" + std::to_string(time) + "}\n");
  write_transcript("newest", "", minutes_ago(1));

  // Directory order depends on the filesystem, so the test reads it with readdir to learn the
  // expected order of the equal-time rows.
  std::vector<std::string> listing_order;
  DIR* dir = ::opendir(sessions_dir().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.ends_with(".jsonl") && name != "newest.jsonl") {
      listing_order.push_back(name.substr(0, name.size() - 6));
    }
  }
  ::closedir(dir);

  std::vector<std::string> expected = {"newest"};
  expected.insert(expected.end(), listing_order.begin(), listing_order.end());
  // The task row has the same time as the four files but comes after them.
  expected.push_back("task-job");
  EXPECT_EQ(ids(list()), expected);
}

TEST_F(SessionStore, OnlyTheTwelveMostRecentConversationsAreReturned) {
  for (int i = 0; i < 13; ++i) {
    write_transcript("s" + std::to_string(i), user_line("n" + std::to_string(i)),
                     minutes_ago(100 - i));
  }
  // Thirteen transcripts are written, so the oldest, s0, is cut. s1 is 99.5 minutes old, which
  // floors to "1 hour ago".
  auto sessions = list();
  ASSERT_EQ(sessions.size(), 12u);
  EXPECT_EQ(sessions.front().id, "s12");
  EXPECT_EQ(sessions.front().title, "n12");
  EXPECT_EQ(sessions.back().id, "s1");
  EXPECT_EQ(sessions.back().meta, "1 hour ago");
}

TEST_F(SessionStore, TaskRowsComeFromMetadataJobsAndRunRecords) {
  write_task("meta-only", "  ");
  // A job's time is its update, else its last run, else its creation; runs win.
  scheduler_.add_job({{"id", "job-a"}, {"name", " Standup "}, {"createdAtMs", 1000},
                      {"updatedAtMs", minutes_ago(5)}, {"state", nlohmann::json::object()}});
  scheduler_.add_job({{"id", "job-b"}, {"name", "Backup"}, {"createdAtMs", 2000},
                      {"state", {{"lastRunAtMs", minutes_ago(61)}}}});
  scheduler_.add_job({{"id", "job-c"}, {"title", "Titled"}, {"updatedAtMs", minutes_ago(120)}});
  scheduler_.add_job({{"name", "no id"}});
  // A run log without ts adds no row of its own.
  write_run_log("runs-only", R"({"status":"ok"})"
                             "\n");
  write_run_log("job-c", R"({"ts":)" + std::to_string(minutes_ago(2)) + "}\n");

  auto sessions = list();
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const auto& s : sessions) rows.emplace_back(s.id, s.title, s.meta);
  // Rows are ordered newest first. The metadata-only task has no time, so it comes last with the
  // label "Task" and takes its title from the id because its own title is blank.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, std::string>>{
                      {"task-job-c", "Task:Titled", "2 minutes ago"},
                      {"task-job-a", "Task:Standup", "5 minutes ago"},
                      {"task-job-b", "Task:Backup", "1 hour ago"},
                      {"task-meta-only", "Task:meta-only", "Task"},
                  }));
}

TEST_F(SessionStore, TrajectoryLogsBesideTranscriptsAreNotConversations) {
  write_transcript("s1", user_line("Hello"), minutes_ago(1));
  // Only files named <id>.jsonl are conversations; the other names in the directory must be
  // ignored.
  write_text(sessions_dir() / "s1.trajectory.jsonl", R"({"type":"trajectory"})"
                                                     "\n");
  write_text(sessions_dir() / "s1.trajectory-path.json", "{}");
  write_text(sessions_dir() / "sessions.json", "{}");
  write_text(sessions_dir() / "notes.jsonl.bak", "");
  EXPECT_EQ(ids(list()), std::vector<std::string>{"s1"});
}

TEST_F(SessionStore, AnUnreadableSessionsDirectoryFailsTheList) {
  // A plain file where the directory belongs cannot be listed, even with root rights.
  write_text(sessions_dir(), "not a directory");
  auto sessions = list_recent_sessions(manager());
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error(),
            "Failed to read session directory " + sessions_dir().string() + ": Not a directory");
}

// The tasks file is not JSON, the metadata file is an array and the session index is cut short.
// Each of these reads as empty. With cron.list refused, the logged run produces no task row
// either, and the plain conversation is still listed.
TEST_F(SessionStore, BrokenSideFilesAndARefusingSchedulerDegradeToEmpty) {
  write_text(paths().tasks_file, "{not json");
  write_text(paths().sessions_file, "[]");
  write_text(sessions_dir() / "sessions.json", "{");
  listener_.answer("cron.list", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return fail("cron unavailable");
  });
  write_run_log("42", R"({"ts":1,"sessionId":"r1"})");
  write_transcript("s1", user_line("Hello"), minutes_ago(1));
  auto sessions = list();
  ASSERT_EQ(ids(sessions), std::vector<std::string>{"s1"});
  EXPECT_EQ(sessions[0].title, "Hello");
}

TEST_F(SessionStore, RenamingSetsATrimmedTitleAndBlankTitlesAreRefused) {
  write_transcript("s1", user_line("Hello"), minutes_ago(1));
  auto renamed = rename_recent_session(manager(), "s1", "  Trip plan ");
  ASSERT_TRUE(renamed) << renamed.error();
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ((*renamed)[0].title, "Trip plan");
  std::string before = read_text(paths().sessions_file);
  // The metadata file is written with a two-space indent and a final line feed, and the title is
  // stored trimmed.
  EXPECT_EQ(before, "{\n  \"s1\": {\n    \"title\": \"Trip plan\"\n  }\n}\n");

  // The last blank is two multibyte bytes sequences followed by a tab, and it is trimmed to empty
  // just like ASCII spaces.
  for (const char* blank : {"", "   ", "\xE3\x80\x80\t"}) {
    auto refused = rename_recent_session(manager(), "s1", blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "会话名称不能为空");
  }
  // A refused rename leaves the metadata file byte for byte as it was.
  EXPECT_EQ(read_text(paths().sessions_file), before);
}

TEST_F(SessionStore, RenameReportsAMetadataFileItCannotParse) {
  write_text(paths().sessions_file, "{\"s1\": {\"title\": 5}}");
  auto renamed = rename_recent_session(manager(), "s1", "x");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("Failed to parse session metadata " +
                                          paths().sessions_file.string() + ": "))
      << renamed.error();
  // A title that is not a string fails the parse, and the rename writes nothing over the file.
  EXPECT_EQ(read_text(paths().sessions_file), "{\"s1\": {\"title\": 5}}");
}

TEST_F(SessionStore, MetadataReadsAbsentTitlesAndWritesThemAsNull) {
  write_text(paths().sessions_file, R"({"a":{"title":null,"x":1},"b":{},"c":{"title":"C"}})");
  auto metadata = read_session_metadata(paths().sessions_file);
  ASSERT_TRUE(metadata) << metadata.error();
  // A null or missing title reads as absent, and unknown keys such as "x" are dropped.
  EXPECT_EQ(*metadata, (SessionMetadataMap{{"a", {}}, {"b", {}}, {"c", {"C"}}}));
  ASSERT_TRUE(write_session_metadata(paths().sessions_file, *metadata));
  EXPECT_EQ(nlohmann::json::parse(read_text(paths().sessions_file)),
            nlohmann::json::parse(R"({"a":{"title":null},"b":{"title":null},"c":{"title":"C"}})"));
  // A missing metadata file reads as an empty map, not as an error.
  EXPECT_TRUE(read_session_metadata(home_ / "none.json")->empty());

  // A task conversation's clearing time round-trips; anything but a time is refused.
  write_text(paths().sessions_file, R"({"task-1":{"title":null,"runsClearedUntil":1797081849000}})");
  metadata = read_session_metadata(paths().sessions_file);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->at("task-1").runs_cleared_until, 1797081849000u);
  ASSERT_TRUE(write_session_metadata(paths().sessions_file, *metadata));
  EXPECT_EQ(nlohmann::json::parse(read_text(paths().sessions_file)),
            nlohmann::json::parse(R"({"task-1":{"title":null,"runsClearedUntil":1797081849000}})"));
  // A string or a negative number is not accepted as runsClearedUntil, and the error names both
  // the field and the id.
  for (const char* bad : {R"({"t":{"runsClearedUntil":"soon"}})", R"({"t":{"runsClearedUntil":-1}})"}) {
    write_text(paths().sessions_file, bad);
    auto refused = read_session_metadata(paths().sessions_file);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().ends_with("runsClearedUntil of t is not a time")) << refused.error();
  }
}

TEST_F(SessionStore, DeletingATaskConversationRemovesAllItShowedAndNothingComesBack) {
  write_task("42", "Report");
  write_run_log("42", R"({"ts":)" + std::to_string(minutes_ago(3)) +
                          R"(,"sessionId":"r1"})"
                          "\n" R"({"ts":)" + std::to_string(minutes_ago(2)) +
                          R"(,"sessionId":"r2"})"
                          "\n");
  // These are the runs from the task's log, the task's own transcript, and r0, which only the
  // session index files under cron:42.
  std::vector<fs::path> gone = {
      write_transcript("r1", user_line("run"), minutes_ago(3)),
      write_transcript("r2", user_line("run"), minutes_ago(2)),
      write_transcript("task-42", user_line("a follow-up"), minutes_ago(1)),
      // A run the session index files under the job, which the scheduler no longer logs.
      write_transcript("r0", user_line("run"), minutes_ago(9)),
  };
  write_text(sessions_dir() / "sessions.json",
             R"({"agent:main:cron:42:run:r0":{"sessionId":"r0"},)"
             R"("agent:main:cron:43:run:r9":{"sessionId":"r9"}})");
  // r9 is filed under cron:43, another job, so it must survive.
  fs::path other_task_run = write_transcript("r9", user_line("run"), minutes_ago(9));
  for (const char* side : {"r1.trajectory.jsonl", "r1.trajectory-path.json"}) {
    write_text(sessions_dir() / side, "{}\n");
    gone.push_back(sessions_dir() / side);
  }
  fs::path other = write_transcript("other", user_line("hello"), minutes_ago(5));
  ASSERT_TRUE(rename_recent_session(manager(), "task-42", "Sales"));
  ASSERT_TRUE(rename_recent_session(manager(), "other", "Kept"));

  auto sessions = delete_recent_session(manager(), "task-42");
  ASSERT_TRUE(sessions) << sessions.error();
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(other_task_run));
  // The scheduler keeps its log; the conversation remembers up to when it was cleared.
  auto metadata = read_session_metadata(paths().sessions_file);
  ASSERT_TRUE(metadata) << metadata.error();
  // Only two entries remain. task-42's title is cleared, and the clearing time is at least the
  // time of the newest removed transcript.
  ASSERT_EQ(metadata->size(), 2u);
  EXPECT_EQ(metadata->at("other"), SessionMetadata{"Kept"});
  EXPECT_EQ(metadata->at("task-42").title, std::nullopt);
  EXPECT_GE(metadata->at("task-42").runs_cleared_until.value_or(0), minutes_ago(1));
  // The task still exists, so its (now empty) row stays; nothing it showed is listed.
  std::vector<std::string> listed;
  for (const auto& s : *sessions) listed.push_back(s.id + "=" + s.title + "=" + s.meta);
  // The task row stays with no time, so it is labelled "Task" and shows the task's title, not the
  // removed rename.
  EXPECT_EQ(listed, (std::vector<std::string>{"other=Kept=5 minutes ago", "task-42=Task:Report=Task"}));
  EXPECT_TRUE(load_session_messages(manager(), "task-42")->empty());

  // A later run shows again, and a new title keeps the mark.
  write_transcript("r3", user_line("run 3") + assistant_line("Sales are flat"), platform::now_millis());
  // The new run's ts lies past the clearing mark, so it shows again. The rename that follows must
  // keep the mark.
  write_run_log("42", R"({"ts":)" + std::to_string(platform::now_millis() + 1000) +
                          R"(,"sessionId":"r3"})");
  ASSERT_TRUE(rename_recent_session(manager(), "task-42", "Sales"));
  EXPECT_EQ(*load_session_messages(manager(), "task-42"),
            (std::vector<SessionTranscriptMessage>{{"user", "run 3"}, {"assistant", "Sales are flat"}}));
  EXPECT_TRUE(read_session_metadata(paths().sessions_file)->at("task-42").runs_cleared_until);
}

TEST_F(SessionStore, WithoutAGatewayTaskRowsComeFromTheAppsTasksAndRunsStayHidden) {
  write_task("42", "Report");
  write_transcript("r1", user_line("run"), minutes_ago(3));
  write_transcript("chat", user_line("hello"), minutes_ago(2));
  // The key agent:main:cron:42 files r1 under job 42, so r1 stays hidden even though no gateway
  // answers.
  write_text(sessions_dir() / "sessions.json",
             R"({"agent:main:cron:42":{"sessionId":"r1"},"agent:main:main":{"sessionId":"chat"}})");
  RuntimeManager offline = offline_manager();
  auto sessions = list_recent_sessions(offline);
  ASSERT_TRUE(sessions) << sessions.error();
  std::vector<std::string> listed;
  for (const auto& s : *sessions) listed.push_back(s.id + "=" + s.title + "=" + s.meta);
  // Offline, the task row comes from the app's tasks file alone, with no time.
  EXPECT_EQ(listed, (std::vector<std::string>{"chat=hello=2 minutes ago", "task-42=Task:Report=Task"}));
  // A task's history needs the scheduler: without a gateway that is an error, not an
  // empty conversation.
  EXPECT_FALSE(load_session_messages(offline, "task-42"));
  // Deleting it still removes the run the session index files under the job.
  ASSERT_TRUE(delete_recent_session(offline, "task-42"));
  EXPECT_FALSE(fs::exists(session_transcript_path(paths(), "r1")));
  EXPECT_TRUE(fs::exists(session_transcript_path(paths(), "chat")));
}

// After the transcript is gone the list is empty. Deleting an unknown id still succeeds.
TEST_F(SessionStore, DeletingAPlainConversationRemovesItsTranscriptAndNothingOutside) {
  fs::path transcript = write_transcript("s1", user_line("Hello"), minutes_ago(1));
  auto sessions = delete_recent_session(manager(), "s1");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_TRUE(sessions->empty());
  EXPECT_TRUE(delete_recent_session(manager(), "never-existed"));

  write_text(paths().state_dir / "agents/main/outside.jsonl", "keep");
  write_text(paths().state_dir / "cron/outside.jsonl", "keep");
  // Ids that climb out of the sessions directory succeed without touching anything, as the two
  // files left in place show.
  EXPECT_TRUE(delete_recent_session(manager(), "../outside"));
  EXPECT_TRUE(delete_recent_session(manager(), "task-../outside"));
  EXPECT_TRUE(fs::exists(paths().state_dir / "agents/main/outside.jsonl"));
  EXPECT_TRUE(fs::exists(paths().state_dir / "cron/outside.jsonl"));
}

TEST_F(SessionStore, BindingPointsTheMainSessionAtTheTrimmedIdAndKeepsEverythingElse) {
  fs::path index = session_index_path(paths());
  write_text(index, R"({"zeta":{"sessionId":"z"},"agent:main:main":{"sessionId":"old",)"
                    R"("model":"m","updatedAt":1},"agent:main:cron:1":{"a":[1,2]}})");
  std::uint64_t before = platform::now_millis();
  ASSERT_TRUE(bind_main_session_to_session_id(paths(), "  s1 "));
  std::string written = read_text(index);
  auto value = nlohmann::json::parse(written);
  EXPECT_EQ(value["zeta"], nlohmann::json::parse(R"({"sessionId":"z"})"));
  EXPECT_EQ(value["agent:main:cron:1"], nlohmann::json::parse(R"({"a":[1,2]})"));
  const auto& main = value["agent:main:main"];
  EXPECT_EQ(main["sessionId"], "s1");
  EXPECT_EQ(main["model"], "m");
  EXPECT_EQ(main["sessionFile"], (sessions_dir() / "s1.jsonl").string());
  // updatedAt is set to a time no earlier than the moment just before binding.
  EXPECT_GE(main["updatedAt"].get<std::uint64_t>(), before);
  // Sorted keys, two-space indent, no final line feed.
  EXPECT_EQ(written, value.dump(2));
  EXPECT_TRUE(written.find("\"agent:main:cron:1\"") < written.find("\"agent:main:main\""));
}

TEST_F(SessionStore, BindingStartsABlankIndexAndIgnoresABlankId) {
  fs::path index = session_index_path(paths());
  // A blank id is ignored, and no index file is created.
  ASSERT_TRUE(bind_main_session_to_session_id(paths(), "   "));
  EXPECT_FALSE(fs::exists(index));
  // An empty or whitespace-only index reads as an empty object, so the result holds only the main
  // entry.
  for (const char* blank : {"", "  \n"}) {
    write_text(index, blank);
    ASSERT_TRUE(bind_main_session_to_session_id(paths(), "s2")) << blank;
    auto value = nlohmann::json::parse(read_text(index));
    EXPECT_EQ(value.size(), 1u);
    EXPECT_EQ(value["agent:main:main"]["sessionId"], "s2");
  }
  auto refused = bind_main_session_to_session_id(paths(), "../escape");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid session id ../escape");
}

TEST_F(SessionStore, BindingNeverTruncatesAnIndexThatDoesNotParse) {
  fs::path index = session_index_path(paths());
  const std::string prefix = "Failed to parse session index " + index.string() + ": ";
  // An unterminated object, a top-level array and a bad value all fail the parse, and the file
  // keeps its bytes.
  for (const char* broken : {"{\"half\":", "[1,2]", "{\"a\": {\"sessionId\": x}}"}) {
    write_text(index, broken);
    auto bound = bind_main_session_to_session_id(paths(), "s2");
    ASSERT_FALSE(bound) << broken;
    EXPECT_TRUE(bound.error().starts_with(prefix)) << bound.error();
    EXPECT_EQ(read_text(index), broken);
  }
}

TEST_F(SessionStore, BindingKeepsAnIndexWithCommentsAsABackupBeforeRewritingIt) {
  fs::path index = session_index_path(paths());
  // The file contains a line comment and a trailing comma. It is still read, and the entry "other"
  // is kept.
  const std::string original = "{\n  // mine\n  \"other\": {\"sessionId\": \"o\"},\n}\n";
  write_text(index, original);
  ASSERT_TRUE(bind_main_session_to_session_id(paths(), "s3"));
  auto value = nlohmann::json::parse(read_text(index));
  EXPECT_EQ(value["other"]["sessionId"], "o");
  EXPECT_EQ(value["agent:main:main"]["sessionId"], "s3");
  int backups = 0;
  // Exactly one file with the backup prefix must exist, and it must hold the original text
  // unchanged.
  for (const auto& entry : fs::directory_iterator(sessions_dir())) {
    if (!entry.path().filename().string().starts_with("sessions.json.bak-")) continue;
    ++backups;
    EXPECT_EQ(read_text(entry.path()), original);
  }
  EXPECT_EQ(backups, 1);
}

TEST_F(SessionStore, TranscriptMessagesSkipDamagedLinesAndOtherRecords) {
  // Blank lines, broken JSON, invalid UTF-8, a system role, a non-message record and a cut-off
  // last line are all skipped.
  fs::path path = write_transcript(
      "s1",
      kSessionHeader + user_line("[Sat 2026-12-12 13:24 UTC] Hi") + "\n   \n{broken\n" +
          "bad \xFF utf8\n" + R"({"type":"message","message":{"role":"system","content":"x"}})" +
          "\n" + R"({"type":"custom","message":{"role":"user","content":"x"}})" + "\n" +
          R"({"type":"message","message":{"role":"assistant","errorMessage":"  Model down "}})" +
          "\n" + R"({"type":"message","message":{"role":"assistant","content":null,)" +
          R"("errorMessage":"unused"}})" + "\n" + assistant_line("Answer") +
          R"({"type":"message","message":{"role":"user","content":"half)",
      minutes_ago(1));
  auto messages = load_transcript_messages_from_file(path);
  ASSERT_TRUE(messages) << messages.error();
  // errorMessage is used, trimmed, when content is absent. When content is present as null the
  // record is skipped, and the errorMessage is ignored.
  EXPECT_EQ(*messages, (std::vector<SessionTranscriptMessage>{
                           {"user", "Hi"}, {"assistant", "Model down"}, {"assistant", "Answer"}}));
  // A missing transcript file reads as no messages.
  EXPECT_TRUE(load_transcript_messages_from_file(home_ / "missing.jsonl")->empty());
}

TEST_F(SessionStore, PlainConversationsFallBackToTheOlderLocation) {
  // With only the older file present, its messages are read.
  write_text(secondary_session_transcript_path(paths(), "old"), user_line("From before"));
  auto messages = load_session_messages(manager(), "old");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(*messages, (std::vector<SessionTranscriptMessage>{{"user", "From before"}}));
  // Once the current file exists it wins over the older one.
  write_transcript("old", user_line("Current"), minutes_ago(1));
  EXPECT_EQ(*load_session_messages(manager(), "old"),
            (std::vector<SessionTranscriptMessage>{{"user", "Current"}}));
  EXPECT_TRUE(load_session_messages(manager(), "nothing")->empty());
}

TEST_F(SessionStore, TaskConversationsAreBuiltFromRunRecords) {
  write_transcript("answered", user_line("run 1") + assistant_line("Sales are up"), 1);
  write_transcript("unanswered", user_line("run 2"), 1);
  // The runs are read in log order. A run whose transcript has an answer contributes its messages,
  // and its summary is ignored. A transcript with only a user line gets the trimmed summary, plus
  // the deliveryError, as the answer; an error equal to the summary is not repeated. Runs without
  // a readable transcript become a status line built from status, deliveryStatus and delivered.
  write_run_log("9", R"({"ts":1,"sessionId":"answered","summary":"ignored"})"
                     "\n"
                     R"({"ts":2,"sessionId":"unanswered","summary":" Done ","error":"Done",)"
                     R"("deliveryError":"no channel"})"
                     "\n"
                     R"({"ts":3,"status":"error","deliveryStatus":"failed","delivered":false})"
                     "\n"
                     R"({"ts":4})"
                     "\n"
                     R"({"ts":5,"delivered":true,"sessionId":"gone"})"
                     "\n");
  // What the user wrote in the task's conversation, in the task's own session.
  write_transcript("task-9", user_line("and in euros?") + assistant_line("12 EUR"), 9);
  auto messages = load_session_messages(manager(), "task-9");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(*messages,
            (std::vector<SessionTranscriptMessage>{
                {"user", "run 1"},
                {"assistant", "Sales are up"},
                {"user", "run 2"},
                {"assistant", "Done\nno channel"},
                {"assistant", "Task run error. Delivery: failed (not delivered)."},
                {"assistant", "Task run finished. Delivery: unknown (delivery unknown)."},
                {"assistant", "Task run finished. Delivery: unknown (delivered)."},
                {"user", "and in euros?"},
                {"assistant", "12 EUR"},
            }));
  // An id of the task form that matches no task gives no messages, not an error.
  EXPECT_TRUE(load_session_messages(manager(), "task-none")->empty());
}

TEST(SeedTranscript, IsTwoLinesWithOnlyTheNeededEscaping) {
  // The session id and the timestamp text are copied as given. Non-ASCII text stays raw, and only
  // the quote and newline are escaped.
  auto seed = format_seed_transcript("task-7", "task-1797081796019", "/home/u/.quillfen",
                                     "定时任务：Report\n\"quoted\"");
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(
      *seed,
      R"({"type":"session","version":3,"id":"task-7","timestamp":"task-1797081796019",)"
      R"("cwd":"/home/u/.quillfen"})"
      "\n"
      R"({"type":"message","id":"seed-user","parentId":null,"timestamp":"task-1797081796019",)"
      R"("message":{"role":"user","content":[{"type":"text","text":"定时任务：Report\n\"quoted\""}]}})"
      "\n");
  // Text that is not valid UTF-8 cannot be encoded, so an error comes back.
  auto bad = format_seed_transcript("task-7", "t", "/s", "bad \xFF");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to encode task transcript seed: "));
}

TEST(DefaultSessionTitle, TakesThePartAfterTheLastColonWithDashesAsSpaces) {
  EXPECT_EQ(default_session_title("chat:team-sync"), "team sync");
  EXPECT_EQ(default_session_title("agent:main:a-b"), "a b");
  EXPECT_EQ(default_session_title("1797081796019"), "1797081796019");
  // An id ending in a colon leaves nothing after it, so the title is empty.
  EXPECT_EQ(default_session_title("ends:"), "");
}

}  // namespace
}  // namespace quillfen
