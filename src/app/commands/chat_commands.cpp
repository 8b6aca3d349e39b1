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
  auto session_id = args.string("sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto title = args.string("title");
  if (!title) return std::unexpected(title.error());
  return command_result(rename_recent_session(context.state.runtime, *session_id, *title));
}

CommandResult delete_recent_session_command(CommandContext& context, const Args& args) {
  auto session_id = args.string("sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  return command_result(delete_recent_session(context.state.runtime, *session_id));
}

CommandResult send_chat_command(CommandContext& context, const Args& args) {
  auto prompt = args.string("prompt");
  if (!prompt) return std::unexpected(prompt.error());
  auto session_id = args.optional_string("sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  return command_result(send_chat(context.state.runtime, context.app, *prompt, *session_id));
}

CommandResult load_chat_session_command(CommandContext& context, const Args& args) {
  auto session_id = args.string("sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto history = load_chat_session(context.state.runtime, *session_id);
  if (!history) return std::unexpected(CommandError(history.error()));
  Json out = Json::array();
  for (const auto& message : *history) out.push_back(to_json(message));
  return out;
}

}  // namespace

void register_chat_commands(CommandTable& table) {
  table.add("list_recent_sessions", list_recent_sessions_command);
  table.add("rename_recent_session", rename_recent_session_command);
  table.add("delete_recent_session", delete_recent_session_command);
  table.add("send_chat", send_chat_command);
  table.add("load_chat_session", load_chat_session_command);
}

}  // namespace quillfen
