/*
 * Lists, titles, reads, renames and deletes the agent's conversations, which are JSONL transcripts
 * in the runtime's sessions directory. It also folds each scheduled task's run transcripts into a
 * single "task-<id>" conversation. list_session_rows joins several sources into rows sorted newest
 * first: task metadata, user metadata (titles and run-clearing times), the scheduler's jobs and
 * runs when a gateway answers, the session index, and a directory scan. list_recent_sessions
 * titles the first rows lazily. Edits to the user metadata file and the session index each run
 * under a file lock as read, change, then atomic write. Run transcripts are named by session id,
 * and an id is used as a path only after is_plain_file_name accepts it.
 */
#include "runtime/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

#include "base/syscall_error.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "runtime/cli_bridge.h"
#include "runtime/json_state_file.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

// Only this many newest rows are titled and returned by list_recent_sessions; titling reads each
// row's transcript, so the cap bounds file reads.
constexpr std::size_t kRecentSessionLimit = 12;
// Generated titles are cut to this many characters after whitespace is collapsed.
constexpr std::size_t kTitleLength = 42;
// Index key of the main agent session; bind_main_session_to_session_id rewrites only this entry
// and leaves the others as they are.
constexpr const char* kMainSessionKey = "agent:main:main";
constexpr const char* kSessionIndexWhat = "session index";

// Any successful stat counts, so a directory or a file of any kind is reported as existing.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A conversation id names a file only when it is one plain file name; anything else
// ("../x", "a/b") must never reach a file outside the sessions directory.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Calls `on_line` for each line of the file (without "\n", a "\r" before it removed),
// reading only as far as `on_line` asks (it returns false to stop). False when the file
// cannot be opened or read.
bool for_each_file_line(const fs::path& path,
                        const std::function<bool(std::string_view)>& on_line) {
  // The caller ignores the bool on some paths, so a failed open here looks the same as an empty
  // file to them.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // buffer holds the bytes not yet handed out, and start is the offset of the first unconsumed
  // byte, so consumed lines are not erased one by one.
  std::string buffer;
  std::size_t start = 0;
  bool eof = false;
  bool ok = true;
  char chunk[16384];
  for (;;) {
    // Whole lines are served from the buffer before any more is read. For example, "a\r\nb" at end
    // of file yields "a" and then "b".
    auto newline = buffer.find('\n', start);
    if (newline != std::string::npos) {
      std::string_view line(buffer.data() + start, newline - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = newline + 1;
      // Stopping early still closes the descriptor below, and ok stays true.
      if (!on_line(line)) break;
      continue;
    }
    if (eof) {
      // A last line with no trailing newline is still delivered; its return value is ignored
      // because reading ends here anyway.
      if (start < buffer.size()) on_line(std::string_view(buffer).substr(start));
      break;
    }
    // Only when no complete line remains is the consumed prefix dropped, so the buffer grows no
    // larger than one unfinished line plus one chunk.
    buffer.erase(0, start);
    start = 0;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried, not treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // On a read error, lines already delivered stay delivered; only the return value reports the
      // failure.
      ok = false;
      break;
    }
    if (got == 0) {
      eof = true;
      continue;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

// Lookup that tolerates any JSON shape: a non-object or an absent key both give null, so chains of
// member() calls need no type checks between them.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Treats null, non-string and different text alike as "not equal", so a record with a missing or
// mistyped field is simply skipped.
bool is_string_equal(const nlohmann::json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A title made only of whitespace counts as no title, so callers fall through to their next
// source.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Looks up a task's own stored title, trimmed; a missing task or a blank title gives nullopt.
std::optional<std::string> task_title(const CronTaskMetadataMap& tasks, const std::string& id) {
  auto it = tasks.find(id);
  if (it == tasks.end()) return std::nullopt;
  return non_blank_trimmed(it->second.title);
}

// Modification time in epoch milliseconds; 0 when unknown or before the epoch.
std::uint64_t modified_millis(const struct stat& info) {
  // A negative seconds value would wrap when cast to unsigned, so such times are reported as 0.
  if (info.st_mtim.tv_sec < 0) return 0;
  // Worked example: tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 ms.
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Names and times of OpenClaw's jobs, from the scheduler's job list.
struct JobInfo {
  // Job id to display name, and job id to a time in ms; a job appears in each map only if the
  // field was found.
  std::map<std::string, std::string> names;
  std::map<std::string, std::uint64_t> times;
};

// A job without an id is skipped; later jobs with the same id overwrite earlier entries.
JobInfo job_info(const std::vector<nlohmann::json>& jobs) {
  JobInfo info;
  for (const auto& job : jobs) {
    auto id = read_string_field(job, {"id"});
    if (!id) continue;
    if (auto name = read_string_field(job, {"name", "title"})) info.names[*id] = *name;
    if (auto time = read_u64_field(job, {"updatedAtMs", "state.lastRunAtMs", "createdAtMs"})) {
      info.times[*id] = *time;
    }
  }
  return info;
}

// What the scheduler knows, when a gateway answers; nothing otherwise (a listing goes
// on without it).
struct SchedulerView {
  // All runs the scheduler returned for every task, before any clearing filter is applied.
  std::vector<CronTaskRunRecord> runs;
  JobInfo jobs;
};

// Runs are fetched only after the job list succeeds. A failed run fetch leaves runs empty but
// keeps the job names and times.
SchedulerView read_scheduler(const RuntimeManager& manager) {
  SchedulerView view;
  auto jobs = list_cron_job_rows(manager);
  if (!jobs) return view;
  view.jobs = job_info(*jobs);
  view.runs = fetch_cron_task_runs(manager, std::nullopt).value_or(std::vector<CronTaskRunRecord>{});
  return view;
}

// Session id to job id of every run OpenClaw's session index files under a job
// ("agent:main:cron:<job>" and "agent:main:cron:<job>:run:<session>"): a run's
// transcript is the task's even when the scheduler is not asked.
std::map<std::string, std::string> cron_sessions_in_index(const RuntimePaths& paths) {
  // Example: the key "agent:main:cron:daily:run:abc" with sessionId "s1" maps "s1" to "daily".
  // Keys that are not objects or have no sessionId are skipped.
  std::map<std::string, std::string> sessions;
  auto index = read_json_file(session_index_path(paths));
  // A missing, unreadable or non-object index gives an empty map, not an error.
  if (!index || !index->is_object()) return sessions;
  constexpr std::string_view kMarker = ":cron:";
  for (const auto& [key, entry] : index->items()) {
    auto at = key.find(kMarker);
    if (at == std::string::npos) continue;
    std::string job = key.substr(at + kMarker.size());
    // find() returning npos keeps the whole rest, so "agent:main:cron:daily" also yields "daily".
    job = job.substr(0, job.find(':'));
    auto id = read_string_field(entry, {"sessionId"});
    if (job.empty() || !id) continue;
    // When two keys name the same session, the key iterated later wins.
    sessions[*id] = job;
  }
  return sessions;
}

// 0 means the runs of this row were never cleared.
std::uint64_t runs_cleared_until(const SessionMetadataMap& metadata, const std::string& row_id) {
  auto it = metadata.find(row_id);
  if (it == metadata.end()) return 0;
  return it->second.runs_cleared_until.value_or(0);
}

// The runs a task conversation shows: those after the user last deleted it.
bool run_is_shown(const CronTaskRunRecord& record, std::uint64_t cleared_until) {
  // Strictly later runs only: with cleared_until 1000, a run at ts 1000 is hidden and one at 1001
  // is shown.
  return cleared_until == 0 || record.ts > cleared_until;
}

}  // namespace

// Returns the user's stored title for a row id; an absent or whitespace-only title gives nullopt.
std::optional<std::string> metadata_title(const SessionMetadataMap& metadata,
                                          const std::string& id) {
  auto it = metadata.find(id);
  if (it == metadata.end()) return std::nullopt;
  return non_blank_trimmed(it->second.title);
}

// Builds the text shown for a run that has no assistant reply of its own.
std::string cron_run_fallback_text(const CronTaskRunRecord& record) {
  std::vector<std::string> taken;
  // Summary, then error, then delivery error; blank values are dropped and repeats are kept once.
  // For example, summary "ok" and error "ok" give just "ok".
  for (const auto* value : {&record.summary, &record.error, &record.delivery_error}) {
    auto trimmed = non_blank_trimmed(*value);
    if (!trimmed) continue;
    if (std::find(taken.begin(), taken.end(), *trimmed) != taken.end()) continue;
    taken.push_back(*trimmed);
  }
  if (taken.empty()) {
    // With nothing usable and all fields unset, the result is "Task run finished. Delivery:
    // unknown (delivery unknown).".
    std::string delivered = !record.delivered   ? "delivery unknown"
                            : *record.delivered ? "delivered"
                                                : "not delivered";
    return "Task run " + record.status.value_or("finished") +
           ". Delivery: " + record.delivery_status.value_or("unknown") + " (" + delivered + ").";
  }
  std::string joined;
  // Distinct texts are joined one per line, in the order collected above.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += taken[i];
  }
  return joined;
}

// Prefers the last non-blank assistant message in the run's transcript; a missing id, an unusable
// id, a load failure or a transcript without an answer all fall back to cron_run_fallback_text.
std::string cron_run_answer_text(const RuntimePaths& paths, const CronTaskRunRecord& record) {
  if (record.session_id && is_plain_file_name(*record.session_id)) {
    auto messages =
        load_transcript_messages_from_file(session_transcript_path(paths, *record.session_id));
    if (messages) {
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->role == "assistant" && !text::is_blank(it->text)) return it->text;
      }
    }
  }
  return cron_run_fallback_text(record);
}

Json to_json(const RecentSession& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["title"] = session.title;
  out["meta"] = session.meta;
  return out;
}

// The runtime's sessions directory under the state dir; transcripts and the index live together
// here.
fs::path session_transcripts_dir(const RuntimePaths& paths) {
  return paths.state_dir / "agents" / "main" / "sessions";
}

fs::path session_index_path(const RuntimePaths& paths) {
  return session_transcripts_dir(paths) / "sessions.json";
}

// No check is made on session_id here; callers pass only ids accepted by is_plain_file_name.
fs::path session_transcript_path(const RuntimePaths& paths, const std::string& session_id) {
  return session_transcripts_dir(paths) / (session_id + ".jsonl");
}

// A second location under the home dir, consulted by load_session_messages only when the primary
// transcript is absent.
fs::path secondary_session_transcript_path(const RuntimePaths& paths,
                                           const std::string& session_id) {
  return paths.openclaw_home_dir / ".openclaw" / "agents" / "main" / "sessions" /
         (session_id + ".jsonl");
}

// Returns the user and assistant messages in file order. A missing file gives an empty list; a
// file that exists but cannot be opened is an error.
Result<std::vector<SessionTranscriptMessage>> load_transcript_messages_from_file(
    const fs::path& path) {
  std::vector<SessionTranscriptMessage> messages;
  if (!path_exists(path)) return messages;
  // A stopped reply is stored twice: the gateway's copy (marked "openclawAbort") and the
  // run's own (stopReason "aborted"), on separate branches. The run's own is kept.
  enum class Copy { plain, abort_marker, aborted_run };
  // Parallel to messages: copies[i] records which kind of copy messages[i] is, so both vectors
  // must be pushed together.
  std::vector<Copy> copies;
  // The open is attempted here because for_each_file_line's result is ignored below; this is where
  // an unreadable file turns into an error.
  int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    return fail("Failed to read session transcript " + path.string() + ": " + errno_text(errno));
  }
  ::close(probe);
  for_each_file_line(path, [&](std::string_view raw) {
    // Lines OpenClaw is still writing, or that are not text, are skipped.
    if (!text::is_valid_utf8(raw)) return true;
    std::string_view line = text::trim(raw);
    if (line.empty()) return true;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !is_string_equal(member(record, "type"), "message")) return true;
    const nlohmann::json* message = member(record, "message");
    if (message == nullptr || !message->is_object()) return true;
    const nlohmann::json* role = member(*message, "role");
    // The role is known to be one of these two strings, so the get<std::string>() below cannot
    // throw.
    if (!is_string_equal(role, "user") && !is_string_equal(role, "assistant")) return true;
    std::string text;
    // content wins over errorMessage, so an error text is shown only for a message with no content
    // at all.
    if (const auto* content = member(*message, "content")) {
      text = extract_message_text(*content);
    } else if (const auto* error = member(*message, "errorMessage")) {
      text = extract_message_text(*error);
    }
    // Messages whose text is blank are dropped, together with their copy kind.
    if (!text::trim(text).empty()) {
      messages.push_back({role->get<std::string>(), std::move(text)});
      Copy copy = Copy::plain;
      if (member(*message, "openclawAbort") != nullptr) {
        copy = Copy::abort_marker;
      } else if (is_string_equal(member(*message, "stopReason"), "aborted")) {
        copy = Copy::aborted_run;
      }
      copies.push_back(copy);
    }
    return true;
  });
  // Treats two texts as the same reply when one trimmed text starts with the other, since one copy
  // may be cut short. For example, "Hello wor" and "Hello world" match.
  auto same_reply = [](std::string_view a, std::string_view b) {
    a = text::trim(a);
    b = text::trim(b);
    return a.starts_with(b) || b.starts_with(a);
  };
  std::vector<SessionTranscriptMessage> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool duplicate = false;
    // Only gateway abort copies are ever dropped, and only when an aborted-run copy of the same
    // reply exists anywhere in the file; plain messages always stay.
    if (copies[i] == Copy::abort_marker) {
      for (std::size_t j = 0; j < messages.size() && !duplicate; ++j) {
        duplicate = copies[j] == Copy::aborted_run && same_reply(messages[i].text, messages[j].text);
      }
    }
    if (!duplicate) kept.push_back(std::move(messages[i]));
  }
  return kept;
}

// Finds a short title in the first user text. An unparseable line, a message without an object, or
// user content that is not an array ends the search with whatever was found so far.
std::optional<std::string> transcript_title_candidate(const fs::path& path) {
  std::optional<std::string> candidate;
  // Only the lines up to the first usable user text are read: a long conversation
  // costs no more than a short one.
  for_each_file_line(path, [&](std::string_view line) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) return false;
    if (!is_string_equal(member(record, "type"), "message")) return true;
    const nlohmann::json* message = member(record, "message");
    if (message == nullptr) return false;
    if (!is_string_equal(member(*message, "role"), "user")) return true;
    const nlohmann::json* content = member(*message, "content");
    if (content == nullptr || !content->is_array()) return false;
    // Each text part is tried in turn; a part that yields an empty title leaves the search going.
    for (const auto& element : *content) {
      if (!is_string_equal(member(element, "type"), "text")) continue;
      const nlohmann::json* text_value = member(element, "text");
      if (text_value == nullptr || !text_value->is_string()) return false;
      const auto& full = text_value->get_ref<const std::string&>();
      std::optional<std::string> picked;
      std::size_t start = 0;
      // Takes the first line of the text that clean_history_line accepts and that does not look
      // like a code fence or JSON, judged by its first character.
      while (start <= full.size() && !picked) {
        auto end = full.find('\n', start);
        std::string_view piece = std::string_view(full).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (auto cleaned = clean_history_line(piece)) {
          char first = cleaned->front();
          if (!cleaned->starts_with("```") && first != '"' && first != '{' && first != '}') {
            picked = std::move(cleaned);
          }
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      std::string title =
          text::collapse_whitespace(picked ? *picked : clean_history_message_text(full));
      title = std::string(text::first_chars(title, kTitleLength));
      if (!title.empty()) {
        candidate = std::move(title);
        return false;
      }
    }
    return true;
  });
  return candidate;
}

// Uses the part after the last colon, with dashes turned into spaces; for example,
// "agent:main:my-chat" gives "my chat".
std::string default_session_title(const std::string& session_id) {
  auto colon = session_id.rfind(':');
  std::string title = colon == std::string::npos ? session_id : session_id.substr(colon + 1);
  std::replace(title.begin(), title.end(), '-', ' ');
  return title;
}

// Points the index's main-session entry at session_id, keeping the entry's other fields. A blank
// id is a no-op that succeeds.
Status bind_main_session_to_session_id(const RuntimePaths& paths, const std::string& session_id) {
  std::string id(text::trim(session_id));
  if (id.empty()) return {};
  // The agent would write the transcript wherever the index points.
  if (!is_plain_file_name(id)) return fail("Invalid session id " + id);
  fs::path index_path = session_index_path(paths);
  TRY_VOID(ensure_parent_dir(index_path));
  // The lock spans the read, the change and the write, so two binders cannot lose each other's
  // entries.
  auto lock = platform::FileLock::acquire(index_path);
  if (!lock)
    return fail("Failed to lock session index " + index_path.string() + ": " + lock.error());
  // An index that cannot be read or parsed still holds OpenClaw's other sessions: the
  // binding fails rather than replace it.
  auto loaded = TRY(load_json_object_file(index_path, kSessionIndexWhat));
  // A file that does not exist yet loads with no document and starts as an empty object.
  nlohmann::json index = loaded.document.value_or(nlohmann::json::object());
  nlohmann::json entry = nlohmann::json::object();
  if (auto it = index.find(kMainSessionKey); it != index.end() && it->is_object()) entry = *it;
  entry["sessionId"] = id;
  entry["sessionFile"] = platform::decode_utf8_lossy(session_transcript_path(paths, id).string());
  entry["updatedAt"] = platform::now_millis();
  index[kMainSessionKey] = std::move(entry);
  std::string serialized;
  try {
    serialized = index.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail("Failed to serialize session index " + index_path.string() + ": " + error.what());
  }
  // A file that was only loaded leniently is backed up before being overwritten, and a failed
  // backup stops the write.
  if (loaded.relaxed) TRY(back_up_relaxed_file(index_path, loaded, kSessionIndexWhat));
  if (auto written = platform::write_file_atomic(index_path, serialized); !written) {
    return fail("Failed to write session index " + index_path.string() + ": " + written.error());
  }
  return {};
}

// Parses strictly: one malformed entry fails the whole read. A missing file gives an empty map; a
// null title or a null runsClearedUntil counts as absent.
Result<SessionMetadataMap> read_session_metadata(const fs::path& path) {
  SessionMetadataMap map;
  if (!path_exists(path)) return map;
  auto content = platform::read_file(path);
  if (!content) {
    return fail("Failed to read session metadata " + path.string() + ": " + content.error());
  }
  auto parse_error = [&](const std::string& error) {
    return fail("Failed to parse session metadata " + path.string() + ": " + error);
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception& error) {
    return parse_error(error.what());
  }
  if (!document.is_object()) return parse_error("expected an object of conversations");
  for (const auto& [id, value] : document.items()) {
    if (!value.is_object()) return parse_error("entry " + id + " is not an object");
    SessionMetadata metadata;
    if (auto title = value.find("title"); title != value.end() && !title->is_null()) {
      if (!title->is_string()) return parse_error("title of " + id + " is not a string");
      metadata.title = title->get<std::string>();
    }
    if (auto cleared = value.find("runsClearedUntil"); cleared != value.end() && !cleared->is_null()) {
      // Negative or fractional times fail here rather than wrap into the uint64_t.
      if (!cleared->is_number_unsigned()) {
        return parse_error("runsClearedUntil of " + id + " is not a time");
      }
      metadata.runs_cleared_until = cleared->get<std::uint64_t>();
    }
    map[id] = std::move(metadata);
  }
  return map;
}

// Writes the whole map, with absent titles stored as null and runsClearedUntil only when set. It
// takes no lock itself; edit_session_metadata holds one around it.
Status write_session_metadata(const fs::path& path, const SessionMetadataMap& map) {
  TRY_VOID(ensure_parent_dir(path));
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [id, metadata] : map) {
    document[id] = {{"title", metadata.title ? nlohmann::json(*metadata.title) : nullptr}};
    if (metadata.runs_cleared_until) document[id]["runsClearedUntil"] = *metadata.runs_cleared_until;
  }
  std::string serialized;
  try {
    serialized = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail("Failed to serialize session metadata " + path.string() + ": " + error.what());
  }
  serialized += '\n';
  if (auto written = platform::write_file_atomic(path, serialized); !written) {
    return fail("Failed to write session metadata " + path.string() + ": " + written.error());
  }
  return {};
}

// Runs change on the current contents under the file lock. A read failure aborts before change is
// called, and an unchanged map skips the write.
Status edit_session_metadata(const fs::path& path,
                             const std::function<void(SessionMetadataMap&)>& change) {
  TRY_VOID(ensure_parent_dir(path));
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return fail("Failed to lock session metadata " + path.string() + ": " + lock.error());
  SessionMetadataMap metadata = TRY(read_session_metadata(path));
  SessionMetadataMap before = metadata;
  change(metadata);
  if (metadata == before) return {};
  return write_session_metadata(path, metadata);
}

// Builds a two-line transcript: a session header and one user message with id "seed-user" and no
// parent, both stamped with seed_timestamp.
Result<std::string> format_seed_transcript(const std::string& session_id,
                                           const std::string& seed_timestamp,
                                           const fs::path& state_dir,
                                           const std::string& seed_text) {
  // Every value is written as a JSON string, so a path with a quote or a backslash
  // still gives a readable transcript.
  auto encode = [](const std::string& value) { return nlohmann::json(value).dump(); };
  // dump() can throw, for example on text that is not valid UTF-8, so the error is returned
  // instead of escaping.
  try {
    std::string timestamp = encode(seed_timestamp);
    std::string out;
    out += R"({"type":"session","version":3,"id":)" + encode(session_id) + R"(,"timestamp":)" +
           timestamp + R"(,"cwd":)" + encode(state_dir.string()) + "}\n";
    out += R"({"type":"message","id":"seed-user","parentId":null,"timestamp":)" + timestamp +
           R"(,"message":{"role":"user","content":[{"type":"text","text":)" + encode(seed_text) +
           "}]}}\n";
    return out;
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("Failed to encode task transcript seed: ") + error.what());
  }
}

// Title order: the row's own title, then the user's stored title. For "task-" ids it continues
// with the task's title, the transcript text without a task prefix, and finally "Task:<id>". Other
// ids use the transcript text, then default_session_title.
std::string session_row_title(
    const SessionRow& row, const SessionRows& rows,
    const std::function<std::optional<std::string>(const fs::path&)>& candidate_of) {
  if (row.title) return *row.title;
  const std::string& id = row.id;
  if (auto title = metadata_title(rows.metadata, id)) return *title;
  // Task rows built by list_session_rows already carry a title, so this branch serves transcript
  // rows whose file name starts with "task-".
  if (id.starts_with("task-")) {
    std::string task = id.substr(5);
    if (auto title = task_title(rows.tasks, task)) return "Task:" + *title;
    if (auto candidate = candidate_of(row.file)) {
      std::string_view trimmed = text::trim(*candidate);
      // The prefixes are checked in full-width and ASCII colon forms. For example, "Task:  backup
      // db" becomes "Task:backup db". A prefix with nothing after it falls through to "Task:<id>".
      for (std::string_view prefix : {"定时任务：", "定时任务:", "Task:", "task:"}) {
        if (!trimmed.starts_with(prefix)) continue;
        std::string_view rest = text::trim(trimmed.substr(prefix.size()));
        if (!rest.empty()) return "Task:" + std::string(rest);
        break;
      }
    }
    return "Task:" + task;
  }
  if (auto candidate = candidate_of(row.file)) return *candidate;
  return default_session_title(id);
}

// Task and user metadata that fail to read count as empty here, so a broken file hides titles
// rather than failing the listing.
Result<SessionRows> list_session_rows(const RuntimeManager& manager) {
  const RuntimePaths& paths = manager.paths();
  SessionRows out;
  CronTaskMetadataMap& tasks = out.tasks;
  SessionMetadataMap& session_metadata = out.metadata;
  tasks = read_task_metadata(paths.tasks_file).value_or(CronTaskMetadataMap{});
  session_metadata = read_session_metadata(paths.sessions_file).value_or(SessionMetadataMap{});
  SchedulerView scheduler = read_scheduler(manager);
  std::map<std::string, std::vector<const CronTaskRunRecord*>> runs_by_task;
  std::set<std::string> excluded;
  // Every run's transcript is excluded from the plain rows, even a cleared one, so clearing a task
  // never makes its runs reappear as separate conversations.
  for (const auto& record : scheduler.runs) {
    if (record.session_id) excluded.insert(*record.session_id);
    if (run_is_shown(record, runs_cleared_until(session_metadata, "task-" + record.task_id))) {
      // The pointers refer into scheduler.runs, which outlives every use in this function.
      runs_by_task[record.task_id].push_back(&record);
    }
  }
  for (const auto& [session, job] : cron_sessions_in_index(paths)) excluded.insert(session);
  const JobInfo& jobs = scheduler.jobs;

  // A task gets a row if its metadata, a shown run or the scheduler's job list names it.
  std::set<std::string> task_ids;
  for (const auto& [id, unused] : tasks) task_ids.insert(id);
  for (const auto& [id, unused] : runs_by_task) task_ids.insert(id);
  for (const auto& [id, unused] : jobs.names) task_ids.insert(id);

  std::vector<SessionRow> task_rows;
  for (const auto& task : task_ids) {
    std::string row_id = "task-" + task;
    auto job_name = jobs.names.find(task);
    // Base name: the task's own title, else the job's name, else the raw id; a user rename of the
    // row overrides the whole "Task:" title.
    std::string base = task_title(tasks, task)
                           .or_else([&]() -> std::optional<std::string> {
                             if (job_name == jobs.names.end()) return std::nullopt;
                             return non_blank_trimmed(job_name->second);
                           })
                           .value_or(task);
    std::string title = metadata_title(session_metadata, row_id).value_or("Task:" + base);
    std::uint64_t time = 0;
    auto runs = runs_by_task.find(task);
    if (runs != runs_by_task.end()) {
      // A task's time is its newest shown run; only a task without shown runs falls back to the
      // job's time.
      for (const auto* record : runs->second) time = std::max(time, record->ts);
    } else if (auto job_time = jobs.times.find(task); job_time != jobs.times.end()) {
      time = job_time->second;
    }
    // A task known only from runs, with no time and no job name, gets no row.
    if (!tasks.contains(task) && time == 0 && job_name == jobs.names.end()) continue;
    std::vector<fs::path> sources;
    if (runs != runs_by_task.end()) {
      for (const auto* record : runs->second) {
        if (!record->session_id) continue;
        if (is_plain_file_name(*record->session_id)) {
          sources.push_back(session_transcript_path(paths, *record->session_id));
        }
      }
    }
    // Task rows have no single file or stamp; sources lists their shown runs' transcripts.
    task_rows.push_back({row_id, time, title, format_recent_session_meta(time, "Task"), {},
                         std::nullopt, std::move(sources)});
  }

  std::map<std::string, std::size_t> task_row_index;
  for (std::size_t i = 0; i < task_rows.size(); ++i) task_row_index[task_rows[i].id] = i;

  std::vector<SessionRow> rows;
  fs::path dir = session_transcripts_dir(paths);
  if (path_exists(dir)) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      return fail("Failed to read session directory " + dir.string() + ": " + errno_text(errno));
    }
    int dir_fd = ::dirfd(handle);
    while (const dirent* entry = ::readdir(handle)) {
      std::string_view name = entry->d_name;
      auto dot = name.rfind('.');
      // Names with no dot, or starting with one such as ".jsonl", are skipped.
      if (dot == std::string_view::npos || dot == 0 || name == "..") continue;
      if (name.substr(dot + 1) != "jsonl") continue;
      std::string stem(name.substr(0, dot));
      if (!text::is_valid_utf8(stem) || excluded.contains(stem)) continue;
      // A task's own transcript (what the user wrote in its conversation) belongs to
      // the task's row: one row per id.
      auto task_row = task_row_index.find(stem);
      // The runtime keeps a trajectory log beside each transcript; it is no conversation.
      if (stem.ends_with(".trajectory")) continue;
      // When the stat fails, the row keeps time 0 and no stamp, which sorts it last.
      struct stat info {};
      std::uint64_t time = 0;
      std::optional<SessionRow::Stamp> stamp;
      if (::fstatat(dir_fd, entry->d_name, &info, 0) == 0) {
        time = modified_millis(info);
        // The stamp records the modification time in nanoseconds and the file size.
        stamp = SessionRow::Stamp{
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_size)};
      }
      fs::path file = dir / std::string(name);
      // A transcript named after a task row joins that row and can make it newer, rather than
      // listing on its own.
      if (task_row != task_row_index.end()) {
        SessionRow& row = task_rows[task_row->second];
        if (time > row.time) {
          row.time = time;
          row.meta = format_recent_session_meta(time, "Task");
        }
        row.sources.push_back(file);
        continue;
      }
      rows.push_back({stem, time, std::nullopt, format_recent_session_meta(time, std::nullopt),
                      file, stamp, {file}});
    }
    ::closedir(handle);
  }

  // Task rows follow the plain transcripts, so on equal times the stable sort keeps plain rows, in
  // directory order, ahead of task rows, in id order.
  for (auto& row : task_rows) rows.push_back(std::move(row));
  // The order is settled on positions: a row is moved once, not at every merge step.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].time > rows[b].time; });
  out.rows.reserve(rows.size());
  for (std::size_t i : order) out.rows.push_back(std::move(rows[i]));
  return out;
}

// Titles are computed only for the rows kept after the cut to kRecentSessionLimit, so at most that
// many transcripts are read for titles.
Result<std::vector<RecentSession>> list_recent_sessions(const RuntimeManager& manager) {
  SessionRows rows = TRY(list_session_rows(manager));
  if (rows.rows.size() > kRecentSessionLimit) rows.rows.resize(kRecentSessionLimit);
  std::vector<RecentSession> sessions;
  sessions.reserve(rows.rows.size());
  for (auto& row : rows.rows) {
    std::string title = session_row_title(row, rows, transcript_title_candidate);
    sessions.push_back({std::move(row.id), std::move(title), std::move(row.meta)});
  }
  return sessions;
}

// A blank title fails with a message. Otherwise the trimmed title is stored under session_id and
// the refreshed list is returned.
Result<std::vector<RecentSession>> rename_recent_session(const RuntimeManager& manager,
                                                         const std::string& session_id,
                                                         const std::string& title) {
  std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return fail("会话名称不能为空");
  TRY_VOID(edit_session_metadata(manager.paths().sessions_file, [&](SessionMetadataMap& metadata) {
    metadata[session_id].title = std::string(trimmed);
  }));
  return list_recent_sessions(manager);
}

// Deletes transcript files and then updates the metadata. If a removal fails, the error returns at
// once: files removed before it stay gone and the metadata is left unchanged.
Result<std::vector<RecentSession>> delete_recent_session(const RuntimeManager& manager,
                                                         const std::string& session_id) {
  const RuntimePaths& paths = manager.paths();
  std::vector<fs::path> targets;
  bool task = session_id.starts_with("task-");
  if (task) {
    // Runs come from the scheduler (none if it fails) and from the index entries filed under this
    // job.
    std::string job = session_id.substr(5);
    // The transcripts of its runs go: those the scheduler names, and those OpenClaw's
    // session index files under the job (all of them when no gateway answers).
    std::set<std::string> runs;
    for (const auto& record :
         fetch_cron_task_runs(manager, job).value_or(std::vector<CronTaskRunRecord>{})) {
      if (record.session_id) runs.insert(*record.session_id);
    }
    for (const auto& [session, owner] : cron_sessions_in_index(paths)) {
      if (owner == job) runs.insert(session);
    }
    for (const auto& run : runs) {
      if (!is_plain_file_name(run)) continue;
      targets.push_back(session_transcript_path(paths, run));
      // Each run's trajectory log and trajectory-path file are removed along with its transcript.
      targets.push_back(session_transcripts_dir(paths) / (run + ".trajectory.jsonl"));
      targets.push_back(session_transcripts_dir(paths) / (run + ".trajectory-path.json"));
    }
  }
  // A plain conversation's transcript, or what the user wrote in a task's conversation.
  if (is_plain_file_name(session_id)) targets.push_back(session_transcript_path(paths, session_id));
  for (const auto& target : targets) {
    // Targets that do not exist are skipped, so deleting an already partly deleted conversation
    // still succeeds.
    if (!path_exists(target)) continue;
    std::error_code error;
    fs::remove(target, error);
    if (error) {
      return fail("Failed to delete session transcript " + target.string() + ": " +
                  errno_text(error.value()));
    }
  }
  // The scheduler's own log of the runs stays; the conversation shows only later runs.
  std::uint64_t now = platform::now_millis();
  // The stored title is dropped. For a task, runs at or before now stay hidden from its listing
  // and messages until newer runs arrive.
  TRY_VOID(edit_session_metadata(paths.sessions_file, [&](SessionMetadataMap& metadata) {
    metadata.erase(session_id);
    if (task) metadata[session_id].runs_cleared_until = now;
  }));
  return list_recent_sessions(manager);
}

// A plain id reads its transcript from the primary location, then the secondary one, and gives
// empty when neither exists. A "task-" id gathers the task's shown runs and then the task's own
// transcript.
Result<std::vector<SessionTranscriptMessage>> load_session_messages(const RuntimeManager& manager,
                                                                    const std::string& session_id) {
  const RuntimePaths& paths = manager.paths();
  if (!session_id.starts_with("task-")) {
    if (!is_plain_file_name(session_id)) return std::vector<SessionTranscriptMessage>{};
    fs::path primary = session_transcript_path(paths, session_id);
    if (path_exists(primary)) return load_transcript_messages_from_file(primary);
    fs::path secondary = secondary_session_transcript_path(paths, session_id);
    if (path_exists(secondary)) return load_transcript_messages_from_file(secondary);
    return std::vector<SessionTranscriptMessage>{};
  }
  std::string task = session_id.substr(5);
  std::vector<SessionTranscriptMessage> messages;
  if (!is_plain_file_name(task + ".jsonl")) return messages;
  // Unlike the listing, a scheduler failure fails the load here.
  auto records = TRY(fetch_cron_task_runs(manager, task));
  std::uint64_t cleared = 0;
  // If the metadata cannot be read, cleared stays 0 and every run is shown.
  if (auto metadata = read_session_metadata(paths.sessions_file)) {
    cleared = runs_cleared_until(*metadata, session_id);
  }
  // Runs are shown in the order the scheduler returned them.
  for (const auto& record : records) {
    if (!run_is_shown(record, cleared)) continue;
    std::vector<SessionTranscriptMessage> run_messages;
    if (record.session_id && is_plain_file_name(*record.session_id)) {
      run_messages = TRY(
          load_transcript_messages_from_file(session_transcript_path(paths, *record.session_id)));
    }
    bool answered = std::any_of(run_messages.begin(), run_messages.end(), [](const auto& m) {
      return m.role == "assistant" && !text::trim(m.text).empty();
    });
    for (auto& message : run_messages) messages.push_back(std::move(message));
    // A run without a non-blank assistant reply gets its summary or status as a synthetic
    // assistant message, so every shown run contributes an answer.
    if (!answered) messages.push_back({"assistant", cron_run_fallback_text(record)});
  }
  // Then what the user and the agent said in the task's own session.
  if (is_plain_file_name(session_id)) {
    // The task's own messages come after all run messages, not interleaved by time.
    auto own = TRY(load_transcript_messages_from_file(session_transcript_path(paths, session_id)));
    for (auto& message : own) messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace quillfen
