#pragma once

#include "app/command_table.h"

namespace quillfen {

// The whole command surface: every module registers its own commands here.
CommandTable build_command_table();

}  // namespace quillfen
