// The start and end times of a job's layers, behind the minimum layer time: a layer
// that was printed faster than its materials allow is followed by a dwell.
//
// The times come from the clock of whoever drives the job: the wall clock less the
// waiting time for a print (heat-ups and pauses are not printing), the simulated clock
// of the motion host for a print-time estimate, where every layer takes as long as the
// simulation says.
//
// The layer change writes the records on the player's task; the playback's status may
// read them from its own, hence the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace varnod::modules::gcode_handling::mrdq {

struct LayerInfo {
  common::Clock::WallTime StartTime{};
  // The zero time until the layer ended.
  common::Clock::WallTime EndTime{};
  bool operator==(const LayerInfo&) const = default;
};

class TimeManager {
 public:
  using NowFunc = std::function<common::Clock::WallTime()>;

  explicit TimeManager(NowFunc now) : timeNow(std::move(now)) {}

  // A fresh record for the layer, started now; an earlier one is replaced.
  void StartLayer(std::int64_t layer);
  // Ends the layer's record now; false, and nothing stored, when it has none.
  bool EndLayer(std::int64_t layer);
  std::optional<LayerInfo> GetLayerData(std::int64_t layer) const;
  void Reset();

 private:
  NowFunc timeNow;
  mutable std::mutex mu_;
  std::map<std::int64_t, LayerInfo> layers;
};

}  // namespace varnod::modules::gcode_handling::mrdq
