#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// What is installed into the runtime for one built-in skill.
struct EmbeddedSkillDefinition {
  std::string id;
  std::string content;  // the whole SKILL.md document
  bool enabled = true;

  bool operator==(const EmbeddedSkillDefinition&) const = default;
};

// Writes <state_dir>/skills/<id>/SKILL.md for each definition and adds a
// skills.entries.<id> switch for each id that has none yet; existing switches keep the
// user's choice. The gateway is not restarted.
Status sync_embedded_skills(const RuntimeManager& manager,
                            const std::vector<EmbeddedSkillDefinition>& definitions);

// The switch of each id in the given order; anything but a boolean "enabled" reads as off.
Result<std::vector<std::pair<std::string, bool>>> read_embedded_skill_enabled_map(
    const RuntimeManager& manager, const std::vector<std::string>& ids);

// Sets skills.entries.<id>.enabled, keeping the entry's other settings.
Status set_embedded_skill_enabled(const RuntimeManager& manager, const std::string& id,
                                  bool enabled);

}  // namespace quillfen
