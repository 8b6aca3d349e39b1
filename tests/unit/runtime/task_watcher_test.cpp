/*
 * Tests the scheduled-task watcher and the snapshot builder behind task display items.
 * build_cron_task_snapshots turns gateway job rows plus stored metadata into items, reading
 * interval schedules through interval_schedule_label and interval_from_millis. The watcher keeps
 * an AnnouncedRuns ledger of the last run time per job: take_runs_to_announce picks the new runs
 * from a newest-first page, and read_announced_runs and write_announced_runs keep the ledger in a
 * file. run_cron_task_watch_cycle stores the ledger before announcing anything, so a failed store
 * shows nothing. announce_cron_task_run then streams a run's answer to the app as chat events.
 */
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

// Parses a JSON array literal into the row list the snapshot builder takes.
std::vector<nlohmann::json> rows(const char* list) {
  auto value = nlohmann::json::parse(list);
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

CronTaskSnapshot single(const char* row) {
  // Wraps one row in brackets and builds it with no stored metadata; the size check catches a row
  // the builder drops.
  auto snapshots = build_cron_task_snapshots(rows((std::string("[") + row + "]").c_str()), {});
  EXPECT_EQ(snapshots.size(), 1u);
  return snapshots.at(0);
}

// Sets TZ for one test, so local times read the same everywhere.
class ScopedTimeZone {
 public:
  // setenv plus tzset changes the zone the C library uses for local times. Any earlier TZ value is
  // saved first so the destructor can put it back.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // With no earlier value TZ is removed again, and tzset makes the restored setting take effect
    // for later tests.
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

// The count may have a leading plus and leading zeros, may be zero, and must fit in 32 bits, so
// 4294967295 passes and 4294967296 does not. The unit is m, h or d in either case, and surrounding
// spaces, ideographic ones included, are trimmed. Anything else, such as seconds, fractions, a
// space before the unit or a sign alone, falls back to "Every " followed by the value exactly as
// given.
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
  // Takes the largest of day, hour, minute and second that divides the milliseconds evenly.
  // 90,000,000 ms is 25 whole hours but not whole days; 1,500 ms falls through to milliseconds;
  // zero gives no interval.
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
  // The item fields run in this order: id, title, description, prompt, status, enabled, mode,
  // schedule label, last-run label, next-run label. Both run times are formatted in the zone set
  // above, the last one with a suffix. The raw millisecond text of the last run is kept beside the
  // item.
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
  // everyMs goes through interval_from_millis and then the label reader, so 172,800,000 ms becomes
  // "2d", while 90,000 ms becomes "90s" and ends in the fallback label. A top-level "every" text
  // wins over the schedule's milliseconds. A bare number under "interval" has no unit, so it also
  // falls back.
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
  // Cron wins over every, and every wins over a run time, whether "at" or "runAt". The cron text
  // goes into the label untrimmed, which gives two spaces after the colon. "schedule.expression"
  // also counts as cron, and a missing or blank expression still gives cron mode with the bare
  // label.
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
  // Only a boolean "enabled" is read, and it wins over "disabled". Without it, a boolean
  // "disabled" is negated. A text value counts as absent, leaving the task enabled, and status
  // follows enabled.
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
  // The last-run value, number or text, is shown as written, so 1.5 stays "1.5". A numeric
  // nextRunAtMs from the state is formatted as local time: 60,000 ms after the epoch under UTC
  // reads 00:01. Blank text counts as absent, leaving no last-run value and the not-run label.
  // Without a next run, the waiting label appears.
  for (const auto& c : cases) {
    auto snapshot = single(c.row);
    EXPECT_EQ(snapshot.item.last_run_label, c.last_label) << c.row;
    EXPECT_EQ(snapshot.last_run_value, c.last_value) << c.row;
    EXPECT_EQ(snapshot.item.next_run_label, c.next_label) << c.row;
  }
}

TEST(CronTaskSnapshots, PreferNonBlankMetadataValuesUntrimmed) {
  // The fields are title, description, prompt, schedule mode, schedule label, interval value,
  // interval unit, cron expression and run time. Task a's texts are blank, so the job's own title,
  // description and prompt show, yet its non-empty mode and label replace the job's cron schedule.
  CronTaskMetadata blank_title{"  ", "",     "  ",         "interval",  "每2小时",
                               2,    "hour", std::nullopt, std::nullopt};
  // Task b's texts are non-blank and are shown with their spaces, while its empty mode and blank
  // label leave the job's cron schedule in place.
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
  // Listed jobs keep the gateway's order. A metadata entry with no matching job is appended after
  // them as disabled, with the not-run and stopped labels and no last-run value.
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
  // A row without "id" gets the id "unknown", but it does not pick up metadata stored under that
  // id, so the row's own name and cron are shown.
  auto snapshots = build_cron_task_snapshots(rows(R"([{"name":"Nameless","cron":"x"}])"),
                                             {{"unknown", unknown}});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].item.id, "unknown");
  EXPECT_EQ(snapshots[0].item.title, "Nameless");
  EXPECT_EQ(snapshots[0].item.schedule_label, "Cron: x");
}

// Builds a minimal run record; every field other than job, time and status keeps its default.
CronTaskRunRecord run(std::string job, std::uint64_t ts, std::string status = "ok") {
  CronTaskRunRecord record;
  record.task_id = std::move(job);
  record.ts = ts;
  record.status = std::move(status);
  return record;
}

// Renders runs as "job@time", so expected announcements read as short strings.
std::vector<std::string> names(const std::vector<CronTaskRunRecord>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.task_id + "@" + std::to_string(r.ts));
  return out;
}

using Announced = std::vector<std::string>;

TEST(AnnouncementLedger, LearnsOnTheFirstLookThenTakesEachRunOnceOldestFirst) {
  struct Step {
    const char* what;
    std::vector<CronTaskRunRecord> recent;  // as cron.runs gives them: newest first
    Announced expected;
  };
  // The first look only records each job's newest time. After that, a run is announced when its
  // time is above its job's recorded time or its job is new, and announcements go oldest first
  // across jobs. A "skipped" run is not announced on that look or later. An older run returning to
  // the page is not news again.
  const std::vector<Step> steps = {
      {"first look: history, not news", {run("a", 20), run("a", 10), run("b", 5)}, {}},
      {"the same page again", {run("a", 20), run("a", 10), run("b", 5)}, {}},
      {"one new run of a", {run("a", 30), run("a", 20), run("b", 5)}, {"a@30"}},
      {"new runs of two jobs, oldest first",
       {run("b", 40), run("a", 35), run("b", 32), run("a", 30)},
       {"b@32", "a@35", "b@40"}},
      {"a job never seen before", {run("c", 1), run("b", 40)}, {"c@1"}},
      {"a skipped run is passed over", {run("a", 50, "skipped"), run("b", 40)}, {}},
      {"and not taken later", {run("a", 50, "skipped")}, {}},
      {"an error run is shown", {run("a", 60, "error")}, {"a@60"}},
      {"older runs coming back into the page stay old", {run("a", 10), run("b", 5)}, {}},
  };
  AnnouncedRuns ledger;
  for (const auto& step : steps) {
    EXPECT_EQ(names(take_runs_to_announce(ledger, step.recent)), step.expected) << step.what;
  }
  // The ledger ends with each job's highest time seen; a's 60 comes from the error run.
  EXPECT_TRUE(ledger.initialised);
  EXPECT_EQ(ledger.last_ts, (std::map<std::string, std::uint64_t>{{"a", 60}, {"b", 40}, {"c", 1}}));
}

TEST(AnnouncementLedger, AnEmptyFirstLookStillEndsTheLearning) {
  AnnouncedRuns ledger;
  // Even an empty first page counts as the learning look, so a job seen for the first time
  // afterwards is announced at once.
  EXPECT_EQ(names(take_runs_to_announce(ledger, {})), Announced{});
  EXPECT_TRUE(ledger.initialised);
  EXPECT_EQ(names(take_runs_to_announce(ledger, {run("a", 1)})), Announced{"a@1"});
}

TEST(AnnouncementLedger, IsKeptInItsFileAndABrokenFileIsAnError) {
  test::TempDir dir;
  auto path = dir.path() / "state" / "ledger.json";
  // A missing file is not an error and gives an empty, uninitialised ledger.
  auto missing = read_announced_runs(path);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, AnnouncedRuns{});

  // Times are stored as whole numbers, so a full millisecond value such as 1797081796019 must
  // survive the round trip exactly.
  AnnouncedRuns ledger{true, {{"job-1", 1797081796019}, {"job-2", 7}}};
  ASSERT_TRUE(write_announced_runs(path, ledger));
  EXPECT_EQ(read_announced_runs(path).value_or(AnnouncedRuns{}), ledger);

  // The file must hold an object with a boolean "initialised" and a "jobs" object whose values are
  // non-negative whole numbers. Each variant breaks one of these rules, and every error starts
  // with the file's path.
  const std::vector<std::pair<const char*, const char*>> broken = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"no jobs", R"({"initialised": true})"},
      {"initialised not a boolean", R"({"initialised": 1, "jobs": {}})"},
      {"a time that is no whole number", R"({"initialised": true, "jobs": {"a": "7"}})"},
      {"a negative time", R"({"initialised": true, "jobs": {"a": -7}})"},
  };
  for (const auto& [what, text] : broken) {
    write_text(path, text);
    auto read = read_announced_runs(path);
    ASSERT_FALSE(read) << what;
    EXPECT_TRUE(read.error().starts_with("Failed to parse task announcements " + path.string()))
        << read.error();
  }
}

// A watch cycle fed with scripted run histories and an in-memory ledger.
struct ScriptedCycle {
  // Whether the gateway counts as listening on the next cycle.
  bool listening = true;
  // Makes the ledger store fail, to check that nothing is announced without a stored ledger.
  bool store_fails = false;
  // What recent_runs returns on the next cycle; a test may set it to a failure.
  Result<std::vector<CronTaskRunRecord>> next = std::vector<CronTaskRunRecord>{};
  AnnouncedRuns ledger;
  Announced announced;

  CronTaskWatchCycle cycle() {
    return CronTaskWatchCycle{
        .gateway_listening = [this] { return listening; },
        .recent_runs = [this] { return next; },
        .edit_ledger =
            [this](const std::function<std::vector<CronTaskRunRecord>(AnnouncedRuns&)>& change)
            -> Result<std::vector<CronTaskRunRecord>> {
          // The change works on a copy, and the copy replaces the ledger only when the store
          // succeeds, so a failed store leaves the kept ledger as it was.
          AnnouncedRuns copy = ledger;
          auto news = change(copy);
          if (store_fails) return fail("disk full");
          ledger = copy;
          return news;
        },
        .announce = [this](const CronTaskRunRecord& r) {
          announced.push_back(r.task_id + "@" + std::to_string(r.ts));
        },
    };
  }

  // Sets the page for one cycle and clears earlier announcements, so only this cycle's
  // announcements are returned.
  Announced run(std::vector<CronTaskRunRecord> recent) {
    next = std::move(recent);
    announced.clear();
    run_cron_task_watch_cycle(cycle());
    return announced;
  }
};

TEST(TaskWatcher, ShowsNothingUntilTheLedgerIsStoredSoNoRunIsShownTwice) {
  ScriptedCycle scripted;
  // The first cycle is the learning look, so a@1 is recorded but not shown.
  EXPECT_EQ(scripted.run({run("a", 1)}), Announced{});
  // The gateway down or the history failing leaves everything as it was.
  scripted.listening = false;
  EXPECT_EQ(scripted.run({run("a", 2)}), Announced{});
  scripted.listening = true;
  scripted.next = fail("cron.runs failed");
  run_cron_task_watch_cycle(scripted.cycle());
  EXPECT_EQ(scripted.announced, Announced{});
  // A ledger that cannot be stored shows nothing now…
  scripted.store_fails = true;
  EXPECT_EQ(scripted.run({run("a", 2)}), Announced{});
  // The failed store kept the ledger at 1, so a@2 is still news on the next cycle.
  EXPECT_EQ(scripted.ledger.last_ts.at("a"), 1u);
  // …and the run once it can.
  scripted.store_fails = false;
  EXPECT_EQ(scripted.run({run("a", 2)}), Announced{"a@2"});
  EXPECT_EQ(scripted.run({run("a", 2)}), Announced{});
}

TEST(TaskWatcher, SleepsBeforeEveryCycleUntilToldToStop) {
  ScriptedCycle scripted;
  int cycles = 0;
  auto cycle = scripted.cycle();
  cycle.recent_runs = [&]() -> Result<std::vector<CronTaskRunRecord>> {
    ++cycles;
    return std::vector<CronTaskRunRecord>{run("a", static_cast<std::uint64_t>(cycles))};
  };
  int checks = 0;
  // The stop check runs before each cycle and allows four cycles. The first cycle learns a@1, so
  // only the three later runs are announced, each new because its time grows.
  run_cron_task_watcher(std::chrono::milliseconds(1), cycle, [&] { return ++checks <= 4; });
  EXPECT_EQ(cycles, 4);
  EXPECT_EQ(scripted.announced, (Announced{"a@2", "a@3", "a@4"}));
}

TEST(TaskWatcher, ALedgerFileCarriesTheAnnouncementsAcrossAStart) {
  FakeOpenClaw openclaw;
  auto manager = openclaw.manager();
  auto app = std::make_shared<FakeAppHandle>();
  // The default cycle keeps the ledger in a file under the manager's paths, so a cycle built later
  // reads what this one stored.
  auto first = default_cron_task_watch_cycle(manager, app);
  first.gateway_listening = [] { return true; };
  std::vector<CronTaskRunRecord> history = {run("a", 1)};
  first.recent_runs = [&]() -> Result<std::vector<CronTaskRunRecord>> { return history; };
  run_cron_task_watch_cycle(first);
  history.insert(history.begin(), run("a", 2));
  // The first cycle learned a@1, and this one announces a@2, which gives one chat_done.
  run_cron_task_watch_cycle(first);
  EXPECT_EQ(app->events_named("chat_done").size(), 1u);

  // A fresh start: the run already shown stays shown; one finished meanwhile comes once.
  auto second = default_cron_task_watch_cycle(manager, app);
  second.gateway_listening = first.gateway_listening;
  second.recent_runs = first.recent_runs;
  history.insert(history.begin(), run("a", 3));
  // a@2 is already in the file, so only a@3 is announced, and the repeated cycle finds nothing
  // new.
  run_cron_task_watch_cycle(second);
  run_cron_task_watch_cycle(second);
  EXPECT_EQ(app->events_named("chat_done").size(), 2u);
  EXPECT_EQ(read_announced_runs(announced_runs_path(manager.paths()))->last_ts.at("a"), 3u);
}

// The ids of this process's threads. Threads left by earlier tests may end meanwhile,
// so tests compare which ids are new rather than how many there are.
std::set<std::string> thread_ids() {
  // Each entry of /proc/self/task is one thread of this process, named by its id; this view exists
  // on Linux.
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
  // Starting again through a copy of the manager adds no thread, so copies see that the watcher
  // has already started.
  auto copy = manager;
  start_cron_task_watcher(copy, app);
  EXPECT_TRUE(new_since(with_watcher).empty());
}

TEST(ReplyChunks, AreTheLinesWithTheirLineFeeds) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one\n"}},
      {"one\ntwo", {"one\n", "two"}},
      {"\n\nx\n", {"\n", "\n", "x\n"}},
      {"数字\n42", {"数字\n", "42"}},
  };
  // The text is split after every line feed, and each line feed stays with its line. Text after
  // the last line feed becomes a final chunk, and empty text gives no chunks. UTF-8 never uses the
  // line-feed byte inside a multibyte character, so Chinese text splits only at real line ends.
  for (const auto& [text, chunks] : cases) EXPECT_EQ(reply_chunks(text), chunks) << text;
}

TEST(TaskAnnouncement, StreamsTheRunsOwnAnswerThenOneDoneWithoutAskingTheAgent) {
  FakeOpenClaw openclaw;
  auto manager = openclaw.manager();
  auto app = std::make_shared<FakeAppHandle>();
  // The transcript holds a header line, one user message and one assistant message. The assistant
  // text, not the record's shorter summary, is what gets streamed.
  write_text(session_transcript_path(manager.paths(), "run-s1"),
             R"({"type":"session","version":3,"id":"run-s1"})" "\n"
             R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"What is 6*7?"}]}})" "\n"
             R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"6 * 7 = 42.\nDone."}]}})" "\n");
  auto record = run("7", 100);
  record.session_id = "run-s1";
  record.summary = "a shorter summary";
  announce_cron_task_run(manager, app, record);

  auto events = app->events();
  // There are two chunks for the answer's two lines, then one done event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "chat_chunk");
  EXPECT_EQ(events[0].payload["chunk"], "6 * 7 = 42.\n");
  EXPECT_EQ(events[1].payload["chunk"], "Done.");
  EXPECT_EQ(events[2].name, "chat_done");
  for (const auto& event : events) {
    // Each announcement gets its own chat session id beginning with "task-" and the job id, while
    // the agent session id stays fixed per job.
    EXPECT_TRUE(event.payload["session_id"].get<std::string>().starts_with("task-7-"));
    EXPECT_EQ(event.payload["session_id"], events[0].payload["session_id"]);
    EXPECT_EQ(event.payload["agent_session_id"], "task-7");
  }
  // The answer comes from the transcript, so no agent request is sent and the command-line tool is
  // never called.
  for (const auto& request : openclaw.listener.requests()) EXPECT_NE(request.method, "agent");
  EXPECT_TRUE(openclaw.cron_calls().empty());

  // Without a transcript: what the run log says.
  auto failed = run("7", 200, "error");
  failed.session_id = "gone";
  failed.error = "model unavailable";
  // The session "gone" has no transcript, so the record's error text becomes the only chunk, the
  // third one overall.
  announce_cron_task_run(manager, app, failed);
  auto chunks = app->events_named("chat_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].payload["chunk"], "model unavailable");
}

TEST(CronRunsPage, ReadsEachEntryUnderItsOwnJob) {
  auto records = parse_cron_runs_page(nlohmann::json::parse(R"({
    "entries": [
      {"ts": 30, "jobId": "j2", "action": "finished", "status": "ok", "summary": "S",
       "sessionId": "s2", "runId": "r2", "delivered": false},
      {"ts": 20, "action": "finished", "status": "ok"},
      {"ts": 10, "jobId": "j1", "status": "error", "error": "E"}
    ],
    "total": 3, "offset": 0, "limit": 200, "hasMore": false, "nextOffset": null})"));
  // The entry without "jobId" is dropped, which leaves the runs of j2 and j1 in page order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].task_id, "j2");
  EXPECT_EQ(records[0].ts, 30u);
  EXPECT_EQ(records[0].session_id, "s2");
  EXPECT_EQ(records[0].run_id, "r2");
  EXPECT_EQ(records[0].summary, "S");
  EXPECT_EQ(records[0].delivered, false);
  EXPECT_EQ(records[1].task_id, "j1");
  EXPECT_EQ(records[1].error, "E");
  // An "entries" object, or a bare top-level array, yields no records.
  EXPECT_TRUE(parse_cron_runs_page(nlohmann::json::parse(R"({"entries": {}})")).empty());
  EXPECT_TRUE(parse_cron_runs_page(nlohmann::json::parse("[]")).empty());
}

}  // namespace
}  // namespace quillfen
