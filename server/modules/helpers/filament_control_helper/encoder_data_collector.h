// The raw sample collection of one tool at a time, summed into travels for the slip
// check.
//
// The collector keeps one collection running on the motion host; asking for another
// tool ends the running one (its samples are dropped) and starts the new one. Pop
// flushes the samples collected since the last call and sums the differences between
// consecutive samples: encoder travel from the wheel angle (or length) and extruder
// travel from the commanded extruder position, each split into backward and forward.
// The last sample stays the reference for the next Pop, so the step between two
// flushes is counted too. The first sample after a selection, a reset, an invalid
// sample, a no-filament or broken-wire signal or a change of unit only becomes the
// reference.
#pragma once

#include <mutex>
#include <optional>

#include "common/error.h"
#include "server/modules/helpers/filament_control_helper/fc_helper.h"

namespace varnod::modules::filament_control_helper {

// The circumference of the measuring wheel, mm (8 pi).
inline constexpr double kWheelCircumference = 25.132741228718345;

class EncoderDataCollector {
 public:
  explicit EncoderDataCollector(EncoderSampleSource& source) : source_(source) {}

  // Selects the tool (starting its collection when needed), forgets the reference and
  // drops the samples collected so far.
  common::Status Reset(int tool);
  // The travels since the last call, and whether any sample added to them (or signalled
  // no filament). On error nothing is summed.
  common::Result<std::pair<EncoderData, bool>> Pop(int tool);
  // Ends the running collection.
  common::Status Stop();

 private:
  common::Status selectTool(int tool);
  common::Status stop();

  std::mutex mu_;  // held for every operation, requests included
  EncoderSampleSource& source_;
  int toolID_ = 0;
  bool active_ = false;
  std::optional<EncoderSample> last_;
};

// Adds the samples to `data` from the reference `last` on (which they move along);
// true when any of them counted.
bool SumSamples(const EncoderSamples& samples, std::optional<EncoderSample>& last, EncoderData& data);

}  // namespace varnod::modules::filament_control_helper
