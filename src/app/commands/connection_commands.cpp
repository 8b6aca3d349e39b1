/*
 * Registers the OpenClaw connection commands. One returns the runtime's connection info as JSON;
 * the other opens the control UI and answers null unless that fails.
 */
#include "app/commands/connection_commands.h"

#include "app/core_state.h"
#include "runtime/openclaw_config.h"

namespace quillfen {

void register_connection_commands(CommandTable& table) {
  table.add("get_openclaw_connection", [](CommandContext& context, const Args&) -> CommandResult {
    return to_json(openclaw_connection_info(context.state.runtime));
  });
  table.add("open_openclaw_control", [](CommandContext& context, const Args&) -> CommandResult {
    TRY_VOID(open_control_ui(context.state.runtime));
    return Json(nullptr);
  });
}

}  // namespace quillfen
