#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace quillfen {

// What the user entered for one task the program created, keyed in the task
// metadata file by OpenClaw's job id.
struct CronTaskMetadata {
  std::string title;
  std::string description;
  std::string prompt;
  std::string schedule_mode;
  std::string schedule_label;
  std::optional<std::uint32_t> interval_value;
  std::optional<std::string> interval_unit;
  std::optional<std::string> cron_expr;
  std::optional<std::string> run_at;

  bool operator==(const CronTaskMetadata&) const = default;
};

using CronTaskMetadataMap = std::map<std::string, CronTaskMetadata>;

// Keys in the file's order: title, description, prompt, scheduleMode, scheduleLabel,
// intervalValue, intervalUnit, cronExpr, runAt.
Json to_json(const CronTaskMetadata& metadata);
// Missing members read as empty (or null); a member of the wrong type is an error.
Result<CronTaskMetadata> cron_task_metadata_from_json(const nlohmann::json& value);

// A missing file reads as an empty map; read and parse failures are reported.
Result<CronTaskMetadataMap> read_task_metadata(const std::filesystem::path& path);
// Replaces the file atomically: pretty-printed, one line feed at the end.
Status write_task_metadata(const std::filesystem::path& path, const CronTaskMetadataMap& map);
// One read-change-write of the file under its file lock, so that edits from other
// processes are not lost; a change that changes nothing writes nothing.
Status edit_task_metadata(const std::filesystem::path& path,
                          const std::function<void(CronTaskMetadataMap&)>& change);

}  // namespace quillfen
