/*
 * Finds the gcode-player port on demand and reads the playback status through it. The port is
 * looked up only while it is 0, so a failed lookup is tried again on the next call.
 */
#include "server/modules/meridan_connect/handlers/playback.h"

namespace varnod::modules::meridan_connect {

bool ensureGCodePlayerPort(MeridanConnect& m) {
  if (m.gcodePlayerClient.port() == 0) m.gcodePlayerClient.setPort(m.resolveModule(gcode_player::kModuleName));
  return m.gcodePlayerClient.port() != 0;
}

gcode_player::Status playbackStatus(MeridanConnect& m) {
  if (!ensureGCodePlayerPort(m)) return {};
  common::Result<gcode_player::Status> status = m.gcodePlayerClient.get().GetStatus();
  if (!status) {
    m.log.Printf("meridan_connect: failed to get gcode player status: %v", status.error());
    return {};
  }
  // A failed lookup or status request never reaches here: both return a value-initialised Status,
  // so callers cannot tell a failure from an idle player.
  return *status;
}

}  // namespace varnod::modules::meridan_connect
