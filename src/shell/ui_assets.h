#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quillfen {

struct UiAsset {
  std::string_view path;  // relative to the interface root, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;
};

// The web interface built into the executable.
std::span<const UiAsset> ui_assets();

}  // namespace quillfen
