#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/task_item.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"

namespace quillfen {

// One task as the task list and the watcher see it: OpenClaw's job row merged with the
// program's metadata.
struct CronTaskSnapshot {
  TaskItem item;
  // OpenClaw's last-run value as text, unchanged; the watcher compares it.
  std::optional<std::string> last_run_value;

  bool operator==(const CronTaskSnapshot&) const = default;
};

// Lists every job through the gateway (`cron.list`, disabled jobs included) and merges
// the rows with the task metadata. Does not start the gateway.
Result<std::vector<CronTaskSnapshot>> list_cron_task_snapshots(const RuntimeManager& manager);

// The merge itself: one snapshot per row in row order, then one per metadata entry
// that no row lists.
std::vector<CronTaskSnapshot> build_cron_task_snapshots(const std::vector<nlohmann::json>& rows,
                                                        const CronTaskMetadataMap& metadata);

// "30m" → "每30分钟", " 2H " → "每2小时", "1d" → "每1天"; anything else "Every <value>".
std::string interval_schedule_label(const std::string& value);

// The largest whole unit of a millisecond interval: 1800000 → "30m", 7200000 → "2h",
// 86400000 → "1d"; nothing when no whole minute fits.
std::optional<std::string> interval_from_millis(std::uint64_t millis);

// What the watcher has shown, kept in the state dir so that a restart shows no run twice.
struct AnnouncedRuns {
  // False until the first look at the run history: what had run before the watcher
  // ever looked is history, not news.
  bool initialised = false;
  // Job id → time (`ts`) of the newest run of the job that was announced or passed over.
  std::map<std::string, std::uint64_t> last_ts;

  bool operator==(const AnnouncedRuns&) const = default;
};

// `state_dir`/tarnby-task-announcements.json
std::filesystem::path announced_runs_path(const RuntimePaths& paths);
// A missing file is a watcher that never looked; an unreadable or invalid one an error.
Result<AnnouncedRuns> read_announced_runs(const std::filesystem::path& path);
// Replaces the file atomically.
Status write_announced_runs(const std::filesystem::path& path, const AnnouncedRuns& runs);

// The runs of `recent` that are news, oldest first, with `ledger` moved past them. The
// first look only learns. Skipped runs (nothing ran) are passed over silently.
std::vector<CronTaskRunRecord> take_runs_to_announce(AnnouncedRuns& ledger,
                                                     std::vector<CronTaskRunRecord> recent);

// The pieces a run's answer is streamed in: its lines, each with its line feed.
std::vector<std::string> reply_chunks(const std::string& text);

// What one watch cycle needs; the defaults talk to OpenClaw, tests inject their own.
struct CronTaskWatchCycle {
  std::function<bool()> gateway_listening;
  // The newest finished runs of every job.
  std::function<Result<std::vector<CronTaskRunRecord>>()> recent_runs;
  // Reads the ledger, lets the change move it on and stores it, as one step under the
  // ledger's file lock; the change's result is returned only when that all worked.
  std::function<Result<std::vector<CronTaskRunRecord>>(
      const std::function<std::vector<CronTaskRunRecord>(AnnouncedRuns&)>& change)>
      edit_ledger;
  std::function<void(const CronTaskRunRecord&)> announce;
};

// One cycle: skipped when the gateway is down or the history cannot be read; otherwise
// the ledger is moved past the new runs and stored first, then each is announced, so a
// run is never shown twice (a failure to store shows nothing now and retries later).
void run_cron_task_watch_cycle(const CronTaskWatchCycle& cycle);

// The newest finished runs of every job, from the gateway's `cron.runs`.
Result<std::vector<CronTaskRunRecord>> recent_cron_task_runs(const RuntimeManager& manager);

// The cycle that follows OpenClaw's run history and shows runs for `app`.
CronTaskWatchCycle default_cron_task_watch_cycle(const RuntimeManager& manager,
                                                 const std::shared_ptr<AppHandle>& app);

// Shows one run in its task's conversation "task-<job id>": the run's own answer as
// chat_chunk events, then one chat_done, under the stream id "task-<job id>-<ms>".
void announce_cron_task_run(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                            const CronTaskRunRecord& run);

// Sleeps `interval`, runs a cycle, and again, for as long as `keep_watching` says so
// (the application's watcher never stops).
void run_cron_task_watcher(std::chrono::milliseconds interval, const CronTaskWatchCycle& cycle,
                           const std::function<bool()>& keep_watching);
// The watcher thread's body: forever, every cron_watcher_interval.
[[noreturn]] void run_cron_task_watcher(RuntimeManager manager, std::shared_ptr<AppHandle> app);

// Starts the watcher thread once per process; later calls do nothing.
Status start_cron_task_watcher(RuntimeManager& manager, std::shared_ptr<AppHandle> app);

}  // namespace quillfen
