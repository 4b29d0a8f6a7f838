// The samples a load cell records while the probe calibration shakes the head, and the
// choice of the samples taken where the head turned.
#pragma once

#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::gcode_handling {

// One recorded sample: "timestamp" (s), "value" (force, g), "toolhead_position" (X, Y,
// Z ... at that time).
struct LoadCellCollectionSample {
  double Timestamp = 0;
  double Value = 0;
  std::vector<double> ToolheadPosition;
  bool operator==(const LoadCellCollectionSample&) const = default;
};

// The samples of a collection's "result", in time order; a member of the wrong type is
// an error.
common::Result<std::vector<LoadCellCollectionSample>> DecodeLoadCellSamples(const common::Json& result);

// From each stretch of consecutive samples nearer to the same one of the two turning
// points A and B (ties go to A), the sample nearest to it (the earlier on equal
// distances); samples without an X and Y are skipped. One sample per stretch, in time
// order.
std::vector<LoadCellCollectionSample> samplesClosestToJerkingEdges(const std::vector<LoadCellCollectionSample>& samples,
                                                                   double ax, double ay, double bx, double by);

}  // namespace varnod::modules::gcode_handling
