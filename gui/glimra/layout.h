// Containers that position their children (grid, margin, centre), the group that lets one
// element span several cells, the z and id wrappers, the search by id and the draw-order
// rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/glimra/element.h"

namespace varnod::gui::glimra {

// Draw order: stable ascending z (non-z elements count 0). The list itself when it is
// already in order (the common case, no allocation), else a sorted copy in `scratch`.
const ElementList& elementsInDrawOrder(const ElementList& list, ElementList& scratch);
ElementList elementsInDrawOrder(const ElementList& list);

// The state and behaviour shared by the three containers.
class Layout : public Element, public LayoutInterface {
 public:
  Point2D Size;
  Point2D Position;
  ElementList Elements;
  bool NeedLayoutRecalculation = true;
  std::optional<Color> Background;
  std::optional<double> Opacity;
  // Keeps what the container draws (background and children) in a texture of its own
  // while it stays the same, so that moving it costs one quad a frame. It pays for a
  // container with an opaque background that moves or is drawn over a changing scene;
  // the backend draws it directly whenever the cache could not give the same pixels.
  bool CacheLayer = false;

  void Free() override;
  ElementList GetChildren() override { return Elements; }
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void SetOpacity(double opacity) override { StoreAndRedraw(Opacity, opacity); }
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;
  void RequestLayoutUpdate() override {
    NeedLayoutRecalculation = true;
    RequestRedraw();
  }

 protected:
  // The drawing of every container: lazy layout, opacity, background, children.
  void DrawLayout(RenderContext& ctx);

 private:
  ElementList drawScratch_;
  LayerPtr layer_;
};

// Column and row rules: positive, pixels; 0, the size of the element in that cell; negative,
// a share of the space left, weighted by its magnitude. Children fill the grid row by row.
class GridLayout : public Layout {
 public:
  std::vector<double> Columns;
  std::vector<double> Rows;
  bool SnapToPixels = false;

  void ReDraw(RenderContext& ctx) override { DrawLayout(ctx); }
  void UpdateLayout() override;

  struct Totals {
    double pixelsX = 0, pixelsY = 0, sharesX = 0, sharesY = 0;
    // The largest weight on each axis; shares are computed relative to it, so that weights
    // whose sum overflows still divide the space as their ratios say.
    double maxShareX = 0, maxShareY = 0;
  };
  Totals GetFullPixelsAndFullRatio() const;
  // The cell size of child i.
  Point2D CalculateElementTransform(std::size_t i, const Totals& totals) const;

 private:
  double getColumnAutoWidth(std::size_t column) const;
  double getRowAutoHeight(std::size_t row) const;
};

// 1 value: all sides; 2: vertical, horizontal; 4: top, right, bottom, left; any other count
// means no margin.
class MarginLayout : public Layout {
 public:
  std::vector<double> Margin;

  void ReDraw(RenderContext& ctx) override { DrawLayout(ctx); }
  void UpdateLayout() override;
};

class CenterLayout : public Layout {
 public:
  void ReDraw(RenderContext& ctx) override { DrawLayout(ctx); }
  void UpdateLayout() override;
};

std::shared_ptr<GridLayout> NewGridLayout(ElementList elements, std::vector<double> columns,
                                          std::vector<double> rows, bool snap_to_pixels = false);
std::shared_ptr<MarginLayout> NewMarginLayout(ElementList elements, std::vector<double> margin);
std::shared_ptr<CenterLayout> NewCenterLayout(ElementList elements);

// (x0, y0, x1, y1) rounded to whole pixels: adjacent cells share edges exactly.
struct SnappedRect {
  double x, y, w, h;
};
SnappedRect snapRectToPixels(double x0, double y0, double x1, double y1);

// One element shown across several consecutive cells of a container. It is drawn, given
// input and freed through slot 0 only; after a pass of the container it covers from the
// first slot's top-left to the last slot's bottom-right.
class MultiSlotElement : public Element {
 public:
  struct State {
    std::vector<std::weak_ptr<MultiSlotElement>> slotOccupiers;
    bool isFreed = false;
    bool positionUpdatePending = false;
  };

  ElementPtr Element_;
  int index = 0;
  Point2D size;
  Point2D pos;
  std::shared_ptr<State> state;

  void Free() override;
  ElementList GetChildren() override;
  double GetOpacity() const override;
  Point2D GetPosition() const override;
  Point2D GetSize() const override { return size; }
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double opacity) override;
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;

  const ElementPtr& GetElement() const { return Element_; }
  int NumSlots() const;

 private:
  bool IsLast() const;
  void SyncOverallSize();
};

ElementList WithOccupyMultipleSlots(ElementPtr element, int n);

// Wrappers that give an element a drawing order or a search identifier; every operation
// but GetChildren goes to the wrapped element.
class WrapperElement : public Element {
 public:
  ElementPtr Element_;

  void Free() override;
  ElementList GetChildren() override;
  double GetOpacity() const override;
  Point2D GetPosition() const override;
  Point2D GetSize() const override;
  void ProcessInputEvent(SimpleInputEvent& event) override;
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double opacity) override;
  void SetPosition(Point2D p) override;
  void SetSize(Point2D s) override;
};

class zElement : public WrapperElement, public ZOrdered {
 public:
  int z = 0;
  int GetZIndex() const override { return z; }
};

class idElement : public WrapperElement, public IdOrdered {
 public:
  std::string id;
  std::string GetID() const override { return id; }
};

ElementPtr WithZ(ElementPtr element, int z);
ElementPtr WithID(ElementPtr element, std::string id);
// Depth first, list order; returns the wrapped element of the first match.
ElementPtr PickElementByID(const ElementList& list, const std::string& id);

}  // namespace varnod::gui::glimra
