#pragma once

#include "app/command_table.h"

namespace quillfen {

// list_tasks, create_task, delete_task, set_task_enabled
void register_task_commands(CommandTable& table);

}  // namespace quillfen
