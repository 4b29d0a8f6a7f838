#include "gui/glimra/scroll.h"

#include <cmath>

#include "gui/glimra/button.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

class Row : public Separator {
 public:
  int draws = 0;
  std::vector<std::uint8_t> seen;
  void ReDraw(RenderContext&) override { ++draws; }
  void ProcessInputEvent(SimpleInputEvent& e) override { seen.push_back(e.Type); }
};

class ScrollTest : public ToolkitTest {
 protected:
  std::shared_ptr<ScrollElement> List(int rows, double height = 40, double spacing = 0) {
    auto l = std::make_shared<ScrollElement>();
    l->Position = Point2D{0, 0};
    l->Size = Point2D{400, 400};
    l->Spacing = spacing;
    for (int i = 0; i < rows; ++i) {
      auto r = std::make_shared<Row>();
      r->Size = {0, height};
      rows_.push_back(r);
      l->AddElement(r);
    }
    return l;
  }
  bool Send(ScrollElement& l, std::uint8_t type, double x, double y) {
    SimpleInputEvent e = Event(type, x, y);
    l.ProcessInputEvent(e);
    return e.Consumed;
  }
  // A vertical drag in steps of `step` px every 10 ms, then a release.
  void Drag(ScrollElement& l, double from, double to, double step = 20) {
    Send(l, EventPress, 200, from);
    const double dir = to > from ? 1 : -1;
    for (double y = from + dir * step; dir * (to - y) >= 0; y += dir * step) {
      clock_.Advance(10ms);
      Send(l, EventMove, 200, y);
    }
    Send(l, EventRelease, 200, to);
  }
  std::vector<std::shared_ptr<Row>> rows_;
};

TEST_F(ScrollTest, ShortContentCannotScroll) {
  auto l = List(5);
  Draw(l);
  Drag(*l, 300, 100);
  EXPECT_EQ(l->Offset(), 0);
  EXPECT_EQ(l->GetScrollPositionNormalized(), 0);
  l->SetScrollPositionNormalized(0.5);
  EXPECT_EQ(l->Offset(), 0);
}

TEST_F(ScrollTest, NormalizedPosition) {
  auto l = List(20);  // 800 px of content in 400
  Draw(l);
  l->SetScrollPositionNormalized(2);
  EXPECT_EQ(l->Offset(), 400);
  l->SetScrollPositionNormalized(std::nan(""));
  EXPECT_EQ(l->Offset(), 0);
  l->SetScrollPositionNormalized(0.25);
  EXPECT_EQ(l->GetScrollPositionNormalized(), 0.25);
}

TEST_F(ScrollTest, OnlyTheWindowIsLiveAndPositioned) {
  auto l = List(2000);
  Draw(l);
  auto [top, bottom] = l->LiveRange();
  EXPECT_EQ(top, 0);
  EXPECT_EQ(bottom, 10);  // 400 px plus the 12 px margin: rows 0..10
  int drawn = 0;
  for (auto& r : rows_) drawn += r->draws;
  EXPECT_EQ(drawn, 11);
  EXPECT_EQ(rows_[3]->GetPosition(), (Point2D{0, 120}));
  EXPECT_EQ(rows_[3]->GetSize(), (Point2D{400, 40}));
  // A jump far down finds the new range from the estimate.
  l->SetScrollPositionNormalized(0.5);
  Draw(l);
  std::tie(top, bottom) = l->LiveRange();
  const double offset = l->Offset();
  // The first live row ends at most 24 px above the window, the last starts below it.
  EXPECT_LE(top * 40, offset);
  EXPECT_GE((top + 1) * 40, offset - 24);
  EXPECT_GE(bottom * 40, offset + 400 - 40);
  EXPECT_EQ(rows_[top]->GetPosition().Y, std::round(top * 40 - offset));
  EXPECT_LE(bottom - top, 12);
  EXPECT_EQ(l->ContentHeight(), 80000);
}

TEST_F(ScrollTest, DragMovesTheContentAndFlingDecelerates) {
  auto l = List(2000);
  Draw(l);
  Send(*l, EventPress, 200, 300);
  EXPECT_EQ(rows_[7]->seen, (std::vector<std::uint8_t>{EventPress}));  // the item hears it first
  clock_.Advance(10ms);
  EXPECT_FALSE(Send(*l, EventMove, 200, 297));  // under 5 px: nothing
  EXPECT_EQ(l->Offset(), 0);
  clock_.Advance(10ms);
  EXPECT_TRUE(Send(*l, EventMove, 200, 250));
  EXPECT_EQ(l->Offset(), 50);
  clock_.Advance(10ms);
  Send(*l, EventMove, 200, 200);
  clock_.Advance(10ms);
  Send(*l, EventRelease, 200, 150);
  EXPECT_EQ(l->Offset(), 150);
  // 100 px in the last 20 ms: 5000 px/s, limited to 2500.
  EXPECT_EQ(l->Velocity(), 2500);
  double last = l->Offset();
  for (int i = 0; i < 200; ++i) {
    clock_.Advance(10ms);
    Draw(l);
    EXPECT_GE(l->Offset(), last);
    last = l->Offset();
  }
  EXPECT_EQ(l->Velocity(), 0);
  // v²/2d = 2500² / 4000 = 1562.5 px, in 1.25 s.
  EXPECT_NEAR(l->Offset(), 150 + 1562.5, 15);
}

TEST_F(ScrollTest, AFlingStopsHardAtTheEnd) {
  auto l = List(15);  // 600 px in 400: 200 px of travel
  Draw(l);
  Drag(*l, 300, 200, 25);
  ASSERT_GT(l->Velocity(), 0);
  clock_.Advance(50ms);
  Draw(l);
  clock_.Advance(50ms);
  Draw(l);
  EXPECT_EQ(l->Offset(), 200);
  EXPECT_EQ(l->Velocity(), 0);
}

TEST_F(ScrollTest, HorizontalDragsAreLeftToTheItemsAndTapsAreNotConsumed) {
  auto l = List(100);
  Draw(l);
  Send(*l, EventPress, 200, 100);
  EXPECT_FALSE(Send(*l, EventMove, 260, 104));
  EXPECT_FALSE(Send(*l, EventMove, 200, 200));  // let go: the list no longer follows
  EXPECT_EQ(l->Offset(), 0);
  Send(*l, EventPress, 200, 100);
  EXPECT_FALSE(Send(*l, EventRelease, 200, 102));
}

TEST_F(ScrollTest, ButtonInTheListClicksOnATapButNotAfterADrag) {
  auto l = std::make_shared<ScrollElement>();
  l->Position = Point2D{0, 0};
  l->Size = Point2D{400, 400};
  int clicks = 0;
  for (int i = 0; i < 50; ++i) {
    auto b = std::make_shared<Button>();
    b->Size = {0, 60};
    b->Color_ = Color{50, 50, 50, 255};
    b->CornerRadius = 6;
    b->OnClickEvent = [&](Button&) { ++clicks; };
    l->AddElement(b);
  }
  Draw(l);
  EXPECT_TRUE(Send(*l, EventPress, 100, 100));
  clock_.Advance(50ms);
  Send(*l, EventRelease, 100, 100);
  EXPECT_EQ(clicks, 1);
  Drag(*l, 300, 100);
  EXPECT_EQ(clicks, 1);
}

TEST_F(ScrollTest, ItemsThatLeaveTheViewGiveTheirTexturesBack) {
  auto l = std::make_shared<ScrollElement>();
  l->Position = Point2D{0, 0};
  l->Size = Point2D{400, 400};
  std::vector<std::shared_ptr<Button>> buttons;
  for (int i = 0; i < 100; ++i) {
    auto b = std::make_shared<Button>();
    b->Size = {0, 50};
    b->Color_ = Color{static_cast<std::uint8_t>(i), 50, 50, 255};
    b->CornerRadius = 6;
    buttons.push_back(b);
    l->AddElement(b);
  }
  Draw(l);
  EXPECT_NE(buttons[0]->BackgroundTexture(), nullptr);
  l->SetScrollPositionNormalized(1);
  Draw(l);
  EXPECT_EQ(buttons[0]->BackgroundTexture(), nullptr);
  EXPECT_NE(buttons[99]->BackgroundTexture(), nullptr);
  int live = 0;
  for (auto& b : buttons) live += b->BackgroundTexture() != nullptr;
  EXPECT_LE(live, 10);
}

TEST_F(ScrollTest, ShorterElementsKeepTheOffsetUntilTheNextDraw) {
  auto l = List(40);
  Draw(l);
  l->SetScrollPositionNormalized(1);
  EXPECT_EQ(l->Offset(), 1200);
  ElementList fewer;
  for (int i = 0; i < 12; ++i) fewer.push_back(NewSeparator({}, {0, 40}));
  l->SetElements(fewer);
  EXPECT_EQ(l->Offset(), 1200);
  Draw(l);
  EXPECT_EQ(l->Offset(), 80);
}

TEST_F(ScrollTest, ClipsItsItemsToTheListAndTheOuterClip) {
  auto l = std::make_shared<ScrollElement>();
  l->Position = Point2D{10, 10};
  l->Size = Point2D{100, 100};
  l->AddElement(NewSimpleRect({}, {0, 300}, Color{255, 0, 0, 255}));
  const SDL_Rect outer{0, 0, 60, 800};
  ASSERT_TRUE(ctx_.BeginFrame(800, 480));
  ASSERT_TRUE(ctx_.SetDrawColor(0, 0, 0, 255));
  ASSERT_TRUE(ctx_.Clear());
  ASSERT_TRUE(ctx_.SetClipRect(&outer));
  l->ReDraw(ctx_);
  EXPECT_TRUE(ctx_.IsClipEnabled());
  EXPECT_EQ(ctx_.GetClipRect(), outer);  // restored
  ctx_.Present();
  EXPECT_EQ(At(30, 50)[0], 255);
  EXPECT_EQ(At(70, 50)[0], 0);   // outside the outer clip
  EXPECT_EQ(At(30, 115)[0], 0);  // below the list
  EXPECT_EQ(intersectSDLRects({0, 0, 10, 10}, {20, 20, 5, 5}).w, 0);
}

}  // namespace
}  // namespace varnod::gui::glimra
