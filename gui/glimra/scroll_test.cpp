#include "gui/glimra/scroll.h"

#include <cmath>

#include "gui/glimra/button.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/input.h"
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

// A list of 60 px buttons under a toolkit root, touched through the input dispatch as the
// frame loop delivers a finger: a release finishes every active press, wherever it lands.
class ScrollClickTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    list_ = std::make_shared<ScrollElement>();
    list_->Position = Point2D{0, 0};
    list_->Size = Point2D{400, 400};
    for (int i = 0; i < 50; ++i) {
      auto b = std::make_shared<Button>();
      b->Size = {0, 60};
      b->Color_ = Color{50, 50, 50, 255};
      b->OnClickEvent = [this, i](Button&) { clicked_.push_back(i); };
      buttons_.push_back(b);
      list_->AddElement(b);
    }
    root_.Elements = {list_};
    Draw(list_);
  }
  void TearDown() override {
    root_.ClearRoot();
    ToolkitTest::TearDown();
  }
  void Touch(std::uint8_t type, double y, double x = 200) {
    SimpleInputEvent e = Event(type, x, y);
    propagateEvent(root_, e);
  }
  // A press at `from`, moves `step` px apart every `pace` up to `to`, and the release there.
  void Flick(double from, double to, double step, std::chrono::milliseconds pace) {
    Touch(EventPress, from);
    const double dir = to > from ? 1 : -1;
    for (double y = from + dir * step; dir * (to - y) >= 0; y += dir * step) {
      clock_.Advance(pace);
      Touch(EventMove, y);
    }
    clock_.Advance(pace);
    Touch(EventRelease, to);
  }
  bool AnyPressed() const {
    return std::any_of(buttons_.begin(), buttons_.end(), [](const auto& b) { return b->PressActive(); });
  }

  Glimra root_;
  std::shared_ptr<ScrollElement> list_;
  std::vector<std::shared_ptr<Button>> buttons_;
  std::vector<int> clicked_;
};

// Flicks well within a click's 100 px and 300 ms: once the list scrolls, the row the
// finger started on is no longer pressed and does not click; a wobble under 5 px is a tap.
TEST_F(ScrollClickTest, AScrollClicksNothingAndATapUnderFivePixelsClicks) {
  struct Case {
    const char* name;
    double from, to, step;
    std::chrono::milliseconds pace;
    bool clicks;
  } cases[] = {
      {"40 px up in 60 ms", 300, 260, 10, 15ms, false},
      {"90 px up in 120 ms", 300, 210, 30, 40ms, false},
      {"60 px down in 100 ms", 100, 160, 20, 33ms, false},
      {"6 px in one move", 100, 106, 6, 10ms, false},
      {"4 px wobble", 100, 104, 2, 20ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->SetScrollPositionNormalized(0.5);  // and no fling left from the last case
    Draw(list_);
    clicked_.clear();
    Flick(c.from, c.to, c.step, c.pace);
    EXPECT_EQ(clicked_.size(), c.clicks ? 1u : 0u);
    EXPECT_FALSE(AnyPressed()) << "every press ended";
  }
}

TEST_F(ScrollClickTest, ATapOnAFlungListOnlyStopsIt) {
  Flick(350, 150, 50, 10ms);
  ASSERT_GT(list_->Velocity(), 0);
  clock_.Advance(16ms);
  Draw(list_);
  const double offset = list_->Offset();
  Touch(EventPress, 200);
  EXPECT_EQ(list_->Velocity(), 0);
  EXPECT_FALSE(AnyPressed()) << "the row under the finger heard no press";
  clock_.Advance(50ms);
  Touch(EventRelease, 200);
  EXPECT_TRUE(clicked_.empty());
  clock_.Advance(16ms);
  Draw(list_);
  EXPECT_EQ(list_->Offset(), offset) << "the list stands where the finger stopped it";
  // The list at rest: the next tap opens the row.
  clock_.Advance(50ms);
  Touch(EventPress, 200);
  clock_.Advance(50ms);
  Touch(EventRelease, 200);
  EXPECT_EQ(clicked_.size(), 1u);
  // A flick against the end leaves a speed the list cannot move with: that is no fling,
  // and a tap right after it clicks.
  list_->SetScrollPositionNormalized(1);
  Draw(list_);
  clicked_.clear();
  Flick(350, 250, 50, 10ms);
  ASSERT_GT(list_->Velocity(), 0);
  Touch(EventPress, 200);
  clock_.Advance(50ms);
  Touch(EventRelease, 200);
  EXPECT_EQ(clicked_.size(), 1u);
}

TEST_F(ScrollClickTest, APressEndsWhenItsRowLeavesTheLiveRange) {
  // The list jumps to its end under a still finger: the pressed row is gone from view.
  Touch(EventPress, 100);
  ASSERT_TRUE(buttons_[1]->PressActive());
  list_->SetScrollPositionNormalized(1);
  Draw(list_);
  EXPECT_FALSE(buttons_[1]->PressActive());
  Touch(EventRelease, 100);
  EXPECT_TRUE(clicked_.empty());
  // A row that stays in view keeps its press while the list grows below it.
  list_->SetScrollPositionNormalized(0);
  Draw(list_);
  Touch(EventPress, 100);
  list_->AddElement(NewSeparator({}, {0, 60}));
  Draw(list_);
  ASSERT_TRUE(buttons_[1]->PressActive());
  clock_.Advance(50ms);
  Touch(EventRelease, 100);
  EXPECT_EQ(clicked_, (std::vector<int>{1}));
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
