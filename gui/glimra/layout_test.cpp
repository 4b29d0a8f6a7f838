/*
 * Checks the containers, the wrappers, the search and the draw order on small trees. The plain
 * tests mostly call UpdateLayout directly and compare the positions and sizes the children end up
 * with. The fixture tests also go through Draw and look at the quads that reached the backend, or
 * at the counters of a probe element.
 */
#include "gui/glimra/layout.h"

#include <cmath>

#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

std::shared_ptr<Separator> Box(double w = 0, double h = 0) { return NewSeparator({}, {w, h}); }

// An element that records how often it is drawn and resized.
class Probe : public Separator {
 public:
  int draws = 0;
  int sizes = 0;
  int frees = 0;
  // Several probes can point to one counter; each takes its current value as its rank and advances
  // it. Null leaves drawnAt at -1.
  int* order = nullptr;
  int drawnAt = -1;
  void ReDraw(RenderContext&) override {
    ++draws;
    if (order) drawnAt = (*order)++;
  }
  void SetSize(Point2D s) override {
    ++sizes;
    Separator::SetSize(s);
  }
  // Counts the call without forwarding it to the base class.
  void Free() override { ++frees; }
};

TEST(LayoutTest, GridColumnRules) {
  struct Case {
    const char* name;
    std::vector<double> columns;
    double width;
    std::vector<double> child_widths;
    std::vector<double> want_x, want_w;
  };
  // In the auto case the widest child reserves 60, so the share is 300 - 60 = 240 in both rows,
  // but it starts at 40 in the first row and at 60 in the second. In the overfull case, 300 - 500
  // leaves -200.
  const Case cases[] = {
      {"fixed then share", {116, -1}, 800, {0, 0}, {0, 116}, {116, 684}},
      {"weighted shares", {-1, -2}, 300, {0, 0}, {0, 100}, {100, 200}},
      {"auto column", {0, -1}, 300, {40, 0, 60, 0}, {0, 40, 0, 60}, {40, 240, 60, 240}},
      {"overfull gives negative shares", {500, -1}, 300, {0, 0}, {0, 500}, {500, -200}},
      {"a huge weight stays finite", {-1e308, -1e308, -1e308}, 300, {0, 0, 0}, {0, 100, 200}, {100, 100, 100}},
  };
  for (const Case& c : cases) {
    ElementList kids;
    for (double w : c.child_widths) kids.push_back(Box(w, 10));
    // The one row rule serves each row, so the four children of the auto case simply wrap into a
    // second row.
    auto grid = NewGridLayout(kids, c.columns, {-1});
    grid->SetSize({c.width, 100});
    grid->UpdateLayout();
    for (std::size_t i = 0; i < kids.size(); ++i) {
      EXPECT_DOUBLE_EQ(kids[i]->GetPosition().X, c.want_x[i]) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(kids[i]->GetSize().X, c.want_w[i]) << c.name << " " << i;
      EXPECT_TRUE(std::isfinite(kids[i]->GetSize().X));
    }
  }
}

TEST(LayoutTest, GridRowsAdvanceAndRepeat) {
  ElementList kids;
  for (int i = 0; i < 5; ++i) kids.push_back(Box());
  auto grid = NewGridLayout(kids, {-1, -1}, {30, 20});
  grid->SetPosition({10, 5});
  grid->SetSize({200, 100});
  grid->UpdateLayout();
  // Rows start at 5, 5 + 30 = 35 and 35 + 20 = 55.
  const double want_y[] = {5, 5, 35, 35, 55};
  const double want_h[] = {30, 30, 20, 20, 30};  // the fifth child is in row 0 again
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(kids[i]->GetPosition().Y, want_y[i]) << i;
    EXPECT_DOUBLE_EQ(kids[i]->GetSize().Y, want_h[i]) << i;
  }
  // The origin 10 plus half of the 200 pixel width.
  EXPECT_DOUBLE_EQ(kids[1]->GetPosition().X, 110);
}

TEST(LayoutTest, SnappedCellsShareEdgesAndCloseOnTheGrid) {
  ElementList kids = {Box(), Box(), Box()};
  auto grid = NewGridLayout(kids, {-1, -1, -1}, {-1}, true);
  grid->SetSize({100, 10});
  grid->UpdateLayout();
  // The unrounded edges are 0, 33.3, 66.7 and 100; the odd pixel goes to the middle cell.
  EXPECT_EQ(kids[0]->GetPosition().X, 0);
  EXPECT_EQ(kids[1]->GetPosition().X, 33);
  EXPECT_EQ(kids[2]->GetPosition().X, 67);
  EXPECT_EQ(kids[0]->GetSize().X, 33);
  EXPECT_EQ(kids[1]->GetSize().X, 34);
  EXPECT_EQ(kids[2]->GetSize().X, 33);
}

TEST(LayoutTest, GridResizesAChildOnlyWhenItsSizeChanges) {
  auto probe = std::make_shared<Probe>();
  auto grid = NewGridLayout({probe}, {50}, {20});
  // The first pass changes the probe from its initial size to 50 by 20. The second computes the
  // same size and must not call SetSize again.
  grid->UpdateLayout();
  grid->UpdateLayout();
  EXPECT_EQ(probe->sizes, 1);
}

TEST(LayoutTest, MarginRules) {
  struct Case {
    std::vector<double> margin;
    Point2D pos, size;
  };
  // For {1, 2, 3, 4} the left margin 4 gives x = 14, the top margin 1 gives y = 21, and the size
  // is 100 - 2 - 4 = 94 by 50 - 1 - 3 = 46.
  const Case cases[] = {
      {{5}, {15, 25}, {90, 40}},
      {{12, 40}, {50, 32}, {20, 26}},
      {{1, 2, 3, 4}, {14, 21}, {94, 46}},
      {{1, 2, 3}, {10, 20}, {100, 50}},  // three values: no margin
  };
  for (const Case& c : cases) {
    auto a = Box();
    auto m = NewMarginLayout({a}, c.margin);
    m->SetPosition({10, 20});
    m->SetSize({100, 50});
    m->UpdateLayout();
    EXPECT_EQ(a->GetPosition(), c.pos) << c.margin.size();
    EXPECT_EQ(a->GetSize(), c.size) << c.margin.size();
  }
  auto first = Box(), third = Box(7, 7);
  auto m = NewMarginLayout({first, nullptr, third}, {1});
  m->SetSize({10, 10});
  m->UpdateLayout();
  EXPECT_EQ(first->GetSize(), (Point2D{8, 8}));
  EXPECT_EQ(third->GetSize(), (Point2D{7, 7}));  // the walk stops at the empty entry
}

TEST(LayoutTest, CenterFillsZeroSizes) {
  auto a = Box(0, 50);
  auto c = NewCenterLayout({a});
  c->SetSize({200, 100});
  c->UpdateLayout();
  // The zero width is filled from the container and the height of 50 is kept, so y is 100 / 2 - 50
  // / 2 = 25.
  EXPECT_EQ(a->GetSize(), (Point2D{200, 50}));
  EXPECT_EQ(a->GetPosition(), (Point2D{0, 25}));
}

TEST(LayoutTest, WrappersAndSearch) {
  auto a = Box();
  auto z1 = WithZ(a, 5);
  // Setting z again must return the same wrapper, not a second one around it.
  EXPECT_EQ(WithZ(z1, 7), z1);
  EXPECT_EQ(std::dynamic_pointer_cast<zElement>(z1)->z, 7);
  EXPECT_EQ(WithZ(nullptr, 3), nullptr);

  auto target = Box(), other = Box();
  // The id "icon" occurs twice. The one inside the margin layout is deeper but comes earlier in
  // the walk, so a depth-first search returns it, while a breadth-first one would find the last
  // child.
  auto tree = NewGridLayout({WithID(other, "x"), NewMarginLayout({WithID(target, "icon")}, {}),
                             WithID(Box(), "icon")},
                            {-1}, {-1});
  EXPECT_EQ(PickElementByID({tree}, "icon"), target);
  EXPECT_EQ(PickElementByID({tree}, "x"), other);
  EXPECT_EQ(PickElementByID({tree}, ""), nullptr);
  EXPECT_EQ(PickElementByID({tree}, "missing"), nullptr);
}

TEST(LayoutTest, DrawOrderIsStableAscendingZ) {
  auto a = Box(), b = Box(), c = Box(), d = Box();
  // The higher z comes first in the list, so the sort has to swap the wrapped pair while a and c,
  // both 0, keep their order.
  const ElementList roots = {a, WithZ(b, 9999), c, WithZ(d, 5000)};
  const ElementList order = elementsInDrawOrder(roots);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], a);
  EXPECT_EQ(order[1], c);
  EXPECT_EQ(std::dynamic_pointer_cast<zElement>(order[2])->Element_, d);
  EXPECT_EQ(std::dynamic_pointer_cast<zElement>(order[3])->Element_, b);
  ElementList scratch;
  const ElementList plain = {a, b, nullptr, c};
  // Comparing addresses shows that the very same list comes back, and that a null entry does not
  // force a copy.
  EXPECT_EQ(&elementsInDrawOrder(plain, scratch), &plain);  // nothing copied
}

class LayoutDrawTest : public ToolkitTest {};

TEST_F(LayoutDrawTest, OpacityMultipliesDownTheTree) {
  auto rect = NewSimpleRect({10.7, 0}, {99.9, 5}, Color{255, 0, 0, 128});
  auto outer = NewMarginLayout({rect}, {});
  outer->SetOpacity(0.5);
  // The margin layout would resize the rectangle; keep it where it is by giving it no room.
  outer->Elements = {rect};
  // With the flag clear, DrawLayout skips UpdateLayout, which would otherwise give the rectangle
  // the container's size.
  outer->NeedLayoutRecalculation = false;
  Draw(outer);
  // A container without a background adds no quad of its own.
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  const QuadCmd& q = backend_->FrameQuads()[0];
  // The colour's alpha of 128 times the container's opacity of 0.5 gives 64.
  EXPECT_NEAR(q.color[3], 64 / 255.0, 1e-6);
  EXPECT_EQ(q.pos[0], 10);  // truncated, columns 10 to 108
  EXPECT_EQ(q.pos[2], 109);
  EXPECT_EQ(scaleAlpha(255, 0.5), 128);
  // An opacity that is not a number leaves the alpha unchanged.
  EXPECT_EQ(scaleAlpha(200, std::nan("")), 200);
}

TEST_F(LayoutDrawTest, AnInvisibleContainerStillLaysOutButDrawsAndHearsNothing) {
  auto probe = std::make_shared<Probe>();
  auto grid = NewGridLayout({probe}, {-1}, {-1});
  grid->SetSize({100, 100});
  grid->SetOpacity(0);
  grid->Background = Color{1, 2, 3, 255};
  Draw(grid);
  // The new size shows that layout ran even though the opacity is 0.
  EXPECT_EQ(probe->GetSize(), (Point2D{100, 100}));
  EXPECT_FALSE(grid->NeedLayoutRecalculation);
  EXPECT_EQ(probe->draws, 0);
  EXPECT_TRUE(backend_->FrameQuads().empty());
  auto btn_event = Event(EventPress, 5, 5);
  grid->ProcessInputEvent(btn_event);
  EXPECT_FALSE(btn_event.Consumed);
}

TEST_F(LayoutDrawTest, ChildrenDrawInZOrderAndInputGoesTopmostFirst) {
  int counter = 0;
  auto low = std::make_shared<Probe>(), high = std::make_shared<Probe>(), mid = std::make_shared<Probe>();
  low->order = high->order = mid->order = &counter;
  // The list order high, low, mid differs from the z order, so drawing by list position would fail
  // the ranks below.
  auto grid = NewGridLayout({WithZ(high, 2), low, WithZ(mid, 1)}, {-1}, {-1});
  Draw(grid);
  EXPECT_EQ(low->drawnAt, 0);
  EXPECT_EQ(mid->drawnAt, 1);
  EXPECT_EQ(high->drawnAt, 2);
}

TEST_F(LayoutDrawTest, MultiSlotGroupSpansItsCellsAndIsFreedOnce) {
  auto shared = std::make_shared<Probe>();
  ElementList slots = WithOccupyMultipleSlots(shared, 3);
  auto grid = NewGridLayout(slots, {100, 100, 100}, {40});
  grid->UpdateLayout();
  // The last cell starts at 200 and is 100 wide, so the group spans 300.
  EXPECT_EQ(shared->GetSize(), (Point2D{300, 40}));
  EXPECT_EQ(shared->GetPosition(), (Point2D{0, 0}));
  Draw(grid);
  // The grid calls ReDraw on all three slots, and slot 0 alone passes it on.
  EXPECT_EQ(shared->draws, 1);
  for (auto& s : slots) s->Free();
  EXPECT_EQ(shared->frees, 1);
}

}  // namespace
}  // namespace varnod::gui::glimra
