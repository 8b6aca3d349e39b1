/*
 * Builds the task list by merging the gateway's job rows with the program's task metadata, and
 * runs the watcher that announces finished scheduled runs in each task's conversation.
 * snapshot_from_row reads each field from a list of candidate keys and prefers non-blank metadata;
 * jobs that only the metadata knows are shown as disabled. Each watcher cycle checks the gateway,
 * fetches the newest runs, moves the on-disk ledger past them under its file lock and only then
 * emits chat events for the new ones. start_cron_task_watcher uses a flag in the manager's shared
 * state so a process starts the thread once.
 */
#include "runtime/task_watcher.h"

#include <algorithm>
#include <thread>

#include "base/background.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "runtime/chat.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/sessions.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace {

// Units that interval_from_millis tries from largest to smallest.
constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kHourMs = 60 * kMinuteMs;
constexpr std::uint64_t kDayMs = 24 * kHourMs;

// A value under the runtime's own `…AtMs` key: the raw text for the watcher, and a
// readable local time for the labels.
struct RunTime {
  std::string raw;
  std::string label;
};

// A value under any of given_keys wins and serves as both raw and label. Otherwise the millisecond
// key is read as text for raw; the label is formatted as local time only when that key also reads
// as an unsigned integer, and otherwise repeats the raw text.
std::optional<RunTime> read_run_time(const nlohmann::json& row,
                                     const std::vector<std::string>& given_keys,
                                     const std::string& runtime_millis_key) {
  if (auto given = read_string_field(row, given_keys)) return RunTime{*given, *given};
  auto raw = read_string_field(row, {runtime_millis_key});
  if (!raw) return std::nullopt;
  if (auto millis = read_u64_field(row, {runtime_millis_key})) {
    return RunTime{*raw, platform::format_local_minutes(*millis)};
  }
  return RunTime{*raw, *raw};
}

// Text under a named key wins. Otherwise schedule.everyMs is converted, so 1800000 becomes "30m",
// and an everyMs of 0 yields nothing.
std::optional<std::string> read_interval(const nlohmann::json& row) {
  if (auto given = read_string_field(row, {"every", "schedule.every", "interval"})) return given;
  if (auto millis = read_u64_field(row, {"schedule.everyMs"})) return interval_from_millis(*millis);
  return std::nullopt;
}

// enabled takes priority over disabled. A non-object row, or one with neither key as a boolean,
// counts as enabled.
bool row_enabled(const nlohmann::json& row) {
  if (!row.is_object()) return true;
  if (auto enabled = row.find("enabled"); enabled != row.end() && enabled->is_boolean()) {
    return enabled->get<bool>();
  }
  if (auto disabled = row.find("disabled"); disabled != row.end() && disabled->is_boolean()) {
    return !disabled->get<bool>();
  }
  return true;
}

// Returns a reference into metadata or to derived, so the result must be copied before either goes
// away; blank metadata text falls back to derived.
const std::string& chosen(const CronTaskMetadata* metadata, std::string CronTaskMetadata::*member,
                          const std::string& derived) {
  if (metadata != nullptr && !text::is_blank(metadata->*member)) return metadata->*member;
  return derived;
}

CronTaskSnapshot snapshot_from_row(const nlohmann::json& row, const CronTaskMetadataMap& all) {
  std::string id = read_string_field(row, {"id"}).value_or("unknown");
  const CronTaskMetadata* metadata = nullptr;
  // A row without an id is listed as "unknown" but never matched against the metadata, so an entry
  // keyed "unknown" is not attached to it.
  if (read_string_field(row, {"id"})) {
    if (auto found = all.find(id); found != all.end()) metadata = &found->second;
  }
  std::string name = read_string_field(row, {"name", "title"}).value_or(id);
  std::string description = read_string_field(row, {"description"}).value_or("");
  std::string prompt = read_string_field(row, {"message", "payload.message", "payload.text",
                                               "payload.content", "prompt"})
                           .value_or("");
  auto last_run = read_run_time(row,
                                {"lastRunAt", "last_run_at", "lastRun", "last_run",
                                 "runtime.lastRunAt", "runtime.last_run_at"},
                                "state.lastRunAtMs");
  auto next_run = read_run_time(row,
                                {"nextRunAt", "next_run_at", "nextRun", "next_run",
                                 "runtime.nextRunAt", "runtime.next_run_at"},
                                "state.nextRunAtMs");
  auto cron_expr = read_string_field(
      row, {"cron", "schedule.cron", "schedule.expression", "expression", "schedule.expr"});
  auto interval = read_interval(row);
  auto run_at = read_string_field(row, {"at", "schedule.at", "runAt", "run_at"});

  // The first schedule kind found decides the mode: cron, then interval, then once. A row with
  // none still counts as cron and gets the bare "Cron" label.
  std::string mode = cron_expr ? "cron" : interval ? "interval" : run_at ? "once" : "cron";
  std::string label;
  if (mode == "once") {
    label = "一次性";
  } else if (mode == "interval") {
    // Dereferencing is fine here because the mode is interval only when an interval was read.
    label = interval_schedule_label(*interval);
  } else {
    label = cron_expr ? "Cron: " + *cron_expr : "Cron";
  }

  CronTaskSnapshot snapshot;
  snapshot.item.id = id;
  // Non-blank metadata overrides the gateway's text, while enabled and status always come from the
  // row itself.
  snapshot.item.title = chosen(metadata, &CronTaskMetadata::title, name);
  snapshot.item.description = chosen(metadata, &CronTaskMetadata::description, description);
  snapshot.item.prompt = chosen(metadata, &CronTaskMetadata::prompt, prompt);
  snapshot.item.enabled = row_enabled(row);
  snapshot.item.status = snapshot.item.enabled ? "idle" : "disabled";
  snapshot.item.schedule_mode = chosen(metadata, &CronTaskMetadata::schedule_mode, mode);
  snapshot.item.schedule_label = chosen(metadata, &CronTaskMetadata::schedule_label, label);
  snapshot.item.last_run_label = last_run ? last_run->label + " 执行" : "未执行";
  snapshot.item.next_run_label = next_run ? next_run->label : "待触发";
  // Only row snapshots carry a last-run value; metadata-only snapshots leave it empty.
  if (last_run) snapshot.last_run_value = last_run->raw;
  return snapshot;
}

// A job the gateway does not list: it is shown disabled with fixed run labels, built from the
// metadata alone.
CronTaskSnapshot snapshot_from_metadata(const std::string& id, const CronTaskMetadata& metadata) {
  CronTaskSnapshot snapshot;
  snapshot.item.id = id;
  snapshot.item.title = metadata.title;
  snapshot.item.description = metadata.description;
  snapshot.item.prompt = metadata.prompt;
  snapshot.item.status = "disabled";
  snapshot.item.enabled = false;
  snapshot.item.schedule_mode = metadata.schedule_mode;
  snapshot.item.schedule_label = metadata.schedule_label;
  snapshot.item.last_run_label = "未执行";
  snapshot.item.next_run_label = "已停用";
  return snapshot;
}

// An unsigned decimal within 32 bits: digits only, after an optional "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Example: "+42" gives 42. "4294967296" fails at its last digit, and the 64-bit accumulator
  // cannot overflow because the value stays at most UINT32_MAX before each step.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The byte where the last UTF-8 character of `text` begins.
std::size_t last_char_start(std::string_view text) {
  // The text must not be empty. The loop steps back over continuation bytes (10xxxxxx), so "30m"
  // gives 2 and a final multi-byte character gives the index of its lead byte.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

// Rows sharing an id each get a snapshot. Metadata entries that no row lists follow in the map's
// key order.
std::vector<CronTaskSnapshot> build_cron_task_snapshots(const std::vector<nlohmann::json>& rows,
                                                        const CronTaskMetadataMap& metadata) {
  std::vector<CronTaskSnapshot> snapshots;
  std::set<std::string> listed;
  for (const auto& row : rows) {
    snapshots.push_back(snapshot_from_row(row, metadata));
    listed.insert(snapshots.back().item.id);
  }
  for (const auto& [id, entry] : metadata) {
    if (!listed.contains(id)) snapshots.push_back(snapshot_from_metadata(id, entry));
  }
  return snapshots;
}

// Either read failing returns its error and no partial list.
Result<std::vector<CronTaskSnapshot>> list_cron_task_snapshots(const RuntimeManager& manager) {
  auto rows = TRY(list_cron_job_rows(manager));
  auto metadata = TRY(read_task_metadata(manager.paths().tasks_file));
  return build_cron_task_snapshots(rows, metadata);
}

// Trace of " 2H ": trimmed to "2H", lowered to "2h", unit "h", count 2, giving the hour form.
// "30s" has an unmatched unit, and "m" is too short; both fall back to "Every " with the trimmed
// text in its original case. The count prints as parsed, so "007h" uses 7.
std::string interval_schedule_label(const std::string& value) {
  std::string text = std::string(text::trim(value));
  std::string lower = ascii_lower(text);
  if (lower.size() < 2) return "Every " + text;
  std::size_t unit_start = last_char_start(lower);
  std::string_view unit = std::string_view(lower).substr(unit_start);
  auto count = parse_u32(std::string_view(lower).substr(0, unit_start));
  if (count) {
    std::string n = std::to_string(*count);
    if (unit == "d") return "每" + n + "天";
    if (unit == "h") return "每" + n + "小时";
    if (unit == "m") return "每" + n + "分钟";
  }
  return "Every " + text;
}

// Example: 90000 is not a whole number of minutes, so it gives "90s", and 1500 gives "1500ms"; 0
// gives nothing.
std::optional<std::string> interval_from_millis(std::uint64_t millis) {
  if (millis == 0) return std::nullopt;
  if (millis % kDayMs == 0) return std::to_string(millis / kDayMs) + "d";
  if (millis % kHourMs == 0) return std::to_string(millis / kHourMs) + "h";
  if (millis % kMinuteMs == 0) return std::to_string(millis / kMinuteMs) + "m";
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

namespace {

constexpr const char* kLedgerWhat = "task announcements";
// One page of the newest runs of all jobs; far more than finish between two cycles.
constexpr int kRecentRunsLimit = 200;

}  // namespace

std::filesystem::path announced_runs_path(const RuntimePaths& paths) {
  return paths.state_dir / "tarnby-task-announcements.json";
}

Result<AnnouncedRuns> read_announced_runs(const std::filesystem::path& path) {
  AnnouncedRuns runs;
  std::error_code error;
  // An error from exists also counts as missing, so the ledger then starts over in learning mode.
  if (!std::filesystem::exists(path, error)) return runs;
  auto content = platform::read_file(path);
  if (!content) {
    return fail(std::string("Failed to read ") + kLedgerWhat + " " + path.string() + ": " +
                content.error());
  }
  auto parse_error = [&](const std::string& what) {
    return fail(std::string("Failed to parse ") + kLedgerWhat + " " + path.string() + ": " + what);
  };
  // The non-throwing parse returns a discarded value on bad text, which the object check below
  // rejects.
  auto document = nlohmann::json::parse(*content, nullptr, false);
  if (!document.is_object()) return parse_error("expected a JSON object");
  auto initialised = document.find("initialised");
  auto jobs = document.find("jobs");
  if (initialised == document.end() || !initialised->is_boolean() || jobs == document.end() ||
      !jobs->is_object()) {
    return parse_error("expected members initialised and jobs");
  }
  runs.initialised = initialised->get<bool>();
  for (const auto& [job, ts] : jobs->items()) {
    // Negative and fractional times are rejected, so every stored mark fits std::uint64_t.
    if (!ts.is_number_unsigned()) return parse_error("time of " + job + " is not a whole number");
    runs.last_ts[job] = ts.get<std::uint64_t>();
  }
  return runs;
}

Status write_announced_runs(const std::filesystem::path& path, const AnnouncedRuns& runs) {
  TRY_VOID(ensure_parent_dir(path));
  nlohmann::json jobs = nlohmann::json::object();
  for (const auto& [job, ts] : runs.last_ts) jobs[job] = ts;
  nlohmann::json document = {{"initialised", runs.initialised}, {"jobs", std::move(jobs)}};
  std::string text;
  try {
    // dump throws on job ids that are not valid UTF-8, hence the try.
    text = document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("Failed to serialize ") + kLedgerWhat + " " + path.string() + ": " +
                error.what());
  }
  if (auto written = platform::write_file_atomic(path, text); !written) {
    return fail(std::string("Failed to write ") + kLedgerWhat + " " + path.string() + ": " +
                written.error());
  }
  return {};
}

std::vector<CronTaskRunRecord> take_runs_to_announce(AnnouncedRuns& ledger,
                                                     std::vector<CronTaskRunRecord> recent) {
  // Ascending time makes the news oldest first; the stable sort keeps the scheduler's order for
  // equal times.
  std::stable_sort(recent.begin(), recent.end(),
                   [](const auto& left, const auto& right) { return left.ts < right.ts; });
  std::vector<CronTaskRunRecord> news;
  // Captured before initialised is set, so the first call only records marks and returns nothing.
  bool learning = !ledger.initialised;
  ledger.initialised = true;
  for (auto& run : recent) {
    // Example: ledger {a:100} with runs a@100, a@150, b@50. a@100 is passed over, a@150 is news
    // and moves a to 150, and b is new, so b@50 is news and b is marked 50.
    auto [seen, inserted] = ledger.last_ts.try_emplace(run.task_id, 0);
    if (!inserted && run.ts <= seen->second) continue;
    // A job's runs are logged one after the other, so a time past the mark is a new run.
    seen->second = std::max(seen->second, run.ts);
    // Skipped runs still move the mark, so they are never reconsidered later.
    if (learning || run.status == "skipped") continue;
    news.push_back(std::move(run));
  }
  return news;
}

// Each chunk ends just after a line feed, and the last one may have none. "a\nb" gives "a\n" and
// "b"; empty text gives no chunks.
std::vector<std::string> reply_chunks(const std::string& text) {
  std::vector<std::string> chunks;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  return chunks;
}

void run_cron_task_watch_cycle(const CronTaskWatchCycle& cycle) {
  // The watcher never starts the gateway; it waits for someone else to.
  if (!cycle.gateway_listening()) return;
  auto recent = cycle.recent_runs();
  if (!recent) return;
  // The ledger is stored before anything is shown, so a storage failure announces nothing, and the
  // same runs come back as news on the next cycle.
  auto news = cycle.edit_ledger([&](AnnouncedRuns& ledger) {
    return take_runs_to_announce(ledger, std::move(*recent));
  });
  if (!news) return;
  for (const auto& run : *news) cycle.announce(run);
}

Result<std::vector<CronTaskRunRecord>> recent_cron_task_runs(const RuntimeManager& manager) {
  // Only one page is asked for, so runs beyond the newest kRecentRunsLimit between two cycles are
  // never seen.
  auto payload = TRY(cron_gateway_request(
      manager, "cron.runs", {{"scope", "all"}, {"limit", kRecentRunsLimit}, {"sortDir", "desc"}}));
  return parse_cron_runs_page(payload);
}

CronTaskWatchCycle default_cron_task_watch_cycle(const RuntimeManager& manager,
                                                 const std::shared_ptr<AppHandle>& app) {
  std::filesystem::path ledger_path = announced_runs_path(manager.paths());
  // Each lambda captures manager and app by value, so the cycle stays usable after the caller's
  // objects are gone.
  return CronTaskWatchCycle{
      .gateway_listening = [manager] { return gateway_online(manager); },
      .recent_runs = [manager] { return recent_cron_task_runs(manager); },
      .edit_ledger =
          [ledger_path](const std::function<std::vector<CronTaskRunRecord>(AnnouncedRuns&)>& change)
          -> Result<std::vector<CronTaskRunRecord>> {
        TRY_VOID(ensure_parent_dir(ledger_path));
        // Two instances of the program must not both announce the same run.
        auto lock = platform::FileLock::acquire(ledger_path);
        if (!lock) return fail(lock.error());
        AnnouncedRuns ledger = TRY(read_announced_runs(ledger_path));
        AnnouncedRuns before = ledger;
        auto news = change(ledger);
        // The file is written only when the change moved the ledger, so quiet cycles leave it
        // untouched.
        if (ledger != before) TRY_VOID(write_announced_runs(ledger_path, ledger));
        return news;
      },
      .announce =
          [manager, app](const CronTaskRunRecord& run) {
            announce_cron_task_run(manager, app, run);
          }};
}

void announce_cron_task_run(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                            const CronTaskRunRecord& run) {
  // Without an app there is nowhere to show the run, so the run is dropped, although the ledger
  // already counts it as announced.
  if (!app) return;
  std::string session = "task-" + run.task_id;
  // The session is fixed per job, and the stream id is made distinct by the current time in
  // milliseconds.
  std::string stream = session + "-" + std::to_string(platform::now_millis());
  for (const auto& chunk : reply_chunks(cron_run_answer_text(manager.paths(), run))) {
    emit_chat_chunk(*app, stream, session, chunk);
  }
  emit_chat_done(*app, stream, session);
}

void run_cron_task_watcher(std::chrono::milliseconds interval, const CronTaskWatchCycle& cycle,
                           const std::function<bool()>& keep_watching) {
  // keep_watching is checked before each sleep, so a false result at the start runs no cycle, and
  // a cycle still runs after a sleep that began while it was true.
  while (keep_watching()) {
    std::this_thread::sleep_for(interval);
    run_cron_task_watch_cycle(cycle);
  }
}

void run_cron_task_watcher(RuntimeManager manager, std::shared_ptr<AppHandle> app) {
  CronTaskWatchCycle cycle = default_cron_task_watch_cycle(manager, app);
  for (;;) {
    // The interval is read from manager.settings() on every turn of the loop.
    std::this_thread::sleep_for(manager.settings().cron_watcher_interval);
    run_cron_task_watch_cycle(cycle);
  }
}

Status start_cron_task_watcher(RuntimeManager& manager, std::shared_ptr<AppHandle> app) {
  // The flag is read and set in one locked step, so of several concurrent callers only the first
  // goes on to spawn.
  bool already_started = manager.inner().cron_watcher_started.with_locked([](bool& started) {
    bool was = started;
    started = true;
    return was;
  });
  if (already_started) return {};
  auto spawned = spawn_service(
      "the task watcher", [manager, app = std::move(app)] { run_cron_task_watcher(manager, app); });
  // A later call may try again.
  if (!spawned) manager.inner().cron_watcher_started.set(false);
  return spawned;
}

}  // namespace quillfen
