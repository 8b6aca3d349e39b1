/*
 * Reads the scheduler's run history through the gateway's cron.runs call and turns each entry into
 * a CronTaskRunRecord. parse_cron_runs_page keeps the entries that name a job, and
 * next_page_offset decides whether another page follows. fetch_cron_task_runs asks for pages from
 * offset 0 until the answer stops, stalls or the record cap is reached, then orders the records
 * oldest first.
 */
#include "runtime/task_runs.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/cli_bridge.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace {

// The largest page `cron.runs` gives.
constexpr int kCronRunsPageSize = 200;

}  // namespace

// Each field is left empty when its key is missing; the time tries ts and then runAtMs, and falls
// back to 0.
CronTaskRunRecord cron_task_run_record_from_json(const nlohmann::json& line,
                                                 const std::string& task_id) {
  CronTaskRunRecord record;
  record.task_id = task_id;
  record.session_id = read_string_field(line, {"sessionId"});
  record.ts = read_u64_field(line, {"ts", "runAtMs"}).value_or(0);
  record.status = read_string_field(line, {"status"});
  record.summary = read_string_field(line, {"summary"});
  record.error = read_string_field(line, {"error"});
  // delivered is set only for a real boolean, so a string or number under that key leaves it unset
  // rather than guessed.
  if (line.is_object()) {
    auto delivered = line.find("delivered");
    if (delivered != line.end() && delivered->is_boolean())
      record.delivered = delivered->get<bool>();
  }
  record.delivery_status = read_string_field(line, {"deliveryStatus"});
  record.delivery_error = read_string_field(line, {"deliveryError"});
  record.run_id = read_string_field(line, {"runId"});
  return record;
}

std::vector<CronTaskRunRecord> parse_cron_runs_page(const nlohmann::json& payload) {
  std::vector<CronTaskRunRecord> records;
  // A malformed answer, meaning a non-object or an entries member that is missing or not an array,
  // yields no records instead of an error.
  if (!payload.is_object()) return records;
  auto entries = payload.find("entries");
  if (entries == payload.end() || !entries->is_array()) return records;
  for (const auto& entry : *entries) {
    auto job = read_string_field(entry, {"jobId"});
    if (!job) continue;
    records.push_back(cron_task_run_record_from_json(entry, *job));
  }
  return records;
}

// Paging goes on only when hasMore is literally true; a true hasMore with no readable nextOffset
// also ends it.
std::optional<std::uint64_t> next_page_offset(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto more = payload.find("hasMore");
  if (more == payload.end() || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
  return read_u64_field(payload, {"nextOffset"});
}

Result<std::vector<CronTaskRunRecord>> fetch_cron_task_runs(
    const RuntimeManager& manager, const std::optional<std::string>& task_id) {
  // Descending order puts the newest runs first, so stopping at the cap keeps the newest history.
  nlohmann::json params = {{"limit", kCronRunsPageSize}, {"sortDir", "desc"}};
  if (task_id) {
    params["scope"] = "job";
    params["id"] = *task_id;
  } else {
    params["scope"] = "all";
  }
  std::vector<CronTaskRunRecord> records;
  std::uint64_t offset = 0;
  // The cap is checked before each request, and a fetched page is always appended in full.
  while (records.size() < kMaxCronRunsRead) {
    params["offset"] = offset;
    auto payload = TRY(cron_gateway_request(manager, "cron.runs", params));
    for (auto& record : parse_cron_runs_page(payload)) {
      // A job's own history holds only its runs, whatever an entry claims.
      if (task_id && record.task_id != *task_id) continue;
      records.push_back(std::move(record));
    }
    auto next = next_page_offset(payload);
    // A page that does not move on would never end.
    if (!next || *next <= offset) break;
    offset = *next;
  }
  // Newest first from the scheduler; oldest first for the reader, equal times in the
  // scheduler's order.
  std::reverse(records.begin(), records.end());
  // Sorting by ts alone puts records without a time (ts 0) at the front.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& left, const auto& right) { return left.ts < right.ts; });
  return records;
}

}  // namespace quillfen
