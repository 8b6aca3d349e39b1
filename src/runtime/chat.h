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
void emit_chat_done(AppHandle& app, const std::string& stream_id, const std::string& session_id);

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

// Binds the main agent session to `session_id`, then starts a stream whose stream id is
// the session id.
Status send_chat_stream(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const std::string& session_id, const std::string& message);

// Binds the main agent session to `session_id`, then starts a stream with the given
// stream id. The task watcher replays runs through this with "task-<id>".
Status send_chat_stream_for_agent_session(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const std::string& stream_id,
                                          const std::string& session_id,
                                          const std::string& message);

// Makes sure the gateway listens, then runs the agent on a detached worker that emits
// the chunks and one chat_done. Returns as soon as the worker exists.
Status send_chat_stream_internal(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app,
                                 const std::string& stream_id, const std::string& session_id,
                                 const std::string& message);

// Runs `openclaw agent` with the message and emits every useful line of its standard
// output as a chunk. The error is the text shown after "openclaw error: ".
Status stream_agent_response(const RuntimeManager& manager, const std::string& message,
                             const ChatStreamSink& sink);

// The body of a chat stream worker: the agent run, its error as one more chunk, then
// chat_done.
void run_chat_stream_worker(const RuntimeManager& manager, const std::string& message,
                            const ChatStreamSink& sink);

// The stored messages of one conversation, numbered "history-<id>-<n>".
Result<std::vector<ChatHistoryMessage>> load_chat_session(const RuntimeManager& manager,
                                                          const std::string& session_id);

// Whether a line of the agent's standard output is forwarded to the interface.
bool is_forwarded_agent_line(const std::string& line);

}  // namespace quillfen
