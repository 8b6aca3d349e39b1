#pragma once

namespace quillfen::gtk {

// Sets the icon of every window from the artwork built into the executable.
void set_default_window_icon();

}  // namespace quillfen::gtk
