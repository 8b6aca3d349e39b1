// Scheduled tasks, the task list and the task watcher against the real packaged OpenClaw
// runtime, with the development account service as the model.
#include "runtime/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/sessions.h"
#include "runtime/task_metadata.h"
#include "runtime/task_watcher.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// The dev service's model as the provider, the user in a time zone far from UTC, and
// the gateway running.
class RealTasks : public test::RealRuntimeTest {
 protected:
  RealTasks() : RealRuntimeTest({.model = test::RealRuntimeOptions::Model::dev_service}) {}

  void SetUp() override {
    set_env("TZ", "Asia/Shanghai");
    ::tzset();
    RealRuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ready = ensure_gateway_ready(*manager_, app_);
    ASSERT_TRUE(ready) << ready.error() << "\n" << gateway_log();
  }

  void TearDown() override {
    stop_watcher();
    RealRuntimeTest::TearDown();
    ::tzset();
  }

  // OpenClaw's own view: `openclaw cron list --all --json`, job id → job.
  std::map<std::string, nlohmann::json> openclaw_jobs() {
    auto output = run_openclaw_cli(*manager_, {"cron", "list", "--all", "--json"});
    EXPECT_TRUE(output) << output.error();
    std::map<std::string, nlohmann::json> jobs;
    if (!output) return jobs;
    auto document = nlohmann::json::parse(*output);
    for (const auto& job : document["jobs"]) jobs[job["id"].get<std::string>()] = job;
    return jobs;
  }

  // Whether chat_done came for a run in the task's conversation `session`.
  bool run_announced(const std::string& session) {
    return app_->wait_for(
        [&](const std::vector<test::RecordedEvent>& events) {
          return std::any_of(events.begin(), events.end(), [&](const auto& e) {
            return e.name == "chat_done" && e.payload["agent_session_id"] == session;
          });
        },
        240s);
  }

  static CreateTaskPayload payload(std::string title, std::string prompt, std::string mode) {
    CreateTaskPayload p;
    p.title = std::move(title);
    p.prompt = std::move(prompt);
    p.schedule_mode = std::move(mode);
    return p;
  }

  // The id of the task titled `title` in a list.
  static std::optional<TaskItem> find(const std::vector<TaskItem>& items,
                                      const std::string& title) {
    for (const auto& item : items) {
      if (item.title == title) return item;
    }
    return std::nullopt;
  }

  // Runs the watcher's own cycle every 500 ms on a thread, counting the job lists it
  // got, until stop_watcher.
  void start_watcher() {
    CronTaskWatchCycle cycle = default_cron_task_watch_cycle(*manager_, app_);
    auto list = cycle.list_snapshots;
    cycle.list_snapshots = [this, list] {
      auto snapshots = list();
      if (snapshots) ++watch_lists_;
      return snapshots;
    };
    watcher_ = std::thread([this, cycle] {
      run_cron_task_watcher(500ms, cycle, [this] { return !stop_watching_.load(); });
    });
  }

  void stop_watcher() {
    stop_watching_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  std::thread watcher_;
  std::atomic<bool> stop_watching_{false};
  std::atomic<int> watch_lists_{0};
};

const std::regex kLocalMinutes(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})");

TEST_F(RealTasks, CreatedTasksAreListedAndTheirChangesReachOpenClaw) {
  auto every = payload("Water plants", "Remind me to water the plants", "interval");
  every.interval_value = 30;
  every.interval_unit = "minute";
  auto daily = payload(" Morning brief ", "Summarise the news", "cron");
  daily.description = "Weekdays too";
  daily.cron_expr = "  0 9 * * * ";
  auto once = payload("Call Anna", "Remind me to call Anna", "once");
  once.run_at = "2030-03-01T09:30";

  for (const auto& p : {every, daily, once}) {
    auto items = create_task(*manager_, app_, p);
    ASSERT_TRUE(items) << items.error() << "\n" << gateway_log();
  }
  auto items = list_cron_tasks(*manager_, app_);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u) << to_json(*items).dump(2);

  auto water = find(*items, "Water plants");
  auto brief = find(*items, "Morning brief");
  auto call = find(*items, "Call Anna");
  ASSERT_TRUE(water && brief && call) << to_json(*items).dump(2);
  EXPECT_EQ(water->schedule_label, "每30分钟");
  EXPECT_EQ(water->schedule_mode, "interval");
  EXPECT_EQ(brief->schedule_label, "Cron: 0 9 * * *");
  EXPECT_EQ(brief->description, "Weekdays too");
  EXPECT_EQ(call->schedule_label, "一次性");
  for (const auto& item : {*water, *brief, *call}) {
    EXPECT_EQ(item.status, "idle");
    EXPECT_TRUE(item.enabled);
    EXPECT_EQ(item.last_run_label, "未执行");
    EXPECT_TRUE(std::regex_match(item.next_run_label, kLocalMinutes)) << item.next_run_label;
  }
  // The once-task runs at the time the user entered, in the user's zone, and the
  // cron job on the user's wall clock.
  EXPECT_EQ(call->next_run_label, "2030-03-01 09:30");
  EXPECT_TRUE(brief->next_run_label.ends_with(" 09:00")) << brief->next_run_label;

  auto jobs = openclaw_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[brief->id]["schedule"]["expr"], "0 9 * * *");
  EXPECT_EQ(jobs[water->id]["schedule"]["everyMs"], 1800000);
  EXPECT_EQ(jobs[call->id]["schedule"]["at"], "2030-03-01T01:30:00.000Z");
  EXPECT_EQ(jobs[call->id]["payload"]["message"], "Remind me to call Anna");
  auto metadata = read_task_metadata(manager_->paths().tasks_file);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->at(brief->id).cron_expr, "  0 9 * * * ");

  ASSERT_TRUE(set_cron_task_enabled(*manager_, app_, water->id, false));
  EXPECT_EQ(openclaw_jobs()[water->id]["enabled"], false);
  auto after_disable = list_cron_tasks(*manager_, app_);
  ASSERT_TRUE(after_disable) << after_disable.error();
  auto disabled = find(*after_disable, "Water plants");
  ASSERT_TRUE(disabled) << "a disabled task stays in the list";
  EXPECT_EQ(disabled->status, "disabled");
  EXPECT_FALSE(disabled->enabled);

  ASSERT_TRUE(set_cron_task_enabled(*manager_, app_, water->id, true));
  EXPECT_EQ(openclaw_jobs()[water->id]["enabled"], true);

  ASSERT_TRUE(delete_cron_task(*manager_, app_, call->id));
  jobs = openclaw_jobs();
  EXPECT_EQ(jobs.count(call->id), 0u);
  EXPECT_EQ(jobs.size(), 2u);
  metadata = read_task_metadata(manager_->paths().tasks_file);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->count(call->id), 0u);
  auto after_delete = list_cron_tasks(*manager_, app_);
  ASSERT_TRUE(after_delete) << after_delete.error();
  EXPECT_EQ(after_delete->size(), 2u);
}

TEST_F(RealTasks, AForcedRunIsAnnouncedInTheTasksConversation) {
  auto p = payload("Daily sum", "What is 6*7?", "interval");
  p.interval_value = 1;
  p.interval_unit = "day";
  auto created = create_task(*manager_, app_, p);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->size(), 1u);
  std::string id = (*created)[0].id;
  std::string session = "task-" + id;

  start_watcher();
  // Two successful cycles: the first only learns, the second sees no change.
  wait_until([&] { return watch_lists_ >= 2; }, 60s);
  ASSERT_GE(watch_lists_, 2);
  EXPECT_TRUE(app_->events_named("chat_chunk").empty());

  auto run = run_openclaw_cli(*manager_, {"cron", "run", id});
  ASSERT_TRUE(run) << run.error();

  ASSERT_TRUE(run_announced(session)) << "no chat_done for " << session << "\n" << gateway_log();
  std::string reply;
  std::string stream;
  for (const auto& event : app_->events_named("chat_chunk")) {
    EXPECT_EQ(event.payload["agent_session_id"], session);
    stream = event.payload["session_id"];
    reply += event.payload["chunk"].get<std::string>();
  }
  EXPECT_TRUE(stream.starts_with(session + "-")) << stream;
  EXPECT_NE(reply.find("6 * 7 = 42"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("openclaw error:"), std::string::npos) << reply;
  stop_watcher();
  EXPECT_EQ(app_->events_named("chat_done").size(), 1u) << "the run is announced once";

  // OpenClaw continued the seeded file (its header keeps our id and seed timestamp). It
  // drops the seed's unanswered user message itself; the replayed prompt stands in.
  std::string transcript = test::read_text(session_transcript_path(manager_->paths(), session));
  EXPECT_TRUE(
      std::regex_search(transcript, std::regex("^\\{\"type\":\"session\",\"version\":3,\"id\":\"" +
                                               session + "\",\"timestamp\":\"task-[0-9]+\"")))
      << transcript;
  EXPECT_NE(transcript.find("6 * 7 = 42"), std::string::npos) << transcript;

  auto sessions = list_recent_sessions(*manager_);
  ASSERT_TRUE(sessions) << sessions.error();
  auto task_row = std::find_if(sessions->begin(), sessions->end(), [&](const RecentSession& s) {
    return s.id == session && s.title == "Task:Daily sum";
  });
  EXPECT_NE(task_row, sessions->end()) << to_json(*sessions).dump(2);
  auto history = load_session_messages(*manager_, session);
  ASSERT_TRUE(history) << history.error();
  EXPECT_FALSE(history->empty());
}

TEST_F(RealTasks, AOnceTaskStaysListedAndItsRunIsAnnounced) {
  auto p = payload("Once sum", "What is 3+4?", "once");
  p.run_at = "2030-03-01T09:30";
  auto created = create_task(*manager_, app_, p);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->size(), 1u);
  std::string id = (*created)[0].id;
  std::string session = "task-" + id;

  start_watcher();
  wait_until([&] { return watch_lists_ >= 1; }, 60s);
  ASSERT_GE(watch_lists_, 1);
  auto run = run_openclaw_cli(*manager_, {"cron", "run", id});
  ASSERT_TRUE(run) << run.error();

  ASSERT_TRUE(run_announced(session)) << "no chat_done for " << session << "\n" << gateway_log();
  std::string reply;
  for (const auto& event : app_->events_named("chat_chunk")) {
    reply += event.payload["chunk"].get<std::string>();
  }
  EXPECT_NE(reply.find("3 + 4 = 7"), std::string::npos) << reply;
  stop_watcher();

  // OpenClaw switched the job off but kept it, with its run.
  auto items = list_cron_tasks(*manager_, app_);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, id);
  EXPECT_EQ((*items)[0].status, "disabled");
  EXPECT_TRUE((*items)[0].last_run_label.ends_with(" 执行")) << (*items)[0].last_run_label;
}

}  // namespace
}  // namespace quillfen
