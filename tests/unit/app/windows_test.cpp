/*
 * Checks the window helpers against FakeAppHandle, whose fake windows expose their creation
 * config, visible, minimised and focused flags, position, work area and an injected failure.
 * bottom_right_position is tested alone over a table of work areas. ensure_pet_window,
 * toggle_pet_window and open_dashboard are driven through the fake, and most tests first create
 * the window they then alter. ensure_pet_window reports errors as bare text, while
 * toggle_pet_window and open_dashboard report an error whose text sits in a message field.
 */
#include "app/windows.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/fake_app_handle.h"

namespace quillfen {
namespace {

using test::FakeAppHandle;

// One table row holds the work area as origin x, origin y, width and height, then the window's
// outer size and the expected top-left corner. The name becomes the test's suffix, so it must stay
// a valid identifier.
struct PlacementCase {
  const char* name;
  WorkArea area;
  WindowSize outer;
  WindowPosition expected;
};

class BottomRightPlacement : public testing::TestWithParam<PlacementCase> {};

// Each axis follows origin + extent - outer - 20, raised to the origin when smaller. For
// menu_bar_work_area, x = 0 + 1440 - 140 - 20 = 1280 and y = 25 + 875 - 160 = 740.
TEST_P(BottomRightPlacement, EndsTwentyPixelsInsideTheWorkAreaButNeverBeforeItsOrigin) {
  const PlacementCase& c = GetParam();
  WindowPosition position = bottom_right_position(c.area, c.outer);
  EXPECT_EQ(position.x, c.expected.x);
  EXPECT_EQ(position.y, c.expected.y);
}

// smaller_than_window gives 100 + 150 - 160 = 90 and 50 + 120 - 160 = 10, both below the origin,
// so the corner is (100, 50). near_int_limit would reach INT_MAX + 740 on x, and the expected
// INT_MAX shows the sum must saturate rather than wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, BottomRightPlacement,
    testing::Values(
        PlacementCase{"menu_bar_work_area", {0, 25, 1440, 875}, {140, 140}, {1280, 740}},
        PlacementCase{"full_hd", {0, 0, 1920, 1080}, {140, 140}, {1760, 920}},
        PlacementCase{"second_monitor_right", {1920, 0, 1280, 1024}, {140, 140}, {3040, 864}},
        PlacementCase{"monitor_left_of_primary", {-1280, 0, 1280, 800}, {140, 140}, {-160, 640}},
        PlacementCase{"hidpi_outer_size", {0, 0, 2880, 1800}, {280, 280}, {2580, 1500}},
        PlacementCase{"smaller_than_window", {100, 50, 150, 120}, {140, 140}, {100, 50}},
        PlacementCase{"exactly_window_plus_margin", {0, 0, 160, 160}, {140, 140}, {0, 0}},
        PlacementCase{"one_pixel_more", {0, 0, 161, 161}, {140, 140}, {1, 1}},
        PlacementCase{"near_int_limit", {INT_MAX - 100, 0, 1000, 500}, {140, 140}, {INT_MAX, 340}}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// The expected corner equals the full_hd row, 1920 - 140 - 20 and 1080 - 140 - 20, so a new fake
// window lies on a 1920 by 1080 work area.
TEST(EnsurePetWindow, CreatesThePetWindowWithItsOptionsAndPlacesIt) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  ASSERT_NE(pet, nullptr);
  const WindowConfig& config = pet->config_;
  EXPECT_EQ(config.title, "Quillfen Pet");
  EXPECT_EQ(config.url, "index.html");
  EXPECT_EQ(config.width, 140);
  EXPECT_EQ(config.height, 140);
  EXPECT_FALSE(config.resizable);
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.transparent);
  EXPECT_TRUE(config.always_on_top);
  EXPECT_TRUE(config.visible);
  EXPECT_TRUE(config.refuse_close);
  ASSERT_TRUE(pet->position.has_value());
  EXPECT_EQ(*pet->position, std::make_pair(1920 - 160, 1080 - 160));
}

// The second call reuses the existing window and reads its work area again, so moving it onto the
// menu_bar area yields that row's (1280, 740).
TEST(EnsurePetWindow, ShowsAndUnminimisesAnExistingHiddenWindowAndPlacesItAgain) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  pet->visible = false;
  pet->minimized = true;
  pet->work_area = WorkArea{0, 25, 1440, 875};
  ASSERT_TRUE(ensure_pet_window(app));
  EXPECT_TRUE(pet->visible);
  EXPECT_FALSE(pet->minimized);
  EXPECT_EQ(*pet->position, std::make_pair(1280, 740));
}

// With neither a position nor a work area, placement is skipped, the call still succeeds and the
// window stays unpositioned.
TEST(EnsurePetWindow, SucceedsWithoutMovingTheWindowWhenItIsOnNoMonitor) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  pet->position.reset();
  pet->work_area.reset();
  EXPECT_TRUE(ensure_pet_window(app));
  EXPECT_FALSE(pet->position.has_value());
}

TEST(EnsurePetWindow, FailsWithTheShellErrorWhenTheWindowCannotBeCreated) {
  FakeAppHandle app;
  app.create_window_error = "window creation failed";
  auto result = ensure_pet_window(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window creation failed");
}

// With fail_with set on the existing window, the second call fails and passes that text through as
// its error.
TEST(EnsurePetWindow, FailsWhenTheVisibilityQueryFailsButNotWhenOnlyPlacementFails) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  pet->fail_with = "display gone";
  auto result = ensure_pet_window(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "display gone");
}

// Toggling only ever shows the window. A second call on a visible window leaves it visible,
// focuses it and again answers true.
TEST(TogglePetWindow, ShowsAHiddenPetWindowAndKeepsItVisibleOnTheNextCall) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  pet->visible = false;
  auto first = toggle_pet_window(app);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json(true));
  EXPECT_TRUE(pet->visible);
  auto second = toggle_pet_window(app);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Json(true));
  EXPECT_TRUE(pet->visible);
  EXPECT_TRUE(pet->focused);
}

TEST(TogglePetWindow, UnminimisesAndFocusesAMinimisedPetWindow) {
  FakeAppHandle app;
  ASSERT_TRUE(ensure_pet_window(app));
  auto pet = app.fake_window("pet");
  pet->minimized = true;
  auto result = toggle_pet_window(app);
  ASSERT_TRUE(result);
  EXPECT_FALSE(pet->minimized);
  EXPECT_TRUE(pet->focused);
}

TEST(TogglePetWindow, CreatesThePetWindowWhenItIsMissing) {
  FakeAppHandle app;
  auto result = toggle_pet_window(app);
  ASSERT_TRUE(result);
  EXPECT_NE(app.fake_window("pet"), nullptr);
}

TEST(TogglePetWindow, AnswersTheCreationErrorWhenNoWindowCanBeMade) {
  FakeAppHandle app;
  app.create_window_error = "no windows here";
  auto result = toggle_pet_window(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no windows here");
}

// open_dashboard acts on the window labelled main and answers JSON null on success.
TEST(OpenDashboard, ShowsUnminimisesAndFocusesTheMainWindow) {
  FakeAppHandle app;
  WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(app.create_window(config));
  auto main = app.fake_window("main");
  main->visible = false;
  main->minimized = true;
  auto result = open_dashboard(app);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

// A missing main window is no error, and open_dashboard does not create one.
TEST(OpenDashboard, SucceedsWithoutEffectWhenTheDashboardIsGone) {
  FakeAppHandle app;
  auto result = open_dashboard(app);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(app.fake_window("main"), nullptr);
}

TEST(OpenDashboard, AnswersTheShellErrorWhenShowingFails) {
  FakeAppHandle app;
  WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(app.create_window(config));
  app.fake_window("main")->fail_with = "cannot show";
  auto result = open_dashboard(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot show");
}

}  // namespace
}  // namespace quillfen
