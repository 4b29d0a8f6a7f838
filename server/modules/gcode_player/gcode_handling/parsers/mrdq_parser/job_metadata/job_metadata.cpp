/*
 * Copies the analyser's optional header fields into the record the dialect's library applies,
 * checking no value on the way.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/job_metadata/job_metadata.h"

namespace varnod::modules::gcode_handling::mrdq {

services::GCodeMetadata InterpreterMetadata(const metadata_analyzer::MeridanMetadata& m) {
  services::GCodeMetadata out;
  services::MeridanMetadata& mm = out.Meridan.emplace();
  mm.ActiveNozzles = static_cast<int>(m.ActiveNozzles.value);
  mm.VaseMode = m.VaseMode;
  if (m.FirstLayerShadow) mm.first_layer_shadow = *m.FirstLayerShadow;
  if (m.LineSpeedMap) {
    for (const auto& s : *m.LineSpeedMap) {
      // Filled by position: type 11, profile 1, speed 60, acceleration 3000, jerk 8 gives {11, 1,
      // 60, 3000, 8}. A speed of 0 is passed on too.
      mm.LineSpeedMap.push_back({s.LineType, s.BaseProfile, s.BaseSpeed, s.BaseAcceleration, s.Jerk});
    }
  }
  return out;
}

}  // namespace varnod::modules::gcode_handling::mrdq
