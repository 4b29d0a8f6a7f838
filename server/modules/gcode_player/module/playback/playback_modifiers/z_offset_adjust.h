// Z offset adjust: changes the nozzle height of a running print in small steps. Each
// adjustment goes at once into the stored Z offset and is collected as a pending change;
// before the next job command the collected change is carried out as one relative Z
// move, after which the job's positioning mode, extrusion mode and feed rate are set
// again.
//
// Every step and the stored offset are bounded: a single request of a large value would
// otherwise drive the nozzle into the part or the bed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/error.h"
#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/engine.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

// The largest single adjustment and the largest stored offset, in mm either way.
inline constexpr double kMaxZOffsetStep = 0.5;
inline constexpr double kMaxZOffset = 2.0;
inline constexpr char kZOffsetUnparsable[] = "[z_offset] Unable to parse req";
inline constexpr char kZOffsetStepTooLarge[] = "[z_offset] adjustment out of range";
inline constexpr char kZOffsetTotalTooLarge[] = "[z_offset] resulting z offset out of range";

// The body of POST "/playback_modifiers/z_offset": mm, up raises the nozzle.
struct ZOffsetAdjustRequest {
  double value = 0;
  JSON_RECORD(ZOffsetAdjustRequest, value)
};

class ZOffsetAdjust final : public PlaybackModifier {
 public:
  explicit ZOffsetAdjust(storage::Storage* store = nullptr) : store_(store) {}

  // Adds POST "/z_offset" to the group.
  void WebserverHook(webengine::RouteGroup& group);
  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // The route's work: an adjustment, or the refusal (400).
  common::Status Adjust(double value);
  double Pending() const { return adjustment_.load(); }

 private:
  common::Status processLine(gcode_handling::ActionsLib* lib);
  storage::Storage& store() const;

  storage::Storage* store_;
  std::mutex adjustMu_;  // one adjustment at a time checks and stores the total
  std::atomic<double> adjustment_{0};
  std::function<bool()> unhook_;
};

}  // namespace varnod::modules::gcode_player::playback
