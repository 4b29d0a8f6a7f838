#include "gui/artwork/canvas.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnod::gui::artwork {
namespace {

constexpr Color kRed{255, 0, 0, 255};

// The pixels of a canvas row as a text of '#' (painted) and '.'.
std::string Row(const spriteCanvas& c, int y) {
  std::string out;
  for (int x = 0; x < c.img.width; ++x) out += c.img.At(x, y)[3] ? '#' : '.';
  return out;
}

int Painted(const spriteCanvas& c) {
  int n = 0;
  for (std::size_t i = 3; i < c.img.pix.size(); i += 4) n += c.img.pix[i] != 0;
  return n;
}

TEST(CanvasTest, ShapesCoverThePixelsTheirRulesGive) {
  spriteCanvas c = newSpriteCanvas(10, 4, 2);  // 20 x 8 pixels
  ASSERT_EQ(c.img.width, 20);
  ASSERT_EQ(c.img.height, 8);
  fillRect(c, 1.2, 0, 2.5, 1, kRed);  // x from round(2.4) = 2 up to round(7.4) = 7
  EXPECT_EQ(Row(c, 0), "..#####.............");
  fillRect(c, 0, 0, -1, 1, kRed);  // nothing for a negative size
  fillRect(c, 0, 0, 1, 0, kRed);
  EXPECT_EQ(Painted(c), 10);
  setPixel(c, -1, 0, kRed);  // outside: nothing
  setPixel(c, 20, 0, kRed);
  EXPECT_EQ(Painted(c), 10);
}

TEST(CanvasTest, DegenerateShapes) {
  struct Case {
    const char* what;
    std::function<void(spriteCanvas&)> paint;
    int painted;
  };
  const std::vector<Case> cases = {
      {"a polygon of two points", [](spriteCanvas& c) { fillPolygon(c, {{0, 0}, {5, 5}}, kRed); }, 0},
      {"a circle of radius 0", [](spriteCanvas& c) { fillCircle(c, 5, 5, 0, kRed); }, 0},
      // A zero-length line is a dot of its width: a circle of radius 2 at 1 px per unit.
      {"a zero-length line", [](spriteCanvas& c) { thickLine(c, 5, 5, 5, 5, 4, kRed); },
       [] {
         spriteCanvas d = newSpriteCanvas(10, 10, 1);
         fillCircle(d, 5, 5, 2, kRed);
         return Painted(d);
       }()},
      // A radius above half the shorter side is half of it: a 4 x 10 capsule.
      {"an oversized radius", [](spriteCanvas& c) { fillRoundedRect(c, 0, 0, 4, 10, 9, kRed); },
       [] {
         spriteCanvas d = newSpriteCanvas(10, 10, 1);
         fillRoundedRect(d, 0, 0, 4, 10, 2, kRed);
         return Painted(d);
       }()},
  };
  for (const auto& k : cases) {
    spriteCanvas c = newSpriteCanvas(10, 10, 1);
    k.paint(c);
    EXPECT_EQ(Painted(c), k.painted) << k.what;
  }
  spriteCanvas dot = newSpriteCanvas(10, 10, 1);
  thickLine(dot, 5, 5, 5, 5, 4, kRed);
  EXPECT_GT(Painted(dot), 8);
}

TEST(CanvasTest, PolygonsFillEvenOdd) {
  spriteCanvas c = newSpriteCanvas(9, 1, 1);
  // One outline around 0..9 and back around 3..6: the inner part is crossed twice.
  fillPolygon(c, {{0, 0}, {9, 0}, {9, 1}, {0, 1}, {0, 0}, {3, 0}, {3, 1}, {6, 1}, {6, 0}, {3, 0}}, kRed);
  EXPECT_EQ(Row(c, 0), "###...###");
}

TEST(CanvasTest, OutlinesLieUnderTheFill) {
  spriteCanvas c = newSpriteCanvas(20, 20, 1);
  outlinedRoundedRect(c, 5, 5, 10, 10, 0, 2, Color{0, 255, 0, 255}, kRed);
  EXPECT_EQ(c.img.At(4, 10)[0], 255);  // the outline, half the stroke outside
  EXPECT_EQ(c.img.At(10, 10)[1], 255);  // the fill on top
  EXPECT_EQ(c.img.At(2, 10)[3], 0);
}

TEST(CanvasTest, DownscalingKeepsStraightAlpha) {
  spriteCanvas c = newSpriteCanvas(4, 4, 4);
  fillRect(c, 0, 0, 4, 2, Color{10, 200, 30, 255});
  const NRGBA small = downscaleSprite(c.img, 4, 4);
  ASSERT_EQ(small.width, 4);
  EXPECT_EQ(small.At(1, 0)[3], 255);
  EXPECT_EQ(small.At(1, 3)[3], 0);
  // The kernel rings a little at an edge, but a partly covered pixel keeps its colour
  // instead of turning dark.
  const std::uint8_t* edge = small.At(1, 2);
  EXPECT_LT(edge[3], 255);
  if (edge[3] > 0) {
    EXPECT_NEAR(edge[1], 200, 12);
  }
}

}  // namespace
}  // namespace varnod::gui::artwork
