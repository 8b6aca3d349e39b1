/*
 * Tests read_task_metadata and write_task_metadata, which store a map from job id to
 * CronTaskMetadata as one JSON file. The tests cover a missing file reading as empty and the exact
 * pretty-printed format. They also cover a lossless round trip, partial entries filling in
 * defaults, and rejection of malformed content. Read and write failures must give messages that
 * name the path, and a failed write must leave nothing behind.
 */
#include "runtime/task_metadata.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quillfen {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The cron expression has surrounding spaces to prove that stored schedule texts are not trimmed.
CronTaskMetadata daily_report() {
  CronTaskMetadata metadata;
  metadata.title = "Daily report";
  metadata.description = "";
  metadata.prompt = "Summarise sales";
  metadata.schedule_mode = "cron";
  metadata.schedule_label = "Cron: 0 9 * * *";
  metadata.cron_expr = "  0 9 * * * ";
  return metadata;
}

TEST(TaskMetadata, AMissingFileReadsAsAnEmptyMap) {
  TempDir dir;
  // The file and even its parent directory are missing, yet the result is success with an empty
  // map.
  auto map = read_task_metadata(dir / "nested/tarnby-tasks.json");
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(map->empty());
}

TEST(TaskMetadata, IsWrittenPrettyWithKeysInDeclarationOrderAndOneLineFeed) {
  TempDir dir;
  auto path = dir / "state/tarnby-tasks.json";
  CronTaskMetadata interval;
  interval.title = "Water";
  interval.prompt = "Remind me";
  interval.schedule_mode = "interval";
  interval.schedule_label = "每2小时";
  interval.interval_value = 2;
  interval.interval_unit = "hour";
  // The expected text uses two-space indents and camelCase keys in field order, with unset
  // optionals written as null. Non-ASCII labels stay raw UTF-8, and there is exactly one trailing
  // newline.
  ASSERT_TRUE(write_task_metadata(path, {{"job-1", interval}}));
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"job-1\": {\n"
            "    \"title\": \"Water\",\n"
            "    \"description\": \"\",\n"
            "    \"prompt\": \"Remind me\",\n"
            "    \"scheduleMode\": \"interval\",\n"
            "    \"scheduleLabel\": \"每2小时\",\n"
            "    \"intervalValue\": 2,\n"
            "    \"intervalUnit\": \"hour\",\n"
            "    \"cronExpr\": null,\n"
            "    \"runAt\": null\n"
            "  }\n"
            "}\n");
}

TEST(TaskMetadata, RoundTripsEveryFieldIncludingUntrimmedScheduleTexts) {
  TempDir dir;
  auto path = dir / "tarnby-tasks.json";
  CronTaskMetadata once;
  once.title = "Call";
  once.schedule_mode = "once";
  once.schedule_label = "一次性";
  once.run_at = " 2025-03-01T09:30 ";
  // The two entries set different optional fields. Comparing the whole map proves that every
  // field, whitespace included, survives the round trip.
  CronTaskMetadataMap written{{"a", daily_report()}, {"b", once}};
  ASSERT_TRUE(write_task_metadata(path, written));
  auto read = read_task_metadata(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, written);
}

TEST(TaskMetadata, MissingMembersReadAsEmptySoAPartialEntryIsUsable) {
  TempDir dir;
  auto path = dir / "tarnby-tasks.json";
  // Only the title is present: the other strings read as empty and interval_value stays unset.
  write_text(path, R"({"7": {"title": "  "}})");
  auto read = read_task_metadata(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->count("7"), 1u);
  EXPECT_EQ(read->at("7").title, "  ");
  EXPECT_EQ(read->at("7").prompt, "");
  EXPECT_FALSE(read->at("7").interval_value.has_value());
}

TEST(TaskMetadata, ReportsContentThatIsNotTaskMetadata) {
  // The rejected inputs are: empty, invalid JSON, an array at the top, a non-string title, a
  // negative interval, and 4294967296, which is one past the 32-bit unsigned maximum. A non-object
  // entry is also rejected.
  for (const char* content :
       {"", "{not json", "[1, 2]", R"({"a": {"title": 5}})", R"({"a": {"intervalValue": -1}})",
        R"({"a": {"intervalValue": 4294967296}})", R"({"a": "text"})"}) {
    // A fresh directory per input keeps the cases from sharing files.
    TempDir dir;
    auto path = dir / "tarnby-tasks.json";
    write_text(path, content);
    auto read = read_task_metadata(path);
    ASSERT_FALSE(read) << content;
    EXPECT_TRUE(read.error().starts_with("Failed to parse task metadata " + path.string() + ": "))
        << read.error();
  }
}

TEST(TaskMetadata, ReportsAFileThatCannotBeRead) {
  TempDir dir;
  auto path = dir / "tarnby-tasks.json";
  std::filesystem::create_directories(path);  // a directory cannot be read as a file
  auto read = read_task_metadata(path);
  ASSERT_FALSE(read);
  // The message is matched in full, including the system's reason text after the colon.
  EXPECT_EQ(read.error(), "Failed to read task metadata " + path.string() + ": Is a directory");
}

TEST(TaskMetadata, AFailedWriteIsReportedAndLeavesTheTargetAlone) {
  TempDir dir;
  auto path = dir / "state/tarnby-tasks.json";
  // A non-empty directory in the file's place cannot be replaced by a file.
  write_text(path / "keep", "kept");
  auto written = write_task_metadata(path, {{"a", daily_report()}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to write task metadata " + path.string() + ": Is a directory");
  EXPECT_EQ(read_text(path / "keep"), "kept");
  // Only the blocking directory may remain under state after the failed write.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "state")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(TaskMetadata, ReportsAParentThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "blocker", "a file where a directory should be");
  // Even an empty map needs its parent directory, and here a file blocks creating it.
  auto written = write_task_metadata(dir / "blocker/tarnby-tasks.json", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Failed to prepare directory")) << written.error();
}

}  // namespace
}  // namespace quillfen
