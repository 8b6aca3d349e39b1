// Scheduled tasks, the task list and the task watcher against the real packaged OpenClaw
// runtime, with the development account service as the model.
#include "runtime/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "runtime/chat.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/sessions.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"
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

  // Runs the watcher's own cycle every 500 ms on a thread, counting the run histories it
  // got, until stop_watcher. Each start is what a fresh start of the program does: the
  // watcher knows only what its ledger in the state dir says.
  void start_watcher() {
    stop_watching_ = false;
    CronTaskWatchCycle cycle = default_cron_task_watch_cycle(*manager_, app_);
    auto runs = cycle.recent_runs;
    cycle.recent_runs = [this, runs] {
      auto recent = runs();
      if (recent) ++watch_lists_;
      return recent;
    };
    watcher_ = std::thread([this, cycle] {
      run_cron_task_watcher(500ms, cycle, [this] { return !stop_watching_.load(); });
    });
  }

  // Waits for `count` more successful cycles of the running watcher.
  void watch_cycles(int count) {
    int target = watch_lists_ + count;
    ASSERT_TRUE(wait_until([&] { return watch_lists_ >= target; }, 60s)) << gateway_log();
  }

  // The run-log entries OpenClaw's scheduler has for `job`.
  std::vector<CronTaskRunRecord> runs_of(const std::string& job) {
    return fetch_cron_task_runs(*manager_, job).value_or(std::vector<CronTaskRunRecord>{});
  }

  // Forces a run of `job` through the gateway and waits until OpenClaw logged it.
  void force_run(const std::string& job) {
    std::size_t before = runs_of(job).size();
    auto run = cron_gateway_request(*manager_, "cron.run", {{"id", job}});
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(wait_until([&] { return runs_of(job).size() > before; }, 240s)) << gateway_log();
  }

  // How many model calls had a last user message containing `text`.
  std::size_t model_calls_with(const std::string& text) {
    auto requests = service_->model_requests();
    EXPECT_TRUE(requests) << requests.error();
    if (!requests || !requests->is_array()) return 0;
    return std::count_if(requests->begin(), requests->end(), [&](const nlohmann::json& r) {
      return r.value("last_user_text", "").find(text) != std::string::npos;
    });
  }

  std::vector<test::RecordedEvent> events_of(const std::string& name, const std::string& session) {
    std::vector<test::RecordedEvent> out;
    for (const auto& event : app_->events_named(name)) {
      if (event.payload["agent_session_id"] == session) out.push_back(event);
    }
    return out;
  }

  // The text of each announced stream of `session`, in order.
  std::vector<std::string> announced_replies(const std::string& session) {
    std::vector<std::string> streams;
    std::map<std::string, std::string> texts;
    for (const auto& event : events_of("chat_chunk", session)) {
      std::string stream = event.payload["session_id"];
      if (!texts.contains(stream)) streams.push_back(stream);
      texts[stream] += event.payload["chunk"].get<std::string>();
    }
    std::vector<std::string> replies;
    for (const auto& stream : streams) replies.push_back(texts[stream]);
    return replies;
  }

  void stop_watcher() {
    stop_watching_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  // The id of the one task a fresh list holds after creating it.
  std::string create_one(const CreateTaskPayload& p) {
    auto created = create_task(*manager_, app_, p);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    if (!created || created->size() != 1) return "";
    return (*created)[0].id;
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

TEST_F(RealTasks, EachRunIsAnnouncedOnceWithItsOwnAnswerAcrossRestarts) {
  auto p = payload("Daily sum", "What is 6*7?", "interval");
  p.interval_value = 1;
  p.interval_unit = "day";
  std::string id = create_one(p);
  ASSERT_FALSE(id.empty());
  std::string session = "task-" + id;

  start_watcher();
  watch_cycles(2);
  EXPECT_TRUE(app_->events_named("chat_chunk").empty());

  force_run(id);
  ASSERT_TRUE(run_announced(session)) << "no chat_done for " << session << "\n" << gateway_log();
  watch_cycles(3);
  stop_watcher();

  // The reply shown is the run's own answer, and the model answered that run alone.
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 1u);
  std::string answer = cron_run_answer_text(manager_->paths(), runs[0]);
  // The dev model echoes what it was asked; the run's message carries more than the prompt.
  EXPECT_NE(answer.find("You said: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("What is 6*7?"), std::string::npos) << answer;
  EXPECT_EQ(announced_replies(session), std::vector<std::string>{answer});
  EXPECT_EQ(events_of("chat_done", session).size(), 1u) << "the run is announced once";
  for (const auto& event : app_->events_named("chat_chunk")) {
    EXPECT_TRUE(event.payload["session_id"].get<std::string>().starts_with(session + "-"));
  }
  EXPECT_EQ(model_calls_with("6*7"), 1u) << testing::PrintToString(*service_->model_requests());

  // A restart shows nothing again.
  start_watcher();
  watch_cycles(3);
  stop_watcher();
  EXPECT_EQ(events_of("chat_done", session).size(), 1u);

  // A run that finishes while the program is closed is shown once at the next start.
  force_run(id);
  start_watcher();
  watch_cycles(3);
  stop_watcher();
  start_watcher();
  watch_cycles(2);
  stop_watcher();
  runs = runs_of(id);
  ASSERT_EQ(runs.size(), 2u);
  auto replies = announced_replies(session);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], cron_run_answer_text(manager_->paths(), runs[1]));
  EXPECT_EQ(events_of("chat_done", session).size(), 2u);
  EXPECT_EQ(model_calls_with("6*7"), 2u);
}

TEST_F(RealTasks, AFollowUpStaysInTheTasksConversationAndDeletingItBringsNothingBack) {
  auto p = payload("Sum check", "What is 5+8?", "interval");
  p.interval_value = 1;
  p.interval_unit = "day";
  std::string id = create_one(p);
  ASSERT_FALSE(id.empty());
  std::string session = "task-" + id;
  force_run(id);
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].session_id);
  std::string run_session = *runs[0].session_id;

  auto sent = send_chat(*manager_, app_, "What is 2+3?", session);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->session_id, session);
  ASSERT_TRUE(chat_done(sent->stream_id, 120s)) << gateway_log();

  // Reopened: the run first, then the follow-up and its answer.
  auto history = load_session_messages(*manager_, session);
  ASSERT_TRUE(history) << history.error();
  ASSERT_GE(history->size(), 4u);
  auto& last = *history;
  EXPECT_NE(last[last.size() - 4].text.find("What is 5+8?"), std::string::npos);
  EXPECT_EQ(last[last.size() - 3].role, "assistant");
  EXPECT_NE(last[last.size() - 3].text.find("You said: "), std::string::npos)
      << last[last.size() - 3].text;
  EXPECT_EQ(last[last.size() - 2].role, "user");
  EXPECT_NE(last[last.size() - 2].text.find("What is 2+3?"), std::string::npos);
  EXPECT_EQ(last.back().role, "assistant");
  EXPECT_NE(last.back().text.find("2 + 3 = 5"), std::string::npos);

  auto ids_listed = [&] {
    auto sessions = list_recent_sessions(*manager_);
    EXPECT_TRUE(sessions) << sessions.error();
    std::vector<std::string> ids;
    for (const auto& s : sessions.value_or(std::vector<RecentSession>{})) ids.push_back(s.id);
    return ids;
  };
  auto listed = ids_listed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), session), 1) << "one row per id";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), run_session), 0);

  auto after = delete_recent_session(*manager_, session);
  ASSERT_TRUE(after) << after.error();
  auto emptied = load_session_messages(*manager_, session);
  ASSERT_TRUE(emptied) << emptied.error();
  EXPECT_TRUE(emptied->empty());
  listed = ids_listed();
  // The task itself stays; nothing it showed comes back, under any id.
  EXPECT_LE(std::count(listed.begin(), listed.end(), session), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), run_session), 0);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(listed.size()),
            std::count(listed.begin(), listed.end(), session))
      << testing::PrintToString(listed);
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
  watch_cycles(1);
  auto run = run_openclaw_cli(*manager_, {"cron", "run", id});
  ASSERT_TRUE(run) << run.error();

  ASSERT_TRUE(run_announced(session)) << "no chat_done for " << session << "\n" << gateway_log();
  std::string reply;
  for (const auto& event : app_->events_named("chat_chunk")) {
    reply += event.payload["chunk"].get<std::string>();
  }
  // The run's own answer: the dev model echoes the run's message (job id, title, prompt).
  // OpenClaw masks the end of a long id in what it sends the model, so the start is
  // what identifies the job.
  auto echoed = reply.find("You said: [cron:" + id.substr(0, 8));
  EXPECT_NE(echoed, std::string::npos) << reply;
  EXPECT_NE(reply.find(" Once sum] What is 3+4?", echoed == std::string::npos ? 0 : echoed),
            std::string::npos)
      << reply;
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
