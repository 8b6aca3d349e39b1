#pragma once

#include <string_view>

namespace quillfen::gtk {

// Sets the icon of every window from the artwork built into the executable.
void set_default_window_icon();

// The PNG bytes of that artwork.
std::string_view embedded_window_icon();

}  // namespace quillfen::gtk
