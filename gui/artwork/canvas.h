// A small vector canvas for the pictures the program paints itself: shapes in picture
// units are written as whole pixels onto a straight-alpha canvas at several pixels per
// unit, with no blending (each pixel written replaces what is there), and the canvas is
// then reduced to the picture's size with a Catmull-Rom kernel, which gives the edges
// their smoothness. The snow overlay paints its excavator with it at run time, and the
// artwork generator paints the icons and logos with it at build time.
#pragma once

#include <vector>

#include "gui/image_utils/image.h"
#include "gui/theme/theme.h"

namespace varnod::gui::artwork {

using Color = theme::Color;
using image_utils::NRGBA;

struct SpritePoint {
  double x = 0;
  double y = 0;
};

struct spriteCanvas {
  NRGBA img;         // all pixels transparent at the start
  double scale = 1;  // canvas pixels per picture unit
};

// A canvas for a picture of width × height units at `scale` pixels per unit.
spriteCanvas newSpriteCanvas(int width, int height, double scale);

// Writes the four bytes when the pixel lies inside the canvas.
void setPixel(spriteCanvas& c, int px, int py, Color color);
void fillRect(spriteCanvas& c, double x, double y, double w, double h, Color color);
void fillCircle(spriteCanvas& c, double cx, double cy, double r, Color color);
// Even-odd filling, row by row at the pixel centres.
void fillPolygon(spriteCanvas& c, const std::vector<SpritePoint>& points, Color color);
// The radius is limited to half the shorter side.
void fillRoundedRect(spriteCanvas& c, double x, double y, double w, double h, double r, Color color);
// A line with round caps; shorter than 0.001 units, a dot of the line's width.
void thickLine(spriteCanvas& c, double x0, double y0, double x1, double y1, double width, Color color);
// The edges stroked in the outline colour, then the inside filled on top.
void outlinedPolygon(spriteCanvas& c, const std::vector<SpritePoint>& points, double stroke, Color fill,
                     Color outline);
void outlinedRoundedRect(spriteCanvas& c, double x, double y, double w, double h, double r, double stroke,
                         Color fill, Color outline);

// The whole canvas resampled onto a width × height picture (Catmull-Rom), straight alpha.
NRGBA downscaleSprite(const NRGBA& img, int width, int height);

}  // namespace varnod::gui::artwork
