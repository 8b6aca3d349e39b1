#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/mutex_protected.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/skill_item.h"

namespace quillfen {

// The built-in skills as the application shows them: the list in memory, kept in line
// with the switches in the runtime configuration and the documents installed there.
class SkillCatalog {
 public:
  explicit SkillCatalog(std::vector<SkillItem> items) : items_(std::move(items)) {}

  // The list with each flag brought in line with the runtime configuration; when the
  // configuration cannot be read the flags in memory are answered.
  std::vector<SkillItem> list(const RuntimeManager& runtime);

  // Switches one skill, reinstalls the documents and writes the switch; the new list.
  Result<std::vector<SkillItem>> toggle(const RuntimeManager& runtime,
                                        const std::string& skill_id, bool enabled);

  // Stores the skill's key in its skills.entries.<id>.env (none or "" removes it); the
  // item as listed afterwards.
  Result<SkillItem> set_key(const RuntimeManager& runtime, const std::string& skill_id,
                            const std::optional<std::string>& key);

  // A status message only; the runtime is not asked to do anything.
  std::string run(const RuntimeManager& runtime, const std::string& skill_id);

  // Installs the documents from a copy of the list. A failure is written to standard
  // error as "Failed to sync embedded skills: ..." and returned.
  Status sync(const RuntimeManager& runtime);

  std::vector<SkillItem> items() { return items_.get(); }

 private:
  MutexProtected<std::vector<SkillItem>> items_;
};

}  // namespace quillfen
