// The playback module as the print-list and print-control commands reach it.
#pragma once

#include "server/modules/gcode_player/models/models.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

// Resolves the gcode-player module when its port is still unknown; false when it stays so.
bool ensureGCodePlayerPort(MeridanConnect& m);
// The playback status; the idle status when the module cannot be asked.
gcode_player::Status playbackStatus(MeridanConnect& m);

}  // namespace varnod::modules::meridan_connect
