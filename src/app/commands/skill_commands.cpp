#include "app/commands/skill_commands.h"

#include <algorithm>
#include <cstdio>

#include "runtime/skill_templates.h"
#include "runtime/skill_install.h"

namespace quillfen {

namespace {

std::vector<std::string> ids_of(const std::vector<SkillItem>& skills) {
  std::vector<std::string> ids;
  for (const auto& skill : skills) ids.push_back(skill.id);
  return ids;
}

Json to_json(const std::vector<SkillItem>& skills) {
  Json list = Json::array();
  for (const auto& skill : skills) list.push_back(quillfen::to_json(skill));
  return list;
}

}  // namespace

std::vector<SkillItem> list_skills(CoreState& state) {
  return state.skills.with_locked([&](std::vector<SkillItem>& skills) {
    if (auto flags = read_embedded_skill_enabled_map(state.runtime, ids_of(skills))) {
      for (const auto& [id, enabled] : *flags) {
        for (auto& skill : skills) {
          if (skill.id == id) skill.enabled = enabled;
        }
      }
    }
    return skills;
  });
}

Result<std::vector<SkillItem>> toggle_skill(CoreState& state, const std::string& skill_id,
                                            bool enabled) {
  TRY_VOID(state.skills.with_locked([&](std::vector<SkillItem>& skills) -> Status {
    auto found = std::find_if(skills.begin(), skills.end(),
                              [&](const SkillItem& skill) { return skill.id == skill_id; });
    if (found == skills.end()) return fail("Unknown skill id: " + skill_id);
    found->enabled = enabled;
    TRY_VOID(sync_embedded_skills(state.runtime, to_embedded_skill_definitions(skills)));
    return set_embedded_skill_enabled(state.runtime, skill_id, enabled);
  }));
  return list_skills(state);
}

std::string run_skill(CoreState& state, const std::string& skill_id) {
  bool enabled = state.skills.with_locked([&](const std::vector<SkillItem>& skills) {
    return std::any_of(skills.begin(), skills.end(), [&](const SkillItem& skill) {
      return skill.id == skill_id && skill.enabled;
    });
  });
  if (!enabled) {
    return "Skill " + skill_id + " is disabled. Enable it from the Skills page first.";
  }
  RuntimeProbe probe = probe_runtime(state.runtime.paths(), state.runtime.settings());
  if (!probe.openclaw_version) {
    return "Skill " + skill_id + " is unavailable until the OpenClaw runtime is installed.";
  }
  return "Skill " + skill_id + " is queued against the OpenClaw runtime.";
}

Status sync_builtin_skills(CoreState& state) {
  std::vector<SkillItem> skills = state.skills.get();
  auto synced = sync_embedded_skills(state.runtime, to_embedded_skill_definitions(skills));
  if (!synced) std::fprintf(stderr, "Failed to sync embedded skills: %s\n", synced.error().c_str());
  return synced;
}

void register_skill_commands(CommandTable& table) {
  table.add("list_skills", [](CommandContext& context, const Args&) -> CommandResult {
    return to_json(list_skills(context.state));
  });
  table.add("toggle_skill", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("skillId");
    if (!id) return std::unexpected(id.error());
    auto enabled = args.boolean("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto skills = toggle_skill(context.state, *id, *enabled);
    if (!skills) return std::unexpected(CommandError(skills.error()));
    return to_json(*skills);
  });
  table.add("run_skill", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("skillId");
    if (!id) return std::unexpected(id.error());
    return Json(run_skill(context.state, *id));
  });
}

}  // namespace quillfen
