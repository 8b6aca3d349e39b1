#include "runtime/task_watcher.h"

#include <thread>

#include "base/background.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "runtime/chat.h"
#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/sessions.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace {

constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kHourMs = 60 * kMinuteMs;
constexpr std::uint64_t kDayMs = 24 * kHourMs;

// A value under the runtime's own `…AtMs` key: the raw text for the watcher, and a
// readable local time for the labels.
struct RunTime {
  std::string raw;
  std::string label;
};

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

std::optional<std::string> read_interval(const nlohmann::json& row) {
  if (auto given = read_string_field(row, {"every", "schedule.every", "interval"})) return given;
  if (auto millis = read_u64_field(row, {"schedule.everyMs"})) return interval_from_millis(*millis);
  return std::nullopt;
}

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

const std::string& chosen(const CronTaskMetadata* metadata, std::string CronTaskMetadata::*member,
                          const std::string& derived) {
  if (metadata != nullptr && !text::is_blank(metadata->*member)) return metadata->*member;
  return derived;
}

CronTaskSnapshot snapshot_from_row(const nlohmann::json& row, const CronTaskMetadataMap& all) {
  std::string id = read_string_field(row, {"id"}).value_or("unknown");
  const CronTaskMetadata* metadata = nullptr;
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

  std::string mode = cron_expr ? "cron" : interval ? "interval" : run_at ? "once" : "cron";
  std::string label;
  if (mode == "once") {
    label = "一次性";
  } else if (mode == "interval") {
    label = interval_schedule_label(*interval);
  } else {
    label = cron_expr ? "Cron: " + *cron_expr : "Cron";
  }

  CronTaskSnapshot snapshot;
  snapshot.item.id = id;
  snapshot.item.title = chosen(metadata, &CronTaskMetadata::title, name);
  snapshot.item.description = chosen(metadata, &CronTaskMetadata::description, description);
  snapshot.item.prompt = chosen(metadata, &CronTaskMetadata::prompt, prompt);
  snapshot.item.enabled = row_enabled(row);
  snapshot.item.status = snapshot.item.enabled ? "idle" : "disabled";
  snapshot.item.schedule_mode = chosen(metadata, &CronTaskMetadata::schedule_mode, mode);
  snapshot.item.schedule_label = chosen(metadata, &CronTaskMetadata::schedule_label, label);
  snapshot.item.last_run_label = last_run ? last_run->label + " 执行" : "未执行";
  snapshot.item.next_run_label = next_run ? next_run->label : "待触发";
  if (last_run) snapshot.last_run_value = last_run->raw;
  return snapshot;
}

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

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The byte where the last UTF-8 character of `text` begins.
std::size_t last_char_start(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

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

Result<std::vector<CronTaskSnapshot>> list_cron_task_snapshots(const RuntimeManager& manager) {
  // Without --all the runtime leaves disabled jobs out of the list.
  std::string output = TRY(run_cron_cli(manager, {"cron", "list", "--all", "--json"}));
  auto document = parse_json_from_mixed_output(output);
  if (!document) return fail("Failed to parse cron list response: " + document.error());
  auto rows = parse_cron_rows(*document);
  auto metadata = TRY(read_task_metadata(manager.paths().tasks_file));
  return build_cron_task_snapshots(rows, metadata);
}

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

std::optional<std::string> interval_from_millis(std::uint64_t millis) {
  if (millis == 0) return std::nullopt;
  if (millis % kDayMs == 0) return std::to_string(millis / kDayMs) + "d";
  if (millis % kHourMs == 0) return std::to_string(millis / kHourMs) + "h";
  if (millis % kMinuteMs == 0) return std::to_string(millis / kMinuteMs) + "m";
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

std::string task_run_prompt(const CronTaskSnapshot& snapshot) {
  return "定时任务：" + snapshot.item.title + "\n" +
         "你现在是桌面助手，以下是自动触发的定时任务，请直接回复给用户可读结果。\n" + "任务名称：" +
         snapshot.item.title + "\n" + "任务描述：" + snapshot.item.description + "\n" + "任务指令：" +
         snapshot.item.prompt;
}

void run_cron_task_watch_cycle(CronTaskWatcherMemory& memory, const CronTaskWatchCycle& cycle) {
  // The watcher never starts the gateway; it waits for someone else to.
  if (!cycle.gateway_listening()) return;
  auto snapshots = cycle.list_snapshots();
  if (!snapshots) return;
  std::map<std::string, std::string> last_runs;
  std::set<std::string> enabled;
  for (const auto& snapshot : *snapshots) {
    if (snapshot.item.enabled) enabled.insert(snapshot.item.id);
    if (!snapshot.last_run_value) continue;
    last_runs[snapshot.item.id] = *snapshot.last_run_value;
    bool switched_off_by_its_run =
        snapshot.item.schedule_mode == "once" && memory.enabled.contains(snapshot.item.id);
    if (!(snapshot.item.enabled || switched_off_by_its_run) || !memory.initialised) continue;
    auto previous = memory.last_runs.find(snapshot.item.id);
    if (previous != memory.last_runs.end() && previous->second == *snapshot.last_run_value) {
      continue;
    }
    cycle.announce(snapshot);
  }
  memory.last_runs = std::move(last_runs);
  memory.enabled = std::move(enabled);
  memory.initialised = true;
}

CronTaskWatchCycle default_cron_task_watch_cycle(const RuntimeManager& manager,
                                                 const std::shared_ptr<AppHandle>& app) {
  return CronTaskWatchCycle{
      .gateway_listening = [manager] { return gateway_online(manager); },
      .list_snapshots = [manager] { return list_cron_task_snapshots(manager); },
      .announce =
          [manager, app](const CronTaskSnapshot& snapshot) {
            announce_cron_task_run(manager, app, snapshot);
          }};
}

void announce_cron_task_run(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                            const CronTaskSnapshot& snapshot) {
  std::string session = "task-" + snapshot.item.id;
  std::string stream = session + "-" + std::to_string(platform::now_millis());
  if (text::is_blank(snapshot.item.prompt)) {
    if (app) {
      emit_chat_chunk(*app, stream, session, "任务「" + snapshot.item.title + "」已按计划执行。\n");
      emit_chat_done(*app, stream, session);
    }
    return;
  }
  std::string prompt = task_run_prompt(snapshot);
  std::string title = std::string(text::trim(snapshot.item.title));
  std::string headline = "定时任务：" + (title.empty() ? snapshot.item.id : title);
  std::string seed_text = clean_history_message_text(prompt);
  if (text::is_blank(seed_text)) seed_text = headline;

  // The seed is a courtesy for the conversation view; the replay goes on without it.
  const RuntimePaths& paths = manager.paths();
  std::string seed_timestamp = "task-" + std::to_string(platform::now_millis());
  if (auto seed = format_seed_transcript(session, seed_timestamp, paths.state_dir, seed_text)) {
    auto transcript = session_transcript_path(paths, session);
    if (ensure_parent_dir(transcript)) (void)platform::write_file_atomic(transcript, *seed);
  }
  (void)send_chat_stream_for_agent_session(manager, app, stream, session, prompt);
}

void run_cron_task_watcher(std::chrono::milliseconds interval, const CronTaskWatchCycle& cycle,
                           const std::function<bool()>& keep_watching) {
  CronTaskWatcherMemory memory;
  while (keep_watching()) {
    std::this_thread::sleep_for(interval);
    run_cron_task_watch_cycle(memory, cycle);
  }
}

void run_cron_task_watcher(RuntimeManager manager, std::shared_ptr<AppHandle> app) {
  CronTaskWatcherMemory memory;
  CronTaskWatchCycle cycle = default_cron_task_watch_cycle(manager, app);
  for (;;) {
    std::this_thread::sleep_for(manager.settings().cron_watcher_interval);
    run_cron_task_watch_cycle(memory, cycle);
  }
}

Status start_cron_task_watcher(RuntimeManager& manager, std::shared_ptr<AppHandle> app) {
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
