/*
 * Registers the chat and recent-session commands as named functions. Each reads its arguments from
 * Args, calls the runtime's session or chat function and turns the outcome into the reply. Reading
 * stops at the first bad argument, and that argument's error is the answer.
 */
#include "app/commands/chat_commands.h"

#include "app/core_state.h"
#include "runtime/chat.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace {

CommandResult list_recent_sessions_command(CommandContext& context, const Args&) {
  return command_result(list_recent_sessions(context.state.runtime));
}

CommandResult rename_recent_session_command(CommandContext& context, const Args& args) {
  auto session_id = TRY(args.string("sessionId"));
  auto title = TRY(args.string("title"));
  return command_result(rename_recent_session(context.state.runtime, session_id, title));
}

CommandResult delete_recent_session_command(CommandContext& context, const Args& args) {
  auto session_id = TRY(args.string("sessionId"));
  return command_result(delete_recent_session(context.state.runtime, session_id));
}

CommandResult send_chat_command(CommandContext& context, const Args& args) {
  // The prompt may be as long as kMaxLongTextArgument. sessionId is optional, and an absent one is
  // passed to send_chat unset.
  auto prompt = TRY(args.string("prompt", kMaxLongTextArgument));
  auto session_id = TRY(args.optional_string("sessionId"));
  return command_result(send_chat(context.state.runtime, context.app, prompt, session_id));
}

// Stopping has nothing to return. Success answers null, and a failure from stop_chat becomes a
// CommandError.
CommandResult stop_chat_command(CommandContext& context, const Args& args) {
  auto stream_id = args.string("streamId");
  if (!stream_id) return std::unexpected(stream_id.error());
  if (auto stopped = stop_chat(context.state.runtime, *stream_id); !stopped) {
    return std::unexpected(CommandError(stopped.error()));
  }
  return Json(nullptr);
}

CommandResult load_chat_session_command(CommandContext& context, const Args& args) {
  auto session_id = TRY(args.string("sessionId"));
  return command_result(load_chat_session(context.state.runtime, session_id));
}

}  // namespace

void register_chat_commands(CommandTable& table) {
  table.add("list_recent_sessions", list_recent_sessions_command);
  table.add("rename_recent_session", rename_recent_session_command);
  table.add("delete_recent_session", delete_recent_session_command);
  table.add("send_chat", send_chat_command);
  table.add("stop_chat", stop_chat_command);
  table.add("load_chat_session", load_chat_session_command);
}

}  // namespace quillfen
