/*
 * Builds the single command table by calling each module's register function in turn. Since
 * CommandTable::add aborts on a repeated name, two modules registering the same command stop
 * start-up here.
 */
#include "app/commands.h"

#include "app/commands/auth_commands.h"
#include "app/commands/channel_commands.h"
#include "app/commands/chat_commands.h"
#include "app/commands/connection_commands.h"
#include "app/commands/model_commands.h"
#include "app/commands/runtime_commands.h"
#include "app/commands/search_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/skill_commands.h"
#include "app/commands/task_commands.h"
#include "app/windows.h"

namespace quillfen {

CommandTable build_command_table() {
  CommandTable table;
  // One line per module, in the order of the command surface.
  register_runtime_commands(table);
  register_connection_commands(table);
  register_chat_commands(table);
  register_search_commands(table);
  register_task_commands(table);
  register_channel_commands(table);
  register_skill_commands(table);
  register_model_commands(table);
  register_auth_commands(table);
  register_settings_commands(table);
  // Window commands register through app/windows.h, not the commands directory.
  register_window_commands(table);
  return table;
}

}  // namespace quillfen
