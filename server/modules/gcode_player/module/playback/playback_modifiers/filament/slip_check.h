// The arithmetic of the filament slip check: one comparison of measured and commanded
// travel becomes one good or bad sample, and the last eight samples decide whether the
// filament has stopped feeding.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/format.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"

namespace varnod::modules::gcode_player::playback::filament {

// The operands in their %v form, a blank between each two, without a line end: the
// form of the check's log and trace lines.
template <typename... Args>
std::string SpacedLine(const Args&... args) {
  const common::FmtArg list[] = {common::FmtArg(args)...};
  std::string line = common::SprintlnArgs(list);
  line.pop_back();
  return line;
}

// The slip check's tolerance of a tool without a stored one, percent.
inline constexpr double kDefaultSlipTolerance = 0.4;
// The clearing attempt's tolerance of a tool without a stored one, percent.
inline constexpr double kDefaultClearTolerance = 0.2;
// Shortfalls and pull-backs below this are measurement noise, mm.
inline constexpr double kTravelNoise = 0.05;

// The encoder's travels after the tool's calibration: a negative factor means the
// sensor is mounted the other way round, so backward and forward are exchanged.
struct CalibratedTravel {
  double back = 0;
  double fwd = 0;
};
CalibratedTravel Calibrate(const EncoderData& data, double calibration);

// One measurement of the slip check.
struct SlipMeasurement {
  double fwd = 0, back = 0;  // calibrated encoder travel
  double ef = 0, eb = 0;     // commanded extruder travel
  double expected = 0;       // the least forward travel that counts as feeding
  bool under = false;        // less came through than expected
  bool click = false;        // the filament was pulled back while the extruder pushed
  bool good = false;
  // The trace line of the measurement.
  std::string Trace() const;
};
// `tolerance` in percent.
SlipMeasurement MeasureSlip(const EncoderData& data, double calibration, double tolerance);

// Whether a clearing attempt fed the filament: the encoder saw the extruded length
// within `tolerance` percent, and neither of them is zero.
bool FeedMatches(double fwd, double ef, double tolerance);

// The last eight samples, bit 0 the newest, 1 = good; 255 after a reset.
class SampleHistory {
 public:
  // Adds a sample; true (a slip) when fewer than 4 of the last 5 are good.
  bool Record(bool good);
  void Reset();
  std::uint8_t States() const;
  void SetClick();
  bool Click() const;

 private:
  mutable std::mutex mu_;  // the states and the click are reset together
  std::uint8_t states_ = 255;
  bool click_ = false;
};

}  // namespace varnod::modules::gcode_player::playback::filament
