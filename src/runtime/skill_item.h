#pragma once

#include <string>

namespace quillfen {

struct SkillItem {
  std::string id;
  std::string name;
  std::string description;
  std::string hotkey;
  std::string trigger;
  std::string category;
  bool enabled = true;
};

}  // namespace quillfen
