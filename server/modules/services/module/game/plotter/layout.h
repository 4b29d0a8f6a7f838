// The drawing of the game board on the bed: where the 10 x 10 grid lies for a bed size,
// the strokes of the grid, its labels and the shot marks, the stroke font of the labels,
// and the G-code that draws strokes as thin lines of plastic.
//
// Bed coordinates are in mm with Y growing away from the front; board row 0 (labelled 1)
// is the row farthest from the front, as the players see the board on the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/modules/services/module/game/plotter_link.h"

namespace varnod::modules::services::battleship {

struct Point {
  double X = 0;
  double Y = 0;
  bool operator==(const Point&) const = default;
};
// Points drawn as one continuous line.
using Stroke = std::vector<Point>;
using Strokes = std::vector<Stroke>;

// Filament per mm of line at flow 1: a 0.4 mm wide, 0.25 mm high line of 1.75 mm
// filament.
inline constexpr double kExtrusionPerMm = 0.04677206490863863;

struct BedLayout {
  // The lower-left corner of the grid.
  Point Origin;
  // The side of one board cell, mm.
  double Cell = 0;

  // The block of 11 x 11 cells (the grid, a column of row numbers on its left and a row
  // of letters above it) centred on a bed of `width` x `depth` mm, cells of at most
  // 20 mm filling at most 80 % of the shorter side, in whole millimetres.
  static BedLayout ForBed(double width, double depth);

  // The whole board in drawing order: 11 horizontal lines, 11 vertical lines (each set
  // alternating in direction, so the head never travels back across the grid), then
  // per column the letter above it and the number of the row with that index.
  Strokes Grid() const;
  // A shot at `at`: a cross for a hit, two circles around the cell's centre for a miss.
  Strokes Mark(const battleship::Cell& at, bool hit) const;
  // Half a cell right of the grid, level with its lower edge: off the board, so the
  // nozzle's ooze never lands on it.
  Point Park() const;
  // `text` (UTF-8) in the stroke font, centred at (cx, cy), glyphs 0.45 cells high.
  Strokes text(std::string_view text, double cx, double cy) const;
  // The lower-left corner of a board cell.
  Point CellCorner(const battleship::Cell& at) const;
};

// The strokes of a glyph in its unit box (x right, y up); null for a character the font
// does not have (it draws nothing).
const Strokes* Glyph(char32_t c);

// The G-code that draws every stroke of at least two points: travel to its start at
// `travel_feedrate`, down to 0.25 mm, prime, the segments with their extrusion
// (kExtrusionPerMm x `flow` per mm, relative extrusion), retract, up to 1.25 mm.
std::vector<std::string> GCode(const Strokes& strokes, double flow, double travel_feedrate);

}  // namespace varnod::modules::services::battleship
