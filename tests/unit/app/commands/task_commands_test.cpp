/*
 * Tests the scheduled-task commands against a FakeOpenClaw, whose listener records gateway
 * requests and answers them with handlers each test installs. Arguments and the task form are
 * checked before any cron request goes out. After a change, each command lists jobs again and
 * returns that list. The list puts the gateway's jobs first, filled from local metadata in
 * tasks_file, then metadata-only tasks. cron_calls is checked to confirm that no command-line
 * process was used.
 */
#include "app/commands/task_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "runtime/task_metadata.h"
#include "support/fake_app_handle.h"
#include "unit/runtime/fake_openclaw_fixture.h"

namespace quillfen {
namespace {

using Calls = std::vector<std::vector<std::string>>;

struct TaskCommands : testing::Test {
  // The scheduled-task requests the gateway got.
  std::vector<std::string> cron_requests() const {
    std::vector<std::string> methods;
    for (const auto& request : openclaw.listener.requests()) {
      if (request.method.starts_with("cron.")) methods.push_back(request.method);
    }
    return methods;
  }

  CommandResult call(const std::string& name, Json args) {
    return test::call_command(table, state, app, name, std::move(args));
  }

  test::FakeOpenClaw openclaw;
  // Built on the fake's manager, so the state's runtime talks to the fake gateway.
  CoreState state{openclaw.manager(), {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  CommandTable table = [] {
    CommandTable commands;
    register_task_commands(commands);
    return commands;
  }();
};

TEST_F(TaskCommands, RejectBadArgumentsBeforeAnythingRuns) {
  // Each case is BadArguments: payload missing or not an object, schedule fields missing, negative
  // interval, taskId missing, or enabled missing or a string.
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"create_task", Json::object()},
      {"create_task", Json{{"payload", "text"}}},
      {"create_task", Json{{"payload", {{"title", "T"}, {"prompt", "P"}}}}},
      {"create_task", Json{{"payload",
                            {{"title", "T"},
                             {"prompt", "P"},
                             {"scheduleMode", "interval"},
                             {"intervalValue", -2}}}}},
      {"delete_task", Json::object()},
      {"set_task_enabled", Json{{"taskId", "a"}}},
      {"set_task_enabled", Json{{"taskId", "a"}, {"enabled", "true"}}},
  };
  for (auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments) << c.args.dump();
  }
  // Neither the gateway nor the command line saw any cron activity.
  EXPECT_TRUE(openclaw.cron_calls().empty());
  EXPECT_TRUE(cron_requests().empty());
}

TEST_F(TaskCommands, CreateTaskReportsTheFormsMessageAsItsError) {
  // These arguments pass validation. The unsupported unit week is then refused by the form with
  // its own message, as a Failed error rather than BadArguments.
  auto result = call("create_task", Json{{"payload",
                                          {{"title", "T"},
                                           {"description", ""},
                                           {"prompt", "P"},
                                           {"scheduleMode", "interval"},
                                           {"intervalValue", 5},
                                           {"intervalUnit", "week"}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CommandError::Kind::Failed);
  EXPECT_EQ(result.error().message, "不支持的间隔单位");
  EXPECT_TRUE(openclaw.cron_calls().empty());
  EXPECT_TRUE(cron_requests().empty());
}

TEST_F(TaskCommands, CreateTaskReturnsTheNewListWithCamelCaseKeys) {
  // cron.add answers the new id, and cron.list answers one disabled job every 1800000 ms, which is
  // 30 × 60 × 1000 for the 30-minute interval.
  openclaw.listener.answer("cron.add", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json{{"id", "job-1"}};
  });
  openclaw.listener.answer("cron.list", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json::parse(R"({"jobs":[{"id":"job-1","name":"T","enabled":false,)"
                                 R"("schedule":{"kind":"every","everyMs":1800000}}]})");
  });
  auto result = call("create_task", Json{{"payload",
                                          {{"title", "T"},
                                           {"description", "D"},
                                           {"prompt", "P"},
                                           {"scheduleMode", "interval"},
                                           {"intervalValue", 30},
                                           {"intervalUnit", "minute"},
                                           {"cronExpr", nullptr},
                                           {"runAt", nullptr}}}});
  ASSERT_TRUE(result) << result.error().message;
  // The gateway job carries only a name, so description D and prompt P come from metadata saved at
  // creation. The status is disabled because of the job's enabled false.
  EXPECT_EQ(result->dump(),
            R"([{"id":"job-1","title":"T","description":"D","prompt":"P","status":"disabled",)"
            R"("enabled":false,"scheduleMode":"interval","scheduleLabel":"每30分钟",)"
            R"("lastRunLabel":"未执行","nextRunLabel":"待触发"}])");
}

TEST_F(TaskCommands, AFailedFinalListingIsTheErrorEvenThoughTheChangeWasMade) {
  // A metadata entry for job-1 exists beforehand, so delete has something local to remove.
  CronTaskMetadata entry{"T",          "",           "P", "cron",      "Cron: x",
                         std::nullopt, std::nullopt, "x", std::nullopt};
  ASSERT_TRUE(write_task_metadata(state.runtime.paths().tasks_file, {{"job-1", entry}}));
  // Every cron.list now fails, so each command's final listing fails too.
  openclaw.listener.answer("cron.list", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return fail("gateway closed");
  });
  auto deleted = call("delete_task", Json{{"taskId", "job-1"}});
  ASSERT_FALSE(deleted);
  // The error is the listing failure, yet job-1's metadata has already been removed.
  EXPECT_EQ(deleted.error().message, "GatewayClientRequestError: gateway closed");
  auto stored = read_task_metadata(state.runtime.paths().tasks_file);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  // set_task_enabled still sends cron.update for job-1 although its metadata is gone, then fails
  // on the listing.
  auto enabled = call("set_task_enabled", Json{{"taskId", "job-1"}, {"enabled", true}});
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "GatewayClientRequestError: gateway closed");
  // Each change request is followed by its own cron.list, in this exact order.
  EXPECT_EQ(cron_requests(), (std::vector<std::string>{"cron.remove", "cron.list", "cron.update",
                                               "cron.list"}));
  EXPECT_TRUE(openclaw.cron_calls().empty()) << "no command-line process";
}

TEST_F(TaskCommands, ListTasksShowsMetadataOnlyTasksAfterOpenClawsJobs) {
  // A one-time task that exists only in local metadata.
  CronTaskMetadata gone{"Gone",       "",           "P",
                        "once",       "一次性",     std::nullopt,
                        std::nullopt, std::nullopt, "2025-03-01T09:30"};
  ASSERT_TRUE(write_task_metadata(state.runtime.paths().tasks_file, {{"old", gone}}));
  openclaw.listener.answer("cron.list", [](const nlohmann::json&) -> Result<nlohmann::json> {
    // The gateway knows only new, so old must come from metadata and be listed after it.
    return nlohmann::json::parse(R"({"jobs":[{"id":"new","name":"N","cron":"0 9 * * *"}]})");
  });
  auto listed = call("list_tasks", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "new");
  EXPECT_EQ((*listed)[1]["id"], "old");
  // A metadata-only task gets a fixed next-run label instead of a computed one.
  EXPECT_EQ((*listed)[1]["nextRunLabel"], "已停用");
}

}  // namespace
}  // namespace quillfen
