#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillfen {

// One run of one job as OpenClaw's scheduler logged it.
struct CronTaskRunRecord {
  // The job the run-log file belongs to (its file name without ".jsonl").
  std::string task_id;
  std::optional<std::string> session_id;
  // Milliseconds since the Unix epoch; 0 when the line has no time.
  std::uint64_t ts = 0;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<bool> delivered;
  std::optional<std::string> delivery_status;
  std::optional<std::string> delivery_error;
  // The runtime's id of the run, when it logged one.
  std::optional<std::string> run_id;

  bool operator==(const CronTaskRunRecord&) const = default;
};

// One run-log entry (a line of the file, or an entry of `cron.runs`) of job `task_id`.
CronTaskRunRecord cron_task_run_record_from_json(const nlohmann::json& entry,
                                                 const std::string& task_id);

// The entries of a `cron.runs` answer, each with the job its own "jobId" names; entries
// without one are left out.
std::vector<CronTaskRunRecord> parse_cron_runs_page(const nlohmann::json& payload);

// `state_dir`/cron/runs
std::filesystem::path cron_runs_dir_path(const std::filesystem::path& state_dir);

// The records of one task, or of every task when `task_id` is absent, in ascending
// `ts` order (records with equal times keep directory, then line order). A missing
// runs directory is an empty history.
Result<std::vector<CronTaskRunRecord>> read_cron_task_run_records(
    const std::filesystem::path& state_dir, const std::optional<std::string>& task_id);

// Appends the records of one run-log file, each marked with `task_id`. A missing file
// appends nothing; blank, unreadable or invalid lines are skipped.
Status append_cron_task_run_records(std::vector<CronTaskRunRecord>& records,
                                    const std::string& task_id, const std::filesystem::path& path);

}  // namespace quillfen
