/*
 * Turns the task form into scheduled jobs and keeps each job's form values beside it.
 * validate_create_task_payload trims and checks the form. create_cron_task then sends the job to
 * the gateway's cron.add; for a run time the gateway cannot take, it builds `cron add` arguments
 * for the command line instead. It finally stores the form under the returned job id with
 * edit_task_metadata. Listing, deleting and enabling go through cron_gateway_request, which
 * connects first when the client is offline; listing pages through cron.list until the offset
 * stops advancing. The user's zone, needed for one-time runs, comes from TZ, then the zone file,
 * then the localtime link.
 */
#include "runtime/tasks.h"

#include <glib.h>

#include <cstdlib>
#include <regex>
#include <system_error>

#include "base/json_members.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "runtime/cli_bridge.h"
#include "runtime/device_pairing.h"
#include "runtime/gateway.h"
#include "runtime/task_metadata.h"
#include "runtime/task_watcher.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

// Matched as a substring of a failed command's error text; only this failure leads run_cron_cli to
// re-pair and retry once.
constexpr std::string_view kScopeUpgradePending = "scope upgrade pending approval";

// The schedule fields of one mode, checked in the form's order; the error is the
// message the form shows.
Status check_schedule_fields(const CreateTaskPayload& args) {
  // Only the selected mode's fields are checked; the other modes' fields may be absent or hold
  // anything. The mode is compared exactly, without trimming.
  if (args.schedule_mode == "cron") {
    if (!args.cron_expr) return fail("请填写 Cron 表达式");
    if (text::is_blank(*args.cron_expr)) return fail("Cron 表达式不能为空");
    return {};
  }
  if (args.schedule_mode == "once") {
    if (!args.run_at) return fail("请填写执行时间");
    if (text::is_blank(*args.run_at)) return fail("执行时间不能为空");
    return {};
  }
  if (args.schedule_mode == "interval") {
    if (!args.interval_value) return fail("请填写间隔值");
    // Zero is the only interval value refused here; the field is an unsigned 32-bit count.
    if (*args.interval_value == 0) return fail("间隔值必须大于 0");
    if (!args.interval_unit) return fail("请选择间隔单位");
    const std::string& unit = *args.interval_unit;
    // After this check only these three units remain, which interval_suffix and
    // interval_unit_millis rely on when they map anything else to a day.
    if (unit != "day" && unit != "hour" && unit != "minute") return fail("不支持的间隔单位");
    return {};
  }
  return fail("不支持的调度方式");
}

// For validated units: "minute" gives "m", "hour" gives "h", anything else "d", so 30 minutes
// becomes "--every 30m".
std::string interval_suffix(const std::string& unit) {
  if (unit == "minute") return "m";
  if (unit == "hour") return "h";
  return "d";
}

// Accepts a relative name such as "Europe/Berlin" only when that file exists as a regular file
// under zoneinfo_dir. Empty, absolute or ".."-containing names are refused before the file system
// is touched, so the name stays inside the zone directory. A file-system error counts as no zone.
bool names_zone(const std::string& name, const fs::path& zoneinfo_dir) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  std::error_code error;
  return fs::is_regular_file(zoneinfo_dir / name, error);
}

std::optional<std::string> zone_from_path(const std::string& path, const fs::path& zoneinfo_dir) {
  std::string root = zoneinfo_dir.string();
  // The trailing slash keeps a sibling such as "/usr/share/zoneinfoX/..." from matching. Example:
  // "/usr/share/zoneinfo/Asia/Shanghai" leaves "Asia/Shanghai", which must still pass names_zone.
  if (!root.ends_with('/')) root += '/';
  if (!path.starts_with(root)) return std::nullopt;
  std::string name = path.substr(root.size());
  if (!names_zone(name, zoneinfo_dir)) return std::nullopt;
  return name;
}

// Bound on each blocking request made by cron_gateway_request.
constexpr auto kCronRequestTimeout = std::chrono::seconds(30);
// The largest page `cron.list` gives.
constexpr int kCronListPageSize = 200;

// Milliseconds per validated unit; anything else is treated as a day, 86,400,000.
std::uint64_t interval_unit_millis(const std::string& unit) {
  if (unit == "minute") return 60'000;
  if (unit == "hour") return 3'600'000;
  return 86'400'000;
}

// Only commands whose first argument is "cron" get the re-pairing retry.
bool is_cron_command(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "cron";
}

}  // namespace

// The first member that fails to read stops parsing with its error; absent schedule fields stay
// empty optionals.
Result<CreateTaskPayload> create_task_payload_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type, expected a task object");
  CreateTaskPayload payload;
  payload.title = TRY(string_member(value, "title", true));
  payload.description = TRY(string_member(value, "description", false));
  payload.prompt = TRY(string_member(value, "prompt", true));
  payload.schedule_mode = TRY(string_member(value, "scheduleMode", true));
  payload.interval_value = TRY(optional_u32_member(value, "intervalValue"));
  payload.interval_unit = TRY(optional_string_member(value, "intervalUnit"));
  payload.cron_expr = TRY(optional_string_member(value, "cronExpr"));
  payload.run_at = TRY(optional_string_member(value, "runAt"));
  return payload;
}

Json to_json(const TaskItem& item) {
  Json value = Json::object();
  value["id"] = item.id;
  value["title"] = item.title;
  value["description"] = item.description;
  value["prompt"] = item.prompt;
  value["status"] = item.status;
  value["enabled"] = item.enabled;
  value["scheduleMode"] = item.schedule_mode;
  value["scheduleLabel"] = item.schedule_label;
  value["lastRunLabel"] = item.last_run_label;
  value["nextRunLabel"] = item.next_run_label;
  return value;
}

// Works on a copy, leaving the caller's payload untouched. Title is checked before prompt and
// prompt before the schedule, so the form sees the first failure in that order. run_at and
// cron_expr keep their untrimmed text; the builders trim them when they use them.
Result<CreateTaskPayload> validate_create_task_payload(const CreateTaskPayload& payload) {
  CreateTaskPayload args = payload;
  args.title = std::string(text::trim(payload.title));
  if (args.title.empty()) return fail("任务名称不能为空");
  args.prompt = std::string(text::trim(payload.prompt));
  if (args.prompt.empty()) return fail("AI 指令不能为空");
  args.description = std::string(text::trim(payload.description));
  TRY_VOID(check_schedule_fields(args));
  args.schedule_mode = std::string(text::trim(payload.schedule_mode));
  return args;
}

// Example: interval 30 with unit "minute" gives "每30分钟", and cron " 0 9 * * * " gives "Cron: 0 9 *
// * *". A one-time run gets a fixed label that omits its time.
Result<std::string> build_schedule_label(const CreateTaskPayload& args) {
  if (args.schedule_mode == "once") return std::string("一次性");
  if (args.schedule_mode == "cron") {
    if (!args.cron_expr) return fail("请填写 Cron 表达式");
    if (text::is_blank(*args.cron_expr)) return fail("Cron 表达式不能为空");
    return "Cron: " + std::string(text::trim(*args.cron_expr));
  }
  if (args.schedule_mode == "interval") {
    if (!args.interval_value) return fail("请填写间隔值");
    if (!args.interval_unit) return fail("请选择间隔单位");
    std::string value = std::to_string(*args.interval_value);
    const std::string& unit = *args.interval_unit;
    if (unit == "day") return "每" + value + "天";
    if (unit == "hour") return "每" + value + "小时";
    if (unit == "minute") return "每" + value + "分钟";
    return fail("不支持的间隔单位");
  }
  return fail("不支持的调度方式");
}

Result<std::vector<std::string>> cron_add_arguments(const CreateTaskPayload& args,
                                                    const std::optional<std::string>& time_zone) {
  // The name always comes first; the description is added only when it has non-blank text.
  std::vector<std::string> arguments{"cron", "add", "--name", args.title};
  if (!text::is_blank(args.description)) {
    arguments.insert(arguments.end(), {"--description", args.description});
  }
  // Rechecked here because the branches below dereference the optional fields without testing
  // them.
  TRY_VOID(check_schedule_fields(args));
  if (args.schedule_mode == "once") {
    arguments.insert(arguments.end(), {"--at", std::string(text::trim(*args.run_at))});
    if (time_zone) arguments.insert(arguments.end(), {"--tz", *time_zone});
    // OpenClaw deletes a one-time job as it runs it, and with it the run the watcher
    // should announce and the task's place in the list.
    arguments.push_back("--keep-after-run");
  } else if (args.schedule_mode == "interval") {
    arguments.insert(arguments.end(), {"--every", std::to_string(*args.interval_value) +
                                                      interval_suffix(*args.interval_unit)});
  } else {
    arguments.insert(arguments.end(), {"--cron", std::string(text::trim(*args.cron_expr))});
  }
  // The prompt becomes the job's message; --json lets create_cron_task parse the job id out of the
  // output.
  arguments.insert(arguments.end(), {"--message", args.prompt, "--no-deliver", "--json"});
  return arguments;
}

std::optional<std::string> local_date_time_to_utc_iso(const std::string& text,
                                                      const std::optional<std::string>& time_zone) {
  // The runtime's own reading of an offset-less date-time.
  static const std::regex kParts(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?$)");
  std::smatch match;
  // Any text not in the exact "YYYY-MM-DDTHH:MM[:SS[.digits]]" form gives nothing, including one
  // with an offset or a trailing "Z". cron_add_params then hands the run to the command line.
  if (!std::regex_match(text, match, kParts)) return std::nullopt;
  auto number = [&](int index) { return match[index].matched ? std::stoi(match[index].str()) : 0; };
  std::string fraction = match[7].matched ? match[7].str() : "";
  // The fraction is padded, then cut to three digits: ".5" gives 500 ms, ".1234" gives 123 ms, and
  // no fraction gives 0.
  fraction = (fraction + "000").substr(0, 3);
  int year = number(1), month = number(2), day = number(3), hour = number(4), minute = number(5),
      second = number(6), millis = std::stoi(fraction);
  GTimeZone* zone = time_zone ? g_time_zone_new_identifier(time_zone->c_str()) : g_time_zone_new_utc();
  // An identifier GLib does not know yields null here, so an unknown zone gives nothing.
  if (zone == nullptr) return std::nullopt;
  GDateTime* local = g_date_time_new(zone, year, month, day, hour, minute, second);
  g_time_zone_unref(zone);
  // Out-of-range fields such as month 13 make GLib return null.
  if (local == nullptr) return std::nullopt;
  // A wall time skipped by a clock change is moved by GLib; the runtime refuses it.
  bool exists = g_date_time_get_year(local) == year && g_date_time_get_month(local) == month &&
                g_date_time_get_day_of_month(local) == day && g_date_time_get_hour(local) == hour &&
                g_date_time_get_minute(local) == minute && g_date_time_get_second(local) == second;
  GDateTime* utc = exists ? g_date_time_to_utc(local) : nullptr;
  g_date_time_unref(local);
  if (utc == nullptr) return std::nullopt;
  // Seconds come from GLib and milliseconds from the parsed fraction: "2025-03-01T09:30" in
  // Asia/Shanghai gives "2025-03-01T01:30:00" followed by ".000Z".
  gchar* formatted = g_date_time_format(utc, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(utc);
  if (formatted == nullptr) return std::nullopt;
  std::string out = formatted;
  g_free(formatted);
  // ".%03dZ" needs at most six characters plus the terminator, since millis is at most 999.
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03dZ", millis);
  return out + tail;
}

Result<std::optional<nlohmann::json>> cron_add_params(const CreateTaskPayload& args,
                                                      const std::optional<std::string>& time_zone) {
  // Unlike the command-line builder, the interval is sent as a millisecond count, not with a unit
  // suffix.
  TRY_VOID(check_schedule_fields(args));
  nlohmann::json params = {{"name", args.title}, {"enabled", true}};
  if (!text::is_blank(args.description)) params["description"] = args.description;
  if (args.schedule_mode == "once") {
    auto at = local_date_time_to_utc_iso(std::string(text::trim(*args.run_at)), time_zone);
    // An empty optional is not an error; it tells create_cron_task to fall back to the command
    // line.
    if (!at) return std::optional<nlohmann::json>();
    params["schedule"] = {{"kind", "at"}, {"at", *at}};
    // Kept after it has run, as with --keep-after-run.
    params["deleteAfterRun"] = false;
  } else if (args.schedule_mode == "interval") {
    // The 64-bit product keeps large counts exact. 30 minutes is 30 × 60,000 = 1,800,000 ms, and
    // even the 32-bit maximum number of days fits.
    params["schedule"] = {{"kind", "every"},
                          {"everyMs", static_cast<std::uint64_t>(*args.interval_value) *
                                          interval_unit_millis(*args.interval_unit)}};
  } else {
    params["schedule"] = {{"kind", "cron"}, {"expr", std::string(text::trim(*args.cron_expr))}};
  }
  // Every job runs as an isolated agent turn with the prompt as its message and delivery mode
  // "none".
  params["sessionTarget"] = "isolated";
  params["wakeMode"] = "now";
  params["payload"] = {{"kind", "agentTurn"}, {"message", args.prompt}};
  params["delivery"] = {{"mode", "none"}, {"channel", "last"}};
  return std::optional<nlohmann::json>(std::move(params));
}

CronListPage parse_cron_list_page(const nlohmann::json& payload) {
  CronListPage page;
  page.rows = parse_cron_rows(payload);
  page.next_offset = next_page_offset(payload);
  return page;
}

Result<nlohmann::json> cron_gateway_request(const RuntimeManager& manager,
                                            const std::string& method, nlohmann::json params) {
  // The client is dereferenced without a check, so the manager must hold one.
  GatewayClient& client = *manager.inner().gateway_client;
  if (!client.online()) {
    std::string detail;
    // When connecting fails, its detail is returned if it has one, and no request is sent.
    if (connect_gateway(manager, std::nullopt, &detail) != GatewayConnectOutcome::online) {
      return fail(detail.empty() ? "OpenClaw Gateway is not connected." : detail);
    }
  }
  auto answer = client.request_blocking(method, std::move(params), kCronRequestTimeout);
  if (!answer) return fail("GatewayClientRequestError: " + answer.error());
  return answer;
}

Result<std::vector<nlohmann::json>> list_cron_job_rows(const RuntimeManager& manager) {
  std::vector<nlohmann::json> rows;
  std::uint64_t offset = 0;
  for (;;) {
    // Each request asks for at most 200 rows from the current offset. The next offset comes from
    // the reply, not from counting rows.
    auto payload = TRY(cron_gateway_request(
        manager, "cron.list",
        {{"includeDisabled", true}, {"limit", kCronListPageSize}, {"offset", offset}}));
    CronListPage page = parse_cron_list_page(payload);
    for (auto& row : page.rows) rows.push_back(std::move(row));
    // A page that does not move on would never end.
    if (!page.next_offset || *page.next_offset <= offset) return rows;
    offset = *page.next_offset;
  }
}

Result<std::string> created_job_id(const nlohmann::json& response) {
  auto id = read_string_field(response, {"id", "job.id", "data.id", "result.id"});
  // Without an id the form values cannot be stored, so the call fails before the metadata file is
  // touched.
  if (!id) return fail("创建成功，但未返回任务 ID");
  return *id;
}

std::vector<nlohmann::json> parse_cron_rows(const nlohmann::json& value) {
  if (value.is_array()) return std::vector<nlohmann::json>(value.begin(), value.end());
  if (value.is_object()) {
    // Keys are tried in this order, and an empty list under one key does not stop the search:
    // {"jobs":[],"data":{"items":[…]}} yields the items. A value that is neither array nor object
    // gives an empty list.
    for (const char* key : {"jobs", "tasks", "items", "entries", "data", "results"}) {
      auto found = value.find(key);
      if (found == value.end()) continue;
      auto rows = parse_cron_rows(*found);
      if (!rows.empty()) return rows;
    }
  }
  return {};
}

TimeZoneSources TimeZoneSources::from_environment() {
  TimeZoneSources sources;
  // An unset TZ leaves the variable empty; an empty TZ is kept and then fails names_zone.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) sources.tz_variable = tz;
  return sources;
}

std::optional<std::string> local_time_zone_name(const TimeZoneSources& sources) {
  if (sources.tz_variable) {
    std::string tz = *sources.tz_variable;
    // A leading colon, as POSIX allows, is dropped, so ":Europe/Berlin" reads as "Europe/Berlin".
    // A TZ holding a full path under the zone directory is accepted through zone_from_path.
    if (tz.starts_with(':')) tz.erase(0, 1);
    if (names_zone(tz, sources.zoneinfo_dir)) return tz;
    if (auto zone = zone_from_path(tz, sources.zoneinfo_dir)) return zone;
  }
  if (auto text = platform::read_file(sources.timezone_file)) {
    // Trimmed, so a trailing newline does not spoil the name.
    std::string name = std::string(text::trim(*text));
    if (names_zone(name, sources.zoneinfo_dir)) return name;
  }
  std::error_code error;
  fs::path target = fs::read_symlink(sources.localtime_link, error);
  if (!error) {
    // A relative link target is resolved against the link's own directory:
    // "../usr/share/zoneinfo/UTC" from "/etc/localtime" normalises to "/usr/share/zoneinfo/UTC".
    if (target.is_relative()) target = sources.localtime_link.parent_path() / target;
    if (auto zone = zone_from_path(target.lexically_normal().string(), sources.zoneinfo_dir)) {
      return zone;
    }
  }
  return std::nullopt;
}

Result<std::string> run_cron_cli(const RuntimeManager& manager,
                                 const std::vector<std::string>& args) {
  auto output = run_openclaw_cli(manager, args);
  // Success, a non-cron command or any other failure is returned unchanged.
  if (output || !is_cron_command(args) ||
      output.error().find(kScopeUpgradePending) == std::string::npos) {
    return output;
  }
  // The command failed before it changed anything, so running it again is safe.
  if (!recover_cli_pairing(manager)) return output;
  return run_openclaw_cli(manager, args);
}

Result<std::vector<TaskItem>> list_cron_tasks(const RuntimeManager& manager,
                                              const std::shared_ptr<AppHandle>& app) {
  TRY_VOID(ensure_gateway_ready(manager, app));
  // Only each snapshot's display item is returned, in the order list_cron_task_snapshots gives.
  auto snapshots = TRY(list_cron_task_snapshots(manager));
  std::vector<TaskItem> items;
  items.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) items.push_back(snapshot.item);
  return items;
}

Status create_cron_task(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const CreateTaskPayload& args) {
  TRY_VOID(ensure_gateway_ready(manager, app));
  // The zone is looked up on each creation, so a changed TZ or system zone applies to the next
  // task.
  auto zone = local_time_zone_name(TimeZoneSources::from_environment());
  nlohmann::json response;
  // A failed check is returned through TRY; an empty optional means the run time needs the command
  // line.
  if (auto params = TRY(cron_add_params(args, zone))) {
    response = TRY(cron_gateway_request(manager, "cron.add", std::move(*params)));
  } else {
    // A run time only the command line knows how to read (a duration, an offset).
    std::string output = TRY(run_cron_cli(manager, TRY(cron_add_arguments(args, zone))));
    // The command's output is not pure JSON, so the reply is picked out of it.
    auto parsed = parse_json_from_mixed_output(output);
    if (!parsed) return fail("Failed to parse cron create response: " + parsed.error());
    response = std::move(*parsed);
  }
  std::string job_id = TRY(created_job_id(response));

  std::string label = TRY(build_schedule_label(args));
  // The metadata is keyed by the job id, so it can only be written after the gateway or command
  // line has returned one; the label saved beside the form values is the one built above.
  return edit_task_metadata(manager.paths().tasks_file, [&](CronTaskMetadataMap& metadata) {
    metadata[job_id] = CronTaskMetadata{
        args.title,          args.description,   args.prompt,    args.schedule_mode, label,
        args.interval_value, args.interval_unit, args.cron_expr, args.run_at};
  });
}

Status delete_cron_task(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const std::string& task_id) {
  TRY_VOID(ensure_gateway_ready(manager, app));
  // The job is removed from the gateway first, and the stored form values are dropped only when
  // that succeeds.
  TRY_VOID(cron_gateway_request(manager, "cron.remove", {{"id", task_id}}));
  return edit_task_metadata(manager.paths().tasks_file,
                            [&](CronTaskMetadataMap& metadata) { metadata.erase(task_id); });
}

Status set_cron_task_enabled(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                             const std::string& task_id, bool enabled) {
  TRY_VOID(ensure_gateway_ready(manager, app));
  // Only the enabled flag is patched. The stored metadata has no enabled field, so it is left
  // alone.
  TRY_VOID(cron_gateway_request(manager, "cron.update",
                                {{"id", task_id}, {"patch", {{"enabled", enabled}}}}));
  return {};
}

Result<std::vector<TaskItem>> create_task(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const CreateTaskPayload& payload) {
  // Creation uses the trimmed copy, and the caller gets back the refreshed list that includes the
  // new task.
  auto args = TRY(validate_create_task_payload(payload));
  TRY_VOID(create_cron_task(manager, app, args));
  return list_cron_tasks(manager, app);
}

}  // namespace quillfen
