/*
 * Builds the command table by handing one CommandTable to each module's registration function in a
 * fixed order, then returns the filled table. The order of these calls is the only thing this file
 * decides.
 */
#include "lib/commands.h"

#include "lib/auth_commands.h"
#include "lib/channel_commands.h"
#include "lib/chat_commands.h"
#include "lib/connection_commands.h"
#include "lib/runtime_commands.h"
#include "lib/settings_commands.h"
#include "lib/skill_commands.h"
#include "lib/task_commands.h"
#include "lib/windows.h"

namespace quillfen {

CommandTable build_command_table() {
  CommandTable table;
  // One line per module, in the order of the command surface.
  register_runtime_commands(table);
  register_connection_commands(table);
  register_chat_commands(table);
  register_task_commands(table);
  register_channel_commands(table);
  register_skill_commands(table);
  register_auth_commands(table);
  register_settings_commands(table);
  register_window_commands(table);
  return table;
}

}  // namespace quillfen
