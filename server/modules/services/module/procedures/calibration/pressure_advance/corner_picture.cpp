/*
 * Draws the three sample corners into an RGBA pixel buffer held in memory and encodes them as a
 * PNG. Filled discs are the only shape: lines are rows of overlapping discs, and erasing is a disc
 * of transparent pixels. Pixels are overwritten, not blended, so the order of the drawing calls
 * decides what stays visible. The drawing runs on the first request, and later requests get the
 * same stored bytes.
 */
#include "server/modules/services/module/procedures/calibration/pressure_advance/corner_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stb_image_write.h"

namespace varnod::modules::services::calibration::pressure_advance {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba kGrey{150, 150, 150, 255};
constexpr Rgba kRed{220, 40, 40, 255};
constexpr Rgba kGreen{40, 170, 70, 255};

class Canvas {
 public:
  Canvas() : pixels_(static_cast<std::size_t>(kCornerPictureWidth) * kCornerPictureHeight * 4, 0) {}

  // The box around the disc is clipped to the canvas, so Set gets only coordinates inside the
  // buffer. The added 1 makes up for the cast, which drops the fraction of the right and lower
  // edge.
  void Disc(double cx, double cy, double r, const Rgba& c) {
    const int x0 = std::max(0, static_cast<int>(cx - r));
    const int x1 = std::min(kCornerPictureWidth - 1, static_cast<int>(cx + r) + 1);
    const int y0 = std::max(0, static_cast<int>(cy - r));
    const int y1 = std::min(kCornerPictureHeight - 1, static_cast<int>(cy + r) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) Set(x, y, c);
      }
    }
  }
  // A line `width` pixels wide with round ends.
  void Line(double ax, double ay, double bx, double by, double width, const Rgba& c) {
    const double len = std::hypot(bx - ax, by - ay);
    // One disc per pixel of length leaves no gaps; the minimum of 1 keeps the division by steps
    // valid when both ends coincide.
    const int steps = std::max(1, static_cast<int>(len));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      Disc(ax + t * (bx - ax), ay + t * (by - ay), width / 2, c);
    }
  }
  void Clear(double cx, double cy, double r) { Disc(cx, cy, r, {0, 0, 0, 0}); }

  std::string Png() const {
    std::string out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
          static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        },
        &out, kCornerPictureWidth, kCornerPictureHeight, 4, pixels_.data(), kCornerPictureWidth * 4);
    return out;
  }

 private:
  void Set(int x, int y, const Rgba& c) {
    const std::size_t at = (static_cast<std::size_t>(y) * kCornerPictureWidth + static_cast<std::size_t>(x)) * 4;
    std::copy(c.begin(), c.end(), pixels_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<std::uint8_t> pixels_;
};

std::string Draw() {
  Canvas c;
  constexpr double kLeg = 230;
  constexpr double kWidth = 26;
  constexpr double kTop = 60;
  const double bottom = kTop + kLeg;
  for (int i = 0; i < 3; ++i) {
    // The corners start at x = 70, 432 and 794; the last leg ends at 1024 plus a half width of 13,
    // inside the 1086 pixels.
    const double left = 70 + i * 362.0;
    // An L: one leg down, one leg to the right, meeting at the vertex.
    c.Line(left, kTop, left, bottom, kWidth, kGrey);
    c.Line(left, bottom, left + kLeg, bottom, kWidth, kGrey);
    if (i == 0) c.Disc(left + 4, bottom - 4, kWidth, kGrey);  // too much material at the vertex
    // Bites into the inner side of the bend, so it has to come after both grey legs, which would
    // fill it again.
    if (i == 2) c.Clear(left + kWidth * 0.6, bottom - kWidth * 0.6, kWidth * 0.55);  // too little
    const double mx = left + 150;
    const double my = kTop + 70;
    if (i == 1) {
      c.Line(mx - 40, my, mx - 10, my + 32, 14, kGreen);
      c.Line(mx - 10, my + 32, mx + 45, my - 35, 14, kGreen);
    } else {
      c.Line(mx - 35, my - 35, mx + 35, my + 35, 14, kRed);
      c.Line(mx - 35, my + 35, mx + 35, my - 35, 14, kRed);
    }
  }
  return c.Png();
}

}  // namespace

const std::string& CornerPicturePng() {
  // The static is initialised once, even with concurrent first calls, and the returned reference
  // stays valid afterwards.
  static const std::string png = Draw();
  return png;
}

}  // namespace varnod::modules::services::calibration::pressure_advance
