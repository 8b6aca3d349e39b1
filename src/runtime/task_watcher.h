#pragma once

#include <chrono>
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

namespace quillfen {

// One task as the task list and the watcher see it: OpenClaw's job row merged with the
// program's metadata.
struct CronTaskSnapshot {
  TaskItem item;
  // OpenClaw's last-run value as text, unchanged; the watcher compares it.
  std::optional<std::string> last_run_value;

  bool operator==(const CronTaskSnapshot&) const = default;
};

// Runs `cron list --all --json` and merges its rows with the task metadata. Does not
// start the gateway.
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

// The five-line prompt that replays a task run through the agent.
std::string task_run_prompt(const CronTaskSnapshot& snapshot);

// What one watch cycle needs; the defaults talk to OpenClaw, tests inject their own.
struct CronTaskWatchCycle {
  std::function<bool()> gateway_listening;
  std::function<Result<std::vector<CronTaskSnapshot>>()> list_snapshots;
  std::function<void(const CronTaskSnapshot&)> announce;
};

// The watcher's memory between cycles; it lives only in the watcher thread.
struct CronTaskWatcherMemory {
  std::map<std::string, std::string> last_runs;
  // Tasks that were enabled in the last successful cycle.
  std::set<std::string> enabled;
  bool initialised = false;
};

// One cycle: skipped (memory unchanged) when the gateway is down or the list fails;
// otherwise announces every enabled task whose last run changed, then remembers. A
// once-task that was enabled before counts as enabled: OpenClaw switches it off as it
// runs it.
void run_cron_task_watch_cycle(CronTaskWatcherMemory& memory, const CronTaskWatchCycle& cycle);

// The cycle that lists OpenClaw's jobs and replays runs for `app`.
CronTaskWatchCycle default_cron_task_watch_cycle(const RuntimeManager& manager,
                                                 const std::shared_ptr<AppHandle>& app);

// Announces one run: a notice for a task without a prompt, else the seed transcript and
// a chat stream in "task-<id>".
void announce_cron_task_run(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                            const CronTaskSnapshot& snapshot);

// Sleeps `interval`, runs a cycle, and again, for as long as `keep_watching` says so
// (the application's watcher never stops).
void run_cron_task_watcher(std::chrono::milliseconds interval, const CronTaskWatchCycle& cycle,
                           const std::function<bool()>& keep_watching);
// The watcher thread's body: forever, every cron_watcher_interval.
[[noreturn]] void run_cron_task_watcher(RuntimeManager manager, std::shared_ptr<AppHandle> app);

// Starts the watcher thread once per process; later calls do nothing.
Status start_cron_task_watcher(RuntimeManager& manager, std::shared_ptr<AppHandle> app);

}  // namespace quillfen
