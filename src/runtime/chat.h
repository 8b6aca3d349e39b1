#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// The answer of send_chat: which conversation the message went to, and which reply
// the coming chat_chunk / chat_done events belong to.
struct SendChatResult {
  std::string session_id;
  std::string stream_id;

  bool operator==(const SendChatResult&) const = default;
};

// Payload of "chat_chunk". `session_id` carries the stream id, `agent_session_id` the
// conversation's session id.
struct ChatChunkPayload {
  std::string session_id;
  std::string agent_session_id;
  std::string chunk;
};

// Payload of "chat_done", keyed like ChatChunkPayload.
struct ChatDonePayload {
  std::string session_id;
  std::string agent_session_id;
  // The user stopped the reply; the key appears only then.
  bool stopped = false;
};

// One message of a stored conversation as the chat view shows it.
struct ChatHistoryMessage {
  std::string id;
  std::string role;
  std::string text;

  bool operator==(const ChatHistoryMessage&) const = default;
};

// Keys in declaration order.
Json to_json(const SendChatResult& result);
Json to_json(const ChatChunkPayload& payload);
Json to_json(const ChatDonePayload& payload);
Json to_json(const ChatHistoryMessage& message);

// Emit failures are the shell's concern; these never fail.
void emit_chat_chunk(AppHandle& app, const std::string& stream_id, const std::string& session_id,
                     const std::string& chunk);
void emit_chat_done(AppHandle& app, const std::string& stream_id, const std::string& session_id,
                    bool stopped = false);

// Where the events of one stream go.
struct ChatStreamSink {
  std::shared_ptr<AppHandle> app;
  std::string stream_id;
  std::string session_id;
};

// A given session id (trimmed, not blank) continues that conversation with a fresh
// stream id "<id>-<ms>"; none, null or blank starts a new one whose session and stream
// ids are the current milliseconds. The prompt is passed on unchanged.
Result<SendChatResult> send_chat(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app, const std::string& prompt,
                                 const std::optional<std::string>& session_id);

// Starts a stream whose stream id is the session id.
Status send_chat_stream(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const std::string& session_id, const std::string& message);

// Starts a stream with the given stream id in the conversation `session_id`. The task
// watcher replays runs through this with "task-<id>".
Status send_chat_stream_for_agent_session(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const std::string& stream_id,
                                          const std::string& session_id,
                                          const std::string& message);

// Makes sure the gateway answers, then sends the message with the gateway's `agent`
// method under the conversation's own session id (never a shared session that would
// have to be rebound). The chunks and one chat_done follow from the client's thread.
Status send_chat_stream_internal(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app,
                                 const std::string& stream_id, const std::string& session_id,
                                 const std::string& message);

// The run itself, on a connected client.
void start_gateway_chat_run(const RuntimeManager& manager, const ChatStreamSink& sink,
                            const std::string& message);

// The optional error chunk, then chat_done.
void finish_chat_stream(const ChatStreamSink& sink, const std::string& error_chunk, bool stopped);

// Aborts the reply of `stream_id`; it ends with chat_done carrying "stopped". A stream
// that has ended (or never was) is left as it is.
Status stop_chat(const RuntimeManager& manager, const std::string& stream_id);

// The text of a chat message: its string content or its text parts joined.
std::optional<std::string> message_text(const nlohmann::json& message);

// What of a reply the interface has been shown. Each update yields the new piece: the
// rest of the full text when it extends what was shown (so dropped deltas are repaired),
// the delta when no full text came, nothing when the full text was rewritten.
class ChatReplyText {
 public:
  std::string update(const std::optional<std::string>& full, const std::string& delta);
  const std::string& shown() const { return shown_; }

 private:
  std::string shown_;
};

// The stored messages of one conversation, numbered "history-<id>-<n>".
Result<std::vector<ChatHistoryMessage>> load_chat_session(const RuntimeManager& manager,
                                                          const std::string& session_id);

}  // namespace quillfen
