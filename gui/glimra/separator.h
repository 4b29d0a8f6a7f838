// The two simplest elements: an invisible spacer and a solid rectangle of one colour
// (thin divider lines, bars, flat backgrounds).
#pragma once

#include <optional>

#include "gui/glimra/element.h"

namespace varnod::gui::glimra {

class Separator : public Element {
 public:
  Point2D Position;
  Point2D Size;
  std::optional<double> Opacity;
  Color Color_{};  // stored, never drawn

  void Free() override {}
  ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent&) override {}
  void ReDraw(RenderContext&) override {}
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override { StoreAndRedraw(Position, p); }
  void SetSize(Point2D s) override { StoreAndRedraw(Size, s); }
};

// Fills its rectangle truncated toward zero (10.7 is 10), unlike the button, image and
// text elements, which round; the draw blend mode is left as it is.
class SimpleRect : public Separator {
 public:
  void ReDraw(RenderContext& ctx) override;
};

std::shared_ptr<Separator> NewSeparator(Point2D position, Point2D size);
std::shared_ptr<SimpleRect> NewSimpleRect(Point2D position, Point2D size, Color color);

}  // namespace varnod::gui::glimra
