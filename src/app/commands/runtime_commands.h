#pragma once

#include "app/command_table.h"

namespace quillfen {

// get_bootstrap_status, start_bootstrap, retry_bootstrap, get_gateway_status
void register_runtime_commands(CommandTable& table);

}  // namespace quillfen
