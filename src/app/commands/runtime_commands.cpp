#include "app/commands/runtime_commands.h"

#include "app/core_state.h"
#include "runtime/bootstrap.h"
#include "runtime/gateway.h"

namespace quillfen {

namespace {

CommandResult start_bootstrap_command(CommandContext& context, const Args&) {
  return command_result(start_bootstrap(context.state.runtime, context.app));
}

}  // namespace

void register_runtime_commands(CommandTable& table) {
  // Both windows ask for these as they start.
  table.add(
      "get_bootstrap_status",
      [](CommandContext& context, const Args&) -> CommandResult {
        return to_json(current_bootstrap_status(context.state.runtime));
      },
      ExecutionMode::SerialRead);
  table.add("start_bootstrap", start_bootstrap_command);
  // A retry is a fresh start: the copy is always redone in full.
  table.add("retry_bootstrap", start_bootstrap_command);
  table.add(
      "get_gateway_status",
      [](CommandContext& context, const Args&) -> CommandResult {
        return to_json(gateway_status(context.state.runtime));
      },
      ExecutionMode::SerialRead);
}

}  // namespace quillfen
