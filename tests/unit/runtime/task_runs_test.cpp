/*
 * Tests how run records of scheduled jobs are read from the gateway's "cron.runs" pages and
 * gathered into one history. parse_cron_runs_page turns a page's entries into CronTaskRunRecord
 * values, and next_page_offset says whether another page follows. fetch_cron_task_runs pulls pages
 * through a RuntimeManager until the gateway stops offering more, then orders the runs oldest
 * first. The paging tests use a fake scheduler attached to the fake gateway's listener; the
 * listener records each request's parameters, which show which pages were asked for.
 */
#include "runtime/task_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_scheduler.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

// Reduces records to job id and time pairs, so ordering checks ignore every other field.
std::vector<std::pair<std::string, std::uint64_t>> ids_and_times(
    const std::vector<CronTaskRunRecord>& records) {
  std::vector<std::pair<std::string, std::uint64_t>> result;
  for (const auto& record : records) result.emplace_back(record.task_id, record.ts);
  return result;
}

// A manager whose gateway is a fake scheduler.
struct SchedulerHome {
  // Members are built in declaration order, so the fake gateway exists before the scheduler is
  // attached to its listener, and manager is taken from it last.
  SchedulerHome() : scheduler(openclaw.listener) {}
  test::FakeOpenClaw openclaw;
  test::FakeScheduler scheduler;
  RuntimeManager manager = openclaw.manager();
};

TEST(CronTaskRunRecords, ReadsEveryMemberOfTheSchedulersRunEntry) {
  auto records = parse_cron_runs_page(nlohmann::json::parse(
      R"({"entries":[{"ts":1797081900000,"jobId":"job-1","action":"finished","status":"ok",)"
      R"("summary":"All done","deliveryStatus":"not-requested","delivered":false,)"
      R"("sessionId":"3b907fc7","runAtMs":1797081895000,"runId":"manual:job-1:1"},)"
      R"({"jobId":"job-1","runAtMs":"1797081999000","status":"error","error":"boom",)"
      R"("delivered":"yes","deliveryError":"no channel","sessionId":"   "},)"
      R"({"ts":5},"not an entry",{"jobId":[7]}],"hasMore":false})"));
  // Entries without a job id (or with one that is not text) are left out.
  ASSERT_EQ(records.size(), 2u);
  // Designated initialisers must follow CronTaskRunRecord's member order; fields left out, such as
  // run_id in the second record, keep their defaults.
  CronTaskRunRecord first{.task_id = "job-1",
                          .session_id = "3b907fc7",
                          .ts = 1797081900000,
                          .status = "ok",
                          .summary = "All done",
                          .error = std::nullopt,
                          .delivered = false,
                          .delivery_status = "not-requested",
                          .delivery_error = std::nullopt,
                          .run_id = "manual:job-1:1"};
  EXPECT_EQ(records[0], first);
  // "ts" is absent, so "runAtMs" (here a decimal text) gives the time; a blank
  // session id and a non-boolean "delivered" count as absent.
  CronTaskRunRecord second{.task_id = "job-1",
                           .session_id = std::nullopt,
                           .ts = 1797081999000,
                           .status = "error",
                           .summary = std::nullopt,
                           .error = "boom",
                           .delivered = std::nullopt,
                           .delivery_status = std::nullopt,
                           .delivery_error = "no channel"};
  EXPECT_EQ(records[1], second);
  // A top-level array, and an "entries" member that is not an array, both give no records rather
  // than an error.
  EXPECT_TRUE(parse_cron_runs_page(nlohmann::json::array()).empty());
  EXPECT_TRUE(parse_cron_runs_page({{"entries", "none"}}).empty());
}

TEST(CronTaskRunRecords, NextPageOffsetOnlyWhenTheGatewaySaysThereIsMore) {
  struct Case {
    const char* payload;
    std::optional<std::uint64_t> next;
  };
  // Only the first case yields an offset. "hasMore" must be the boolean true and "nextOffset" a
  // number; a text "yes", a null offset, a missing flag or a non-object payload all end paging.
  const std::vector<Case> cases = {
      {R"({"hasMore":true,"nextOffset":200})", 200},
      {R"({"hasMore":false,"nextOffset":200})", std::nullopt},
      {R"({"hasMore":true,"nextOffset":null})", std::nullopt},
      {R"({"hasMore":"yes","nextOffset":200})", std::nullopt},
      {R"({"nextOffset":200})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_page_offset(nlohmann::json::parse(c.payload)), c.next) << c.payload;
  }
}

TEST(CronTaskRunRecords, AreFetchedPageByPageOldestFirstWithEqualTimesInLogOrder) {
  SchedulerHome home;
  std::string lines;
  // These are 450 runs of "a" with times 1000 to 1449. With the three runs of "b" that makes 453,
  // which at 200 per page takes requests at offsets 0, 200 and 400, the last returning 53.
  for (int i = 0; i < 450; ++i) lines += R"({"ts":)" + std::to_string(1000 + i) + "}\n";
  home.scheduler.add_runs("a", lines);
  // The empty object has no "ts", so its run sorts first with time 0. The two runs at 10 keep
  // their log order, which the "b-first" status check below confirms.
  home.scheduler.add_runs("b", R"({"ts":10,"status":"b-first"})" "\n" R"({"ts":10})" "\n{}\n");

  auto all = fetch_cron_task_runs(home.manager, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 453u);
  EXPECT_EQ(ids_and_times(std::vector<CronTaskRunRecord>(all->begin(), all->begin() + 4)),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"b", 0}, {"b", 10}, {"b", 10}, {"a", 1000}}));
  EXPECT_EQ((*all)[1].status, "b-first");
  EXPECT_EQ(all->back().ts, 1449u);
  // Three pages of the largest size the gateway gives, newest first.
  auto asked = home.openclaw.listener.params_of("cron.runs");
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i], (nlohmann::json{{"scope", "all"}, {"limit", 200}, {"sortDir", "desc"},
                                        {"offset", 200 * i}}));
  }

  // With a job id the request switches to scope "job" and names the id; the paging parameters stay
  // the same.
  auto one = fetch_cron_task_runs(home.manager, "b");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(ids_and_times(*one), (std::vector<std::pair<std::string, std::uint64_t>>{
                                     {"b", 0}, {"b", 10}, {"b", 10}}));
  EXPECT_EQ(home.openclaw.listener.params_of("cron.runs").back(),
            (nlohmann::json{{"scope", "job"}, {"id", "b"}, {"limit", 200}, {"sortDir", "desc"},
                            {"offset", 0}}));
}

TEST(CronTaskRunRecords, AJobsHistoryHoldsOnlyItsOwnRunsAndAStuckPagerEnds) {
  SchedulerHome home;
  // A gateway that ignores the id and the offset: every page is the same, of two jobs.
  home.openclaw.listener.answer("cron.runs", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json::parse(
        R"({"entries":[{"jobId":"b","ts":2},{"jobId":"a","ts":1}],"hasMore":true,"nextOffset":0})");
  });
  auto runs = fetch_cron_task_runs(home.manager, "a");
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_EQ(ids_and_times(*runs), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}}));
  EXPECT_EQ(home.openclaw.listener.params_of("cron.runs").size(), 1u);
}

TEST(CronTaskRunRecords, ARefusalOrAMissingGatewayFailsTheRead) {
  SchedulerHome home;
  home.openclaw.listener.answer("cron.runs", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return fail("unknown cron job id");
  });
  auto refused = fetch_cron_task_runs(home.manager, "x");
  ASSERT_FALSE(refused);
  // A gateway refusal is passed through with the client error prefix added.
  EXPECT_EQ(refused.error(), "GatewayClientRequestError: unknown cron job id");

  RuntimeSettings settings = home.openclaw.settings;
  // A free port has nothing listening, so the gateway cannot be reached and the read fails rather
  // than returning an empty history.
  settings.gateway_port = test::free_port();
  auto offline = fetch_cron_task_runs(
      RuntimeManager::with_home(home.openclaw.home.path(), settings), std::nullopt);
  EXPECT_FALSE(offline);
}

}  // namespace
}  // namespace quillfen
