/*
 * Tests creating, listing, deleting and toggling scheduled tasks. validate_create_task_payload
 * checks and trims a CreateTaskPayload from the interface. cron_add_params then turns it into
 * gateway parameters, or cron_add_arguments into a command line when only the command line can
 * read its run time. Local wall-clock times are converted to UTC in a given zone, and
 * local_time_zone_name finds the machine's zone. Once a job is accepted, created_job_id finds its
 * id and the user's entries are stored as metadata under it, and listing pages through
 * "cron.list". The TaskOperations fixture runs these operations against a fake gateway listener
 * and a scripted command-line tool.
 */
#include "runtime/tasks.h"

#include <gtest/gtest.h>

#include "fake_openclaw_fixture.h"
#include "runtime/task_metadata.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

using Args = std::vector<std::string>;
using test::FakeAppHandle;
using test::FakeOpenClaw;
using test::TempDir;
using test::write_text;

// Builds a valid base payload; each helper below sets only the fields of one schedule mode.
CreateTaskPayload payload(std::string mode) {
  CreateTaskPayload p;
  p.title = "Daily report";
  p.description = "";
  p.prompt = "Summarise sales";
  p.schedule_mode = std::move(mode);
  return p;
}

CreateTaskPayload interval(std::optional<std::uint32_t> value, std::optional<std::string> unit) {
  auto p = payload("interval");
  p.interval_value = value;
  p.interval_unit = std::move(unit);
  return p;
}

CreateTaskPayload cron(std::optional<std::string> expr) {
  auto p = payload("cron");
  p.cron_expr = std::move(expr);
  return p;
}

CreateTaskPayload once(std::optional<std::string> run_at) {
  auto p = payload("once");
  p.run_at = std::move(run_at);
  return p;
}

TEST(CreateTaskValidation, StopsAtTheFirstFailureWithTheFormsMessage) {
  auto blank_title = payload("Cron");
  blank_title.title = "  ";
  blank_title.prompt = "";
  auto ideographic_title = payload("once");
  ideographic_title.title = "\u3000";
  auto blank_prompt = payload("Cron");
  blank_prompt.prompt = " \n ";
  struct Case {
    const char* name;
    CreateTaskPayload payload;
    const char* error;
  } cases[] = {
      {"blank title before blank prompt and bad mode", blank_title, "任务名称不能为空"},
      {"title of an ideographic space", ideographic_title, "任务名称不能为空"},
      {"blank prompt before bad mode", blank_prompt, "AI 指令不能为空"},
      {"mode with a capital letter", payload("Cron"), "不支持的调度方式"},
      {"mode with spaces", payload(" cron"), "不支持的调度方式"},
      {"unknown mode", payload("weekly"), "不支持的调度方式"},
      {"cron without expression", cron(std::nullopt), "请填写 Cron 表达式"},
      {"cron with a blank expression", cron("   "), "Cron 表达式不能为空"},
      {"once without time", once(std::nullopt), "请填写执行时间"},
      {"once with a blank time", once(" "), "执行时间不能为空"},
      {"interval without value", interval(std::nullopt, "hour"), "请填写间隔值"},
      {"interval of 0 without unit", interval(0, std::nullopt), "间隔值必须大于 0"},
      {"interval without unit", interval(5, std::nullopt), "请选择间隔单位"},
      {"interval in weeks", interval(5, "week"), "不支持的间隔单位"},
      {"interval unit in capitals", interval(5, "Hour"), "不支持的间隔单位"},
      {"interval unit with spaces", interval(5, " hour"), "不支持的间隔单位"},
  };
  // Checks run in this order: title, prompt, mode, then the mode's own fields, and only the first
  // failure's message is returned, so a blank title hides a blank prompt and a bad mode. Title and
  // prompt are judged after trimming, ideographic spaces included. Mode and interval unit must
  // match exactly, with no case folding or trimming. A missing cron expression or run time has a
  // message of its own, apart from a blank one. A zero interval is reported before a missing unit.
  for (const auto& c : cases) {
    auto result = validate_create_task_payload(c.payload);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(CreateTaskValidation, TrimsTheTextsAndKeepsTheScheduleFieldsAsReceived) {
  auto p = cron("  0 9 * * * ");
  p.title = " Daily ";
  p.description = "  ";
  p.prompt = "\tSummarise\n";
  // Title, description and prompt come back trimmed, while the cron expression keeps its spaces;
  // the builders that use it trim it themselves.
  auto args = validate_create_task_payload(p);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->title, "Daily");
  EXPECT_EQ(args->description, "");
  EXPECT_EQ(args->prompt, "Summarise");
  EXPECT_EQ(args->schedule_mode, "cron");
  EXPECT_EQ(args->cron_expr, "  0 9 * * * ");
}

TEST(CronAddArguments, FollowEachModesScheduleWithTheMessageLast) {
  auto with_description = interval(2, "hour");
  with_description.description = "Sales numbers";
  auto days = interval(1, "day");
  days.description = "   ";
  struct Case {
    const char* name;
    CreateTaskPayload args;
    std::optional<std::string> zone;
    Args expected;
  } cases[] = {
      {"interval in hours with a description",
       with_description,
       "Asia/Shanghai",
       {"cron", "add", "--name", "Daily report", "--description", "Sales numbers", "--every", "2h",
        "--message", "Summarise sales", "--no-deliver", "--json"}},
      {"interval in days, blank description left out",
       days,
       std::nullopt,
       {"cron", "add", "--name", "Daily report", "--every", "1d", "--message", "Summarise sales",
        "--no-deliver", "--json"}},
      {"interval in minutes",
       interval(30, "minute"),
       std::nullopt,
       {"cron", "add", "--name", "Daily report", "--every", "30m", "--message", "Summarise sales",
        "--no-deliver", "--json"}},
      {"cron expression trimmed",
       cron("  0 9 * * * "),
       "Asia/Shanghai",
       {"cron", "add", "--name", "Daily report", "--cron", "0 9 * * *", "--message",
        "Summarise sales", "--no-deliver", "--json"}},
      {"once with the user's zone",
       once(" 2025-03-01T09:30 "),
       "Europe/Berlin",
       {"cron", "add", "--name", "Daily report", "--at", "2025-03-01T09:30", "--tz",
        "Europe/Berlin", "--keep-after-run", "--message", "Summarise sales", "--no-deliver",
        "--json"}},
      {"once without a known zone",
       once("2025-03-01T09:30"),
       std::nullopt,
       {"cron", "add", "--name", "Daily report", "--at", "2025-03-01T09:30", "--keep-after-run",
        "--message", "Summarise sales", "--no-deliver", "--json"}},
  };
  // The arguments run in this order: name, optional description, schedule flags, message, then
  // --no-deliver and --json. An interval becomes its value and unit letter, so 30 minutes is
  // "30m". A blank description is left out. The cron expression is trimmed and the zone ignored. A
  // run time is trimmed and followed by --tz only when a zone is known, and always by
  // --keep-after-run.
  for (const auto& c : cases) {
    auto arguments = cron_add_arguments(c.args, c.zone);
    ASSERT_TRUE(arguments) << c.name << ": " << arguments.error();
    EXPECT_EQ(*arguments, c.expected) << c.name;
  }
}

TEST(CronAddArguments, CheckTheScheduleAgainWithTheFormsMessages) {
  // The builders repeat the schedule checks themselves, so they can be called without validation
  // and still return the form's messages.
  EXPECT_EQ(cron_add_arguments(interval(0, "hour"), std::nullopt).error(), "间隔值必须大于 0");
  EXPECT_EQ(cron_add_arguments(cron(" "), std::nullopt).error(), "Cron 表达式不能为空");
  EXPECT_EQ(cron_add_arguments(once(std::nullopt), std::nullopt).error(), "请填写执行时间");
  EXPECT_EQ(cron_add_arguments(payload("daily"), std::nullopt).error(), "不支持的调度方式");
}

TEST(CronAddParams, BuildTheSameJobAsTheCommandLine) {
  auto with_description = interval(2, "hour");
  with_description.description = "Sales numbers";
  auto days = interval(1, "day");
  days.description = "   ";
  // The expected gateway job is enabled, runs in an isolated session, wakes at once, carries an
  // agent-turn payload with the prompt and delivers nothing. "deleteAfterRun" false is set only
  // for one-time jobs, so they remain after running.
  auto job = [](nlohmann::json schedule, std::optional<std::string> description = std::nullopt,
                bool keep = false) {
    nlohmann::json params = {{"name", "Daily report"}, {"enabled", true}};
    if (description) params["description"] = *description;
    params["schedule"] = std::move(schedule);
    if (keep) params["deleteAfterRun"] = false;
    params["sessionTarget"] = "isolated";
    params["wakeMode"] = "now";
    params["payload"] = {{"kind", "agentTurn"}, {"message", "Summarise sales"}};
    params["delivery"] = {{"mode", "none"}, {"channel", "last"}};
    return params;
  };
  struct Case {
    const char* name;
    CreateTaskPayload args;
    std::optional<std::string> zone;
    std::optional<nlohmann::json> expected;
  } cases[] = {
      {"interval in hours with a description", with_description, "Asia/Shanghai",
       job({{"kind", "every"}, {"everyMs", 7200000}}, "Sales numbers")},
      {"interval in days, blank description left out", days, std::nullopt,
       job({{"kind", "every"}, {"everyMs", 86400000}})},
      {"interval in minutes", interval(30, "minute"), std::nullopt,
       job({{"kind", "every"}, {"everyMs", 1800000}})},
      {"cron expression trimmed, on the gateway's clock", cron("  0 9 * * * "), "Asia/Shanghai",
       job({{"kind", "cron"}, {"expr", "0 9 * * *"}})},
      {"once in the user's zone, kept after its run", once(" 2025-03-01T09:30 "), "Europe/Berlin",
       job({{"kind", "at"}, {"at", "2025-03-01T08:30:00.000Z"}}, std::nullopt, true)},
      {"once without a known zone is UTC", once("2025-03-01T09:30"), std::nullopt,
       job({{"kind", "at"}, {"at", "2025-03-01T09:30:00.000Z"}}, std::nullopt, true)},
      {"once as a duration is the command line's", once("+20m"), "Europe/Berlin", std::nullopt},
      {"once with an offset is the command line's", once("2025-03-01T09:30+02:00"),
       "Europe/Berlin", std::nullopt},
  };
  // everyMs is the value times the unit's milliseconds: 2 hours is 7,200,000 and 1 day is
  // 86,400,000. A one-time wall-clock time is read in the given zone; Berlin in winter is one hour
  // ahead of UTC, so 09:30 becomes 08:30Z. Without a zone the time is read as UTC. A relative
  // duration, or a time with its own offset, gives no parameters, which leaves creation to the
  // command line.
  for (const auto& c : cases) {
    auto params = cron_add_params(c.args, c.zone);
    ASSERT_TRUE(params) << c.name << ": " << params.error();
    EXPECT_EQ(*params, c.expected) << c.name;
  }
  EXPECT_EQ(cron_add_params(interval(0, "hour"), std::nullopt).error(), "间隔值必须大于 0");
  EXPECT_EQ(cron_add_params(cron(" "), std::nullopt).error(), "Cron 表达式不能为空");
  EXPECT_EQ(cron_add_params(once(std::nullopt), std::nullopt).error(), "请填写执行时间");
  EXPECT_EQ(cron_add_params(payload("daily"), std::nullopt).error(), "不支持的调度方式");
}

TEST(LocalDateTimeToUtc, ReadsTheWallClockOfTheZone) {
  struct Case {
    const char* text;
    std::optional<std::string> zone;
    std::optional<std::string> expected;
  } cases[] = {
      {"2025-03-01T09:30", "Asia/Shanghai", "2025-03-01T01:30:00.000Z"},
      {"2030-03-01T09:30", "Asia/Shanghai", "2030-03-01T01:30:00.000Z"},
      {"2025-07-01T12:00:05.5", "Europe/Berlin", "2025-07-01T10:00:05.500Z"},
      {"2025-01-01T00:10:00.1239", "America/New_York", "2025-01-01T05:10:00.123Z"},
      {"2025-03-01T09:30", std::nullopt, "2025-03-01T09:30:00.000Z"},
      // Skipped by the change to summer time.
      {"2025-03-30T02:30", "Europe/Berlin", std::nullopt},
      {"2025-03-01T09:30", "Mars/Olympus", std::nullopt},
      {"2025-13-01T09:30", "UTC", std::nullopt},
      {"2025-03-01 09:30", "UTC", std::nullopt},
      {"2025-03-01T09:30Z", "UTC", std::nullopt},
      {"tomorrow", "UTC", std::nullopt},
  };
  // The text needs a date, "T", hours and minutes, with optional seconds and fraction. The
  // fraction is cut to milliseconds, not rounded, so .1239 gives .123. Shanghai is eight hours
  // ahead of UTC and New York five behind in winter, so 00:10 there is 05:10Z. A time missing from
  // the zone, an unknown zone, month 13, a space instead of "T", a trailing Z or free text all
  // give nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(local_date_time_to_utc_iso(c.text, c.zone), c.expected) << c.text;
  }
}

TEST(CronListPage, GivesTheRowsAndWhereTheNextPageStarts) {
  struct Case {
    const char* payload;
    std::size_t rows;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {R"({"jobs":[{"id":"a"},{"id":"b"}],"hasMore":true,"nextOffset":2})", 2, 2},
      {R"({"jobs":[{"id":"a"}],"hasMore":false,"nextOffset":null})", 1, std::nullopt},
      {R"({"jobs":[],"total":0})", 0, std::nullopt},
      {R"({"jobs":[{"id":"a"}],"hasMore":true})", 1, std::nullopt},
      {R"({"jobs":[{"id":"a"}],"hasMore":"yes","nextOffset":1})", 1, std::nullopt},
  };
  // Rows come from the "jobs" array. As with the run pages, a next offset exists only when
  // "hasMore" is the boolean true and "nextOffset" is a number.
  for (const auto& c : cases) {
    auto page = parse_cron_list_page(nlohmann::json::parse(c.payload));
    EXPECT_EQ(page.rows.size(), c.rows) << c.payload;
    EXPECT_EQ(page.next_offset, c.next) << c.payload;
  }
}

TEST(ScheduleLabel, NamesEachModeAndRejectsMissingFields) {
  struct Case {
    CreateTaskPayload args;
    Result<std::string> expected;
  } cases[] = {
      {once(std::nullopt), "一次性"},
      {interval(30, "minute"), "每30分钟"},
      {interval(2, "hour"), "每2小时"},
      {interval(1, "day"), "每1天"},
      {interval(0, "minute"), "每0分钟"},
      {interval(std::nullopt, "minute"), fail("请填写间隔值")},
      {interval(5, std::nullopt), fail("请选择间隔单位")},
      {interval(5, "week"), fail("不支持的间隔单位")},
      {cron("  0 9 * * * "), "Cron: 0 9 * * *"},
      {cron(std::nullopt), fail("请填写 Cron 表达式")},
      {cron(""), fail("Cron 表达式不能为空")},
      {payload("Cron"), fail("不支持的调度方式")},
  };
  // The label needs only the mode's own fields. A one-time label ignores a missing run time, and a
  // zero interval still gets a label because positivity is left to validation. Cron expressions
  // are trimmed before going into the label.
  for (const auto& c : cases) EXPECT_EQ(build_schedule_label(c.args), c.expected);
}

TEST(CreatedJobId, IsFoundAtAnyOfTheFourPlaces) {
  struct Case {
    const char* response;
    Result<std::string> expected;
  } cases[] = {
      {R"({"id": "a", "job": {"id": "b"}})", "a"},
      {R"({"id": "  ", "job": {"id": "b"}})", "b"},
      {R"({"data": {"id": "job-9"}})", "job-9"},
      {R"({"result": {"id": 42}})", "42"},
      {R"({"ok": true, "data": {"name": "x"}})", fail("创建成功，但未返回任务 ID")},
      {R"([{"id": "in-array"}])", fail("创建成功，但未返回任务 ID")},
  };
  // A top-level id wins over job.id unless it is blank. Ids under "data" and "result" are also
  // read, and a numeric id becomes its decimal text. A response with no id in these places, or one
  // that is not an object, fails with the created-but-no-id message.
  for (const auto& c : cases) {
    EXPECT_EQ(created_job_id(nlohmann::json::parse(c.response)), c.expected) << c.response;
  }
}

TEST(ParseCronRows, FindsTheFirstNonEmptyListInTheKnownMembers) {
  struct Case {
    const char* document;
    const char* rows;
  } cases[] = {
      {R"({"jobs": [], "data": {"items": [1]}})", "[1]"},
      {R"([{"id": "a"}, 2])", R"([{"id": "a"}, 2])"},
      {R"({"results": [3], "tasks": [4]})", "[4]"},
      {R"({"data": {"data": {"entries": [5]}}})", "[5]"},
      {R"({"jobs": {"total": 0}, "other": [6]})", "[]"},
      {R"("text")", "[]"},
      {R"({"jobs": [{"id": "a"}], "total": 1})", R"([{"id": "a"}])"},
  };
  // Known member names are searched, including nested "data" objects, for the first non-empty
  // array. An empty "jobs" falls through to data.items, and "tasks" is taken before "results". A
  // top-level array is returned as it is. A non-array "jobs" with only unknown members beside it,
  // or a non-object document, gives no rows.
  for (const auto& c : cases) {
    auto rows = parse_cron_rows(nlohmann::json::parse(c.document));
    EXPECT_EQ(nlohmann::json(rows), nlohmann::json::parse(c.rows)) << c.document;
  }
}

TEST(CreateTaskPayloadJson, ReadsTheInterfacesKeysAndRejectsWrongTypes) {
  auto full = create_task_payload_from_json(nlohmann::json::parse(
      R"({"title": "T", "description": "D", "prompt": "P", "scheduleMode": "interval",
          "intervalValue": 30, "intervalUnit": "minute", "cronExpr": null})"));
  // The interface's keys are camelCase, and a null "cronExpr" counts as absent.
  ASSERT_TRUE(full) << full.error();
  auto expected = interval(30, "minute");
  expected.title = "T";
  expected.description = "D";
  expected.prompt = "P";
  EXPECT_EQ(*full, expected);

  // A missing or non-text title fails. "intervalValue" must be a whole number from 0 to
  // 4294967295, so negative, too large and fractional values fail.
  for (const char* bad : {R"({"prompt": "P", "scheduleMode": "once"})",
                          R"({"title": 1, "prompt": "P", "scheduleMode": "once"})",
                          R"({"title": "T", "prompt": "P", "scheduleMode": "interval",
                              "intervalValue": -1})",
                          R"({"title": "T", "prompt": "P", "scheduleMode": "interval",
                              "intervalValue": 4294967296})",
                          R"({"title": "T", "prompt": "P", "scheduleMode": "interval",
                              "intervalValue": 1.5})"}) {
    EXPECT_FALSE(create_task_payload_from_json(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(TaskItemJson, KeepsTheKeysInDeclarationOrder) {
  TaskItem item{"j1", "T", "D", "P", "idle", true, "cron", "Cron: * * * * *", "未执行", "待触发"};
  // nlohmann::json orders object keys by name by default, so this unsorted string matches only if
  // to_json keeps insertion order, which here is TaskItem's member order.
  EXPECT_EQ(to_json(item).dump(),
            R"({"id":"j1","title":"T","description":"D","prompt":"P","status":"idle",)"
            R"("enabled":true,"scheduleMode":"cron","scheduleLabel":"Cron: * * * * *",)"
            R"("lastRunLabel":"未执行","nextRunLabel":"待触发"})");
}

TEST(LocalTimeZone, ComesFromTzThenTheTimezoneFileThenTheLocaltimeLink) {
  TempDir dir;
  auto zoneinfo = dir / "zoneinfo";
  for (auto zone : {"Europe/Berlin", "Asia/Tokyo", "America/New_York", "UTC"}) {
    // The tests only need each zone file to exist under the zone directory.
    write_text(zoneinfo / zone, "TZif");
  }
  write_text(dir / "etc/timezone", "Asia/Tokyo\n");
  std::filesystem::create_symlink(zoneinfo / "America/New_York", dir / "etc/localtime");
  std::filesystem::create_symlink("../zoneinfo/UTC", dir / "etc/relative-localtime");

  auto sources = [&](std::optional<std::string> tz) {
    return TimeZoneSources{tz, zoneinfo, dir / "etc/timezone", dir / "etc/localtime"};
  };
  // TZ wins when it names a zone: a plain name, one with the leading colon POSIX allows, or an
  // absolute path inside the zone directory, which is cut down to the name.
  EXPECT_EQ(local_time_zone_name(sources("Europe/Berlin")), "Europe/Berlin");
  EXPECT_EQ(local_time_zone_name(sources(":Europe/Berlin")), "Europe/Berlin");
  EXPECT_EQ(local_time_zone_name(sources((zoneinfo / "Europe/Berlin").string())), "Europe/Berlin");
  // Not a zone name: a POSIX rule, a path out of the zone directory, nothing.
  EXPECT_EQ(local_time_zone_name(sources("CET-1CEST")), "Asia/Tokyo");
  EXPECT_EQ(local_time_zone_name(sources("../etc/timezone")), "Asia/Tokyo");
  // An empty or unset TZ falls to the timezone file, and that file's trailing line feed is
  // dropped.
  EXPECT_EQ(local_time_zone_name(sources("")), "Asia/Tokyo");
  EXPECT_EQ(local_time_zone_name(sources(std::nullopt)), "Asia/Tokyo");

  // Without the timezone file, the localtime link's target is read relative to the zone directory,
  // whether the link is absolute or relative. With no link at all there is no zone.
  auto no_file = sources(std::nullopt);
  no_file.timezone_file = dir / "missing";
  EXPECT_EQ(local_time_zone_name(no_file), "America/New_York");
  no_file.localtime_link = dir / "etc/relative-localtime";
  EXPECT_EQ(local_time_zone_name(no_file), "UTC");
  no_file.localtime_link = dir / "missing-link";
  EXPECT_EQ(local_time_zone_name(no_file), std::nullopt);
}

// The operations against a stand-in gateway (and a stand-in `openclaw` for what only the
// command line does).
class TaskOperations : public ::testing::Test {
 protected:
  FakeOpenClaw openclaw;
  RuntimeManager manager = openclaw.manager();
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  // Taken from the manager's paths, so the tests read the same metadata file the operations write.
  std::filesystem::path tasks_file = manager.paths().tasks_file;

  // Reads the stored metadata; a read failure fails the test and gives an empty map.
  CronTaskMetadataMap stored() {
    auto map = read_task_metadata(tasks_file);
    EXPECT_TRUE(map) << map.error();
    return map.value_or(CronTaskMetadataMap{});
  }

  // Makes the fake gateway answer every call of the method with the same result, success or
  // failure.
  void answer(const std::string& method, Result<nlohmann::json> payload) {
    openclaw.listener.answer(method, [payload](const nlohmann::json&) { return payload; });
  }

  // Lists the gateway requests whose method starts with "cron.", in the order they were made;
  // tests use it to show that no scheduler call happened.
  std::vector<std::string> cron_methods() const {
    std::vector<std::string> methods;
    for (const auto& request : openclaw.listener.requests()) {
      if (request.method.starts_with("cron.")) methods.push_back(request.method);
    }
    return methods;
  }
};

TEST_F(TaskOperations, CreatingStoresTheUsersEntriesUnderTheJobIdAndReturnsTheList) {
  answer("cron.add", nlohmann::json{{"id", "job-9"}, {"name", "Daily"}});
  answer("cron.list", nlohmann::json::parse(R"({"jobs":[{"id":"job-9","name":"Daily",)"
                                            R"("schedule":{"kind":"cron","expr":"0 9 * * *"},)"
                                            R"("payload":{"message":"Summarise sales"}}]})"));
  auto p = cron("  0 9 * * * ");
  p.title = " Daily ";
  p.description = " ";
  // create_task creates the job, stores the metadata and returns the refreshed list in one call.
  auto items = create_task(manager, app, p);
  ASSERT_TRUE(items) << items.error();

  auto adds = openclaw.listener.params_of("cron.add");
  ASSERT_EQ(adds.size(), 1u);
  // With a cron schedule and no zone, the gateway receives exactly what cron_add_params builds
  // from the validated payload.
  EXPECT_EQ(adds[0], cron_add_params(*validate_create_task_payload(p), std::nullopt)->value());
  EXPECT_EQ(openclaw.listener.params_of("cron.list"),
            (std::vector<nlohmann::json>{{{"includeDisabled", true}, {"limit", 200}, {"offset", 0}}}));
  EXPECT_TRUE(openclaw.cron_calls().empty()) << "no command-line process";
  // The stored entry keeps the trimmed title and the expression as typed, spaces included, while
  // the label uses the trimmed expression.
  CronTaskMetadata expected{"Daily",           "",           "Summarise sales", "cron",
                            "Cron: 0 9 * * *", std::nullopt, std::nullopt,      "  0 9 * * * ",
                            std::nullopt};
  EXPECT_EQ(stored(), (CronTaskMetadataMap{{"job-9", expected}}));
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, "job-9");
  EXPECT_EQ((*items)[0].title, "Daily");
  EXPECT_EQ((*items)[0].schedule_label, "Cron: 0 9 * * *");
  // The gateway step reported the gateway as ready.
  auto done = app->events_named("bootstrap_done");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().payload["phase"], "ready");
}

TEST_F(TaskOperations, TheListFollowsTheGatewaysPages) {
  openclaw.listener.answer("cron.list", [](const nlohmann::json& params) -> Result<nlohmann::json> {
    // The handler picks the page by the requested offset, treating an absent offset as 0.
    std::uint64_t offset = params.value("offset", 0);
    if (offset == 0) {
      return nlohmann::json::parse(
          R"({"jobs":[{"id":"a","name":"A"},{"id":"b","name":"B","enabled":false}],)"
          R"("hasMore":true,"nextOffset":2})");
    }
    // A page that claims more without moving on ends the listing.
    return nlohmann::json::parse(R"({"jobs":[{"id":"c","name":"C"}],"hasMore":true,"nextOffset":2})");
  });
  // The rows of both pages are kept. The second page's nextOffset of 2 equals the offset just
  // asked for, so listing ends after two requests.
  auto items = list_cron_tasks(manager, app);
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> ids;
  for (const auto& item : *items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // b has enabled false, so its status reads disabled.
  EXPECT_EQ((*items)[1].status, "disabled");
  auto lists = openclaw.listener.params_of("cron.list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1]["offset"], 2);
}

TEST_F(TaskOperations, AFailedValidationRunsNothing) {
  // The zero value is reported before the missing unit, and nothing is run, requested or written.
  auto items = create_task(manager, app, interval(0, std::nullopt));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "间隔值必须大于 0");
  EXPECT_TRUE(openclaw.cron_calls().empty());
  EXPECT_TRUE(cron_methods().empty());
  EXPECT_FALSE(std::filesystem::exists(tasks_file));
}

TEST_F(TaskOperations, ACreatedJobWithoutAReadableIdOrARefusalFailsWithoutMetadata) {
  struct Case {
    Result<nlohmann::json> answer;
    const char* error;
  } cases[] = {
      {nlohmann::json{{"ok", true}}, "创建成功，但未返回任务 ID"},
      {fail("invalid cron.add params: invalid cron expression"),
       "GatewayClientRequestError: invalid cron.add params: invalid cron expression"},
  };
  // In both cases the metadata file is never created, so no entry is left behind for a job that
  // has no id or was refused.
  for (const auto& c : cases) {
    answer("cron.add", c.answer);
    auto created = create_cron_task(manager, app, interval(2, "hour"));
    ASSERT_FALSE(created) << c.error;
    EXPECT_EQ(created.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(tasks_file));
  }
}

TEST_F(TaskOperations, ARunTimeOnlyTheCommandLineReadsIsCreatedThere) {
  struct Case {
    const char* snippet;
    Result<std::string> outcome;  // the job id, or the error
  } cases[] = {
      {R"(echo 'Config warnings: none' >&2; echo '{"data":{"id":"job-3"}}')", std::string("job-3")},
      {"echo 'job created'",
       fail("Failed to parse cron create response: No JSON payload found in OpenClaw output")},
      {"echo 'Error: Invalid --at. Use an ISO timestamp or a duration like 20m.' >&2; exit 1",
       fail("Error: Invalid --at. Use an ISO timestamp or a duration like 20m.")},
  };
  // "+20m" is a duration the gateway parameters cannot express, so creation goes through the
  // command line. Warnings on stderr do not stop the JSON on stdout from being read. Output
  // without JSON fails with the parse message, and a failed exit returns stderr as the error.
  for (const auto& c : cases) {
    openclaw.respond("cron-add", c.snippet);
    auto created = create_cron_task(manager, app, once(" +20m "));
    if (c.outcome) {
      ASSERT_TRUE(created) << created.error();
      // The stored run time is the text exactly as entered, spaces kept.
      EXPECT_EQ(stored().at(*c.outcome).run_at, " +20m ");
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), c.outcome.error());
    }
  }
  ASSERT_EQ(openclaw.cron_calls().size(), 3u);
  // The command line gets this machine's zone from the environment.
  EXPECT_EQ(openclaw.cron_calls()[0], *cron_add_arguments(once(" +20m "), local_time_zone_name(TimeZoneSources::from_environment())));
  EXPECT_TRUE(openclaw.listener.params_of("cron.add").empty());
}

TEST_F(TaskOperations, CreatingReplacesAnEarlierEntryAndKeepsOthers) {
  CronTaskMetadata old{"Old",        "",           "p",
                       "once",       "一次性",     std::nullopt,
                       std::nullopt, std::nullopt, "2025-01-01T00:00"};
  ASSERT_TRUE(write_task_metadata(tasks_file, {{"job-1", old}, {"job-2", old}}));
  // The gateway returns an id that already has metadata. The new entry replaces that one entirely,
  // interval fields included, while job-2 stays as it was.
  answer("cron.add", nlohmann::json{{"id", "job-1"}});
  auto p = interval(2, "hour");
  ASSERT_TRUE(create_cron_task(manager, app, p));
  auto map = stored();
  EXPECT_EQ(map.at("job-1").schedule_label, "每2小时");
  EXPECT_EQ(map.at("job-1").interval_value, 2u);
  EXPECT_EQ(map.at("job-1").interval_unit, "hour");
  EXPECT_EQ(map.at("job-2"), old);
}

TEST_F(TaskOperations, AnUnreadableMetadataFileFailsTheCreationAfterOpenClawAccepted) {
  write_text(tasks_file, "{broken");
  answer("cron.add", nlohmann::json{{"id", "job-1"}});
  // The gateway has already accepted the job when the metadata file proves unreadable, and the
  // parse error naming the file is returned.
  auto created = create_cron_task(manager, app, interval(2, "hour"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("Failed to parse task metadata " + tasks_file.string()))
      << created.error();
}

TEST_F(TaskOperations, DeletingRemovesTheJobThenItsMetadataOnly) {
  CronTaskMetadata entry{
      "T", "", "p", "once", "一次性", std::nullopt, std::nullopt, std::nullopt, "2025-01-01T00:00"};
  ASSERT_TRUE(write_task_metadata(tasks_file, {{"job-1", entry}, {"job-2", entry}}));
  // cron.remove receives only the id, and afterwards only that id's entry leaves the metadata
  // file.
  ASSERT_TRUE(delete_cron_task(manager, app, "job-1"));
  EXPECT_EQ(openclaw.listener.params_of("cron.remove"),
            (std::vector<nlohmann::json>{{{"id", "job-1"}}}));
  EXPECT_EQ(stored(), (CronTaskMetadataMap{{"job-2", entry}}));
}

TEST_F(TaskOperations, AFailedDeleteKeepsTheMetadata) {
  CronTaskMetadata entry{"T",          "",           "p",          "once", "一次性",
                         std::nullopt, std::nullopt, std::nullopt, "x"};
  ASSERT_TRUE(write_task_metadata(tasks_file, {{"job-1", entry}}));
  answer("cron.remove", fail("invalid cron.remove params: id not found"));
  // The refusal comes back with the client error prefix, and the metadata entry stays.
  auto deleted = delete_cron_task(manager, app, "job-1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "GatewayClientRequestError: invalid cron.remove params: id not found");
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(TaskOperations, EnablingAndDisablingChangeOnlyTheJob) {
  // cron.update sends a patch holding only "enabled"; no command-line call is made and the
  // metadata file is never created.
  ASSERT_TRUE(set_cron_task_enabled(manager, app, "job-1", false));
  ASSERT_TRUE(set_cron_task_enabled(manager, app, "job-1", true));
  EXPECT_EQ(openclaw.listener.params_of("cron.update"),
            (std::vector<nlohmann::json>{{{"id", "job-1"}, {"patch", {{"enabled", false}}}},
                                         {{"id", "job-1"}, {"patch", {{"enabled", true}}}}}));
  EXPECT_TRUE(openclaw.cron_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(tasks_file));
}

TEST_F(TaskOperations, APendingScopeUpgradeIsRecoveredOnceAndTheCommandRetried) {
  auto state = manager.paths().state_dir;
  // A leftover pending-device file sits under the state directory, and the ".1" and ".2" suffixes
  // script the first and second cron-add calls.
  write_text(state / "devices/pending.json", "{\"stale\":true}");
  openclaw.respond("cron-add.1", "echo 'scope upgrade pending approval' >&2; exit 1");
  openclaw.respond("cron-add.2", R"(echo '{"id":"job-5"}')");
  // The first call fails with the scope-upgrade message. The pending file is then removed and the
  // same command runs once more, this time returning job-5.
  ASSERT_TRUE(create_cron_task(manager, app, once("+1h")));
  EXPECT_EQ(stored().count("job-5"), 1u);
  EXPECT_FALSE(std::filesystem::exists(state / "devices/pending.json"));
  auto adds = 0;
  // Counts command-line calls whose second argument is "add".
  for (const auto& call : openclaw.calls()) adds += call.size() > 1 && call[1] == "add";
  EXPECT_EQ(adds, 2);
}

TEST_F(TaskOperations, AScopeErrorThatPersistsIsReturnedAfterOneRetry) {
  openclaw.respond("cron-add", "echo 'scope upgrade pending approval' >&2; exit 1");
  auto created = create_cron_task(manager, app, once("+1h"));
  ASSERT_FALSE(created);
  // When the error persists there are exactly two identical calls, and the second call's stderr is
  // returned.
  EXPECT_EQ(created.error(), "scope upgrade pending approval");
  auto calls = openclaw.cron_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], calls[1]);
}

TEST_F(TaskOperations, TheListIsNotReturnedWhenTheGatewayCannotBeReached) {
  RuntimeSettings down = openclaw.settings;
  down.gateway_port = test::free_port();
  auto unreachable = RuntimeManager::with_home(openclaw.home.path(), down);
  // The list fails when the gateway cannot be reached; neither a command-line list nor any gateway
  // cron method is tried.
  auto items = list_cron_tasks(unreachable, app);
  ASSERT_FALSE(items);
  for (const auto& call : openclaw.cron_calls()) {
    EXPECT_FALSE(call.size() > 1 && call[0] == "cron" && call[1] == "list");
  }
  EXPECT_TRUE(cron_methods().empty());
}

}  // namespace
}  // namespace quillfen
