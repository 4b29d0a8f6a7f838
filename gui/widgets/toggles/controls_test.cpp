// The switch, the slider and the progress displays.
#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/widgets/progress_bar/progress_bar.h"
#include "gui/widgets/slider/slider.h"
#include "gui/widgets/toggles/toggles.h"

namespace varnod::gui::widgets {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

class ControlsTest : public g::testutil::ToolkitTest {
 protected:
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(ControlsTest, SwitchShowsTheStateItsHandlerTakes) {
  std::vector<bool> asked;
  bool refuse = false;
  auto sw = toggles::CreateBigSwitch(false, th_, [&](bool s) -> common::Status {
    asked.push_back(s);
    if (refuse) return common::Fail(common::ErrorKind{"test"}, "refused");
    return common::Ok();
  });
  auto inner = std::dynamic_pointer_cast<g::Button>(sw->Element_);
  auto grid = std::dynamic_pointer_cast<g::GridLayout>(inner->Element_);
  auto off = std::dynamic_pointer_cast<g::Button>(grid->Elements[0]);
  auto on = std::dynamic_pointer_cast<g::Button>(grid->Elements[1]);
  EXPECT_EQ(off->Color_, th_.Basic) << "a chosen off is live, not disabled";
  EXPECT_EQ(on->Color_, (theme::Color{0, 0, 0, 0}));
  sw->OnClickEvent(*sw);
  EXPECT_EQ(on->Color_, th_.Accent);
  EXPECT_EQ(off->Color_, (theme::Color{0, 0, 0, 0}));
  refuse = true;
  off->OnClickEvent(*off);  // any part toggles
  EXPECT_EQ(on->Color_, th_.Accent);  // refused: the look stays
  refuse = false;
  sw->OnClickEvent(*sw);  // and the next tap asks again for the same change
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(off->Color_, th_.Basic);
}

TEST_F(ControlsTest, SliderDragsReportAtMostEvery50msAndTheFinalValueOnRelease) {
  std::vector<double> moves, leaves;
  auto s = slider::New(std::make_shared<g::Button>(), std::make_shared<g::Button>(),
                       [&](double v) { moves.push_back(v); }, [&](double v) { leaves.push_back(v); });
  s->SetPosition({100, 100});
  s->SetSize({224, 40});  // 200 px of travel
  auto press = Event(g::EventPress, 112, 120);
  s->ProcessInputEvent(press);
  EXPECT_TRUE(press.Consumed);
  EXPECT_TRUE(moves.empty());  // at 0 already: no change
  for (double x : {162.0, 212.0, 262.0}) {
    auto move = Event(g::EventMove, x, 120);
    s->ProcessInputEvent(move);
    clock_.Advance(10ms);
  }
  EXPECT_EQ(moves, (std::vector<double>{0.25}));  // 0.5 and 0.75 came within 50 ms
  auto release = Event(g::EventRelease, 262, 120);
  s->ProcessInputEvent(release);
  EXPECT_EQ(leaves, (std::vector<double>{0.75}));
  EXPECT_EQ(s->Value(), 0.75);
  // A press outside does not drag; a slider narrower than its handle stays at 0.
  auto outside = Event(g::EventPress, 50, 120);
  s->ProcessInputEvent(outside);
  EXPECT_FALSE(s->Dragging());
  s->SetSize({20, 40});
  auto narrow = Event(g::EventPress, 110, 120);
  s->ProcessInputEvent(narrow);
  EXPECT_EQ(s->Value(), 0);
}

TEST_F(ControlsTest, CapsuleBar) {
  auto bar = progressbar::NewLinearProgressBar(th_);
  bar->SetPosition({100, 100});
  bar->SetSize({200, 10});
  const g::testutil::Px track{th_.Counter.R, th_.Counter.G, th_.Counter.B, 255};
  const g::testutil::Px fill{th_.Accent.R, th_.Accent.G, th_.Accent.B, 255};
  bar->SetProgress(std::nan(""));
  Draw(bar);
  EXPECT_EQ(At(110, 105), track);
  EXPECT_EQ(At(290, 105), track);
  bar->SetProgress(100);
  Draw(bar);
  EXPECT_EQ(At(110, 105), fill);
  EXPECT_EQ(At(290, 105), fill);
  EXPECT_EQ(At(100, 100)[3], 255);  // the corner is drawn round: background shows
  EXPECT_NE(At(100, 100), fill);
  bar->SetProgress(25);
  Draw(bar);
  EXPECT_EQ(At(140, 105), fill);
  EXPECT_EQ(At(160, 105), track);
}

TEST_F(ControlsTest, TaskBarFillIsNeverShorterThanTheBarIsWide) {
  progressbar::TaskProgress task;
  auto track = task.Create(th_);
  task.Root()->SetSize({20, 200});
  task.SetProgress(0);
  EXPECT_EQ(task.Root()->Rows, (std::vector<double>{-90, -10}));  // 20 / 200 x 100
  task.SetProgress(40);
  EXPECT_EQ(task.Root()->Rows, (std::vector<double>{-60, -40}));
  task.Root()->SetSize({300, 200});  // wider than tall: always full
  task.SetProgress(40);
  EXPECT_EQ(task.Root()->Rows, (std::vector<double>{-0.001, -150}));
  task.Root()->SetSize({20, 0});  // not laid out: the least share only
  task.SetProgress(std::nan(""));
  EXPECT_EQ(task.Root()->Rows, (std::vector<double>{-99.999, -0.001}));
}

TEST_F(ControlsTest, CircleBarRim) {
  auto th = std::make_shared<theme::Theme>(th_);
  auto bar = progressbar::NewCircleProgressBar(th, 0.25, 5, nullptr);
  EXPECT_FALSE(bar->Rim());  // no size yet
  bar->SetSize({40.4, 40.6});
  ASSERT_TRUE(bar->Rim());
  EXPECT_EQ(bar->Rim()->GetSource()->width, 40);
  EXPECT_EQ(bar->Rim()->GetSource()->height, 41);
  // Upper right quarter filled, the rest of the ring disabled, the middle empty.
  const auto& pic = *bar->Rim()->GetSource();
  auto px = [&](int x, int y) { return pic.At(x, y); };
  EXPECT_EQ(px(28, 4)[2], th_.Accent.B);
  EXPECT_EQ(px(12, 36)[0], th_.Disabled.R);
  EXPECT_EQ(px(20, 20)[3], 0);
  bar->SetSize({0.4, 0.4});
  EXPECT_FALSE(bar->Rim());

  auto empty = progressbar::NewCircleProgressBar(th, 1, 0, nullptr);
  empty->SetSize({10, 10});
  for (std::size_t i = 3; i < empty->Rim()->GetSource()->pix.size(); i += 4) {
    ASSERT_EQ(empty->Rim()->GetSource()->pix[i], 0);
  }
  auto solid = progressbar::NewCircleProgressBar(th, 1, 50, nullptr);
  solid->SetSize({10, 10});
  EXPECT_EQ(solid->Rim()->GetSource()->At(5, 5)[3], 255);  // the whole ellipse

  // A theme change shows after Refresh; Refresh without one keeps the image.
  bar->SetSize({40, 40});
  const auto sized = bar->Rim();
  bar->Refresh();
  EXPECT_EQ(bar->Rim(), sized);
  th->Accent = theme::ShiftHue(th->Accent, 90);
  bar->Refresh();
  EXPECT_NE(bar->Rim(), sized);
}

TEST(CircleRimTest, PixelColourWeighsItsSamples) {
  progressbar::rimPixelGeometry g;
  g.count = 4;
  g.angles = {0.1f, 1.0f, 2.0f, 4.0f};
  const theme::Color accent{200, 0, 0, 255}, disabled{0, 0, 200, 255};
  // Progress 0.25 is 1.57 rad: two of four samples filled; 4 of 16 samples cover the pixel.
  EXPECT_EQ(progressbar::CircleProgressBar::rasterizePixel(g, 0.25, accent, disabled),
            (theme::Color{100, 0, 100, 64}));
  EXPECT_EQ(progressbar::CircleProgressBar::rasterizePixel(g, 1, accent, disabled), (theme::Color{200, 0, 0, 64}));
  g.count = 0;
  EXPECT_EQ(progressbar::CircleProgressBar::rasterizePixel(g, 1, accent, disabled), (theme::Color{0, 0, 0, 0}));
}

}  // namespace
}  // namespace varnod::gui::widgets
