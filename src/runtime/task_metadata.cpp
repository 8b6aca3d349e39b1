/*
 * Stores what the user entered for each task as one JSON object keyed by job id, converting each
 * CronTaskMetadata to and from camel-case member names. read_task_metadata and write_task_metadata
 * handle the whole file at once. edit_task_metadata joins them under the file's lock, so a change
 * is read, applied and written as one step.
 */
#include "runtime/task_metadata.h"

#include <system_error>

#include "base/json_members.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "runtime/runtime_paths.h"

namespace quillfen {
namespace fs = std::filesystem;

Json to_json(const CronTaskMetadata& metadata) {
  Json value = Json::object();
  value["title"] = metadata.title;
  value["description"] = metadata.description;
  value["prompt"] = metadata.prompt;
  value["scheduleMode"] = metadata.schedule_mode;
  value["scheduleLabel"] = metadata.schedule_label;
  // Absent optional values go through json_or_null, which keeps every key present in the written
  // object.
  value["intervalValue"] = json_or_null(metadata.interval_value);
  value["intervalUnit"] = json_or_null(metadata.interval_unit);
  value["cronExpr"] = json_or_null(metadata.cron_expr);
  value["runAt"] = json_or_null(metadata.run_at);
  return value;
}

// TRY returns the first member error as it stands, so the caller sees which member was wrong.
Result<CronTaskMetadata> cron_task_metadata_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type, expected a task metadata object");
  CronTaskMetadata metadata;
  metadata.title = TRY(string_member(value, "title"));
  metadata.description = TRY(string_member(value, "description"));
  metadata.prompt = TRY(string_member(value, "prompt"));
  metadata.schedule_mode = TRY(string_member(value, "scheduleMode"));
  metadata.schedule_label = TRY(string_member(value, "scheduleLabel"));
  metadata.interval_value = TRY(optional_u32_member(value, "intervalValue"));
  metadata.interval_unit = TRY(optional_string_member(value, "intervalUnit"));
  metadata.cron_expr = TRY(optional_string_member(value, "cronExpr"));
  metadata.run_at = TRY(optional_string_member(value, "runAt"));
  return metadata;
}

Result<CronTaskMetadataMap> read_task_metadata(const fs::path& path) {
  std::error_code status_error;
  // Only a definite not_found reads as empty. Any other status error falls through to read_file,
  // which then reports the failure.
  if (fs::status(path, status_error).type() == fs::file_type::not_found) return {};
  auto text = platform::read_file(path);
  if (!text) {
    return fail("Failed to read task metadata " + path.string() + ": " + text.error());
  }
  auto parse_failure = [&](const std::string& error) {
    return fail("Failed to parse task metadata " + path.string() + ": " + error);
  };
  nlohmann::json document;
  // nlohmann::json::parse throws on malformed text; the catch turns that into a Result failure
  // that names the file.
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return parse_failure(error.what());
  }
  if (!document.is_object()) return parse_failure("invalid type, expected a map of task ids");
  CronTaskMetadataMap map;
  for (const auto& [id, value] : document.items()) {
    auto metadata = cron_task_metadata_from_json(value);
    // One bad entry fails the whole read, and the task id is added to the message so the entry can
    // be found.
    if (!metadata) return parse_failure(metadata.error() + " (task " + id + ")");
    map.emplace(id, std::move(*metadata));
  }
  return map;
}

Status write_task_metadata(const fs::path& path, const CronTaskMetadataMap& map) {
  // The parent directory is created first, so a first write into a fresh state directory does not
  // fail for lack of it.
  TRY_VOID(ensure_parent_dir(path));
  std::string text;
  try {
    Json document = Json::object();
    for (const auto& [id, metadata] : map) document[id] = to_json(metadata);
    // dump throws on strings that are not valid UTF-8, which is why serialization sits inside the
    // try.
    text = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail("Failed to serialize task metadata " + path.string() + ": " + error.what());
  }
  text += "\n";
  if (auto written = platform::write_file_atomic(path, text); !written) {
    return fail("Failed to write task metadata " + path.string() + ": " + written.error());
  }
  return {};
}

Status edit_task_metadata(const fs::path& path,
                          const std::function<void(CronTaskMetadataMap&)>& change) {
  TRY_VOID(ensure_parent_dir(path));
  // The lock object lives until the function returns, so it is held across the read, the change
  // and the write.
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return fail("Failed to lock task metadata " + path.string() + ": " + lock.error());
  CronTaskMetadataMap metadata = TRY(read_task_metadata(path));
  // A copy taken before the change lets an edit that leaves the map equal skip the write entirely.
  CronTaskMetadataMap before = metadata;
  change(metadata);
  if (metadata == before) return {};
  return write_task_metadata(path, metadata);
}

}  // namespace quillfen
