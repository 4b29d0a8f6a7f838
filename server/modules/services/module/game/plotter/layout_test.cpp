// The board's geometry on the bed, the stroke font and the G-code of strokes.
#include "server/modules/services/module/game/plotter/layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnod::modules::services::battleship {
namespace {

void ExpectNear(const Point& got, const Point& want, const std::string& what) {
  EXPECT_NEAR(got.X, want.X, 1e-9) << what;
  EXPECT_NEAR(got.Y, want.Y, 1e-9) << what;
}

void ExpectStroke(const Stroke& got, const Stroke& want, const std::string& what) {
  // Ends this helper on a size mismatch, so the loop cannot index past the shorter stroke; the
  // calling test itself goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ExpectNear(got[i], want[i], what + " point " + std::to_string(i));
}

// A character missing from the font counts as 0 strokes, just as it adds none to a drawn text.
std::size_t GlyphStrokes(char32_t c) { return Glyph(c) == nullptr ? 0 : Glyph(c)->size(); }

TEST(BattleshipLayoutTest, TheBlockOfElevenCellsIsCentredOnTheBed) {
  struct Case {
    double width, depth;
    double cell;
    Point origin, park;
  };
  for (const Case& c : {
           Case{300, 300, 20, {60, 40}, {270, 40}},
           Case{120, 120, 8, {24, 16}, {108, 16}},  // 0.8 x 120 / 11 = 8.72: whole millimetres
           Case{400, 250, 18, {119, 26}, {308, 26}},  // the shorter side decides
           Case{1000, 1000, 20, {410, 390}, {620, 390}},  // never above 20 mm
       }) {
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.depth);
    const BedLayout l = BedLayout::ForBed(c.width, c.depth);
    // Exact comparison is fine here: a cell is either a value rounded down to whole millimetres or
    // the 20 mm maximum.
    EXPECT_EQ(l.Cell, c.cell) << what;
    // For 400 x 250 the block is 11 * 18 = 198 mm wide, so the origin is at 101 + 18 = 119 and 26,
    // and the parking point 10.5 cells further right, at 119 + 189 = 308.
    ExpectNear(l.Origin, c.origin, what);
    ExpectNear(l.Park(), c.park, what);
  }
}

TEST(BattleshipLayoutTest, GridIsTwentyTwoAlternatingLinesThenTheLabels) {
  const BedLayout l = BedLayout::ForBed(300, 300);
  const Strokes grid = l.Grid();
  std::size_t labels = 0;
  for (const char32_t c : {U'А', U'Б', U'В', U'Г', U'Д', U'Е', U'Ж', U'З', U'И', U'К'}) labels += GlyphStrokes(c);
  // The closing 1 and 0 are the two glyphs of "10", so this is eleven glyphs for ten numbers.
  for (const char32_t c : {U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U'1', U'0'}) labels += GlyphStrokes(c);
  // An assertion and not an expectation, because the checks below index into the grid.
  ASSERT_EQ(grid.size(), 22 + labels);

  for (int i = 0; i <= 10; ++i) {
    // With 20 mm cells and the origin at (60, 40), the far edges of the grid are X 260 and Y 240.
    // Even horizontals run left to right and even verticals from the far edge to the front.
    const double y = 40 + 20 * i, x = 60 + 20 * i;
    Stroke h = {{60, y}, {260, y}}, v = {{x, 240}, {x, 40}};
    if (i % 2 == 1) {
      std::swap(h[0], h[1]);
      std::swap(v[0], v[1]);
    }
    ExpectStroke(grid[static_cast<std::size_t>(i)], h, "horizontal " + std::to_string(i));
    ExpectStroke(grid[static_cast<std::size_t>(11 + i)], v, "vertical " + std::to_string(i));
  }
  // Glyphs 9 mm high and 5.4 mm wide, 7.56 mm apart. А above column 0, centred at
  // (70, 250); then "1" beside row 0, centred at (50, 230).
  ExpectStroke(grid[22], {{67.3, 245.5}, {70, 254.5}, {72.7, 245.5}}, "А");
  ExpectStroke(grid[23], {{68.65, 250}, {71.35, 250}}, "the bar of А");
  // The glyph's box starts at (50 - 2.7, 230 - 4.5) = (47.3, 225.5); the offsets are the font's
  // points scaled by 5.4 and 9, such as 0.2 * 5.4 = 1.08 and 0.75 * 9 = 6.75.
  ExpectStroke(grid[24], {{47.3 + 1.08, 225.5 + 6.75}, {47.3 + 3.24, 234.5}, {47.3 + 3.24, 225.5}}, "1");
  // The last label is "10" beside row 9 (the front row): both glyphs centred together
  // at (50, 50), the one starting 6.48 mm left of the centre.
  const Stroke& one = grid[grid.size() - 2];
  // Both digits are single strokes, so the last two strokes of the grid are exactly the "1" and
  // the "0" of the last label.
  const Stroke& zero = grid.back();
  ExpectNear(one.front(), {43.52 + 0.2 * 5.4, 45.5 + 0.75 * 9}, "the 1 of 10");
  ExpectNear(zero.front(), {43.52 + 7.56 + 0.2 * 5.4, 45.5}, "the 0 of 10");
}

TEST(BattleshipLayoutTest, MarksAreACrossForAHitAndTwoClosedCirclesForAMiss) {
  const BedLayout l = BedLayout::ForBed(300, 300);
  // А1 is the top-left cell: its lower-left corner is (60, 220).
  const Strokes miss = l.Mark({0, 0}, false);
  ASSERT_EQ(miss.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The outer circle comes first: 0.12 and 0.06 of a 20 mm cell.
    const double r = i == 0 ? 2.4 : 1.2;
    ASSERT_EQ(miss[i].size(), 17u);
    ExpectNear(miss[i].front(), {70 + r, 230}, "starts on the positive X side");
    // Point 4 of 16 is a quarter turn; it would lie below the centre if the circle ran clockwise.
    ExpectNear(miss[i][4], {70, 230 + r}, "turns counter-clockwise");
    ExpectNear(miss[i].back(), miss[i].front(), "closed");
    for (const Point& p : miss[i]) EXPECT_NEAR(std::hypot(p.X - 70, p.Y - 230), r, 1e-9);
  }
  // К10 is the bottom-right cell, corner (240, 40).
  const Strokes hit = l.Mark({9, 9}, true);
  ASSERT_EQ(hit.size(), 2u);
  // The bars keep 0.22 of a cell from each side, 4.4 mm here, so they span 240 + 4.4 to 240 + 15.6
  // in X and do not touch the grid lines.
  ExpectStroke(hit[0], {{244.4, 44.4}, {255.6, 55.6}}, "first bar");
  ExpectStroke(hit[1], {{244.4, 55.6}, {255.6, 44.4}}, "second bar");
}

TEST(BattleshipLayoutTest, FontHasTheColumnLettersAndDigitsOnlyAndUnknownCharactersStillAdvance) {
  for (const char32_t c : {U'А', U'Б', U'В', U'Г', U'Д', U'Е', U'Ж', U'З', U'И', U'К', U'0', U'1', U'2', U'3', U'4',
                           U'5', U'6', U'7', U'8', U'9'}) {
    const Strokes* glyph = Glyph(c);
    // Must stop the test on null, as the loop below dereferences the pointer. The cast prints the
    // code point as a number, since a char32_t cannot be written to a narrow stream in C++20.
    ASSERT_NE(glyph, nullptr) << static_cast<std::uint32_t>(c);
    for (const Stroke& s : *glyph) {
      // A shorter stroke would be dropped silently by the G-code step, leaving a hole in the
      // glyph.
      EXPECT_GE(s.size(), 2u);
      for (const Point& p : s) {
        EXPECT_TRUE(p.X >= 0 && p.X <= 1 && p.Y >= 0 && p.Y <= 1) << static_cast<std::uint32_t>(c);
      }
    }
  }
  EXPECT_EQ(Glyph(U'Й'), nullptr);
  EXPECT_EQ(Glyph(U'A'), nullptr) << "a Latin A is not the letter А";
  ExpectStroke(Glyph(U'Ж')->at(1), {{0, 1}, {0.5, 0.5}, {0, 0}}, "Ж");
  ExpectStroke(Glyph(U'7')->front(), {{0, 1}, {1, 1}, {0.3, 0}}, "7");

  const BedLayout l = BedLayout::ForBed(300, 300);
  // Both texts have two characters and so the same width and start; the second character must land
  // in the same place whether or not the first one draws anything.
  const Strokes both = l.text("Й1", 50, 50);
  const Strokes alone = l.text("01", 50, 50);
  ASSERT_EQ(both.size(), 1u) << "Й draws nothing";
  ExpectStroke(both[0], alone.back(), "the 1 stands where it stands after a drawn glyph");
}

TEST(BattleshipGCodeTest, StrokesBecomeTravelDownPrimeSegmentsRetractUp) {
  // The first stroke has segments of 5 mm and 0.5 mm. The last one moves 0.993 mm in Y, which
  // gives E0.0464; a length taken from the printed 20.01 and 21.00 would give 0.0463, so this also
  // checks that rounding affects the text alone.
  const Strokes strokes = {{{0, 0}, {3, 4}, {3, 4.5}}, {{7, 7}}, {}, {{10.004, 20.007}, {10.004, 21}}};
  EXPECT_EQ(GCode(strokes, 1, 10000), (std::vector<std::string>{
                                          "G0 X0.00 Y0.00 F10000",
                                          "G1 Z0.25 F600",
                                          "G1 E0.80 F1800",
                                          "G1 X3.00 Y4.00 E0.2339 F1200",
                                          "G1 X3.00 Y4.50 E0.0234 F1200",
                                          "G1 E-0.80 F1800",
                                          "G1 Z1.25 F600",
                                          // The stroke of one point and the empty one draw nothing.
                                          "G0 X10.00 Y20.01 F10000",
                                          "G1 Z0.25 F600",
                                          "G1 E0.80 F1800",
                                          "G1 X10.00 Y21.00 E0.0464 F1200",
                                          "G1 E-0.80 F1800",
                                          "G1 Z1.25 F600",
                                      }));
  // A lone point gives no lines at all, not even a travel or a prime.
  EXPECT_EQ(GCode({{{0, 0}}}, 1, 10000), std::vector<std::string>{});
}

TEST(BattleshipGCodeTest, ExtrusionScalesWithTheFlowOnly) {
  // At 100 mm the expected amounts can be read from the constant directly: 100 * 0.046772 = 4.6772
  // at flow 1, and 4.4433 at 0.95.
  const Strokes line = {{{0, 0}, {100, 0}}};
  for (const auto& [flow, e] : std::vector<std::pair<double, std::string>>{
           {1, "E4.6772"}, {0.95, "E4.4433"}, {1.1, "E5.1449"}}) {
    const auto lines = GCode(line, flow, 3000);
    // One segment gives six lines: travel, down, prime, the segment at index 3, retract and lift.
    // The assertion guards the indexing below.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "G1 X100.00 Y0.00 " + e + " F1200") << flow;
    EXPECT_EQ(lines[2], "G1 E0.80 F1800") << "the prime does not scale";
    EXPECT_EQ(lines[0], "G0 X0.00 Y0.00 F3000");
  }
}

}  // namespace
}  // namespace varnod::modules::services::battleship
