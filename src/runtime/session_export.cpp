/*
 * Exports one conversation as Markdown or JSON to a chosen file. read_conversation_for_export
 * takes the messages from load_session_messages, decides whether the conversation exists, picks a
 * title and then matches each message to a line of the raw transcripts to give it a time. Ids
 * starting with "task-" gather the transcripts of every cron run of that task; other ids use one
 * transcript file. The two formatters turn the result into text, and export_chat_session writes it
 * whole.
 */
#include "runtime/session_export.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "runtime/sessions.h"
#include "runtime/task_runs.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

// One message of a transcript line with the time the line carries.
struct TimedLine {
  std::string role;
  std::string text;
  std::optional<std::string> timestamp;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "DDDD-DD-DDT…": the form the runtime writes; anything else (seed lines carry
// "task-<ms>") is no time.
bool is_iso_timestamp(std::string_view value) {
  // Only the date part is checked; what follows 'T' is passed on as written.
  return value.size() >= 11 && is_digit(value[0]) && is_digit(value[1]) && is_digit(value[2]) &&
         is_digit(value[3]) && value[4] == '-' && is_digit(value[5]) && is_digit(value[6]) &&
         value[7] == '-' && is_digit(value[8]) && is_digit(value[9]) && value[10] == 'T';
}

// Epoch milliseconds become UTC "…THH:MM:SS.mmmZ"; e.g. 61001 ms gives seconds 61, formatted as
// "T00:01:01", and ".001Z".
std::string iso_from_millis(std::uint64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char buffer[40];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  // ".%03uZ" is at most six characters plus the terminator, within the 8-byte buffer.
  std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(ms % 1000));
  return std::string(buffer, length) + millis;
}

std::optional<std::string> line_timestamp(const nlohmann::json& record,
                                          const nlohmann::json& message) {
  // The record's own ISO text wins; a message timestamp is used only when it is an unsigned
  // integer.
  if (auto it = record.find("timestamp"); it != record.end() && it->is_string()) {
    const auto& value = it->get_ref<const std::string&>();
    if (is_iso_timestamp(value)) return value;
  }
  if (auto it = message.find("timestamp"); it != message.end() && it->is_number_unsigned()) {
    return iso_from_millis(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// The user and assistant lines of a transcript with their times. Only to look the times
// up: which messages a conversation has is load_session_messages's to say.
void read_timed_lines(const fs::path& path, std::vector<TimedLine>& out) {
  auto content = platform::read_file(path);
  if (!content) return;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Blank, non-UTF-8 or unparsable lines are skipped rather than failing the export; parse runs
    // with exceptions off.
    if (line.empty() || !text::is_valid_utf8(line)) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    if (auto type = record.find("type"); type == record.end() || *type != "message") continue;
    auto message = record.find("message");
    if (message == record.end() || !message->is_object()) continue;
    auto role = message->find("role");
    if (role == message->end() || !role->is_string()) continue;
    std::string text;
    // Text comes from "content", else "errorMessage", else stays empty; the line is recorded
    // either way.
    if (auto body = message->find("content"); body != message->end()) {
      text = extract_message_text(*body);
    } else if (auto error = message->find("errorMessage"); error != message->end()) {
      text = extract_message_text(*error);
    }
    out.push_back({role->get<std::string>(), std::move(text), line_timestamp(record, *message)});
  }
}

std::vector<fs::path> transcript_files(const RuntimeManager& manager, const std::string& id) {
  const RuntimePaths& paths = manager.paths();
  // The primary transcript is used when it can be stat'ed, else the secondary path unchecked; a
  // missing file later just yields no lines.
  if (!id.starts_with("task-")) {
    fs::path primary = session_transcript_path(paths, id);
    struct stat info {};
    if (::stat(primary.c_str(), &info) == 0) return {primary};
    return {secondary_session_transcript_path(paths, id)};
  }
  std::vector<fs::path> files;
  // substr(5) drops "task-"; a failed run fetch gives no files, so messages go without times
  // instead of failing, and runs without a session id add nothing.
  auto records = fetch_cron_task_runs(manager, id.substr(5));
  if (!records) return files;
  for (const auto& record : *records) {
    if (record.session_id) files.push_back(session_transcript_path(paths, *record.session_id));
  }
  return files;
}

bool is_plain_id(const std::string& id) {
  // Keeps the id a single path component: not empty, ".", "..", nor holding '/' or NUL.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "markdown") return ExportFormat::Markdown;
  if (name == "json") return ExportFormat::Json;
  return std::nullopt;
}

Result<ExportedConversation> read_conversation_for_export(const RuntimeManager& manager,
                                                          const std::string& session_id) {
  // Every rejection gives the same message, so a malformed id reads like a missing one.
  auto not_found = [&] { return fail("Conversation " + session_id + " was not found"); };
  if (!is_plain_id(session_id)) return not_found();
  auto messages = TRY(load_session_messages(manager, session_id));
  ExportedConversation out;
  out.id = session_id;
  std::optional<std::string> title;
  bool listed = false;
  auto files = transcript_files(manager, session_id);
  if (session_id.starts_with("task-")) {
    // For a task, being listed means the session listing holds this id; the same row gives the
    // title.
    SessionRows rows = TRY(list_session_rows(manager));
    auto row = std::find_if(rows.rows.begin(), rows.rows.end(),
                            [&](const SessionRow& r) { return r.id == session_id; });
    listed = row != rows.rows.end();
    if (listed) title = session_row_title(*row, rows, transcript_title_candidate);
  } else {
    // A plain conversation is listed while its transcript exists: the listing (and the
    // scheduler behind it) is not needed for it.
    struct stat info {};
    listed = ::stat(session_transcript_path(manager.paths(), session_id).c_str(), &info) == 0;
  }
  // Not found only when neither listed nor holding messages; an unlisted conversation with
  // messages still exports.
  if (!listed && messages.empty()) return not_found();
  if (!title) {
    if (auto metadata = read_session_metadata(manager.paths().sessions_file)) {
      title = metadata_title(*metadata, session_id);
    }
  }
  // The title falls back in order: listing row, session metadata, first transcript, then
  // default_session_title.
  if (!title && !files.empty()) title = transcript_title_candidate(files.front());
  out.title = title.value_or(default_session_title(session_id));

  std::vector<TimedLine> timed;
  for (const auto& file : files) read_timed_lines(file, timed);
  // Each message takes the time of the next line with the same role and text; one the
  // transcripts do not hold (a task run's summary) has none.
  std::size_t cursor = 0;
  // The cursor only moves forward, so two identical "ok" replies take the first and second "ok"
  // lines in order; a message with no later match leaves the cursor in place for the rest.
  for (auto& message : messages) {
    std::optional<std::string> timestamp;
    for (std::size_t i = cursor; i < timed.size(); ++i) {
      if (timed[i].role == message.role && timed[i].text == message.text) {
        timestamp = timed[i].timestamp;
        cursor = i + 1;
        break;
      }
    }
    out.messages.push_back({std::move(message.role), std::move(message.text), std::move(timestamp)});
  }
  return out;
}

std::string format_conversation_markdown(const ExportedConversation& conversation) {
  std::string out = "# " + conversation.title + "\n";
  for (const auto& message : conversation.messages) {
    // Other roles appear as written.
    std::string role = message.role == "user"        ? "User"
                       : message.role == "assistant" ? "Assistant"
                                                     : message.role;
    out += "\n## " + role;
    if (message.timestamp) out += " · " + *message.timestamp;
    out += "\n\n" + message.text + "\n";
  }
  return out;
}

std::string format_conversation_json(const ExportedConversation& conversation) {
  Json messages = Json::array();
  for (const auto& message : conversation.messages) {
    Json item = Json::object();
    item["role"] = message.role;
    item["text"] = message.text;
    // A missing time is written as null, not left out.
    item["timestamp"] = json_or_null(message.timestamp);
    messages.push_back(std::move(item));
  }
  Json out = Json::object();
  out["id"] = conversation.id;
  out["title"] = conversation.title;
  out["messages"] = std::move(messages);
  // Two-space indentation and a closing newline.
  return out.dump(2) + "\n";
}

Result<std::string> export_chat_session(const RuntimeManager& manager,
                                        const std::string& session_id, ExportFormat format,
                                        const fs::path& path) {
  // Checked before anything is read.
  if (path.empty()) return fail("Failed to export conversation: no file was chosen");
  auto conversation = TRY(read_conversation_for_export(manager, session_id));
  std::string content;
  // dump can throw on strings that are not valid UTF-8; the catch turns that into a failed export.
  try {
    content = format == ExportFormat::Markdown ? format_conversation_markdown(conversation)
                                               : format_conversation_json(conversation);
  } catch (const nlohmann::json::exception& error) {
    return fail("Failed to export conversation to " + path.string() + ": " + error.what());
  }
  // Temporary file beside the target, renamed over it only when complete.
  if (auto written = platform::write_file_atomic(path, content); !written) {
    return fail("Failed to export conversation to " + path.string() + ": " + written.error());
  }
  // Success returns the written path as text.
  return path.string();
}

}  // namespace quillfen
