/*
 * Registers session search and export. Search reads a query and a non-negative limit and runs them
 * on the search index in the shared state. Export reads a session id, a format name and a path,
 * then returns what export_chat_session reports as written.
 */
#include "app/commands/search_commands.h"

#include <cstdint>

#include "app/core_state.h"
#include "runtime/session_export.h"
#include "runtime/session_search.h"

namespace quillfen {
namespace {

std::expected<std::size_t, CommandError> count_arg(const Args& args, std::string_view key) {
  const Json& raw = args.raw();
  // find is called only on an object; any other raw argument counts as a missing key.
  auto it = raw.is_object() ? raw.find(key) : raw.end();
  if (it == raw.end()) {
    return std::unexpected(args.bad(key, "missing required key " + std::string(key)));
  }
  // Only JSON integers of 0 or more pass: 20 gives 20, while -1, 2.5 and "20" are refused.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return std::unexpected(args.bad(key, "expected a whole number of at least 0"));
  }
  return static_cast<std::size_t>(it->get<std::int64_t>());
}

CommandResult search_chat_sessions_command(CommandContext& context, const Args& args) {
  auto query = TRY(args.string("query"));
  auto limit = TRY(count_arg(args, "limit"));
  return command_result(context.state.search_index.search(context.state.runtime, query, limit));
}

CommandResult export_chat_session_command(CommandContext& context, const Args& args) {
  auto session_id = TRY(args.string("sessionId"));
  auto format_name = TRY(args.string("format"));
  auto format = parse_export_format(format_name);
  // The format is checked before path is read, so an unknown format is reported even when path is
  // also missing.
  if (!format) return std::unexpected(args.bad("format", "expected \"markdown\" or \"json\""));
  auto path = TRY(args.string("path"));
  auto written = export_chat_session(context.state.runtime, session_id, *format, path);
  if (!written) return std::unexpected(CommandError(written.error()));
  return Json(*written);
}

}  // namespace

void register_search_commands(CommandTable& table) {
  // Typing in the search field must not wait behind a running command.
  table.add("search_chat_sessions", search_chat_sessions_command, ExecutionMode::Async);
  table.add("export_chat_session", export_chat_session_command);
}

}  // namespace quillfen
