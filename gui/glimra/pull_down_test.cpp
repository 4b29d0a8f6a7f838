/*
 * Drives a menu with an 800 by 40 strip and one button in its panel through synthetic events, a
 * hand-moved clock and explicit draws. A release or a request only starts an animation, so the
 * tests call Settle before they check where the panel came to rest or send the next gesture.
 */
#include "gui/glimra/pull_down.h"

#include "gui/glimra/button.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

class PullDownTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    button_ = std::make_shared<Button>();
    button_->Position = {0, 0};
    button_->Size = {100, 100};
    button_->OnClickEvent = [this](Button&) { ++clicks_; };
    menu_ = NewPullDownMenu(10, 20, 30, 255, {}, {button_});
    menu_->SetSize({800, 40});
  }
  bool Send(std::uint8_t type, double x, double y) {
    SimpleInputEvent e = Event(type, x, y);
    menu_->ProcessInputEvent(e);
    return e.Consumed;
  }
  // The first move goes 6 px, just over the slop of 5, to decide the gesture. No distance is lost
  // by it: from 20 to 220 the panel is dragged 6 and then 194.
  void Drag(double from, double to) {
    Send(EventPress, 400, from);
    Send(EventMove, 400, from + (to > from ? 6 : -6));
    Send(EventMove, 400, to);
    Send(EventRelease, 400, to);
  }
  // Both steps are needed: the clock passes the whole animation, and the draw applies its end
  // value and drops the tween.
  void Settle() {
    clock_.Advance(200ms);
    Draw(menu_);
  }

  std::shared_ptr<Button> button_;
  std::shared_ptr<PullDownMenu> menu_;
  int clicks_ = 0;
};

TEST_F(PullDownTest, GeometryAndHitArea) {
  EXPECT_EQ(menu_->maxOffsetY(), 440);
  EXPECT_EQ(button_->GetPosition(), (Point2D{0, -440}));
  // The grab area of the closed menu ends at 160, so 150 is inside it and 170 outside.
  Send(EventPress, 400, 150);
  EXPECT_TRUE(menu_->Tracking());
  Send(EventRelease, 400, 150);
  Send(EventPress, 400, 170);
  EXPECT_FALSE(menu_->Tracking());
}

TEST_F(PullDownTest, SettlesByThirds) {
  struct Case {
    const char* name;
    bool start_open;
    double from, to;
    double end;
  };
  // The travel is 440, so the limits are 146.7 from closed and 293.3 from open. Up 100 from open
  // leaves 340 and goes back; up 200 leaves 240 and closes.
  const Case cases[] = {
      {"pulled 200 opens", false, 20, 220, 440},
      {"pulled 140 closes again", false, 20, 160, 0},
      {"from open, up 100 stays open", true, 460, 360, 440},
      {"from open, up 200 closes", true, 460, 260, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a closed menu at rest, since a running tween would swallow the drag.
    menu_->SetPosition({0, 0});
    menu_->RequestClose();
    Settle();
    if (c.start_open) {
      menu_->RequestOpen();
      Settle();
    }
    Drag(c.from, c.to);
    EXPECT_TRUE(menu_->Animating()) << c.name;
    Settle();
    EXPECT_EQ(menu_->GetPosition().Y, c.end) << c.name;
  }
}

TEST_F(PullDownTest, DragIsBoundedAndInputWaitsForTheAnimation) {
  Send(EventPress, 400, 20);
  Send(EventMove, 400, 30);
  Send(EventMove, 400, 900);
  EXPECT_EQ(menu_->GetPosition().Y, 440);
  Send(EventRelease, 400, 900);
  EXPECT_TRUE(menu_->Animating());
  EXPECT_FALSE(Send(EventPress, 400, 300));
  EXPECT_FALSE(menu_->Tracking());
  // Half of the 200 ms animation, so the tween must still be there after the draw.
  clock_.Advance(100ms);
  Draw(menu_);
  EXPECT_TRUE(menu_->Animating());
  Settle();
  EXPECT_FALSE(menu_->Animating());
}

TEST_F(PullDownTest, AHorizontalStartLetsTheGestureGo) {
  Send(EventPress, 400, 20);
  // The move is about 6.3 px long, past the slop, and more sideways than down.
  EXPECT_FALSE(Send(EventMove, 406, 22));
  EXPECT_FALSE(menu_->Tracking());
  EXPECT_EQ(menu_->GetPosition().Y, 0);
}

TEST_F(PullDownTest, PulleyFadesWithThePull) {
  // The pulley's share is 1 - 30 / 60 = 0.5.
  menu_->SetPosition({0, 30});
  Draw(menu_);
  const auto& quads = backend_->FrameQuads();
  ASSERT_GE(quads.size(), 2u);
  EXPECT_NEAR(quads.back().color[3], 128 / 255.0, 1e-6);  // the pulley, at half alpha
  menu_->SetPosition({0, 60});
  Draw(menu_);
  for (const auto& q : backend_->FrameQuads()) EXPECT_GE(q.pos[1] + 0.0, -420.0);
  EXPECT_NE(backend_->FrameQuads().back().pos[1], 60);  // no pulley fill from 60 on
}

TEST_F(PullDownTest, DisablingClosesAndBlocksGestures) {
  menu_->RequestOpen();
  Settle();
  menu_->SetActive(false);
  EXPECT_TRUE(menu_->Animating());
  Settle();
  EXPECT_EQ(menu_->GetPosition().Y, 0);
  Send(EventPress, 400, 20);
  EXPECT_FALSE(menu_->Tracking());
  menu_->SetActive(true);
  Send(EventPress, 400, 20);
  EXPECT_TRUE(menu_->Tracking());
}

TEST_F(PullDownTest, OpenPanelButtonsClickOnTapAndCancelOnDrag) {
  menu_->RequestOpen();
  Settle();
  EXPECT_EQ(button_->GetPosition(), (Point2D{0, 0}));
  Send(EventPress, 50, 50);
  Send(EventRelease, 50, 50);
  EXPECT_EQ(clicks_, 1);
  Send(EventPress, 50, 50);
  EXPECT_TRUE(button_->PressActive());
  // The 10 px move decides the drag, which cancels the button's press. The release at 20 leaves
  // the offset at 410, so the panel opens again without a click.
  Send(EventMove, 50, 40);
  EXPECT_FALSE(button_->PressActive());
  Send(EventMove, 50, 20);
  Send(EventRelease, 50, 20);
  EXPECT_EQ(clicks_, 1);
}

}  // namespace
}  // namespace varnod::gui::glimra
