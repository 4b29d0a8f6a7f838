// What a simulated board drew on its bed, read back from its record of the step
// commands it accepted: the head's path from the step clocks of the corexy motors A and
// B and of Z, with the nozzle "down" below the middle of the plotter's drawing and
// travel heights, in bed coordinates; a picture of it; and how well it covers strokes
// that should have been drawn.
#pragma once

#include <string>
#include <vector>

#include "server/modules/services/module/game/plotter/layout.h"

namespace e2e::game {

namespace bs = varnod::modules::services::battleship;

struct BedPicture {
  static constexpr double kPixel = 0.25;  // mm
  int width = 0, height = 0;
  // 0: nothing, 1: travel, 2: nozzle down; row 0 at the back of the bed.
  std::vector<unsigned char> pixels;
  std::string error;  // why nothing could be read

  unsigned char At(double x, double y) const;
  // The PNG of it: drawn lines black, travel grey, the bed white.
  std::string Png() const;
};

// The moves after the last probing of the record (the homing re-bases the axes), placed
// on the bed by where they end: the head standing at `end` (x, y) at height `end_z`.
BedPicture DrawnBed(const std::vector<std::string>& record, double width, double depth, bs::Point end, double end_z);

struct Coverage {
  int samples = 0;    // points every 0.5 mm along the strokes
  int covered = 0;    // of those, with a drawn pixel within 0.5 mm
  int drawn = 0;      // drawn pixels
  int stray = 0;      // of those, farther than 1 mm from every stroke
};
Coverage Cover(const BedPicture& picture, const bs::Strokes& strokes);

}  // namespace e2e::game
