/*
 * Builds the built-in skill templates from the compiled-in documents and derives the in-memory
 * SkillItem list and the install definitions from them. Names, descriptions and required
 * environment variables are read from each document's front matter with small purpose-made parsers
 * instead of a YAML library. builtin_skill_templates constructs a fresh list on each call, and
 * to_embedded_skill_definitions matches items back to it by id.
 */
#include "runtime/skill_templates.h"

#include <algorithm>

#include "base/relaxed_json.h"
#include "base/text.h"
#include "runtime/skill_documents.h"

namespace quillfen {

namespace {

std::string document_of(std::string_view id) {
  for (const auto& document : builtin_skill_documents()) {
    if (document.id == id) return std::string(document.content);
  }
  // An id without a compiled-in document gets empty content.
  return {};
}

BuiltinSkillTemplate make_template(std::string id, std::string hotkey, std::string category) {
  BuiltinSkillTemplate skill_template;
  // The content is looked up before the id is moved from.
  skill_template.content = document_of(id);
  skill_template.id = std::move(id);
  skill_template.hotkey = std::move(hotkey);
  skill_template.trigger = "manual";
  skill_template.category = std::move(category);
  skill_template.enabled = true;
  return skill_template;
}

}  // namespace

std::vector<BuiltinSkillTemplate> builtin_skill_templates() {
  return {
      make_template("plexmint-video-models", "Cmd+Shift+1", "video"),
      make_template("plexmint-image-models", "Cmd+Shift+2", "image"),
      make_template("plexmint-music-models", "Cmd+Shift+3", "music"),
  };
}

std::optional<std::string> parse_front_matter_value(std::string_view document,
                                                    std::string_view key) {
  std::vector<std::string_view> lines;
  while (!document.empty()) {
    std::size_t end = document.find('\n');
    std::string_view line = document.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    document.remove_prefix(end + 1);
  }
  // Without an opening "---" line there is no front matter. A document with no closing line is
  // scanned through to its end.
  if (lines.empty() || text::trim(lines.front()) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = text::trim(lines[i]);
    // Reaching the closing line ends the search, so keys in the body are never matched.
    if (line == "---") return std::nullopt;
    // The colon must follow the key directly, so "name :" does not match and "names:" does not
    // match "name". Lines are trimmed first, so indented nested keys match as well. Example: name:
    // "Video Models" gives Video Models.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      std::string_view value = text::trim(line.substr(key.size() + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::vector<std::string> required_env_of(std::string_view document) {
  // The front matter's metadata block is JSON5 as OpenClaw reads it; the subset the
  // documents use (quoted keys, trailing commas) is what parse_relaxed_json takes.
  if (!document.starts_with("---")) return {};
  // The search starts after the opening dashes so they are not taken as the closing line, and
  // front ends just before the closing line.
  std::size_t end = document.find("\n---", 3);
  if (end == std::string_view::npos) return {};
  std::string_view front = document.substr(0, end);
  std::size_t start = front.find("\nmetadata:");
  if (start == std::string_view::npos) return {};
  // Skips the ten characters of "\nmetadata:" and parses what follows as the metadata block.
  auto parsed = parse_relaxed_json(front.substr(start + 10));
  if (!parsed) return {};
  const nlohmann::json& value = parsed->value;
  std::vector<std::string> names;
  try {
    // at throws when any level is missing, and the catch turns that into an empty list. Entries
    // that are not strings are skipped.
    const auto& env = value.at("openclaw").at("requires").at("env");
    for (const auto& name : env) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return names;
}

SkillItem skill_item_from_template(const BuiltinSkillTemplate& skill_template) {
  SkillItem item;
  item.id = skill_template.id;
  // The fallback is computed even when a name is present. Example: "plexmint-video-models" becomes
  // "plexmint video models".
  item.name = parse_front_matter_value(skill_template.content, "name").value_or([&] {
    std::string name = skill_template.id;
    std::replace(name.begin(), name.end(), '-', ' ');
    return name;
  }());
  item.description = parse_front_matter_value(skill_template.content, "description")
                         .value_or("Built-in OpenClaw skill");
  item.hotkey = skill_template.hotkey;
  item.trigger = skill_template.trigger;
  item.category = skill_template.category;
  item.enabled = skill_template.enabled;
  item.required_env = required_env_of(skill_template.content);
  // The first required variable is taken as the key, so a skill that needs several variables
  // stores a key for only the first.
  if (!item.required_env.empty()) item.key_name = item.required_env.front();
  return item;
}

std::vector<SkillItem> builtin_skill_items() {
  std::vector<SkillItem> items;
  for (const auto& skill_template : builtin_skill_templates()) {
    items.push_back(skill_item_from_template(skill_template));
  }
  return items;
}

std::vector<EmbeddedSkillDefinition> to_embedded_skill_definitions(
    const std::vector<SkillItem>& skills) {
  std::vector<BuiltinSkillTemplate> templates = builtin_skill_templates();
  std::vector<EmbeddedSkillDefinition> definitions;
  for (const auto& skill : skills) {
    auto found = std::find_if(templates.begin(), templates.end(),
                              [&](const BuiltinSkillTemplate& t) { return t.id == skill.id; });
    // Items with no template are dropped, and the installed content always comes from the template
    // rather than from the item.
    if (found == templates.end()) continue;
    definitions.push_back({skill.id, found->content, skill.enabled});
  }
  return definitions;
}

Json to_json(const SkillItem& skill) {
  Json json = Json::object();
  json["id"] = skill.id;
  json["name"] = skill.name;
  json["description"] = skill.description;
  json["hotkey"] = skill.hotkey;
  json["trigger"] = skill.trigger;
  json["category"] = skill.category;
  json["enabled"] = skill.enabled;
  // eligible and missing are written only once a listing has computed them. keyHint is null for a
  // keyed skill with no stored key, and absent for a skill that takes none.
  if (skill.eligible) {
    json["eligible"] = *skill.eligible;
    json["missing"] = skill.missing;
  }
  if (!skill.key_name.empty()) {
    json["keyHint"] = skill.key_hint ? Json(*skill.key_hint) : Json(nullptr);
  }
  return json;
}

}  // namespace quillfen
