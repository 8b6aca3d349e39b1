#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_paths.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"

namespace quillfen {

// A title the user gave a conversation; for a task conversation also the time (epoch
// milliseconds) up to which its runs were deleted from the conversation.
struct SessionMetadata {
  std::optional<std::string> title;
  std::optional<std::uint64_t> runs_cleared_until;

  bool operator==(const SessionMetadata&) const = default;
};

// Conversation id (a session id or "task-<job id>") to its metadata.
using SessionMetadataMap = std::map<std::string, SessionMetadata>;

// One row of the recent-conversations list.
struct RecentSession {
  std::string id;
  std::string title;
  std::string meta;

  bool operator==(const RecentSession&) const = default;
};

// One readable message of a transcript.
struct SessionTranscriptMessage {
  std::string role;
  std::string text;

  bool operator==(const SessionTranscriptMessage&) const = default;
};

// The title the user gave conversation `id`, trimmed; none when absent or blank.
std::optional<std::string> metadata_title(const SessionMetadataMap& metadata,
                                          const std::string& id);

// Keys in declaration order: id, title, meta.
Json to_json(const RecentSession& session);

// `state_dir`/agents/main/sessions and the files in it.
std::filesystem::path session_transcripts_dir(const RuntimePaths& paths);
std::filesystem::path session_index_path(const RuntimePaths& paths);
std::filesystem::path session_transcript_path(const RuntimePaths& paths,
                                              const std::string& session_id);
// The older location, read only when the first transcript is missing.
std::filesystem::path secondary_session_transcript_path(const RuntimePaths& paths,
                                                        const std::string& session_id);

// Text cleaning that turns stored user messages (with the runtime's envelopes and
// metadata blocks) into readable titles and history.
bool looks_like_history_timestamp(std::string_view text);
std::optional<std::string> clean_history_line(std::string_view line);
std::string clean_history_message_text(std::string_view text);
std::string extract_message_text(const nlohmann::json& value);

// "just now", "5 minutes ago", … for a time in epoch milliseconds; for 0 the tag (task
// rows pass "Task"), else "OpenClaw".
std::string format_recent_session_meta(std::uint64_t updated_ms,
                                       const std::optional<std::string>& tag);
// The same against an explicit "now" in epoch milliseconds.
std::string format_recent_session_meta_at(std::uint64_t updated_ms,
                                          const std::optional<std::string>& tag,
                                          std::uint64_t now_ms);

// The user and assistant messages of one transcript file; a missing file is empty.
Result<std::vector<SessionTranscriptMessage>> load_transcript_messages_from_file(
    const std::filesystem::path& path);

// The title a transcript file gives its conversation: the first user text that is
// not metadata, whitespace collapsed, cut to 42 characters. Reads only as far as it
// needs to.
std::optional<std::string> transcript_title_candidate(const std::filesystem::path& path);

// The part after the last ":" with every "-" as a space ("chat:team-sync" → "team sync").
std::string default_session_title(const std::string& session_id);

// Points OpenClaw's main agent session "agent:main:main" at `session_id` in the
// session index, keeping every other entry and member. A blank id does nothing. The
// index is edited under its file lock; one that cannot be read or parsed fails the
// binding and stays as it is, and one with comments or trailing commas is kept as
// "sessions.json.bak-<time>" before the rewrite.
Status bind_main_session_to_session_id(const RuntimePaths& paths, const std::string& session_id);

// The session metadata file; a missing file reads as an empty map.
Result<SessionMetadataMap> read_session_metadata(const std::filesystem::path& path);
Status write_session_metadata(const std::filesystem::path& path, const SessionMetadataMap& map);
// One read-change-write of the session metadata file under its file lock, so that
// edits from other processes are not lost; a change that changes nothing writes nothing.
Status edit_session_metadata(const std::filesystem::path& path,
                             const std::function<void(SessionMetadataMap&)>& change);

// The two lines OpenClaw reads as a conversation opened by `seed_text` (the task
// watcher writes them before replaying a run). Fails only when the text cannot be
// encoded as JSON.
Result<std::string> format_seed_transcript(const std::string& session_id,
                                           const std::string& seed_timestamp,
                                           const std::filesystem::path& state_dir,
                                           const std::string& seed_text);

// What a task run said when its transcript holds no answer: its summary, error and
// delivery error (each once), or a line on its status and delivery.
std::string cron_run_fallback_text(const CronTaskRunRecord& record);
// A task run's own answer: the last assistant text of the run's transcript, else
// cron_run_fallback_text.
std::string cron_run_answer_text(const RuntimePaths& paths, const CronTaskRunRecord& record);

// One conversation of the recent list before the cut to 12. A task conversation's title
// is settled here; a transcript's comes from its file (session_row_title).
struct SessionRow {
  std::string id;
  std::uint64_t time = 0;  // epoch milliseconds, 0 when unknown
  std::optional<std::string> title;
  std::string meta;
  std::filesystem::path file;  // the transcript of a transcript row
  // Modification time (nanoseconds) and size of `file` when it was listed.
  struct Stamp {
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
  };
  std::optional<Stamp> file_stamp;
  // The files the conversation's messages are read from, for telling when it changed:
  // `file` for a transcript row, the transcripts of a task's runs and its own.
  std::vector<std::filesystem::path> sources;
};

struct SessionRows {
  std::vector<SessionRow> rows;  // newest first
  SessionMetadataMap metadata;
  CronTaskMetadataMap tasks;
};

// Every conversation list_recent_sessions chooses from: transcripts, task
// conversations and the user's titles. The scheduler's jobs and runs are asked of a
// gateway that answers; without one, task conversations are listed from the app's own
// task records and their runs' transcripts are still told apart by OpenClaw's session
// index.
Result<SessionRows> list_session_rows(const RuntimeManager& manager);

// The title list_recent_sessions shows for `row`; `candidate` gives a transcript's title
// candidate (transcript_title_candidate, or a cached copy of it).
std::string session_row_title(
    const SessionRow& row, const SessionRows& rows,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& candidate);

// At most 12 recent conversations, newest first: transcripts, task conversations and
// the user's titles merged.
Result<std::vector<RecentSession>> list_recent_sessions(const RuntimeManager& manager);
Result<std::vector<RecentSession>> rename_recent_session(const RuntimeManager& manager,
                                                         const std::string& session_id,
                                                         const std::string& title);
// Removes a conversation's transcript and its title. A task conversation loses its runs
// so far (their transcripts are removed; the scheduler keeps its own log, which the
// conversation no longer shows) and what the user wrote in it.
Result<std::vector<RecentSession>> delete_recent_session(const RuntimeManager& manager,
                                                         const std::string& session_id);
// The messages of one conversation; "task-<id>" is built from the task's runs, asked of
// the scheduler over the gateway connection.
Result<std::vector<SessionTranscriptMessage>> load_session_messages(const RuntimeManager& manager,
                                                                    const std::string& session_id);

}  // namespace quillfen
