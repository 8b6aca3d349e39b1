#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtime/skill_item.h"
#include "runtime/skill_install.h"

namespace quillfen {

// One built-in skill, compiled into the program.
struct BuiltinSkillTemplate {
  std::string id;
  std::string hotkey;
  std::string trigger;
  std::string category;
  std::string content;  // the whole SKILL.md document
  bool enabled = true;
};

// The video, image and music skills, in that order.
std::vector<BuiltinSkillTemplate> builtin_skill_templates();

// The value of `key` in the document's front matter. Deliberately not YAML: the first
// line "key:" wins, the value is trimmed and stripped of every leading and trailing
// double quote, and nothing is unescaped or joined across lines.
std::optional<std::string> parse_front_matter_value(std::string_view document,
                                                    std::string_view key);

// The environment variables the document's front matter lists under
// metadata.openclaw.requires.env, in order; none when it lists none or cannot be read.
std::vector<std::string> required_env_of(std::string_view document);

// The in-memory item of a template: name and description from its front matter, with
// fallbacks when they are missing.
SkillItem skill_item_from_template(const BuiltinSkillTemplate& skill_template);

// The initial skill list of the shared state: one item per template, in template order.
std::vector<SkillItem> builtin_skill_items();

// The documents to install for the items that have a template, with the items' flags.
std::vector<EmbeddedSkillDefinition> to_embedded_skill_definitions(
    const std::vector<SkillItem>& skills);

// Keys in declaration order.
Json to_json(const SkillItem& skill);

}  // namespace quillfen
