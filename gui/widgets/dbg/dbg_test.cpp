/*
 * Follows one marker through a press, its release, the 150 ms after it and a new press, with a
 * clock moved by hand and pixels read back after each drawing.
 */
#include "gui/widgets/dbg/dbg.h"

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"

namespace varnod::gui::widgets::dbg {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

class TouchDebugTest : public g::testutil::ToolkitTest {};

TEST_F(TouchDebugTest, ShowsTheTouchWhileItLastsAndBriefly) {
  auto marker = NewTouchDebug();
  const g::testutil::Px red{255, 0, 0, 255};
  Draw(marker);
  EXPECT_NE(At(0, 0), red);  // nothing before any touch
  EXPECT_EQ(marker->PositionText()->Value, "(0;0)");
  auto press = Event(g::EventPress, 100.5, 50.25);
  marker->ProcessInputEvent(press);
  EXPECT_FALSE(press.Consumed);
  EXPECT_EQ(marker->PositionText()->Value, "(100.500000;50.250000)");
  Draw(marker);
  // The square is 24 pixels wide: 100.5 is cut to 100, so it covers 88 to 111, and 112 is the
  // first column outside.
  EXPECT_EQ(At(88, 38), red);   // (100 - 12, 50 - 12)
  EXPECT_EQ(At(111, 61), red);
  EXPECT_NE(At(112, 62), red);
  auto release = Event(g::EventRelease, 200, 100);
  marker->ProcessInputEvent(release);
  clock_.Advance(149ms);
  Draw(marker);
  EXPECT_EQ(At(200, 100), red);  // at the release point, for 150 ms
  clock_.Advance(1ms);
  // 149 + 1 = 150 ms: the limit itself no longer counts as visible.
  Draw(marker);
  EXPECT_NE(At(200, 100), red);
  auto again = Event(g::EventPress, 300, 300);
  marker->ProcessInputEvent(again);
  Draw(marker);
  EXPECT_EQ(At(300, 300), red);
}

}  // namespace
}  // namespace varnod::gui::widgets::dbg
