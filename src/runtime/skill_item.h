#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillfen {

struct SkillItem {
  std::string id;
  std::string name;
  std::string description;
  std::string hotkey;
  std::string trigger;
  std::string category;
  bool enabled = true;
  // Whether OpenClaw can use it and what it lacks ("env:NAME"); unknown until listed.
  std::optional<bool> eligible;
  std::vector<std::string> missing;
  // The variable the skill reads its key from, empty when it takes none, and a hint of
  // the stored key.
  std::string key_name;
  std::vector<std::string> required_env;
  std::optional<std::string> key_hint;
};

}  // namespace quillfen
