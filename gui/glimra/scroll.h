// The vertical scroll list: items stacked top to bottom at the list's width with a fixed
// spacing, scrolled by a finger drag, flung on with a constant deceleration, stopped hard
// at both ends. Only the items that meet the visible window (plus a margin) are positioned,
// drawn and given input; items that scroll well out of view give their textures back.
// A touch the list takes as a scroll ends every press of its items, so no flick opens a
// row; a finger that lands on a running fling only stops it.
#pragma once

#include <optional>
#include <vector>

#include "gui/glimra/element.h"

namespace varnod::gui::glimra {

struct scrollPointerSample {
  double y = 0;
  common::Clock::TimePoint ts{};
};

inline constexpr double kDefaultScrollDeceleration = 2000;  // px/s²
inline constexpr double kMaxFlingVelocity = 2500;           // px/s

class ScrollElement : public Element {
 public:
  std::optional<Point2D> Position;
  std::optional<Point2D> Size;
  std::optional<double> Opacity;
  ElementList Elements;
  double Spacing = 0;
  std::optional<Color> Background;
  double ScrollDeceleration = 0;  // 0 or less: 2000

  void Free() override;
  ElementList GetChildren() override { return Elements; }
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position.value_or(Point2D{}); }
  Point2D GetSize() const override { return Size.value_or(Point2D{}); }
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override { StoreAndRedraw(Position, p); }
  void SetSize(Point2D s) override;

  void AddElement(ElementPtr e);
  void AddElements(const ElementList& list);
  void SetElements(ElementList list);
  void MarkLayoutDirty() {
    layoutDirty_ = true;
    RequestRedraw();
  }
  double GetScrollPositionNormalized();
  double GetScrollPosition() { return GetScrollPositionNormalized(); }
  void SetScrollPositionNormalized(double fraction);
  void SetScrollPosition(double fraction) { SetScrollPositionNormalized(fraction); }

  double Offset() const { return scrollOffsetY_; }
  double Velocity() const { return velocityY_; }
  double ContentHeight() const { return contentHeight_; }
  // The live range [top, bottom]; bottom -1 when empty.
  std::pair<int, int> LiveRange() const { return {visibleTopIndex_, visibleBottomIndex_}; }
  double EstimatedItemHeight() const { return estimatedItemHeight_; }

  // One inertia step (also run by each draw).
  void advanceInertia(common::Clock::TimePoint now);

 private:
  double listHeight() const { return GetSize().Y; }
  double maxOffsetY();
  void clampOffset();
  double measuredContentHeight();
  void normalizeChildSize(const ElementPtr& item);
  double itemHeightAt(int i);
  void updateEstimatedItemHeight(double h);
  void ensureEstimatedItemHeight();
  double estimatedItemStep() const;
  double estimateContentHeight() const;
  int approximateIndexForY(double y) const;
  double exactYForIndex(int i);
  void invalidateVisibleRange(double window_top);
  void initializeVisibleRange(double a, double b);
  void updateVisibleRange(double a, double b);
  void releaseVisibleRange();
  void releaseElementAt(int i);
  void positionLiveItems();
  // A fling is under way and the list can still move in its direction.
  bool flingRuns() const;
  void recordPointerSample(double y, common::Clock::TimePoint ts);
  double sampledPointerVelocity() const;
  void letGo();

  double scrollOffsetY_ = 0;
  double contentHeight_ = 0;
  bool pointerActive_ = false;
  double pointerStartX_ = 0;
  double pointerStartY_ = 0;
  bool gestureDecided_ = false;
  double lastPointerY_ = 0;
  common::Clock::TimePoint lastPointerTS_{};
  std::vector<scrollPointerSample> pointerSamples_;
  double velocityY_ = 0;
  std::optional<common::Clock::TimePoint> lastTick_;  // none: no step yet
  bool layoutDirty_ = true;
  int visibleTopIndex_ = 0;
  int visibleBottomIndex_ = -1;
  bool visibleRangeReady_ = false;
  double visibleTopY_ = 0;
  double visibleBottomY_ = 0;
  double lastVisibleTopY_ = 0;
  double estimatedItemHeight_ = 0;
  bool hasEstimatedItemHeight_ = false;
  int estimatedItemSamples_ = 0;
  ElementList drawScratch_;
  ElementList live_;
  ElementList leftScratch_;
};

// Gives back what an element holds on the GPU; it makes it again when next drawn.
void releaseElementRenderResources(const ElementPtr& element);
SDL_Rect intersectSDLRects(const SDL_Rect& a, const SDL_Rect& b);

}  // namespace varnod::gui::glimra
