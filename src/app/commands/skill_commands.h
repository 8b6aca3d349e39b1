#pragma once

#include "app/command_table.h"

namespace quillfen {

// list_skills, toggle_skill, set_skill_key, run_skill
void register_skill_commands(CommandTable& table);

}  // namespace quillfen
