#pragma once

#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/core_state.h"
#include "base/result.h"

namespace quillfen {

// The skill list with each flag brought in line with the runtime configuration; when
// the configuration cannot be read the flags in memory are answered.
std::vector<SkillItem> list_skills(CoreState& state);

// Switches one skill, reinstalls the documents and writes the switch; the new list.
Result<std::vector<SkillItem>> toggle_skill(CoreState& state, const std::string& skill_id,
                                            bool enabled);

// A status message only; the runtime is not asked to do anything.
std::string run_skill(CoreState& state, const std::string& skill_id);

// The setup hook's step: installs the built-in skills from a copy of the list. A failure
// is written to standard error as "Failed to sync embedded skills: ..." and returned.
Status sync_builtin_skills(CoreState& state);

// list_skills, toggle_skill, run_skill
void register_skill_commands(CommandTable& table);

}  // namespace quillfen
