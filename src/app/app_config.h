#pragma once

#include <string_view>

#include "base/app_handle.h"

namespace quillfen {

// Values fixed at build time.
inline constexpr std::string_view kProductName = "Quillfen";
inline constexpr std::string_view kVersion = QUILLFEN_VERSION;
inline constexpr std::string_view kIdentifier = "com.kelmor.tarnby-wevra";
inline constexpr std::string_view kDeepLinkScheme = "quillfen";

// The dashboard window declared in the configuration; the shell creates it.
inline WindowConfig main_window_config() {
  WindowConfig config;
  config.label = "main";
  config.title = "Quillfen";
  config.url = "index.html";
  config.width = 1180;
  config.height = 780;
  config.min_size = WindowSize{980, 640};
  // Closed, it is brought back by a second launch or the tray; Quit ends the program.
  config.hide_on_close = true;
  return config;
}

}  // namespace quillfen
