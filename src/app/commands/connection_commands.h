#pragma once

#include "app/command_table.h"

namespace quillfen {

// get_openclaw_connection, open_openclaw_control
void register_connection_commands(CommandTable& table);

}  // namespace quillfen
