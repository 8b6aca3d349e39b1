/*
 * Keeps the in-memory skill list in step with the OpenClaw configuration and the SKILL.md
 * documents installed from the compiled-in templates. Every method reaches the list only through
 * items_.with_locked, so each read-modify of the items is one step against other threads. list
 * refreshes eligibility, key hints and enabled flags from the configuration and stores them back
 * in the shared items before copying them out. toggle, set_key and sync write through
 * skill_install and the config editor, and toggle and set_key answer with a fresh list.
 */
#include "runtime/skill_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "runtime/model_providers.h"
#include "runtime/openclaw_config.h"

#include "runtime/skill_install.h"
#include "runtime/skill_templates.h"

namespace quillfen {

namespace {

// What each skill lacks, judged as OpenClaw does for requires.env: a variable counts
// when the skill's entry sets it or the environment has it. Read from the documents'
// front matter, because `openclaw skills list` takes seconds.
void fill_eligibility(std::vector<SkillItem>& skills, const nlohmann::json& config) {
  // Stays null when the configuration has no skills.entries object, so every skill then depends on
  // the process environment alone.
  const nlohmann::json* entries = nullptr;
  if (auto s = config.find("skills"); s != config.end() && s->is_object()) {
    if (auto e = s->find("entries"); e != s->end() && e->is_object()) entries = &*e;
  }
  for (auto& skill : skills) {
    const nlohmann::json* env = nullptr;
    if (entries) {
      if (auto entry = entries->find(skill.id); entry != entries->end() && entry->is_object()) {
        if (auto found = entry->find("env"); found != entry->end() && found->is_object()) {
          env = &*found;
        }
      }
    }
    // An entry value counts only when it is a non-empty string, so "" or a number in env is
    // treated as unset.
    auto configured = [&](const std::string& name) -> std::optional<std::string> {
      if (!env) return std::nullopt;
      auto value = env->find(name);
      if (value == env->end() || !value->is_string() || value->get<std::string>().empty()) {
        return std::nullopt;
      }
      return value->get<std::string>();
    };
    // Recomputed from scratch on each call, so a variable set since the last listing drops out of
    // missing. Example: required_env ["X"], env.X is "" and X is unset in the environment, which
    // gives missing ["env:X"] and eligible false.
    skill.missing.clear();
    for (const auto& name : skill.required_env) {
      const char* inherited = std::getenv(name.c_str());
      if (!configured(name) && !(inherited && *inherited)) skill.missing.push_back("env:" + name);
    }
    skill.eligible = skill.missing.empty();
    // The hint comes only from the configured value, never from an inherited variable, so a key
    // present only in the environment shows no hint.
    skill.key_hint.reset();
    if (!skill.key_name.empty()) {
      if (auto key = configured(skill.key_name)) skill.key_hint = secret_hint(*key);
    }
  }
}

}  // namespace

std::vector<SkillItem> SkillCatalog::list(const RuntimeManager& runtime) {
  nlohmann::json config = read_or_init_openclaw_config(runtime.paths());
  // The refreshed eligibility and flags are written into the shared items themselves, so later
  // calls to items(), run and sync see them too.
  return items_.with_locked([&](std::vector<SkillItem>& skills) {
    fill_eligibility(skills, config);
    std::vector<std::string> ids;
    for (const auto& skill : skills) ids.push_back(skill.id);
    // A failed read leaves every enabled flag as it was in memory.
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
    // Set before building the definitions so they carry the new flag. sync_embedded_skills only
    // adds switches that are missing, so the explicit set below is what changes an existing
    // switch.
    found->enabled = enabled;
    TRY_VOID(sync_embedded_skills(runtime, to_embedded_skill_definitions(skills)));
    return set_embedded_skill_enabled(runtime, skill_id, enabled);
  }));
  return list(runtime);
}

Result<SkillItem> SkillCatalog::set_key(const RuntimeManager& runtime,
                                         const std::string& skill_id,
                                         const std::optional<std::string>& key) {
  // "-" marks a known skill that takes no key and the empty string an unknown id, so both cases
  // can be told apart outside the lock.
  std::string key_name = items_.with_locked([&](const std::vector<SkillItem>& skills) {
    for (const auto& skill : skills) {
      if (skill.id == skill_id) return skill.key_name.empty() ? std::string("-") : skill.key_name;
    }
    return std::string();
  });
  if (key_name.empty()) return fail("Unknown skill id: " + skill_id);
  if (key_name == "-") return fail("Skill " + skill_id + " takes no key.");
  // Trimming first means surrounding newlines are dropped and only interior line breaks are
  // refused.
  std::string value(text::trim(key.value_or("")));
  if (value.find_first_of("\r\n") != std::string::npos) {
    return fail("The key cannot contain line breaks.");
  }
  TRY_VOID(sync_embedded_openclaw_state(runtime));
  TRY_VOID(edit_openclaw_config(runtime, [&](nlohmann::json& config) -> Status {
    nlohmann::json& entry = ensure_skills_entries_mut(config)[skill_id];
    if (!entry.is_object()) entry = nlohmann::json::object();
    nlohmann::json& env = entry["env"];
    if (!env.is_object()) env = nlohmann::json::object();
    // An empty value removes the variable, and also the env object once it is left empty. The
    // entry and its enabled switch remain.
    if (value.empty()) {
      env.erase(key_name);
      if (env.empty()) entry.erase("env");
    } else {
      env[key_name] = value;
    }
    return {};
  }));
  // Listing again gives the item its new key_hint and eligibility as computed from the config just
  // written.
  for (auto& skill : list(runtime)) {
    if (skill.id == skill_id) return skill;
  }
  return fail("Unknown skill id: " + skill_id);
}

std::string SkillCatalog::run(const RuntimeManager& runtime, const std::string& skill_id) {
  // Reads the flag held in memory without refreshing it from the configuration.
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
  // items() takes a copy under the lock, so the install runs without holding it.
  auto synced = sync_embedded_skills(runtime, to_embedded_skill_definitions(items()));
  if (!synced) std::fprintf(stderr, "Failed to sync embedded skills: %s\n", synced.error().c_str());
  return synced;
}

}  // namespace quillfen
