#pragma once

#include <span>
#include <string_view>

namespace quillfen {

struct SkillDocument {
  std::string_view id;
  std::string_view content;  // the whole SKILL.md
};

// The SKILL.md files under src/runtime/skill_documents/<id>/, compiled in.
std::span<const SkillDocument> builtin_skill_documents();

}  // namespace quillfen
