/*
 * Shows, places and toggles the pet window, raises the dashboard, and registers the two page
 * commands that use them. ensure_pet_window reuses an existing "pet" window, showing and
 * unminimising it, or creates one from pet_window_config. In both cases it then moves the window
 * to the bottom-right of its monitor's work area through bottom_right_position, and a failed move
 * is ignored. toggle_pet_window calls ensure_pet_window first, so it never finds the window
 * missing merely because it was never created, and then focuses it.
 */
#include "app/windows.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillfen {

namespace {

constexpr int kPetMargin = 20;

int clamp_to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

// Example: a work area at x=0, width 1920, with an outer width of 140 gives right = 0 + 1920 - 140
// - 20 = 1760. A window wider than the work area minus the margin would give a right smaller than
// area.x, and the max then pins it to area.x.
WindowPosition bottom_right_position(const WorkArea& area, const WindowSize& outer) {
  // 64-bit arithmetic: a monitor reported near the edge of the coordinate space must
  // not wrap the window to the opposite side.
  std::int64_t right = std::int64_t{area.x} + area.width - outer.width - kPetMargin;
  std::int64_t bottom = std::int64_t{area.y} + area.height - outer.height - kPetMargin;
  return {clamp_to_int(std::max<std::int64_t>(area.x, right)),
          clamp_to_int(std::max<std::int64_t>(area.y, bottom))};
}

WindowConfig pet_window_config() {
  WindowConfig config;
  config.label = "pet";
  config.title = "Quillfen Pet";
  config.url = "index.html";
  config.width = 140;
  config.height = 140;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.visible = true;
  config.refuse_close = true;
  return config;
}

Status position_pet_window_bottom_right(Window& window) {
  auto area = TRY(window.current_monitor_work_area());
  // When no work area is known the window stays where it is, and this still counts as success.
  if (!area) return {};
  auto outer = TRY(window.outer_size());
  auto position = bottom_right_position(*area, outer);
  return window.set_position(position.x, position.y);
}

Status ensure_pet_window(AppHandle& app) {
  if (auto window = app.get_window("pet")) {
    bool visible = TRY(window->is_visible());
    if (!visible) TRY_VOID(window->show());
    (void)window->unminimize();
    (void)position_pet_window_bottom_right(*window);
    return {};
  }
  auto window = TRY(app.create_window(pet_window_config()));
  (void)position_pet_window_bottom_right(*window);
  return {};
}

CommandResult open_dashboard(AppHandle& app) {
  auto window = app.get_window("main");
  // A missing dashboard window is not an error: the command answers null.
  if (!window) return Json(nullptr);
  TRY_VOID(window->show());
  (void)window->unminimize();
  TRY_VOID(window->set_focus());
  return Json(nullptr);
}

CommandResult toggle_pet_window(AppHandle& app) {
  TRY_VOID(ensure_pet_window(app));
  auto window = app.get_window("pet");
  if (!window) return std::unexpected(CommandError(std::string("pet window not available")));
  if (!TRY(window->is_visible())) TRY_VOID(window->show());
  (void)window->unminimize();
  TRY_VOID(window->set_focus());
  return Json(true);
}

void register_window_commands(CommandTable& table) {
  table.add("open_dashboard", [](CommandContext& context, const Args&) -> CommandResult {
    // Without an application handle, open_dashboard answers null, while toggle_pet_window reports
    // an error.
    if (!context.app) return Json(nullptr);
    return open_dashboard(*context.app);
  });
  table.add("toggle_pet_window", [](CommandContext& context, const Args&) -> CommandResult {
    if (!context.app) return std::unexpected(CommandError(std::string("no application handle")));
    return toggle_pet_window(*context.app);
  });
}

}  // namespace quillfen
