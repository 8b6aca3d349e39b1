#include "runtime/task_runs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/test_env.h"

namespace quillfen {
namespace {

using test::TempDir;
using test::write_text;

std::vector<std::pair<std::string, std::uint64_t>> ids_and_times(
    const std::vector<CronTaskRunRecord>& records) {
  std::vector<std::pair<std::string, std::uint64_t>> result;
  for (const auto& record : records) result.emplace_back(record.task_id, record.ts);
  return result;
}

TEST(CronRunsDir, IsCronRunsUnderTheStateDir) {
  EXPECT_EQ(cron_runs_dir_path("/home/u/.quillfen"), "/home/u/.quillfen/cron/runs");
}

TEST(CronTaskRunRecords, AMissingRunsDirectoryIsAnEmptyHistory) {
  TempDir state;
  for (auto task : {std::optional<std::string>(), std::optional<std::string>("7")}) {
    auto records = read_cron_task_run_records(state.path(), task);
    ASSERT_TRUE(records) << records.error();
    EXPECT_TRUE(records->empty());
  }
}

TEST(CronTaskRunRecords, ReadsEveryMemberOfTheRuntimesRunLogLine) {
  TempDir state;
  write_text(cron_runs_dir_path(state.path()) / "job-1.jsonl",
             R"({"ts":1797081900000,"jobId":"job-1","action":"finished","status":"ok",)"
             R"("summary":"All done","deliveryStatus":"not-requested","delivered":false,)"
             R"("sessionId":"3b907fc7","runAtMs":1797081895000})"
             "\n"
             R"({"runAtMs":"1797081999000","status":"error","error":"boom","delivered":"yes",)"
             R"("deliveryError":"no channel","sessionId":"   "})"
             "\n");
  auto records = read_cron_task_run_records(state.path(), "job-1");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  CronTaskRunRecord first{.task_id = "job-1",
                          .session_id = "3b907fc7",
                          .ts = 1797081900000,
                          .status = "ok",
                          .summary = "All done",
                          .error = std::nullopt,
                          .delivered = false,
                          .delivery_status = "not-requested",
                          .delivery_error = std::nullopt};
  EXPECT_EQ((*records)[0], first);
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
  EXPECT_EQ((*records)[1], second);
}

TEST(CronTaskRunRecords, SkipsBlankAndInvalidLinesButKeepsAnyJsonValue) {
  TempDir state;
  write_text(cron_runs_dir_path(state.path()) / "7.jsonl",
             "\n   \n{\"ts\": 5}\nnot json\n42\n\xff\xfe\n  {\"ts\": 9}  \n{\"ts\": 12, \"stat");
  auto records = read_cron_task_run_records(state.path(), "7");
  ASSERT_TRUE(records) << records.error();
  // The number 42 yields a record with nothing but its task; the half-written last
  // line is skipped.
  EXPECT_EQ(ids_and_times(*records),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"7", 0}, {"7", 5}, {"7", 9}}));
}

TEST(CronTaskRunRecords, ReadsLinesLongerThanTheReadBuffer) {
  TempDir state;
  std::string summary(20000, 'x');
  write_text(cron_runs_dir_path(state.path()) / "7.jsonl",
             "{\"ts\": 1, \"summary\": \"" + summary + "\"}\n{\"ts\": 2}");
  auto records = read_cron_task_run_records(state.path(), "7");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].summary, summary);
  EXPECT_EQ((*records)[1].ts, 2u);
}

TEST(CronTaskRunRecords, SortsByTimeWithMissingTimesFirstAndTiesInReadingOrder) {
  TempDir state;
  auto runs = cron_runs_dir_path(state.path());
  write_text(runs / "a.b.jsonl", "{\"ts\": 30}\n{\"status\": \"first-untimed\"}\n{\"ts\": 10}\n");
  write_text(runs / "notes.json", "{\"ts\": 1}\n");
  write_text(runs / "x.jsonl.bak", "{\"ts\": 1}\n");
  write_text(runs / "c.jsonl", "{\"ts\": 10, \"status\": \"c-first\"}\n{\"ts\": 10}\n{}\n");
  auto records = read_cron_task_run_records(state.path(), std::nullopt);
  ASSERT_TRUE(records) << records.error();

  // Reading order is the directory listing, then the lines of each file.
  std::vector<std::string> file_order;
  for (const auto& entry : std::filesystem::directory_iterator(runs)) {
    if (entry.path().extension() == ".jsonl") file_order.push_back(entry.path().stem());
  }
  ASSERT_EQ(file_order.size(), 2u);
  auto untimed = [&](const std::string& task) {
    return task == "a.b" ? std::pair<std::string, std::uint64_t>{"a.b", 0}
                         : std::pair<std::string, std::uint64_t>{"c", 0};
  };
  auto tens = [&](const std::string& task) {
    return task == "a.b" ? std::vector<std::pair<std::string, std::uint64_t>>{{"a.b", 10}}
                         : std::vector<std::pair<std::string, std::uint64_t>>{{"c", 10}, {"c", 10}};
  };
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (const auto& task : file_order) expected.push_back(untimed(task));
  for (const auto& task : file_order) {
    auto group = tens(task);
    expected.insert(expected.end(), group.begin(), group.end());
  }
  expected.emplace_back("a.b", 30);
  EXPECT_EQ(ids_and_times(*records), expected);
  // Within one file, equal times keep line order.
  auto c_first = std::find_if(records->begin(), records->end(),
                              [](const auto& r) { return r.task_id == "c" && r.ts == 10; });
  ASSERT_NE(c_first, records->end());
  EXPECT_EQ(c_first->status, "c-first");
}

TEST(CronTaskRunRecords, SkipsFilesWhoseNameIsNotValidUtf8) {
  TempDir state;
  auto runs = cron_runs_dir_path(state.path());
  write_text(runs / "ok.jsonl", "{\"ts\": 1}\n");
  write_text(runs / "bad\xff.jsonl", "{\"ts\": 2}\n");
  auto records = read_cron_task_run_records(state.path(), std::nullopt);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(ids_and_times(*records),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 1}}));
}

TEST(CronTaskRunRecords, AMissingLogOfOneTaskIsEmpty) {
  TempDir state;
  write_text(cron_runs_dir_path(state.path()) / "other.jsonl", "{\"ts\": 1}\n");
  auto records = read_cron_task_run_records(state.path(), "7");
  ASSERT_TRUE(records) << records.error();
  EXPECT_TRUE(records->empty());
}

TEST(CronTaskRunRecords, ALogThatCannotBeOpenedFailsTheWholeRead) {
  TempDir state;
  auto runs = cron_runs_dir_path(state.path());
  write_text(runs / "a.jsonl", "{\"ts\": 1}\n");
  // A socket exists but cannot be opened like a file, even by root.
  auto socket_path = runs / "b.jsonl";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto records = read_cron_task_run_records(state.path(), std::nullopt);
  auto one = read_cron_task_run_records(state.path(), "b");
  ::close(fd);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(),
            "Failed to read cron run log " + socket_path.string() + ": No such device or address");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), records.error());
}

TEST(CronTaskRunRecords, ARunsPathThatCannotBeListedIsReported) {
  TempDir state;
  auto runs = cron_runs_dir_path(state.path());
  write_text(runs, "not a directory");
  auto records = read_cron_task_run_records(state.path(), std::nullopt);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(),
            "Failed to read cron run directory " + runs.string() + ": Not a directory");
}

}  // namespace
}  // namespace quillfen
