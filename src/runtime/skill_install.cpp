/*
 * Installs the built-in skill documents into the runtime's state directory and keeps their
 * skills.entries switches in the OpenClaw configuration. Each entry point first calls
 * sync_embedded_openclaw_state and then reads or edits the configuration through
 * edit_openclaw_config. sync_embedded_skills writes the files and then adds switches only for ids
 * that have none. set_embedded_skill_enabled is the only function here that changes an existing
 * switch.
 */
#include "runtime/skill_install.h"

#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "runtime/openclaw_config.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// create_directories reports no error when the path exists but is no directory.
Status create_directory_tree(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  // A failure of is_directory itself leaves its own error in place; only a clean "not a directory"
  // answer is turned into not_a_directory.
  if (!error && !fs::is_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return fail(error.message());
  return {};
}

}  // namespace

Status sync_embedded_skills(const RuntimeManager& manager,
                            const std::vector<EmbeddedSkillDefinition>& definitions) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  fs::path skills_dir = manager.paths().state_dir / "skills";
  if (auto created = create_directory_tree(skills_dir); !created) {
    return fail("Failed to create skills directory " + skills_dir.string() + ": " +
                created.error());
  }
  // Stops at the first directory or file that fails. In that case the configuration edit below is
  // not reached, and documents written earlier in the loop stay in place.
  for (const auto& definition : definitions) {
    fs::path skill_dir = skills_dir / definition.id;
    if (auto created = create_directory_tree(skill_dir); !created) {
      return fail("Failed to create skill directory " + skill_dir.string() + ": " +
                  created.error());
    }
    fs::path skill_file = skill_dir / "SKILL.md";
    // Every start comes here; a document that is already current is not rewritten.
    if (auto existing = platform::read_file(skill_file);
        existing && *existing == definition.content) {
      continue;
    }
    if (auto written = platform::write_file_atomic(skill_file, definition.content); !written) {
      return fail("Failed to write skill file " + skill_file.string() + ": " + written.error());
    }
  }
  // Runs after every document is on disk. definition.enabled applies only to ids with no entry
  // yet, so a switch the user already set keeps its value.
  return edit_openclaw_config(manager, [&](nlohmann::json& config) -> Status {
    nlohmann::json& entries = ensure_skills_entries_mut(config);
    for (const auto& definition : definitions) {
      if (!entries.contains(definition.id)) {
        entries[definition.id] = {{"enabled", definition.enabled}};
      }
    }
    return {};
  });
}

Result<std::vector<std::pair<std::string, bool>>> read_embedded_skill_enabled_map(
    const RuntimeManager& manager, const std::vector<std::string>& ids) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  nlohmann::json config = read_or_init_openclaw_config(manager.paths());
  const nlohmann::json* entries = nullptr;
  if (auto skills = config.find("skills"); skills != config.end() && skills->is_object()) {
    if (auto found = skills->find("entries"); found != skills->end() && found->is_object()) {
      entries = &*found;
    }
  }
  std::vector<std::pair<std::string, bool>> flags;
  flags.reserve(ids.size());
  for (const auto& id : ids) {
    // An id with no entry or a non-boolean flag reads as off, even though sync_embedded_skills
    // would create new entries as on.
    bool enabled = false;
    if (entries) {
      if (auto entry = entries->find(id); entry != entries->end() && entry->is_object()) {
        if (auto flag = entry->find("enabled"); flag != entry->end() && flag->is_boolean()) {
          enabled = flag->get<bool>();
        }
      }
    }
    flags.emplace_back(id, enabled);
  }
  return flags;
}

Status set_embedded_skill_enabled(const RuntimeManager& manager, const std::string& id,
                                  bool enabled) {
  TRY_VOID(sync_embedded_openclaw_state(manager));
  return edit_openclaw_config(manager, [&](nlohmann::json& config) -> Status {
    // The entry's other settings (the skill's key) stay.
    nlohmann::json& entry = ensure_skills_entries_mut(config)[id];
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["enabled"] = enabled;
    return {};
  });
}

}  // namespace quillfen
