/*
 * Tests the bar's movement and colours as plain values, the start-up page by the quads it draws,
 * and the whole screen by the views put into its store. The screen test needs no window: it passes
 * a null Glimra, calls Update by hand as the render thread would, and reads the result through the
 * accessors.
 */
#include "gui/bootstrap/screen.h"

#include <gtest/gtest.h>

#include "gui/artwork/icons.h"
#include "gui/glimra/test_util.h"
#include "gui/theme/theme.h"

namespace varnod::gui::bootstrap {
namespace {

TEST(BootstrapProgressBar, SweepsOrSwingsByTheFrameTime) {
  struct Case {
    const char* name;
    bool animated, waiting;
    double phase, direction, dt;
    double want_phase, want_direction;
  };
  // The frame times are chosen for a step of 0.1: 0.16 s of a 1.6 s sweep, 0.08 s of a 0.8 s
  // swing. So 0.95 wraps to 0.05 in a sweep but stops at 1 and turns in a swing.
  const Case cases[] = {
      {"still bar", false, false, 0.5, 1, 0.1, 0.5, 1},
      {"sweep", true, false, 0, 1, 0.16, 0.1, 1},
      {"sweep wraps", true, false, 0.95, 1, 0.16, 0.05, 1},
      {"long frame counts as none", true, false, 0.3, 1, 0.3, 0.3, 1},
      {"negative frame counts as none", true, true, 0.3, 1, -0.1, 0.3, 1},
      {"swing forward", true, true, 0, 1, 0.08, 0.1, 1},
      {"swing turns at the end", true, true, 0.95, 1, 0.08, 1, -1},
      {"swing turns at the start", true, true, 0.05, -1, 0.08, 0, 1},
  };
  for (const auto& c : cases) {
    bootstrapProgressBar bar;
    bar.animated = c.animated;
    bar.waiting = c.waiting;
    bar.phase = c.phase;
    bar.direction = c.direction;
    bar.Advance(c.dt);
    // The phase is a sum of fractions and needs a tolerance; the direction is set to exactly 1 or
    // -1.
    EXPECT_NEAR(bar.phase, c.want_phase, 1e-9) << c.name;
    EXPECT_EQ(bar.direction, c.want_direction) << c.name;
  }
}

TEST(BootstrapProgressBar, FillColours) {
  const theme::Theme t = theme::gThemeStockWithHueShift(0);
  EXPECT_EQ(ProgressFill("normal", t), t.Basic);
  EXPECT_EQ(ProgressFill("success", t), (theme::Color{74, 180, 95, 255}));
  EXPECT_EQ(ProgressFill("error", t), (theme::Color{220, 70, 70, 255}));
  EXPECT_EQ(ProgressFill("accent", t), t.Accent);
  // An unknown name falls back to the accent colour.
  EXPECT_EQ(ProgressFill("violet", t), t.Accent);
}

// A selection view without a percentage; the tests vary just the types.
BootstrapView Selection(std::vector<PrinterType> types) {
  return {1, "printer_type_selection", std::nullopt, "normal", "Выбор", std::move(types), "req-7"};
}

class StartupPageTest : public glimra::testutil::ToolkitTest {};

TEST_F(StartupPageTest, TheLogoIsDrawnAtItsOwnPixelSize) {
  const theme::Theme t = theme::gThemeStockWithHueShift(0);
  // Empty grids stand in for the bar and the text, so the logo is the one picture on the page.
  auto page = StartupPage(t, glimra::NewGridLayout({}, {-1}, {-1}), glimra::NewGridLayout({}, {-1}, {-1}));
  page->SetPosition({0, 0});
  page->SetSize({800, 480});
  Draw(page);
  // Texture coordinates are fractions of the atlas; times its size they give texels, which can be
  // compared with pixels.
  const double atlas = backend_->Atlas().Size();
  int logos = 0;
  for (const auto& q : backend_->FrameQuads()) {
    // Solid quads, such as the page's background, carry no picture.
    if (q.kind == glimra::QuadKind::kSolid) continue;
    ++logos;
    // One texel to one pixel, on whole pixels: nothing is stretched or resampled.
    const double w = q.pos[2] - q.pos[0], h = q.pos[5] - q.pos[1];
    EXPECT_EQ(w, artwork::IconWidth(artwork::Icon::StartupLogo));
    EXPECT_EQ(h, artwork::IconHeight(artwork::Icon::StartupLogo));
    EXPECT_NEAR((q.uv[2] - q.uv[0]) * atlas, w, 1e-3);
    EXPECT_NEAR((q.uv[5] - q.uv[1]) * atlas, h, 1e-3);
    EXPECT_EQ(q.pos[0], std::round(q.pos[0]));
    // Not a matter of course: 45 px centred in a row of 72 leave 13.5 above.
    EXPECT_EQ(q.pos[1], std::round(q.pos[1]));
  }
  // Without this count the test would also pass if no logo were drawn.
  EXPECT_EQ(logos, 1);
}

TEST(BootstrapScreen, ShowsTheNewestViewAndSwitchesPages) {
  auto views = std::make_shared<ViewStore>();
  BootstrapScreen screen(nullptr, views);
  const theme::Theme t = theme::gThemeStockWithHueShift(0);
  screen.Create({800, 480}, t);
  // Create alone, before any view, shows the start text and a still bar.
  EXPECT_EQ(screen.Message()->GetText(), "Запуск");
  EXPECT_FALSE(screen.ProgressBar()->animated);
  EXPECT_EQ(screen.ProgressBar()->color, t.Accent);
  EXPECT_EQ(screen.ProgressBar()->background, t.Disabled);

  // Two views within one frame: the second is shown.
  screen.SetView({1, "progress", 20, "error", "Первый", {}, ""});
  screen.SetView({1, "waiting", 40, "success", "Второй", {}, ""});
  screen.Update(0.016, {800, 480}, {});
  EXPECT_EQ(screen.Message()->GetText(), "Второй");
  EXPECT_TRUE(screen.ProgressBar()->animated);
  EXPECT_TRUE(screen.ProgressBar()->waiting);
  EXPECT_EQ(screen.ProgressBar()->color, (theme::Color{74, 180, 95, 255}));
  EXPECT_EQ(screen.CurrentView().Message, "Второй");

  screen.SetView(Selection({{1, "A"}, {3, "B"}}));
  screen.Update(0.016, {800, 480}, {});
  ASSERT_TRUE(screen.ListMode());
  EXPECT_EQ(screen.ListScroll()->Elements.size(), 5u);  // separator, then a row and a separator per type
  // The list is already on show, so this covers new rows without a change of page.
  screen.SetView(Selection({{9, "C"}}));
  screen.Update(0.016, {800, 480}, {});
  EXPECT_TRUE(screen.ListMode());
  EXPECT_EQ(screen.ListScroll()->Elements.size(), 3u) << "a newer selection replaces the rows";

  screen.SetView({1, "ready", std::nullopt, "success", "Готово", {}, ""});
  screen.Update(0.016, {800, 480}, {});
  EXPECT_FALSE(screen.ListMode());
  // Message() is asked again because the way back from the list makes a new text element.
  EXPECT_EQ(screen.Message()->GetText(), "Готово");
  EXPECT_FALSE(screen.ProgressBar()->animated) << "ready shows no movement";
}

}  // namespace
}  // namespace varnod::gui::bootstrap
