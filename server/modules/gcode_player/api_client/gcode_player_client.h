// The client of the print playback module, as the touchscreen reads the playback's state
// and cancels a print.
#pragma once

#include "common/error.h"
#include "server/modules/gcode_player/models/models.h"

namespace varnod::modules::gcode_player {

struct GCodePlayerApiClient {
  int port = 0;  // 0 until Resolve has found the module

  void Resolve();
  bool IsAvailable() const { return port != 0; }
  // POST "/".
  common::Result<Status> GetStatus() const;
  // PUT "/cancel": the running playback is marked for cancellation.
  common::Status SendCancel() const;
};

}  // namespace varnod::modules::gcode_player
