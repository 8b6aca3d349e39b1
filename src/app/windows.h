#pragma once

#include <memory>

#include "base/app_handle.h"
#include "app/command_table.h"
#include "base/result.h"

namespace quillfen {

struct WindowPosition {
  int x = 0;
  int y = 0;
};

// Where the pet window goes: its outer frame ends 20 px left of the work area's right
// edge and 20 px above its bottom edge, but never starts left of or above the work
// area's origin. Physical pixels.
WindowPosition bottom_right_position(const WorkArea& area, const WindowSize& outer);

// The pet window's creation options.
WindowConfig pet_window_config();

Status position_pet_window_bottom_right(Window& window);
Status ensure_pet_window(AppHandle& app);

// The two window commands.
CommandResult open_dashboard(AppHandle& app);
CommandResult toggle_pet_window(AppHandle& app);

void register_window_commands(CommandTable& table);

}  // namespace quillfen
