/*
 * Fills a solid rectangle with its alpha scaled by the current opacity, and builds shared
 * separators and rectangles from a position, a size and, for rectangles, a colour.
 */
#include "gui/glimra/separator.h"

namespace varnod::gui::glimra {

void SimpleRect::ReDraw(RenderContext& ctx) {
  const OpacityScope opacity(ctx, Opacity);
  const std::uint8_t a = scaleAlpha(Color_.A, opacity.Value());
  // A scaled alpha of 0 skips both calls, so an invisible rectangle leaves the renderer's draw
  // colour as it was.
  if (a != 0) {
    (void)ctx.SetDrawColor(Color_.R, Color_.G, Color_.B, a);
    (void)ctx.FillRect(SDL_Rect{TruncPixel(Position.X), TruncPixel(Position.Y), TruncPixel(Size.X),
                                TruncPixel(Size.Y)});
  }
}

std::shared_ptr<Separator> NewSeparator(Point2D position, Point2D size) {
  auto s = std::make_shared<Separator>();
  s->Position = position;
  s->Size = size;
  return s;
}

std::shared_ptr<SimpleRect> NewSimpleRect(Point2D position, Point2D size, Color color) {
  auto r = std::make_shared<SimpleRect>();
  r->Position = position;
  r->Size = size;
  r->Color_ = color;
  return r;
}

}  // namespace varnod::gui::glimra
