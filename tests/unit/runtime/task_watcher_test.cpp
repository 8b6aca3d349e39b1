#include "runtime/task_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "fake_openclaw_fixture.h"
#include "runtime/sessions.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

using test::FakeAppHandle;
using test::FakeOpenClaw;
using test::read_text;
using test::write_text;

std::vector<nlohmann::json> rows(const char* list) {
  auto value = nlohmann::json::parse(list);
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

CronTaskSnapshot single(const char* row) {
  auto snapshots = build_cron_task_snapshots(rows((std::string("[") + row + "]").c_str()), {});
  EXPECT_EQ(snapshots.size(), 1u);
  return snapshots.at(0);
}

// Sets TZ for one test, so local times read the same everywhere.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(IntervalLabel, ReadsCountAndUnitOrFallsBackToEvery) {
  struct Case {
    const char* value;
    const char* label;
  } cases[] = {
      {"30m", "每30分钟"},
      {" 2H ", "每2小时"},
      {"1d", "每1天"},
      {"+5m", "每5分钟"},
      {"05m", "每5分钟"},
      {"0m", "每0分钟"},
      {"4294967295h", "每4294967295小时"},
      {"m", "Every m"},
      {"90s", "Every 90s"},
      {"-5m", "Every -5m"},
      {"5 m", "Every 5 m"},
      {"4294967296m", "Every 4294967296m"},
      {"5分", "Every 5分"},
      {"+m", "Every +m"},
      {"", "Every "},
      {"15", "Every 15"},
      {"1.5h", "Every 1.5h"},
      {"\u30005m\u3000", "每5分钟"},
  };
  for (const auto& c : cases) EXPECT_EQ(interval_schedule_label(c.value), c.label) << c.value;
}

TEST(IntervalFromMillis, UsesTheLargestWholeUnit) {
  EXPECT_EQ(interval_from_millis(1'800'000), "30m");
  EXPECT_EQ(interval_from_millis(7'200'000), "2h");
  EXPECT_EQ(interval_from_millis(86'400'000), "1d");
  EXPECT_EQ(interval_from_millis(90'000'000), "25h");
  EXPECT_EQ(interval_from_millis(90'000), "90s");
  EXPECT_EQ(interval_from_millis(1'500), "1500ms");
  EXPECT_EQ(interval_from_millis(0), std::nullopt);
}

TEST(CronTaskSnapshots, ReadTheRuntimesOwnJobShape) {
  ScopedTimeZone shanghai("Asia/Shanghai");
  auto snapshot = single(
      R"({"id":"3938e00a","name":"T1","description":"D one","enabled":true,
          "createdAtMs":1797081796019,"schedule":{"kind":"cron","expr":"0 9 * * *"},
          "payload":{"kind":"agentTurn","message":"P one"},
          "state":{"nextRunAtMs":1797152400000,"lastRunAtMs":1797081900000}})");
  CronTaskSnapshot expected{{"3938e00a",
                            "T1",
                            "D one",
                            "P one",
                            "idle",
                            true,
                            "cron",
                            "Cron: 0 9 * * *",
                            "2026-12-12 21:25 执行",
                            "2026-12-13 17:00"},
                           "1797081900000"};
  EXPECT_EQ(snapshot, expected);
}

TEST(CronTaskSnapshots, TurnTheRuntimesMillisecondIntervalIntoTheReadableLabel) {
  struct Case {
    const char* row;
    const char* label;
  } cases[] = {
      {R"({"id":"a","schedule":{"kind":"every","everyMs":1800000,"anchorMs":1}})", "每30分钟"},
      {R"({"id":"a","schedule":{"kind":"every","everyMs":7200000}})", "每2小时"},
      {R"({"id":"a","schedule":{"kind":"every","everyMs":172800000}})", "每2天"},
      {R"({"id":"a","schedule":{"kind":"every","everyMs":90000}})", "Every 90s"},
      {R"({"id":"a","every":"15m","schedule":{"everyMs":7200000}})", "每15分钟"},
      {R"({"id":"a","interval":15})", "Every 15"},
  };
  for (const auto& c : cases) {
    auto snapshot = single(c.row);
    EXPECT_EQ(snapshot.item.schedule_mode, "interval") << c.row;
    EXPECT_EQ(snapshot.item.schedule_label, c.label) << c.row;
  }
}

TEST(CronTaskSnapshots, ChooseTheModeCronThenIntervalThenOnceElseCron) {
  struct Case {
    const char* row;
    const char* mode;
    const char* label;
  } cases[] = {
      {R"({"id":"a","cron":" 0 9 * * * ","every":"30m"})", "cron", "Cron:  0 9 * * * "},
      {R"({"id":"a","every":"30m","at":"2025-03-01T09:30"})", "interval", "每30分钟"},
      {R"({"id":"a","schedule":{"kind":"at","at":"2026-12-13T09:30:00.000Z"}})", "once", "一次性"},
      {R"({"id":"a","runAt":"tomorrow"})", "once", "一次性"},
      {R"({"id":"a","schedule":{"expression":"*/5 * * * *"}})", "cron", "Cron: */5 * * * *"},
      {R"({"id":"a"})", "cron", "Cron"},
      {R"({"id":"a","cron":"  "})", "cron", "Cron"},
  };
  for (const auto& c : cases) {
    auto snapshot = single(c.row);
    EXPECT_EQ(snapshot.item.schedule_mode, c.mode) << c.row;
    EXPECT_EQ(snapshot.item.schedule_label, c.label) << c.row;
  }
}

TEST(CronTaskSnapshots, ReadEnabledOnlyFromBooleans) {
  struct Case {
    const char* row;
    bool enabled;
  } cases[] = {
      {R"({"id":"a","enabled":"false"})", true},
      {R"({"id":"a","enabled":"false","disabled":true})", false},
      {R"({"id":"a","enabled":true,"disabled":true})", true},
      {R"({"id":"a","enabled":false})", false},
      {R"({"id":"a","disabled":false})", true},
      {R"({"id":"a"})", true},
  };
  for (const auto& c : cases) {
    auto snapshot = single(c.row);
    EXPECT_EQ(snapshot.item.enabled, c.enabled) << c.row;
    EXPECT_EQ(snapshot.item.status, c.enabled ? "idle" : "disabled") << c.row;
  }
}

TEST(CronTaskSnapshots, ShowGivenRunValuesAsTextAndTheirAbsence) {
  ScopedTimeZone utc("UTC");
  struct Case {
    const char* row;
    const char* last_label;
    std::optional<std::string> last_value;
    const char* next_label;
  } cases[] = {
      {R"({"id":"a","lastRunAt":1741234567890})", "1741234567890 执行", "1741234567890", "待触发"},
      {R"({"id":"a","runtime":{"last_run_at":"yesterday"},"next_run":"soon"})", "yesterday 执行",
       "yesterday", "soon"},
      // The job's own keys win over the runtime's state.
      {R"({"id":"a","lastRun":"L","state":{"lastRunAtMs":5,"nextRunAtMs":60000}})", "L 执行", "L",
       "1970-01-01 00:01"},
      {R"({"id":"a","state":{"lastRunAtMs":"  "}})", "未执行", std::nullopt, "待触发"},
      {R"({"id":"a","state":{"lastRunAtMs":1.5}})", "1.5 执行", "1.5", "待触发"},
  };
  for (const auto& c : cases) {
    auto snapshot = single(c.row);
    EXPECT_EQ(snapshot.item.last_run_label, c.last_label) << c.row;
    EXPECT_EQ(snapshot.last_run_value, c.last_value) << c.row;
    EXPECT_EQ(snapshot.item.next_run_label, c.next_label) << c.row;
  }
}

TEST(CronTaskSnapshots, PreferNonBlankMetadataValuesUntrimmed) {
  CronTaskMetadata blank_title{"  ", "",     "  ",         "interval",  "每2小时",
                               2,    "hour", std::nullopt, std::nullopt};
  CronTaskMetadata daily{" Daily ",    " notes ",    "Report",     "",          " ",
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto snapshots = build_cron_task_snapshots(
      rows(R"([{"id":"a","name":"Job A","description":"from job","payload":{"message":"M"},
                 "cron":"0 9 * * *"},
               {"id":"b","title":"Job B","cron":"0 9 * * *"}])"),
      {{"a", blank_title}, {"b", daily}});
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].item.title, "Job A");
  EXPECT_EQ(snapshots[0].item.description, "from job");
  EXPECT_EQ(snapshots[0].item.prompt, "M");
  EXPECT_EQ(snapshots[0].item.schedule_mode, "interval");
  EXPECT_EQ(snapshots[0].item.schedule_label, "每2小时");
  EXPECT_EQ(snapshots[1].item.title, " Daily ");
  EXPECT_EQ(snapshots[1].item.description, " notes ");
  EXPECT_EQ(snapshots[1].item.prompt, "Report");
  EXPECT_EQ(snapshots[1].item.schedule_mode, "cron");
  EXPECT_EQ(snapshots[1].item.schedule_label, "Cron: 0 9 * * *");
}

TEST(CronTaskSnapshots, ListMetadataOnlyTasksAfterTheListedJobs) {
  CronTaskMetadata gone{" Gone ",     "d",          "p",
                        "once",       "一次性",     std::nullopt,
                        std::nullopt, std::nullopt, "2025-03-01T09:30"};
  CronTaskMetadata listed{"Listed",     "",           "p", "cron",      "Cron: x",
                          std::nullopt, std::nullopt, "x", std::nullopt};
  auto snapshots = build_cron_task_snapshots(rows(R"([{"id":"z","cron":"x"},{"id":"m"}])"),
                                             {{"a-gone", gone}, {"z", listed}});
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[0].item.id, "z");
  EXPECT_EQ(snapshots[0].item.title, "Listed");
  EXPECT_EQ(snapshots[1].item.id, "m");
  CronTaskSnapshot expected{
      {"a-gone", " Gone ", "d", "p", "disabled", false, "once", "一次性", "未执行", "已停用"},
      std::nullopt};
  EXPECT_EQ(snapshots[2], expected);
}

TEST(CronTaskSnapshots, GiveARowWithoutIdTheIdUnknownAndNoMetadata) {
  CronTaskMetadata unknown{"Stored",     "",           "p", "cron",      "Cron: y",
                           std::nullopt, std::nullopt, "y", std::nullopt};
  auto snapshots = build_cron_task_snapshots(rows(R"([{"name":"Nameless","cron":"x"}])"),
                                             {{"unknown", unknown}});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].item.id, "unknown");
  EXPECT_EQ(snapshots[0].item.title, "Nameless");
  EXPECT_EQ(snapshots[0].item.schedule_label, "Cron: x");
}

TEST(TaskRunPrompt, HasFiveLinesWithAnEmptyDescriptionLeftBlank) {
  CronTaskSnapshot snapshot;
  snapshot.item.id = "7";
  snapshot.item.title = "Report";
  snapshot.item.prompt = "Summarise sales";
  EXPECT_EQ(task_run_prompt(snapshot),
            "定时任务：Report\n"
            "你现在是桌面助手，以下是自动触发的定时任务，请直接回复给用户可读结果。\n"
            "任务名称：Report\n"
            "任务描述：\n"
            "任务指令：Summarise sales");
}

CronTaskSnapshot task(std::string id, std::optional<std::string> last_run, bool enabled = true) {
  CronTaskSnapshot snapshot;
  snapshot.item.id = std::move(id);
  snapshot.item.title = "Task " + snapshot.item.id;
  snapshot.item.prompt = "Do it";
  snapshot.item.enabled = enabled;
  snapshot.last_run_value = std::move(last_run);
  return snapshot;
}

// A watch cycle fed with scripted job lists; records what it announces.
struct ScriptedCycle {
  bool listening = true;
  Result<std::vector<CronTaskSnapshot>> next = std::vector<CronTaskSnapshot>{};
  std::vector<std::string> announced;

  CronTaskWatchCycle cycle() {
    return CronTaskWatchCycle{
        .gateway_listening = [this] { return listening; },
        .list_snapshots = [this] { return next; },
        .announce =
            [this](const CronTaskSnapshot& s) {
              announced.push_back(s.item.id + "@" + s.last_run_value.value_or(""));
            },
    };
  }

  std::vector<std::string> run(CronTaskWatcherMemory& memory,
                               std::vector<CronTaskSnapshot> snapshots) {
    next = std::move(snapshots);
    announced.clear();
    run_cron_task_watch_cycle(memory, cycle());
    return announced;
  }
};

using Announced = std::vector<std::string>;

TEST(TaskWatcher, LearnsSilentlyFirstThenAnnouncesEachChangedLastRunOnce) {
  ScriptedCycle scripted;
  CronTaskWatcherMemory memory;
  EXPECT_EQ(scripted.run(memory, {task("a", "X"), task("b", std::nullopt)}), Announced{});
  EXPECT_TRUE(memory.initialised);
  EXPECT_EQ(scripted.run(memory, {task("a", "X"), task("b", "X")}), Announced{"b@X"});
  EXPECT_EQ(scripted.run(memory, {task("a", "X"), task("b", "X")}), Announced{});
  EXPECT_EQ(scripted.run(memory, {task("a", "Y"), task("b", "X")}), Announced{"a@Y"});
  // A task first listed after the first cycle is announced at once.
  EXPECT_EQ(scripted.run(memory, {task("a", "Y"), task("b", "X"), task("c", "1")}),
            Announced{"c@1"});
  // A task that loses its value and gets the old one back counts as changed.
  EXPECT_EQ(scripted.run(memory, {task("a", std::nullopt)}), Announced{});
  EXPECT_EQ(scripted.run(memory, {task("a", "Y")}), Announced{"a@Y"});
}

TEST(TaskWatcher, RemembersRunsOfDisabledTasksWithoutAnnouncingThem) {
  ScriptedCycle scripted;
  CronTaskWatcherMemory memory;
  scripted.run(memory, {task("a", "X")});
  EXPECT_EQ(scripted.run(memory, {task("a", "Y", false)}), Announced{});
  EXPECT_EQ(scripted.run(memory, {task("a", "Y", true)}), Announced{});
  EXPECT_EQ(memory.last_runs, (std::map<std::string, std::string>{{"a", "Y"}}));
}

CronTaskSnapshot once_task(std::string id, std::optional<std::string> last_run, bool enabled) {
  auto snapshot = task(std::move(id), std::move(last_run), enabled);
  snapshot.item.schedule_mode = "once";
  return snapshot;
}

TEST(TaskWatcher, AnnouncesTheRunOfAOnceTaskThatSwitchedItselfOff) {
  ScriptedCycle scripted;
  CronTaskWatcherMemory memory;
  scripted.run(memory, {once_task("a", std::nullopt, true), once_task("b", std::nullopt, false)});
  // OpenClaw disables a one-time job in the same moment it records its run.
  EXPECT_EQ(scripted.run(memory, {once_task("a", "X", false), once_task("b", "X", false)}),
            Announced{"a@X"});
  EXPECT_EQ(scripted.run(memory, {once_task("a", "X", false), once_task("b", "X", false)}),
            Announced{});
  // Forced again while it is off: remembered, not announced.
  EXPECT_EQ(scripted.run(memory, {once_task("a", "Y", false)}), Announced{});
  // A recurring task that is off when its run shows up stays silent.
  scripted.run(memory, {task("c", "1", true)});
  EXPECT_EQ(scripted.run(memory, {task("c", "2", false)}), Announced{});
}

TEST(TaskWatcher, SkippedCyclesKeepTheMemorySoAChangeIsAnnouncedLater) {
  ScriptedCycle scripted;
  CronTaskWatcherMemory memory;
  scripted.listening = false;
  EXPECT_EQ(scripted.run(memory, {task("a", "X")}), Announced{});
  EXPECT_FALSE(memory.initialised);
  scripted.listening = true;
  scripted.run(memory, {task("a", "X")});

  scripted.listening = false;
  EXPECT_EQ(scripted.run(memory, {task("a", "Y")}), Announced{});
  scripted.listening = true;
  scripted.next = fail("cron list failed");
  scripted.announced.clear();
  run_cron_task_watch_cycle(memory, scripted.cycle());
  EXPECT_EQ(scripted.announced, Announced{});
  EXPECT_EQ(memory.last_runs.at("a"), "X");
  EXPECT_EQ(scripted.run(memory, {task("a", "Y")}), Announced{"a@Y"});
}

TEST(TaskWatcher, SleepsBeforeEveryCycleUntilToldToStop) {
  ScriptedCycle scripted;
  int cycles = 0;
  auto cycle = scripted.cycle();
  cycle.list_snapshots = [&]() -> Result<std::vector<CronTaskSnapshot>> {
    ++cycles;
    return std::vector<CronTaskSnapshot>{task("a", std::to_string(cycles))};
  };
  int checks = 0;
  run_cron_task_watcher(std::chrono::milliseconds(1), cycle, [&] { return ++checks <= 4; });
  EXPECT_EQ(cycles, 4);
  EXPECT_EQ(scripted.announced, (Announced{"a@2", "a@3", "a@4"}));
}

// The ids of this process's threads. Threads left by earlier tests may end meanwhile,
// so tests compare which ids are new rather than how many there are.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename());
  }
  return ids;
}

std::set<std::string> new_since(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const auto& id : thread_ids()) {
    if (!before.contains(id)) added.insert(id);
  }
  return added;
}

TEST(TaskWatcher, StartsOneThreadPerProcess) {
  test::TempDir home;
  RuntimeSettings settings;
  settings.gateway_port = test::free_port();
  settings.port_tool = "/bin/false";
  // Long enough that the thread only ever sleeps while the test runs.
  settings.cron_watcher_interval = std::chrono::hours(24);
  auto manager = RuntimeManager::with_home(home.path(), settings);
  auto app = std::make_shared<FakeAppHandle>();
  auto before = thread_ids();
  start_cron_task_watcher(manager, app);
  EXPECT_TRUE(manager.inner().cron_watcher_started.get());
  auto with_watcher = thread_ids();
  EXPECT_EQ(new_since(before).size(), 1u);
  auto copy = manager;
  start_cron_task_watcher(copy, app);
  EXPECT_TRUE(new_since(with_watcher).empty());
}

TEST(TaskAnnouncement, ATaskWithoutPromptGetsOneNoticeAndNoTranscript) {
  FakeOpenClaw openclaw;
  auto manager = openclaw.manager();
  auto app = std::make_shared<FakeAppHandle>();
  auto snapshot = task("7", "X");
  snapshot.item.title = " Report ";
  snapshot.item.prompt = "  ";
  announce_cron_task_run(manager, app, snapshot);
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "chat_chunk");
  EXPECT_TRUE(events[0].payload["session_id"].get<std::string>().starts_with("task-7-"));
  EXPECT_EQ(events[0].payload["agent_session_id"], "task-7");
  EXPECT_EQ(events[0].payload["chunk"], "任务「 Report 」已按计划执行。\n");
  EXPECT_EQ(events[1].name, "chat_done");
  EXPECT_EQ(events[1].payload["session_id"], events[0].payload["session_id"]);
  EXPECT_EQ(events[1].payload["agent_session_id"], "task-7");
  EXPECT_FALSE(std::filesystem::exists(session_transcript_path(manager.paths(), "task-7")));
  EXPECT_TRUE(openclaw.cron_calls().empty());
}

TEST(TaskAnnouncement, SeedsTheTranscriptThenReplaysThePromptInTheTasksConversation) {
  FakeOpenClaw openclaw;
  auto manager = openclaw.manager();
  auto app = std::make_shared<FakeAppHandle>();
  auto transcript = session_transcript_path(manager.paths(), "task-7");
  write_text(transcript, "old conversation\n");
  auto snapshot = task("7", "X");
  snapshot.item.title = "Report";
  snapshot.item.prompt = "Summarise sales";
  announce_cron_task_run(manager, app, snapshot);

  std::string seed = read_text(transcript);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(seed, match, std::regex(R"re("timestamp":"(task-[0-9]+)")re")))
      << seed;
  std::string stamp = match[1];
  EXPECT_EQ(
      seed,
      R"({"type":"session","version":3,"id":"task-7","timestamp":")" + stamp + R"(","cwd":")" +
          manager.paths().state_dir.string() + "\"}\n" +
          R"({"type":"message","id":"seed-user","parentId":null,"timestamp":")" + stamp +
          R"(","message":{"role":"user","content":[{"type":"text","text":")" +
          R"(定时任务：Report\n你现在是桌面助手，以下是自动触发的定时任务，请直接回复给用户可读结果。\n)" +
          R"(任务名称：Report\n任务描述：\n任务指令：Summarise sales"}]}})" + "\n");

  ASSERT_TRUE(app->wait_for_event("chat_done", std::chrono::seconds(10)));
  auto chunks = app->events_named("chat_chunk");
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks[0].payload["session_id"].get<std::string>().starts_with("task-7-"));
  EXPECT_EQ(chunks[0].payload["agent_session_id"], "task-7");
  // The agent got the five-line prompt in the task's own conversation.
  std::vector<nlohmann::json> runs;
  for (const auto& request : openclaw.listener.requests()) {
    if (request.method == "agent") runs.push_back(request.params);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sessionId"], "task-7");
  EXPECT_EQ(runs[0]["message"], task_run_prompt(snapshot));
  EXPECT_EQ(chunks[0].payload["chunk"], "reply to " + task_run_prompt(snapshot));
}

}  // namespace
}  // namespace quillfen
