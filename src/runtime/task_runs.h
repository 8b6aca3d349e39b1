#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// One run of one job as OpenClaw's scheduler logged it.
struct CronTaskRunRecord {
  // The job the run belongs to.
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

// One run-log entry (an entry of `cron.runs`) of job `task_id`.
CronTaskRunRecord cron_task_run_record_from_json(const nlohmann::json& entry,
                                                 const std::string& task_id);

// The entries of a `cron.runs` answer, each with the job its own "jobId" names; entries
// without one are left out.
std::vector<CronTaskRunRecord> parse_cron_runs_page(const nlohmann::json& payload);

// The offset of the next page of a paged gateway answer ("hasMore", "nextOffset").
std::optional<std::uint64_t> next_page_offset(const nlohmann::json& payload);

// At most this many runs, the newest, are read for one history.
inline constexpr std::size_t kMaxCronRunsRead = 2000;

// The runs OpenClaw's scheduler logged, of one job or of every job when `task_id` is
// absent, oldest first (equal times in the scheduler's order), read page by page over
// the gateway connection (`cron.runs`). The gateway is not started for it: a gateway
// that does not answer fails the read.
Result<std::vector<CronTaskRunRecord>> fetch_cron_task_runs(
    const RuntimeManager& manager, const std::optional<std::string>& task_id);

}  // namespace quillfen
