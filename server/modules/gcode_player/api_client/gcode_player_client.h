// The client of the print playback module ("gcode-player"): one request per operation
// on the module's port, the request's error handed back unchanged. Bodies are built
// from zero-valued records, so every field an operation does not name is absent or false.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::gcode_player {

struct GCodePlayerApiClient {
  int port = 0;  // 0 until Resolve has found the module

  void Resolve();
  bool IsAvailable() const { return port != 0; }

  // PUT "/start".
  common::Status StartPlayback(const std::string& path) const;
  common::Status StartPlaybackWithCopy(const std::string& path, bool copy) const;
  common::Status StartPlaybackWithNoEndroutine(const std::string& path) const;
  common::Status StartPlaybackFromPayload(const gcode_player::StartPlayback& req) const;
  common::Status StartRecovery(const std::string& path, const RecoveryPlan& plan) const;
  // A print-list task; a blank list id or task path is refused before any request.
  common::Status StartFromPrintlist(const std::string& printlist, const printlist::Task& task) const;
  // PUT "/start_last": the last task again after its copy to internal storage failed.
  common::Status StartLastPlayback(bool copy) const;
  // POST "/"; a zero-valued Status (speed_factor 0) together with a failure.
  common::Result<Status> GetStatus() const;
  common::Status SendPause() const;
  common::Status SendResume() const;
  // PUT "/cancel": the running playback is marked for cancellation.
  common::Status SendCancel() const;
  // PUT "/retry_file".
  common::Status RetryFile(const std::string& path) const;
  common::Status RetryFileWithNotify(const std::string& path, bool notify) const;
  common::Status ReloadSpeedMode() const;
  // POST "/playback_modifiers/z_offset": the nozzle height of the running print changes
  // by `value` mm.
  common::Status SendZOffsetAdjust(double value) const;
  // GET "/playback_modifiers/state": the filament slip check's sample history.
  common::Result<FilamentSlipoutState> GetFilamentSlipoutState() const;
  // GET and POST "/playback_modifiers/print_parameters": the running job's parameters,
  // and the change of one of them.
  common::Result<std::vector<playback::PrintParameter>> GetPrintParameters() const;
  common::Status SetPrintParameter(const std::string& id, int value) const;
};

// A client whose port was looked up now.
GCodePlayerApiClient CreateGCodePlayerApiClient();

}  // namespace varnod::modules::gcode_player
