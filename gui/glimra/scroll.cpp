/*
 * Implements a vertical scrolling list that positions, draws and feeds input only to the items
 * near its window, and drops the render resources of items that leave it. Input and the position
 * setter change scrollOffsetY_; ReDraw then clamps it, advances the fling, moves the live range,
 * places the live items and draws them under a clip. Item positions are kept in content
 * coordinates, with 0 at the top of the first item, and become screen positions only in
 * positionLiveItems. Changes to the list or its size mostly just set layoutDirty_, and the next
 * ReDraw does the work.
 */
#include "gui/glimra/scroll.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/image.h"
#include "gui/glimra/input.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/pull_down.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/text.h"

namespace varnod::gui::glimra {
namespace {

constexpr double kGrowMargin = 12;   // live items cover the window plus this
// Larger than the grow margin on purpose: an item that has just become live is not dropped again
// by a small scroll back.
constexpr double kKeepMargin = 24;   // and stay live until this far out of view
constexpr double kGestureSlop = 5;
constexpr auto kSampleWindow = std::chrono::milliseconds(20);
// Up to this count the estimate is a plain mean; beyond it each new height weighs 1/512, so the
// estimate can still follow a change.
constexpr int kEstimateSamples = 512;
constexpr int kInitialEstimateItems = 64;
// Longest time, in seconds, that one frame may advance a fling: at a speed of 1000 a late frame
// moves the list by at most 50.
constexpr double kMaxInertiaStep = 0.05;

bool Finite(double v) { return std::isfinite(v); }

double Seconds(common::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

SDL_Rect intersectSDLRects(const SDL_Rect& a, const SDL_Rect& b) {
  if (a.w <= 0 || a.h <= 0 || b.w <= 0 || b.h <= 0) return SDL_Rect{0, 0, 0, 0};
  const int x0 = std::max(a.x, b.x);
  const int y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w);
  const int y1 = std::min(a.y + a.h, b.y + b.h);
  // Rectangles that only touch count as empty: x 0..10 and x 10..15 give x0 = x1 = 10.
  if (x1 <= x0 || y1 <= y0) return SDL_Rect{0, 0, 0, 0};
  return SDL_Rect{x0, y0, x1 - x0, y1 - y0};
}

// Frees what an element has built for drawing while the element itself stays in its list.
// Containers are walked recursively, and a type not named here is left as it is.
void releaseElementRenderResources(const ElementPtr& e) {
  Element* raw = e.get();
  if (raw == nullptr) return;
  if (auto* t = dynamic_cast<Text*>(raw)) {
    t->releaseRenderResources();
  } else if (auto* b = dynamic_cast<Button*>(raw)) {
    b->destroyBackgroundTextures();
    b->destroyBorderTexture();
    releaseElementRenderResources(b->Element_);
  } else if (auto* img = dynamic_cast<GImage*>(raw)) {
    img->releaseTexture();
    img->Bounds = {};
  } else if (auto* l = dynamic_cast<Layout*>(raw)) {
    for (const auto& c : l->Elements) releaseElementRenderResources(c);
  } else if (auto* w = dynamic_cast<WrapperElement*>(raw)) {
    releaseElementRenderResources(w->Element_);
  } else if (auto* p = dynamic_cast<PullDownMenu*>(raw)) {
    for (const auto& c : p->PulleyContent) releaseElementRenderResources(c);
    for (const auto& c : p->MenuContent) releaseElementRenderResources(c);
  }
}

void ScrollElement::SetSize(Point2D s) {
  Size = s;
  layoutDirty_ = true;
  RequestRedraw();
}

void ScrollElement::AddElement(ElementPtr e) {
  Elements.push_back(std::move(e));
  layoutDirty_ = true;
  RequestRedraw();
}

void ScrollElement::AddElements(const ElementList& list) {
  Elements.insert(Elements.end(), list.begin(), list.end());
  layoutDirty_ = true;
  RequestRedraw();
}

// Frees the old items and starts the range and the height estimate afresh, but keeps the scroll
// offset, which the next ReDraw clamps to the new content. An element present in both lists is
// freed too.
void ScrollElement::SetElements(ElementList list) {
  RequestRedraw();
  ElementList old;
  // Swapped out first, so that code reached from an item's Free finds Elements empty and not a
  // list that is being walked.
  old.swap(Elements);
  for (auto& e : old) {
    if (e) e->Free();
  }
  Elements = std::move(list);
  layoutDirty_ = true;
  invalidateVisibleRange(scrollOffsetY_);
  estimatedItemHeight_ = 0;
  hasEstimatedItemHeight_ = false;
  estimatedItemSamples_ = 0;
}

void ScrollElement::Free() {
  ElementList old;
  old.swap(Elements);
  for (auto& e : old) {
    if (e) e->Free();
  }
  pointerActive_ = false;
  velocityY_ = 0;
  scrollOffsetY_ = 0;
  contentHeight_ = 0;
  lastTick_.reset();
  lastPointerTS_ = {};
  pointerSamples_.clear();
  // Nothing is left to lay out; adding an element sets the flag again.
  layoutDirty_ = false;
  invalidateVisibleRange(0);
  estimatedItemHeight_ = 0;
  hasEstimatedItemHeight_ = false;
  estimatedItemSamples_ = 0;
  live_.clear();
}

// ---- sizes and the estimate ----

void ScrollElement::normalizeChildSize(const ElementPtr& item) {
  if (!item) return;
  const double width = std::max(0.0, GetSize().X);
  const Point2D current = item->GetSize();
  double height = current.Y;
  // An item that can compute its height from the width decides it here; a zero, negative or
  // non-finite answer keeps its current height.
  if (auto* p = dynamic_cast<PreferredSizeForWidth*>(item.get())) {
    const double h = p->GetPreferredSizeForWidth(width).Y;
    if (h > 0 && Finite(h)) height = h;
  }
  const bool negative = height < 0;
  if (negative) height = 0;
  // SetSize is called only on a difference, because it can have effects: on a nested ScrollElement
  // it marks the layout dirty and asks for a redraw.
  if (current.X != width || current.Y != height || negative) item->SetSize(Point2D{width, height});
}

// More than a getter: it resizes the item to the list's width and feeds the height into the
// running estimate. A null item, or one without a usable height, takes up the estimated height.
double ScrollElement::itemHeightAt(int i) {
  if (i < 0 || i >= static_cast<int>(Elements.size())) return 0;
  const ElementPtr& item = Elements[static_cast<std::size_t>(i)];
  if (item) {
    normalizeChildSize(item);
    const double h = item->GetSize().Y;
    if (h > 0 && Finite(h)) {
      updateEstimatedItemHeight(h);
      return h;
    }
  }
  return estimatedItemHeight_;
}

void ScrollElement::updateEstimatedItemHeight(double x) {
  // Written as a negation so that NaN is refused along with zero and negative heights.
  if (!(x > 0) || !Finite(x)) return;
  if (!hasEstimatedItemHeight_ || estimatedItemHeight_ <= 0) {
    estimatedItemHeight_ = x;
    estimatedItemSamples_ = 1;
    hasEstimatedItemHeight_ = true;
    return;
  }
  if (estimatedItemSamples_ < kEstimateSamples) {
    ++estimatedItemSamples_;
    // Incremental mean: an estimate of 20 from one sample that meets a height of 40 becomes 20 +
    // 20 / 2 = 30.
    estimatedItemHeight_ += (x - estimatedItemHeight_) / estimatedItemSamples_;
  } else {
    estimatedItemHeight_ += (x - estimatedItemHeight_) / kEstimateSamples;
  }
}

// Seeds the estimate from the first 64 items at most, so that index guesses and content estimates
// have a value before anything has been drawn.
void ScrollElement::ensureEstimatedItemHeight() {
  if (hasEstimatedItemHeight_ && estimatedItemHeight_ > 0) return;
  const int n = std::min<int>(kInitialEstimateItems, static_cast<int>(Elements.size()));
  double sum = 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const ElementPtr& item = Elements[static_cast<std::size_t>(i)];
    if (!item) continue;
    normalizeChildSize(item);
    const double h = item->GetSize().Y;
    if (h > 0 && Finite(h)) {
      sum += h;
      ++count;
    }
  }
  hasEstimatedItemHeight_ = true;
  if (count == 0) {
    // With nothing measurable the estimate is still positive, because a value of 0 would count as
    // no estimate and be computed again.
    estimatedItemHeight_ = 1;
    estimatedItemSamples_ = 1;
    return;
  }
  estimatedItemHeight_ = sum / count;
  estimatedItemSamples_ = count;
}

double ScrollElement::estimatedItemStep() const {
  const double step = estimatedItemHeight_ + Spacing;
  // approximateIndexForY divides by this step, and a negative Spacing could bring the sum to zero
  // or below.
  if (!(step > 0) || !Finite(step)) return 1;
  return step;
}

double ScrollElement::estimateContentHeight() const {
  const int n = static_cast<int>(Elements.size());
  if (n == 0) return 0;
  // Ten items estimated at 20 with Spacing 5 give 200 + 45 = 245; the last item has no gap after
  // it.
  double result = estimatedItemHeight_ * n + Spacing * (n - 1);
  if (visibleRangeReady_ && visibleBottomIndex_ >= 0) {
    // Uses the known bottom of the live range and estimates only the items after it. With item 3
    // of 10 ending at 110 and a step of 25 this gives 110 + 6 * 25 = 260, and the larger figure
    // wins.
    const double b = visibleBottomY_ + (n - visibleBottomIndex_ - 1) * estimatedItemStep();
    result = std::max(result, b);
    if (visibleBottomIndex_ == n - 1 && visibleBottomY_ > result) result = visibleBottomY_;
  }
  if (result < 0 || !Finite(result)) return 0;
  return result;
}

int ScrollElement::approximateIndexForY(double y) const {
  const int n = static_cast<int>(Elements.size());
  if (n == 0 || y <= 0) return 0;
  const double i = std::floor(y / estimatedItemStep());
  if (!(i >= 0)) return 0;
  // Compared as a double before the cast, since a huge quotient would not fit an int.
  if (i >= n - 1) return n - 1;
  return static_cast<int>(i);
}

// Top of item i, found by adding the heights and gaps of all items before it: heights 20 and 30
// with Spacing 5 put item 2 at 60. The cost grows with i.
double ScrollElement::exactYForIndex(int i) {
  if (i <= 0) return 0;
  const int end = std::min<int>(i, static_cast<int>(Elements.size()));
  double sum = 0;
  for (int k = 0; k < end; ++k) sum += itemHeightAt(k) + Spacing;
  if (sum < 0 || !Finite(sum)) return 0;
  return sum;
}

// Measures every item, so each clampOffset costs a pass over the whole list and also moves the
// running estimate.
double ScrollElement::measuredContentHeight() {
  const int n = static_cast<int>(Elements.size());
  double total = 0;
  for (int i = 0; i < n; ++i) {
    const double h = itemHeightAt(i);
    if (h > 0 && Finite(h)) total += h;
  }
  if (n > 1) total += Spacing * (n - 1);
  if (total < 0 || !Finite(total)) return 0;
  return total;
}

double ScrollElement::maxOffsetY() {
  // Stored as well as used: flingRuns and advanceInertia later read contentHeight_ without
  // measuring again.
  contentHeight_ = measuredContentHeight();
  return std::max(0.0, contentHeight_ - listHeight());
}

void ScrollElement::clampOffset() {
  // Must precede the clamp, because std::clamp returns NaN unchanged.
  if (!Finite(scrollOffsetY_)) scrollOffsetY_ = 0;
  scrollOffsetY_ = std::clamp(scrollOffsetY_, 0.0, maxOffsetY());
}

// Also corrects state: the offset is clamped, and when the content fits the list both offset and
// fling are reset. That case returns early, which avoids a division by zero.
double ScrollElement::GetScrollPositionNormalized() {
  const double m = maxOffsetY();
  if (m <= 0) {
    scrollOffsetY_ = 0;
    velocityY_ = 0;
    return 0;
  }
  if (!Finite(scrollOffsetY_)) scrollOffsetY_ = 0;
  scrollOffsetY_ = std::clamp(scrollOffsetY_, 0.0, m);
  return std::clamp(scrollOffsetY_ / m, 0.0, 1.0);
}

void ScrollElement::SetScrollPositionNormalized(double f) {
  RequestRedraw();
  if (!Finite(f) || f < 0) f = 0;
  if (f > 1) f = 1;
  const double m = maxOffsetY();
  // With content 1000 high in a list of 200 the maximum is 800, so f = 0.5 gives an offset of 400.
  scrollOffsetY_ = m <= 0 ? 0 : f * m;
  scrollOffsetY_ = std::clamp(scrollOffsetY_, 0.0, std::max(0.0, m));
  velocityY_ = 0;
  // Release has to come before invalidation, which forgets the indices that say which items hold
  // resources.
  releaseVisibleRange();
  invalidateVisibleRange(scrollOffsetY_);
}

// ---- the live range ----

void ScrollElement::invalidateVisibleRange(double window_top) {
  visibleTopIndex_ = 0;
  // A bottom of -1 below a top of 0 is the empty range, so loops from top to bottom run zero
  // times.
  visibleBottomIndex_ = -1;
  visibleRangeReady_ = false;
  visibleTopY_ = 0;
  visibleBottomY_ = 0;
  lastVisibleTopY_ = window_top;
}

void ScrollElement::releaseElementAt(int i) {
  if (i < 0 || i >= static_cast<int>(Elements.size())) return;
  releaseElementRenderResources(Elements[static_cast<std::size_t>(i)]);
}

// Leaves the indices as they are; callers must invalidate or rebuild the range afterwards.
void ScrollElement::releaseVisibleRange() {
  if (!visibleRangeReady_) return;
  for (int i = visibleTopIndex_; i <= visibleBottomIndex_; ++i) releaseElementAt(i);
}

// Builds the live range for the window a..b from nothing. With items 20 high, Spacing 5 and a
// window of 100..200, the guess is item 4 at y = 100, and growing stops at item 8, whose bottom of
// 220 passes 212.
void ScrollElement::initializeVisibleRange(double a, double b) {
  // Also records a as the last window top, which updateVisibleRange compares with on the next
  // call.
  invalidateVisibleRange(a);
  visibleRangeReady_ = true;
  const int n = static_cast<int>(Elements.size());
  if (n == 0 || a >= b) return;
  int i = approximateIndexForY(a);
  double y = exactYForIndex(i);
  // The guess assumed average heights, so it is corrected both ways: back while the window top is
  // at or above the previous item's bottom, then forward while it is below this item's bottom.
  while (i > 0 && a <= y - Spacing) {
    --i;
    y -= itemHeightAt(i) + Spacing;
  }
  while (i < n - 1 && a > y + itemHeightAt(i)) {
    y += itemHeightAt(i) + Spacing;
    ++i;
  }
  if (i == 0) y = 0;
  int j = i;
  double bottom = y + itemHeightAt(i);
  while (j + 1 < n && bottom < b + kGrowMargin) {
    ++j;
    bottom += Spacing + itemHeightAt(j);
  }
  visibleTopIndex_ = i;
  visibleBottomIndex_ = j;
  visibleTopY_ = y;
  visibleBottomY_ = bottom;
}

// Moves the live range to the window a..b by adding and dropping items at its ends, so a small
// scroll touches few items. An unusable range or a long jump is rebuilt by initializeVisibleRange.
void ScrollElement::updateVisibleRange(double a, double b) {
  const int n = static_cast<int>(Elements.size());
  if (n == 0 || a >= b) {
    invalidateVisibleRange(a);
    visibleRangeReady_ = true;
    return;
  }
  // The range is unusable if it was left empty, or if its last index no longer exists in the list.
  if (!visibleRangeReady_ || visibleBottomIndex_ < visibleTopIndex_ || visibleBottomIndex_ >= n) {
    initializeVisibleRange(a, b);
    return;
  }
  // Walking across a long jump would make every item on the way live; for a list 200 high this
  // applies beyond 400.
  if (std::abs(a - lastVisibleTopY_) > std::max(64.0, 2 * listHeight())) {
    releaseVisibleRange();
    initializeVisibleRange(a, b);
    return;
  }
  int i = visibleTopIndex_, j = visibleBottomIndex_;
  double top = visibleTopY_, bottom = visibleBottomY_;
  while (i > 0 && top > a - kGrowMargin) {
    --i;
    top -= itemHeightAt(i) + Spacing;
  }
  // Item 0 starts at 0 by definition, which removes any drift gathered by repeated adding and
  // subtracting.
  if (i == 0) top = 0;
  while (j + 1 < n && bottom < b + kGrowMargin) {
    ++j;
    bottom += Spacing + itemHeightAt(j);
  }
  // Drops items that end more than 24 above the window: one ending at 70 stays while a = 94 and
  // goes at a = 95.
  while (i <= j && top + itemHeightAt(i) < a - kKeepMargin) {
    const double h = itemHeightAt(i);
    releaseElementAt(i);
    top += h + Spacing;
    ++i;
  }
  while (i <= j && bottom - itemHeightAt(j) > b + kKeepMargin) {
    const double h = itemHeightAt(j);
    releaseElementAt(j);
    bottom -= h + Spacing;
    --j;
  }
  // Closes any gap the trimming left between the range and the window, this time without the
  // margin.
  while (i > 0 && a < top) {
    --i;
    top -= itemHeightAt(i) + Spacing;
  }
  if (i == 0) top = 0;
  while (j + 1 < n && b > bottom) {
    ++j;
    bottom += Spacing + itemHeightAt(j);
  }
  // Every item was trimmed away, so there is no end left to grow from.
  if (i > j) {
    initializeVisibleRange(a, b);
    return;
  }
  visibleTopIndex_ = i;
  visibleBottomIndex_ = j;
  visibleTopY_ = top;
  visibleBottomY_ = bottom;
  visibleRangeReady_ = true;
  lastVisibleTopY_ = a;
}

void ScrollElement::positionLiveItems() {
  // Keeps the previous live items for the comparison at the end, and lets the two vectors reuse
  // their storage.
  leftScratch_.swap(live_);
  live_.clear();
  if (visibleRangeReady_) {
    const Point2D pos = GetPosition();
    double y = visibleTopY_;
    for (int i = visibleTopIndex_; i <= visibleBottomIndex_ && i < static_cast<int>(Elements.size()); ++i) {
      const ElementPtr& item = Elements[static_cast<std::size_t>(i)];
      const double h = itemHeightAt(i);
      if (item) {
        const int x = RoundPixel(pos.X);
        // Content to screen: a list at 100 with an item at 250 and an offset of 200 places it at
        // 150.
        const int top = RoundPixel(pos.Y + y - scrollOffsetY_);
        const Point2D cur = item->GetPosition();
        // Compared in whole pixels, so a scroll of less than a pixel need not move the item.
        if (RoundPixel(cur.X) != x || RoundPixel(cur.Y) != top) {
          item->SetPosition(Point2D{static_cast<double>(x), static_cast<double>(top)});
        }
        live_.push_back(item);
      }
      // Advances for a null item too, which leaves a gap of the estimated height.
      y += h + Spacing;
    }
  }
  // An item that left the live range is out from under the finger that pressed it, and
  // gets no more input: its press would click on the release, wherever the item went.
  for (const auto& was : leftScratch_) {
    if (was && std::find(live_.begin(), live_.end(), was) == live_.end()) cancelButtonPresses(was);
  }
  // Cleared so that removed items are not kept alive by this list.
  leftScratch_.clear();
}

// True only while the fling can still move the list. One that has reached its end does not count,
// so a press there still reaches the items.
bool ScrollElement::flingRuns() const {
  if (velocityY_ == 0) return false;
  const double m = std::max(0.0, contentHeight_ - listHeight());
  return velocityY_ > 0 ? scrollOffsetY_ < m : scrollOffsetY_ > 0;
}

// ---- drawing and motion ----

void ScrollElement::ReDraw(RenderContext& ctx) {
  if (!ctx.HasBackend()) return;
  const OpacityScope opacity(ctx, Opacity);
  const double o = ctx.CurrentOpacity();
  if (o <= 0) return;
  if (layoutDirty_) {
    // The old range was computed for the previous layout; its resources go first, while the
    // indices still exist.
    releaseVisibleRange();
    ensureEstimatedItemHeight();
    contentHeight_ = estimateContentHeight();
    invalidateVisibleRange(0);
    clampOffset();
    layoutDirty_ = false;
  } else {
    contentHeight_ = estimateContentHeight();
    clampOffset();
  }
  // Runs before the range update, so this frame is drawn at the offset the fling has just reached.
  advanceInertia(ToolkitClock().Now());
  if (velocityY_ != 0) RequestAnimationFrame();  // the fling goes on
  const Point2D p = GetPosition(), s = GetSize();
  const SDL_Rect rect{RoundPixel(p.X), RoundPixel(p.Y), RoundPixel(s.X), RoundPixel(s.Y)};
  if (rect.w <= 0 || rect.h <= 0) return;
  const bool had_clip = ctx.IsClipEnabled();
  const SDL_Rect previous = ctx.GetClipRect();
  SDL_Rect clip = rect;
  if (had_clip) {
    // Intersected with the clip already in force, so a list inside another cannot draw outside the
    // outer one.
    clip = intersectSDLRects(rect, previous);
    if (clip.w <= 0 || clip.h <= 0) return;
  }
  if (auto st = ctx.SetClipRect(&clip); !st) {
    ReportDrawFailure(common::Sprintf("Failed to set clip rect for scroll element: %s\n", st.error().Message()));
    return;
  }
  // Puts the earlier clip back on leaving the function, or null if there was none. It is created
  // only after SetClipRect succeeded, so a failed call restores nothing.
  struct RestoreClip {
    RenderContext& ctx;
    bool had;
    SDL_Rect previous;
    ~RestoreClip() { (void)ctx.SetClipRect(had ? &previous : nullptr); }
  } restore{ctx, had_clip, previous};
  if (Background) {
    const std::uint8_t a = scaleAlpha(Background->A, o);
    if (a != 0) {
      (void)ctx.SetDrawColor(Background->R, Background->G, Background->B, a);
      (void)ctx.FillRect(&rect);
    }
  }
  updateVisibleRange(scrollOffsetY_, scrollOffsetY_ + rect.h);
  // Measuring items for the range moves the estimate. When the total differs, the offset is
  // clamped again and the range follows it.
  if (const double est = estimateContentHeight(); est != contentHeight_) {
    contentHeight_ = est;
    clampOffset();
    updateVisibleRange(scrollOffsetY_, scrollOffsetY_ + rect.h);
  }
  positionLiveItems();
  const ElementList& order = elementsInDrawOrder(live_, drawScratch_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A copy of the pointer, so the element outlives its own ReDraw even if that call changes the
    // lists.
    const ElementPtr e = order[i];
    if (e) e->ReDraw(ctx);
  }
}

void ScrollElement::advanceInertia(common::Clock::TimePoint now) {
  // While a finger is down, or on the first tick, only the clock restarts; otherwise the time held
  // would count as fling time.
  if (pointerActive_ || !lastTick_) {
    lastTick_ = now;
    return;
  }
  double dt = Seconds(now - *lastTick_);
  lastTick_ = now;
  if (dt <= 0 || velocityY_ == 0) return;
  dt = std::min(dt, kMaxInertiaStep);
  scrollOffsetY_ += dt * velocityY_;
  const double d = ScrollDeceleration > 0 ? ScrollDeceleration : kDefaultScrollDeceleration;
  if (velocityY_ > 0) {
    // The speed stops at 0 instead of reversing: at 1000 with a deceleration of 2000, a step of
    // 0.016 moves 16 and leaves 968.
    velocityY_ = std::max(0.0, velocityY_ - d * dt);
  } else {
    velocityY_ = std::min(0.0, velocityY_ + d * dt);
  }
  // Taken after the move, so a difference means the clamp hit an end of the content, and a speed
  // pointing further that way is dropped.
  const double before = scrollOffsetY_;
  clampOffset();
  if (scrollOffsetY_ != before) {
    const double m = std::max(0.0, contentHeight_ - listHeight());
    if ((scrollOffsetY_ <= 0 && velocityY_ < 0) || (scrollOffsetY_ >= m && velocityY_ > 0)) velocityY_ = 0;
  }
  if (!Finite(velocityY_)) {
    velocityY_ = 0;
  } else {
    velocityY_ = std::clamp(velocityY_, -kMaxFlingVelocity, kMaxFlingVelocity);
  }
}

void ScrollElement::recordPointerSample(double y, common::Clock::TimePoint ts) {
  if (ts == common::Clock::TimePoint{}) return;
  pointerSamples_.push_back({y, ts});
  const auto cutoff = ts - kSampleWindow;
  // Drops a sample only if the next one is also older than the window, so one reference from
  // before it remains. Samples at 0, 10, 25 and 40 ms have a cutoff of 20, and only the first
  // goes.
  std::size_t drop = 0;
  while (pointerSamples_.size() - drop > 2 && pointerSamples_[drop + 1].ts < cutoff) ++drop;
  pointerSamples_.erase(pointerSamples_.begin(), pointerSamples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

double ScrollElement::sampledPointerVelocity() const {
  if (pointerSamples_.size() < 2) return 0;
  const scrollPointerSample& last = pointerSamples_.back();
  const auto cutoff = last.ts - kSampleWindow;
  // Used when no sample is old enough, as in a gesture shorter than the window.
  const scrollPointerSample* ref = &pointerSamples_.front();
  for (std::size_t i = pointerSamples_.size() - 1; i-- > 0;) {
    if (pointerSamples_[i].ts <= cutoff) {
      ref = &pointerSamples_[i];
      break;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(last.ts - ref->ts).count();
  // Samples within the same millisecond would otherwise divide by zero.
  if (ms <= 0) return 0;
  // Negated because a finger moving up increases the offset: from y = 300 to 240 in 30 ms gives
  // +2000 per second.
  return -(last.y - ref->y) / static_cast<double>(ms) * 1000;
}

void ScrollElement::letGo() {
  pointerActive_ = false;
  gestureDecided_ = false;
  velocityY_ = 0;
}

void ScrollElement::ProcessInputEvent(SimpleInputEvent& event) {
  if (GetOpacity() <= 0) return;
  // The offset may have changed since the last draw, and the items must be in place before they
  // test the event against their bounds.
  positionLiveItems();
  const bool inside = CheckIfEventInBounds(*this, event);
  // A finger that lands on a moving list stops it and does nothing else: the row under
  // it is one the user never aimed at.
  const bool stopsFling = inside && event.Type == EventPress && flingRuns();
  if (inside && !stopsFling) {
    // Works on a copy, since an item's handler could reach Free, which clears live_.
    const ElementList items = live_;
    ElementList scratch;
    const ElementList& order = elementsInDrawOrder(items, scratch);
    for (const auto& item : order) {
      if (item) item->ProcessInputEvent(event);
    }
  }
  const auto now = ToolkitClock().Now();
  switch (event.Type) {
    case EventPress:
      if (!inside) return;
      pointerActive_ = true;
      pointerStartX_ = event.X;
      pointerStartY_ = event.Y;
      lastPointerY_ = event.Y;
      lastPointerTS_ = now;
      gestureDecided_ = false;
      pointerSamples_.clear();
      recordPointerSample(event.Y, now);
      lastTick_ = now;
      velocityY_ = 0;
      event.Consumed = true;
      return;
    case EventMove: {
      if (!pointerActive_) return;
      // An item has already taken this move, so the list gives up the gesture and leaves no fling.
      if (event.Consumed) {
        letGo();
        return;
      }
      if (!gestureDecided_) {
        const double dx = event.X - pointerStartX_;
        const double dy = event.Y - pointerStartY_;
        // Offsets of 3 and 3 make 4.24 and wait for more movement; 3 and 4 make exactly 5 and
        // decide the gesture.
        if (std::sqrt(dx * dx + dy * dy) < kGestureSlop) return;
        gestureDecided_ = true;
        // A mostly sideways drag is left to others; an exact diagonal scrolls.
        if (std::abs(dx) > std::abs(dy)) {
          letGo();
          return;
        }
        // From here on the touch scrolls: however short and quick, it clicks nothing.
        cancelButtonPresses(live_);
      }
      event.Consumed = true;
      // lastPointerY_ still holds the press position on the first deciding move, so the distance
      // covered while undecided is scrolled too.
      scrollOffsetY_ -= event.Y - lastPointerY_;
      clampOffset();
      lastPointerY_ = event.Y;
      lastPointerTS_ = now;
      recordPointerSample(event.Y, now);
      lastTick_ = now;
      return;
    }
    case EventRelease:
      if (!pointerActive_) return;
      // An undecided release is a tap: the items have already received it above, and the list does
      // not consume it.
      if (gestureDecided_) {
        event.Consumed = true;
        scrollOffsetY_ -= event.Y - lastPointerY_;
        clampOffset();
        // Recorded even without movement: if the finger rested 100 ms before lifting, the
        // reference is that resting position and the speed comes out as 0.
        recordPointerSample(event.Y, now);
        double v = sampledPointerVelocity();
        if (!Finite(v)) v = 0;
        velocityY_ = std::clamp(v, -kMaxFlingVelocity, kMaxFlingVelocity);
        pointerActive_ = false;
        gestureDecided_ = false;
        lastPointerY_ = event.Y;
        lastPointerTS_ = now;
        // The first fling step is timed from the release.
        lastTick_ = now;
      } else {
        pointerActive_ = false;
        pointerSamples_.clear();
      }
      return;
    default:
      return;
  }
}

}  // namespace varnod::gui::glimra
