/*
 * User settings with their defaults; the defaulted == compares all five fields.
 */
#pragma once

#include <string>

namespace quillfen {

struct AppSettings {
  std::string theme = "sunset";
  std::string dock_side = "right";
  bool auto_start = false;
  bool always_on_top = true;
  bool auto_check_updates = true;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace quillfen
