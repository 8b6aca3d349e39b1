#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/task_item.h"

namespace quillfen {

// The task form as the interface sends it (argument `payload` of create_task).
struct CreateTaskPayload {
  std::string title;
  std::string description;
  std::string prompt;
  // "once", "interval" or "cron", compared exactly.
  std::string schedule_mode;
  std::optional<std::uint32_t> interval_value;
  std::optional<std::string> interval_unit;
  std::optional<std::string> cron_expr;
  std::optional<std::string> run_at;

  bool operator==(const CreateTaskPayload&) const = default;
};

// The interface's camelCase keys; the error names what is wrong with the value.
Result<CreateTaskPayload> create_task_payload_from_json(const nlohmann::json& value);

// Keys in declaration order, camelCase.
Json to_json(const TaskItem& item);

// The form's checks in order, stopping at the first failure with its message. On
// success: the payload with title, description and prompt trimmed.
Result<CreateTaskPayload> validate_create_task_payload(const CreateTaskPayload& payload);

// "一次性", "每30分钟", "Cron: 0 9 * * *", or the message of a missing or invalid field.
Result<std::string> build_schedule_label(const CreateTaskPayload& args);

// The arguments of `openclaw cron add` for validated args. A one-time run gets the
// user's time zone, because OpenClaw reads a time without an offset as UTC, and is kept
// after it has run.
Result<std::vector<std::string>> cron_add_arguments(const CreateTaskPayload& args,
                                                    const std::optional<std::string>& time_zone);

// An offset-less local date-time ("2025-03-01T09:30", seconds and a fraction optional)
// in the IANA zone `time_zone` (UTC when absent) as the UTC instant the runtime stores,
// "2025-03-01T01:30:00.000Z"; nothing for any other text, an unknown zone, or a wall
// time that does not exist in the zone.
std::optional<std::string> local_date_time_to_utc_iso(const std::string& text,
                                                      const std::optional<std::string>& time_zone);

// The params of the gateway's `cron.add` for validated args, the same job `cron add`
// builds from cron_add_arguments. Nothing for a one-time run the gateway cannot take
// as entered (not an offset-less date-time): the command line reads those.
Result<std::optional<nlohmann::json>> cron_add_params(const CreateTaskPayload& args,
                                                      const std::optional<std::string>& time_zone);

// One page of `cron.list`: its job rows and the offset of the next page, if any.
struct CronListPage {
  std::vector<nlohmann::json> rows;
  std::optional<std::uint64_t> next_offset;
};
CronListPage parse_cron_list_page(const nlohmann::json& payload);

// A request to the gateway over the manager's connection; a refusal reads as the
// command line shows it ("GatewayClientRequestError: <message>").
Result<nlohmann::json> cron_gateway_request(const RuntimeManager& manager,
                                            const std::string& method, nlohmann::json params);

// Every job, disabled ones included, page by page through `cron.list`.
Result<std::vector<nlohmann::json>> list_cron_job_rows(const RuntimeManager& manager);

// The job id in a `cron add` response: at "id", "job.id", "data.id" or "result.id".
Result<std::string> created_job_id(const nlohmann::json& response);

// The job rows in a `cron list` document: an array's elements, or the first non-empty
// list found under "jobs", "tasks", "items", "entries", "data", "results" (searched
// the same way, in this order).
std::vector<nlohmann::json> parse_cron_rows(const nlohmann::json& value);

// Where the user's IANA time zone is found; the defaults are the system's.
struct TimeZoneSources {
  std::optional<std::string> tz_variable;
  std::filesystem::path zoneinfo_dir = "/usr/share/zoneinfo";
  std::filesystem::path timezone_file = "/etc/timezone";
  std::filesystem::path localtime_link = "/etc/localtime";

  // TZ from the environment, with the system's files.
  static TimeZoneSources from_environment();
};

// TZ when it names a zone, else /etc/timezone, else the target of /etc/localtime;
// nothing when none names a known zone.
std::optional<std::string> local_time_zone_name(const TimeZoneSources& sources);

// `openclaw <args>` through the bridge. When a fresh device pairing lacks the scope
// the command needs ("scope upgrade pending approval"), the pairing is redone once
// and the command retried.
Result<std::string> run_cron_cli(const RuntimeManager& manager,
                                 const std::vector<std::string>& args);

// The task operations. Each first makes sure the gateway listens.
Result<std::vector<TaskItem>> list_cron_tasks(const RuntimeManager& manager,
                                              const std::shared_ptr<AppHandle>& app);
Status create_cron_task(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const CreateTaskPayload& args);
Status delete_cron_task(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const std::string& task_id);
Status set_cron_task_enabled(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                             const std::string& task_id, bool enabled);

// The create_task command: validation, creation, then the new list.
Result<std::vector<TaskItem>> create_task(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const CreateTaskPayload& payload);

}  // namespace quillfen
