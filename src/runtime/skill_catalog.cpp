#include "runtime/skill_catalog.h"

#include <algorithm>
#include <cstdio>

#include "runtime/skill_install.h"
#include "runtime/skill_templates.h"

namespace quillfen {

std::vector<SkillItem> SkillCatalog::list(const RuntimeManager& runtime) {
  return items_.with_locked([&](std::vector<SkillItem>& skills) {
    std::vector<std::string> ids;
    for (const auto& skill : skills) ids.push_back(skill.id);
    if (auto flags = read_embedded_skill_enabled_map(runtime, ids)) {
      for (const auto& [id, enabled] : *flags) {
        for (auto& skill : skills) {
          if (skill.id == id) skill.enabled = enabled;
        }
      }
    }
    return skills;
  });
}

Result<std::vector<SkillItem>> SkillCatalog::toggle(const RuntimeManager& runtime,
                                                    const std::string& skill_id, bool enabled) {
  TRY_VOID(items_.with_locked([&](std::vector<SkillItem>& skills) -> Status {
    auto found = std::find_if(skills.begin(), skills.end(),
                              [&](const SkillItem& skill) { return skill.id == skill_id; });
    if (found == skills.end()) return fail("Unknown skill id: " + skill_id);
    found->enabled = enabled;
    TRY_VOID(sync_embedded_skills(runtime, to_embedded_skill_definitions(skills)));
    return set_embedded_skill_enabled(runtime, skill_id, enabled);
  }));
  return list(runtime);
}

std::string SkillCatalog::run(const RuntimeManager& runtime, const std::string& skill_id) {
  bool enabled = items_.with_locked([&](const std::vector<SkillItem>& skills) {
    return std::any_of(skills.begin(), skills.end(), [&](const SkillItem& skill) {
      return skill.id == skill_id && skill.enabled;
    });
  });
  if (!enabled) {
    return "Skill " + skill_id + " is disabled. Enable it from the Skills page first.";
  }
  RuntimeProbe probe = probe_runtime(runtime.paths(), runtime.settings());
  if (!probe.openclaw_version) {
    return "Skill " + skill_id + " is unavailable until the OpenClaw runtime is installed.";
  }
  return "Skill " + skill_id + " is queued against the OpenClaw runtime.";
}

Status SkillCatalog::sync(const RuntimeManager& runtime) {
  auto synced = sync_embedded_skills(runtime, to_embedded_skill_definitions(items()));
  if (!synced) std::fprintf(stderr, "Failed to sync embedded skills: %s\n", synced.error().c_str());
  return synced;
}

}  // namespace quillfen
