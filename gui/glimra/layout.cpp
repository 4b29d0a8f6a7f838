/*
 * Arranges, draws and passes input to a tree of elements. A container marks itself dirty when it
 * is moved or resized, and DrawLayout recomputes the child rectangles on the next draw, before it
 * paints the background and then the children in ascending z. Input walks that same order
 * backwards, so the topmost child hears an event first. A grid first totals its rules per axis,
 * then derives each cell from those totals. Wrappers and multi-slot elements stand between a
 * container and the real element, and forward calls so that containers can treat them as ordinary
 * children.
 */
#include "gui/glimra/layout.h"

#include <algorithm>
#include <cmath>

namespace varnod::gui::glimra {
namespace {

// Asks the outermost object alone: a z wrapper nested inside another wrapper is not looked for,
// and the element then counts as 0.
int ZOf(const ElementPtr& e) {
  if (!e) return 0;
  if (const auto* z = dynamic_cast<const ZOrdered*>(e.get())) return z->GetZIndex();
  return 0;
}

}  // namespace

// The result refers either to `list` or to `scratch`, so both must outlive its use. A single
// non-zero z is enough to take the sorted copy.
const ElementList& elementsInDrawOrder(const ElementList& list, ElementList& scratch) {
  if (list.size() <= 1) return list;
  bool ordered = true;
  int prev = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const int z = ZOf(list[i]);
    if (z != 0 || z < prev) {
      ordered = false;
      break;
    }
    prev = z;
  }
  if (ordered) return list;
  // The sort works on a copy because the position in the list decides the grid cell; sorting in
  // place would move children to other cells.
  scratch = list;
  // Stability keeps elements of equal z in list order. Null entries sort as 0 and stay in the
  // result, so callers still have to check for them.
  std::stable_sort(scratch.begin(), scratch.end(),
                   [](const ElementPtr& a, const ElementPtr& b) { return ZOf(a) < ZOf(b); });
  return scratch;
}

ElementList elementsInDrawOrder(const ElementList& list) {
  // Returning by value copies the result before the local scratch dies, whichever list the inner
  // call referred to.
  ElementList scratch;
  return elementsInDrawOrder(list, scratch);
}

// ---- Layout ----

void Layout::Free() {
  layer_.reset();
  // The list is emptied before the first child is freed, so a child whose Free reaches back here
  // finds nothing to free twice, and the loop does not depend on Elements.
  ElementList children;
  children.swap(Elements);
  for (auto& c : children) {
    if (c) c->Free();
  }
}

void Layout::SetPosition(Point2D p) {
  Position = p;
  // Children hold absolute positions computed from Position, so a move without a resize still
  // needs a new layout pass.
  NeedLayoutRecalculation = true;
  RequestRedraw();
}

void Layout::SetSize(Point2D s) {
  Size = s;
  NeedLayoutRecalculation = true;
  RequestRedraw();
}

void Layout::ProcessInputEvent(SimpleInputEvent& event) {
  if (GetOpacity() <= 0) return;
  ElementList scratch;
  const ElementList& order = elementsInDrawOrder(Elements, scratch);
  for (std::size_t i = order.size(); i-- > 0;) {
    // The copied pointer keeps the child alive while it handles the event, even if the handler
    // drops it from the list.
    const ElementPtr c = order[i];
    if (!c) continue;
    c->ProcessInputEvent(event);
    if (event.Consumed) break;
  }
}

void Layout::DrawLayout(RenderContext& ctx) {
  // Layout runs before the opacity test, so the children of an invisible container still have
  // current positions and sizes.
  if (NeedLayoutRecalculation) {
    UpdateLayout();
    for (auto& c : Elements) {
      // A nested container may keep the same size and so get no SetSize from its parent; this
      // request makes it lay out its own children again as well.
      if (auto* l = dynamic_cast<LayoutInterface*>(c.get())) l->RequestLayoutUpdate();
    }
    NeedLayoutRecalculation = false;
  }
  // The scope object lives until the function returns, so it also spans the children's ReDraw
  // calls below.
  const OpacityScope scope(ctx, Opacity);
  const double opacity = scope.Value();
  if (opacity <= 0) return;
  // The layer is created on the first draw with caching on and dropped on the first draw with it
  // off, so the flag can be switched at run time.
  if (CacheLayer && !layer_) layer_ = std::make_shared<RenderLayer>();
  if (!CacheLayer) layer_.reset();
  const LayerScope layer(ctx, layer_);
  if (Background) {
    const std::uint8_t a = scaleAlpha(Background->A, opacity);
    if (a != 0) {
      (void)ctx.SetDrawColor(Background->R, Background->G, Background->B, a);
      (void)ctx.FillRect(SDL_Rect{TruncPixel(Position.X), TruncPixel(Position.Y), TruncPixel(Size.X),
                                  TruncPixel(Size.Y)});
    }
  }
  // By index and holding each child, so a child that changes the list while it draws
  // cannot invalidate the walk.
  const ElementList& order = elementsInDrawOrder(Elements, drawScratch_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ElementPtr c = order[i];
    if (c) c->ReDraw(ctx);
  }
}

// ---- Grid ----

double GridLayout::getColumnAutoWidth(std::size_t column) const {
  double w = 0;
  const std::size_t c = Columns.size();
  // A column holds every c-th element: with 3 columns, column 1 is indices 1, 4 and 7. Columns
  // must not be empty, or the step would be 0; UpdateLayout checks that first.
  for (std::size_t i = column; i < Elements.size(); i += c) {
    if (Elements[i]) w = std::max(w, Elements[i]->GetSize().X);
  }
  return w;
}

double GridLayout::getRowAutoHeight(std::size_t row) const {
  double h = 0;
  const std::size_t c = Columns.size();
  const std::size_t r = Rows.size();
  for (std::size_t i = 0; i < Elements.size(); ++i) {
    // Row rules repeat when there are more children than cells: with 2 columns and 2 rows, element
    // 4 gives (4 / 2) % 2 = 0 and counts towards row 0.
    if ((i / c) % r == row && Elements[i]) h = std::max(h, Elements[i]->GetSize().Y);
  }
  return h;
}

// Sorts the rules of each axis by sign into fixed pixels and shares. For columns {116, -1} it
// yields 116 pixels and 1 share, which leaves 800 - 116 = 684 for the share at width 800.
GridLayout::Totals GridLayout::GetFullPixelsAndFullRatio() const {
  Totals t;
  auto add = [](const std::vector<double>& rules, auto auto_size, double& pixels, double& shares, double& max_share) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const double r = rules[i];
      if (r < 0) {
        shares += -r;
        max_share = std::max(max_share, -r);
      } else if (r == 0) {
        pixels += auto_size(i);
      } else if (r > 0) {
        pixels += r;
      }  // a NaN rule takes no room
    }
  };
  add(Columns, [this](std::size_t i) { return getColumnAutoWidth(i); }, t.pixelsX, t.sharesX, t.maxShareX);
  add(Rows, [this](std::size_t i) { return getRowAutoHeight(i); }, t.pixelsY, t.sharesY, t.maxShareY);
  return t;
}

// Columns and Rows must not be empty, since the rule indices are taken modulo their counts. An
// index past the last child is allowed and is treated as a cell without a child.
Point2D GridLayout::CalculateElementTransform(std::size_t i, const Totals& t) const {
  const std::size_t c = Columns.size();
  const std::size_t r = Rows.size();
  const double col_rule = Columns[i % c];
  const double row_rule = Rows[(i / c) % r];
  const ElementPtr child = i < Elements.size() ? Elements[i] : nullptr;
  // Weights are divided by the largest before they are summed. Three weights of 1e308 would add up
  // to infinity, but as 1 + 1 + 1 they give each cell a third. With {-1, -2} and 300 pixels, the
  // first gets 300 * 0.5 / 1.5 = 100.
  auto share = [](const std::vector<double>& rules, double rule, double size, double pixels, double max_share) {
    double sum = 0;
    for (double x : rules) {
      if (x < 0) sum += -x / max_share;
    }
    return sum == 0 ? 0.0 : SaturateCoord((size - pixels) * (-rule / max_share) / sum);
  };
  auto axis = [&](const std::vector<double>& rules, double rule, double size, double pixels, double shares,
                  double max_share, bool x) {
    // A share of what is left; the leftover is not clamped, so fixed sizes larger than the
    // container give negative shares.
    if (rule < 0) return shares == 0 ? 0.0 : share(rules, rule, size, pixels, max_share);
    if (rule > 0) return SaturateCoord(rule);
    if (rule != 0) return 0.0;  // NaN
    // An automatic cell takes its own child's size, while the totals reserve the largest in the
    // column or row. Widths 40 and 60 in one column therefore reserve 60, yet the cell of the
    // first stays 40 wide.
    if (!child) return 0.0;
    return x ? child->GetSize().X : child->GetSize().Y;
  };
  return Point2D{axis(Columns, col_rule, Size.X, t.pixelsX, t.sharesX, t.maxShareX, true),
                 axis(Rows, row_rule, Size.Y, t.pixelsY, t.sharesY, t.maxShareY, false)};
}

// Rounds the edges and derives the size from them, instead of rounding the size. Edges at 0, 33.3,
// 66.7 and 100 become 0, 33, 67 and 100, so the widths are 33, 34 and 33 with no gap or overlap.
SnappedRect snapRectToPixels(double x0, double y0, double x1, double y1) {
  const double X0 = RoundPixel(x0), Y0 = RoundPixel(y0), X1 = RoundPixel(x1), Y1 = RoundPixel(y1);
  return SnappedRect{X0, Y0, X1 - X0, Y1 - Y0};
}

void GridLayout::UpdateLayout() {
  if (Columns.empty() || Rows.empty()) return;
  const Totals totals = GetFullPixelsAndFullRatio();
  const std::size_t c = Columns.size();
  double x = Position.X;
  double y = Position.Y;
  double h = 0;
  for (std::size_t i = 0; i < Elements.size(); ++i) {
    // A new row starts below the tallest cell of the row just finished, so y must advance before h
    // is reset.
    if (i % c == 0) {
      x = Position.X;
      if (i != 0) y = SaturateCoord(y + h);
      h = 0;
    }
    const Point2D cell = CalculateElementTransform(i, totals);
    double cx = x, cy = y, cw = cell.X, ch = cell.Y;
    if (SnapToPixels) {
      // When snapping, the last column ends at the container's right edge whatever its rule says:
      // a last column of 50 starting at 50 in a 200 wide grid becomes 150 wide.
      const double right = (i + 1) % c == 0 ? Position.X + Size.X : x + cell.X;
      const SnappedRect s = snapRectToPixels(x, y, right, y + cell.Y);
      cx = s.x;
      cy = s.y;
      cw = s.w;
      ch = s.h;
    }
    if (const ElementPtr& child = Elements[i]) {
      const Point2D size{cw, ch};
      // An unchanged size is not set again, which spares the child the work its SetSize does. Size
      // goes before position because the last slot of a multi-slot group measures the group in
      // SetPosition, from the size it then holds.
      if (child->GetSize() != size) child->SetSize(size);
      child->SetPosition(Point2D{cx, cy});
    }
    // The running position uses the unrounded cell, so rounding errors do not add up along a row.
    x = SaturateCoord(x + cell.X);
    h = std::max(h, cell.Y);
  }
}

// Gives each child the same inner rectangle. With margin {12, 40}, a 100 by 50 box at (10, 20)
// becomes 20 by 26 at (50, 32). The result is not clamped, so margins wider than the box give a
// negative size.
void MarginLayout::UpdateLayout() {
  double x = Position.X, y = Position.Y, w = Size.X, h = Size.Y;
  if (Margin.size() == 1) {
    const double m = Margin[0];
    x += m;
    y += m;
    w -= 2 * m;
    h -= 2 * m;
  } else if (Margin.size() == 2) {
    const double v = Margin[0], hz = Margin[1];
    x += hz;
    y += v;
    w -= 2 * hz;
    h -= 2 * v;
  } else if (Margin.size() == 4) {
    const double t = Margin[0], r = Margin[1], b = Margin[2], l = Margin[3];
    x += l;
    y += t;
    w -= r + l;
    h -= t + b;
  }
  for (const auto& child : Elements) {
    // An empty entry ends the walk, so children after it keep their size and position.
    if (!child) break;
    child->SetSize(Point2D{w, h});
    child->SetPosition(Point2D{x, y});
  }
}

void CenterLayout::UpdateLayout() {
  for (const auto& child : Elements) {
    if (!child) continue;
    Point2D s = child->GetSize();
    // A size of zero or less on an axis means fill that axis. A 0 by 50 child in a 200 by 100 box
    // becomes 200 by 50 at y = 50 - 25 = 25.
    if (s.X <= 0) s.X = Size.X;
    if (s.Y <= 0) s.Y = Size.Y;
    child->SetSize(s);
    child->SetPosition(Point2D{Position.X + Size.X / 2 - s.X / 2, Position.Y + Size.Y / 2 - s.Y / 2});
  }
}

std::shared_ptr<GridLayout> NewGridLayout(ElementList elements, std::vector<double> columns,
                                          std::vector<double> rows, bool snap) {
  auto g = std::make_shared<GridLayout>();
  g->Elements = std::move(elements);
  g->Columns = std::move(columns);
  g->Rows = std::move(rows);
  g->SnapToPixels = snap;
  g->NeedLayoutRecalculation = true;
  return g;
}

std::shared_ptr<MarginLayout> NewMarginLayout(ElementList elements, std::vector<double> margin) {
  auto m = std::make_shared<MarginLayout>();
  m->Elements = std::move(elements);
  m->Margin = std::move(margin);
  m->NeedLayoutRecalculation = true;
  return m;
}

std::shared_ptr<CenterLayout> NewCenterLayout(ElementList elements) {
  auto c = std::make_shared<CenterLayout>();
  c->Elements = std::move(elements);
  c->NeedLayoutRecalculation = true;
  return c;
}

// ---- Multi-slot group ----

ElementList WithOccupyMultipleSlots(ElementPtr element, int n) {
  ElementList out;
  if (n <= 0) return out;
  auto state = std::make_shared<MultiSlotElement::State>();
  for (int i = 0; i < n; ++i) {
    auto slot = std::make_shared<MultiSlotElement>();
    slot->Element_ = element;
    slot->index = i;
    slot->state = state;
    // The slots own the shared state, so the state refers back to them weakly; strong pointers
    // both ways would keep the group alive for ever.
    state->slotOccupiers.push_back(slot);
    out.push_back(slot);
  }
  return out;
}

// A slot without shared state counts as a group of one, so index 0 is then both first and last.
int MultiSlotElement::NumSlots() const {
  return state ? static_cast<int>(state->slotOccupiers.size()) : 1;
}

bool MultiSlotElement::IsLast() const { return index == NumSlots() - 1; }

void MultiSlotElement::Free() {
  if (index != 0) return;
  if (state) {
    if (state->isFreed) return;
    // The flag is set before the call, so a Free that comes back through slot 0 stops at the test
    // above.
    state->isFreed = true;
  }
  if (Element_) Element_->Free();
}

ElementList MultiSlotElement::GetChildren() {
  // One slot reports the element, so a walk over the tree meets it once and not once per cell.
  if (index != 0 || !Element_) return {};
  return {Element_};
}

double MultiSlotElement::GetOpacity() const { return Element_ ? Element_->GetOpacity() : 1.0; }
// Reports the element's position, not this slot's cell, whereas GetSize returns the cell's size.
// SyncOverallSize reads `pos` directly for that reason.
Point2D MultiSlotElement::GetPosition() const { return Element_ ? Element_->GetPosition() : pos; }
void MultiSlotElement::SetOpacity(double o) {
  if (Element_) Element_->SetOpacity(o);
}

void MultiSlotElement::ProcessInputEvent(SimpleInputEvent& event) {
  if (index == 0 && Element_) Element_->ProcessInputEvent(event);
}

void MultiSlotElement::ReDraw(RenderContext& ctx) {
  if (index == 0 && Element_) Element_->ReDraw(ctx);
}

// Spans from the first slot's corner to the last slot's far corner: three 100 by 40 cells at x =
// 0, 100 and 200 give 200 - 0 + 100 = 300 by 40. If either end slot is gone, the size stays as it
// was.
void MultiSlotElement::SyncOverallSize() {
  if (!Element_ || !state || state->slotOccupiers.empty()) return;
  auto first = state->slotOccupiers.front().lock();
  auto last = state->slotOccupiers.back().lock();
  if (!first || !last) return;
  const Point2D overall{last->pos.X - first->pos.X + last->size.X, last->pos.Y - first->pos.Y + last->size.Y};
  if (Element_->GetSize() != overall) Element_->SetSize(overall);
}

void MultiSlotElement::SetSize(Point2D s) {
  size = s;
  // While a move is pending, the last slot's `pos` still belongs to the previous pass and would
  // give a wrong span, so the measurement waits for SetPosition.
  if (IsLast() && !(state && state->positionUpdatePending)) SyncOverallSize();
}

void MultiSlotElement::SetPosition(Point2D p) {
  pos = p;
  // Slot 0 moves the element and opens the pending phase; the last slot closes it below. This
  // relies on the container visiting slots in list order. In a group of one, both happen in this
  // call.
  if (index == 0 && Element_ && Element_->GetPosition() != p) {
    if (state) state->positionUpdatePending = true;
    Element_->SetPosition(p);
  }
  if (IsLast()) {
    SyncOverallSize();
    if (state) state->positionUpdatePending = false;
  }
}

// ---- Wrappers ----

void WrapperElement::Free() {
  if (Element_) Element_->Free();
}
// Exposes the wrapped element itself, not its children, so that a search passes through nested
// wrappers one at a time.
ElementList WrapperElement::GetChildren() {
  if (!Element_) return {};
  return {Element_};
}
double WrapperElement::GetOpacity() const { return Element_ ? Element_->GetOpacity() : 1.0; }
Point2D WrapperElement::GetPosition() const { return Element_ ? Element_->GetPosition() : Point2D{}; }
Point2D WrapperElement::GetSize() const { return Element_ ? Element_->GetSize() : Point2D{}; }
void WrapperElement::ProcessInputEvent(SimpleInputEvent& event) {
  if (Element_) Element_->ProcessInputEvent(event);
}
void WrapperElement::ReDraw(RenderContext& ctx) {
  if (Element_) Element_->ReDraw(ctx);
}
void WrapperElement::SetOpacity(double o) {
  if (Element_) Element_->SetOpacity(o);
}
void WrapperElement::SetPosition(Point2D p) {
  if (Element_) Element_->SetPosition(p);
}
void WrapperElement::SetSize(Point2D s) {
  if (Element_) Element_->SetSize(s);
}

ElementPtr WithZ(ElementPtr element, int z) {
  if (!element) return nullptr;
  // An existing z wrapper is changed in place instead of being wrapped again, so everyone who
  // holds it sees the new z.
  if (auto existing = std::dynamic_pointer_cast<zElement>(element)) {
    existing->z = z;
    return existing;
  }
  auto w = std::make_shared<zElement>();
  w->Element_ = std::move(element);
  w->z = z;
  return w;
}

ElementPtr WithID(ElementPtr element, std::string id) {
  if (!element) return nullptr;
  if (auto existing = std::dynamic_pointer_cast<idElement>(element)) {
    existing->id = std::move(id);
    return existing;
  }
  auto w = std::make_shared<idElement>();
  w->Element_ = std::move(element);
  w->id = std::move(id);
  return w;
}

namespace {

ElementPtr pickElementByID(const ElementPtr& e, const std::string& id) {
  if (!e) return nullptr;
  // The wrapper is tested before its children, so with equal ids the outer one wins.
  if (auto* with_id = dynamic_cast<idElement*>(e.get()); with_id && with_id->id == id) return with_id->Element_;
  for (const auto& child : e->GetChildren()) {
    if (auto hit = pickElementByID(child, id)) return hit;
  }
  return nullptr;
}

}  // namespace

ElementPtr PickElementByID(const ElementList& list, const std::string& id) {
  // An idElement starts with an empty id, so without this test an empty search would match
  // elements that were never named.
  if (id.empty()) return nullptr;
  for (const auto& e : list) {
    if (auto hit = pickElementByID(e, id)) return hit;
  }
  return nullptr;
}

}  // namespace varnod::gui::glimra
