// A motion host's filament sensors as the filament modifiers' tests need them: each
// flush of a tool's sample collection returns the next scripted batch (nothing after
// the last one), the status requests answer the tool's scripted state, and every
// request is recorded. Safe to use from the watch task and the test at once.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"

namespace varnod::modules::gcode_player::playback::filament::testing {

class FakeSensorHost {
 public:
  // A channel into this host, for a FilamentSensor.
  std::unique_ptr<RequestChannel> Channel();

  // The next flushes of the sensor section return these batches in order.
  void AddBatches(const std::string& section, std::vector<EncoderSamples> batches);
  // What fetch and pop answer for the section.
  void SetStatus(const std::string& section, EncoderData data);
  // The methods asked for so far.
  std::vector<std::string> Requests() const;
  std::size_t Count(const std::string& method) const;

 private:
  common::Json Answer(const common::Json& request);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<EncoderSamples>> batches_;
  std::map<std::string, EncoderData> status_;
  std::vector<std::string> requests_;
};

// A batch of length readings from (t, value, extruder) steps.
EncoderSamples MmBatch(std::initializer_list<std::array<double, 3>> steps);

}  // namespace varnod::modules::gcode_player::playback::filament::testing
