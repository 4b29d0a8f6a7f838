/*
 * Rasterises shapes given in picture units by scaling them to canvas pixels and filling horizontal
 * runs. Rectangles, circles and polygons go through Span, which clips each run and writes it with
 * setPixel; the other shapes are composed from these. Since a write replaces the pixel, paint
 * order decides the result, and a transparent colour erases. downscaleSprite comes last, once
 * painting is finished.
 */
#include "gui/artwork/canvas.h"

#include <algorithm>
#include <cmath>

#include "gui/glimra/supersample.h"

namespace varnod::gui::artwork {
namespace {

// Halves away from zero.
int Nearest(double v) { return static_cast<int>(std::round(v)); }

// Fills the pixels [x0, x1) of row y.
void Span(spriteCanvas& c, int y, int x0, int x1, Color color) {
  if (y < 0 || y >= c.img.height) return;
  // Clipping here keeps the loop within the canvas however far a shape extends; an empty or
  // reversed run paints nothing.
  x0 = std::max(x0, 0);
  x1 = std::min(x1, c.img.width);
  for (int x = x0; x < x1; ++x) setPixel(c, x, y, color);
}

}  // namespace

spriteCanvas newSpriteCanvas(int width, int height, double scale) {
  spriteCanvas c;
  c.scale = scale;
  c.img = NRGBA(std::max(0, Nearest(width * scale)), std::max(0, Nearest(height * scale)));
  return c;
}

void setPixel(spriteCanvas& c, int px, int py, Color color) {
  if (px < 0 || py < 0 || px >= c.img.width || py >= c.img.height) return;
  std::uint8_t* p = c.img.At(px, py);
  p[0] = color.R;
  p[1] = color.G;
  p[2] = color.B;
  p[3] = color.A;
}

void fillRect(spriteCanvas& c, double x, double y, double w, double h, Color color) {
  if (w <= 0 || h <= 0) return;
  const double s = c.scale;
  // Both edges are rounded, not the width, so rectangles meeting at one coordinate leave no gap or
  // overlap.
  int x0 = Nearest(s * x), x1 = Nearest(s * (x + w));
  int y0 = Nearest(s * y), y1 = Nearest(s * (y + h));
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  for (int py = y0; py < y1; ++py) Span(c, py, x0, x1, color);
}

void fillCircle(spriteCanvas& c, double cx, double cy, double r, Color color) {
  if (r <= 0) return;
  const double s = c.scale;
  const int i0 = static_cast<int>(std::floor(s * (cy - r)));
  const int i1 = static_cast<int>(std::ceil(s * (cy + r)));
  for (int i = i0; i < i1; ++i) {
    // Distance from the centre to the middle of the pixel row, in units. With cy 5, r 2 and scale
    // 1, row 3 gives -1.5, a half chord of about 1.32.
    const double dy = (i + 0.5) / s - cy;
    if (std::abs(dy) > r) continue;
    const double half = std::sqrt(r * r - dy * dy);
    Span(c, i, Nearest(s * (cx - half)), Nearest(s * (cx + half)), color);
  }
}

void fillPolygon(spriteCanvas& c, const std::vector<SpritePoint>& pts, Color color) {
  if (pts.size() < 3) return;
  const double s = c.scale;
  double min_y = pts[0].y, max_y = pts[0].y;
  for (const auto& p : pts) {
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  std::vector<double> xs;
  const int i0 = static_cast<int>(std::floor(s * min_y));
  const int i1 = static_cast<int>(std::ceil(s * max_y));
  for (int i = i0; i < i1; ++i) {
    const double y = (i + 0.5) / s;
    xs.clear();
    for (std::size_t j = 0; j < pts.size(); ++j) {
      const SpritePoint& a = pts[j];
      const SpritePoint& b = pts[(j + 1) % pts.size()];
      const double lo = std::min(a.y, b.y), hi = std::max(a.y, b.y);
      // The half-open range counts a vertex shared by two edges once where the outline passes
      // through it, keeping crossings paired. It also skips horizontal edges, which would divide
      // by zero below.
      if (y < lo || y >= hi) continue;
      xs.push_back(a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) Span(c, i, Nearest(s * xs[k]), Nearest(s * xs[k + 1]), color);
  }
}

void fillRoundedRect(spriteCanvas& c, double x, double y, double w, double h, double r, Color color) {
  if (w <= 0 || h <= 0) return;
  if (r <= 0) {
    fillRect(c, x, y, w, h, color);
    return;
  }
  // For 4 x 10 with r 9 this gives 2: the middle rectangle vanishes, and two 2 x 6 sides plus the
  // circles form a capsule.
  r = std::min(r, std::min(w, h) / 2);
  fillRect(c, x + r, y, w - 2 * r, h, color);
  fillRect(c, x, y + r, r, h - 2 * r, color);
  fillRect(c, x + w - r, y + r, r, h - 2 * r, color);
  fillCircle(c, x + r, y + r, r, color);
  fillCircle(c, x + w - r, y + r, r, color);
  fillCircle(c, x + r, y + h - r, r, color);
  fillCircle(c, x + w - r, y + h - r, r, color);
}

void thickLine(spriteCanvas& c, double x0, double y0, double x1, double y1, double width, Color color) {
  const double len = std::hypot(x1 - x0, y1 - y0);
  // Guards the divisions by len below.
  if (len < 0.001) {
    fillCircle(c, x0, y0, width / 2, color);
    return;
  }
  // The normal, scaled to half the width: a line from (0, 0) to (10, 0) of width 4 gets (0, 2), so
  // its corners lie at y 2 and -2.
  const double nx = -(y1 - y0) / len * width / 2;
  const double ny = (x1 - x0) / len * width / 2;
  fillPolygon(c, {{x0 + nx, y0 + ny}, {x1 + nx, y1 + ny}, {x1 - nx, y1 - ny}, {x0 - nx, y0 - ny}}, color);
  fillCircle(c, x0, y0, width / 2, color);
  fillCircle(c, x1, y1, width / 2, color);
}

void outlinedPolygon(spriteCanvas& c, const std::vector<SpritePoint>& pts, double stroke, Color fill,
                     Color outline) {
  if (pts.size() < 3) return;
  for (std::size_t j = 0; j < pts.size(); ++j) {
    const SpritePoint& a = pts[j];
    const SpritePoint& b = pts[(j + 1) % pts.size()];
    thickLine(c, a.x, a.y, b.x, b.y, stroke, outline);
  }
  // Filling last covers the inner half of the stroke, leaving about stroke / 2 visible outside the
  // edges.
  fillPolygon(c, pts, fill);
}

void outlinedRoundedRect(spriteCanvas& c, double x, double y, double w, double h, double r, double stroke,
                         Color fill, Color outline) {
  // Growing the radius by the same half stroke keeps both shapes' corner centres together while
  // neither radius is limited.
  fillRoundedRect(c, x - stroke / 2, y - stroke / 2, w + stroke, h + stroke, r + stroke / 2, outline);
  fillRoundedRect(c, x, y, w, h, r, fill);
}

NRGBA downscaleSprite(const NRGBA& img, int width, int height) {
  auto scaled = glimra::resampleImageRGBA(&img, width, height);
  // A failed resample yields a blank picture of the requested size, so callers get no error.
  if (!scaled) return NRGBA(width, height);
  return glimra::Unpremultiply(*scaled);
}

}  // namespace varnod::gui::artwork
