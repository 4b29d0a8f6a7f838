// What the touchscreen asks of the print playback module ("gcode-player") beyond the
// status and the cancel of its client: pause and resume, the starts of a job (from a
// file, from a print list, the last job again without its copy), the retry of a lost
// file, the live print parameters and the filament-slip state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::gui::module_clients {

using modules::gcode_player::Status;

// The body of PUT "/start". Optional members are left out when empty or false;
// disable_end_routinez is always written.
struct StartPlayback {
  std::string path;
  std::string recovery;
  std::string printlist;
  std::string displayed_task_name;
  bool disable_end_routinez = false;
  bool disable_postprint_notify = false;
  bool disable_min_layer_time = false;
  bool copy_to_storage = false;
  bool operator==(const StartPlayback&) const = default;
};
void to_json(common::Json& j, const StartPlayback& s);
void from_json(const common::Json& j, StartPlayback& s);

// The body of PUT "/start_last".
struct StartLastPlayback {
  bool copy_to_storage = false;
  JSON_RECORD(StartLastPlayback, copy_to_storage)
};

// The body of PUT "/retry_file": path and notify are left out when empty or false.
struct RetryFile {
  std::string path;
  bool notify = false;
};
void to_json(common::Json& j, const RetryFile& r);

// The live parameters of the running job: the print module's own records.
using modules::gcode_player::playback::PrintParameter;
using modules::gcode_player::playback::SetPrintParameter;

// GET "/playback_modifiers/state".
struct FilamentSlipoutState {
  std::uint8_t last_states = 0;
  JSON_RECORD(FilamentSlipoutState, last_states)
};

inline constexpr common::ErrorKind kPlaybackClientError{"playback client"};

struct PlaybackClient {
  int port = 0;

  // The port of "gcode-player", looked up now.
  static PlaybackClient Resolved();

  // POST "/".
  common::Result<Status> GetStatus() const;
  // PUT "/pause", "/resume", "/cancel", without a body.
  common::Status SendPause() const;
  common::Status SendResume() const;
  common::Status SendCancel() const;
  // PUT "/start" with the record.
  common::Status Start(const StartPlayback& start) const;
  // PUT "/start" with {path}.
  common::Status StartPath(const std::string& path) const;
  // PUT "/start" with the task's path, the list's id and the task's name as the shown
  // name; "printlist is empty" for a blank id, "printlist task path is empty" for a task
  // without a path, both without a request.
  common::Status StartFromPrintlist(const std::string& printlist, const modules::printlist::Task& task) const;
  // PUT "/start_last".
  common::Status StartLast(bool copy_to_storage) const;
  // PUT "/retry_file".
  common::Status Retry(const RetryFile& retry) const;
  common::Result<std::vector<PrintParameter>> GetPrintParameters() const;
  common::Status SetParameter(const SetPrintParameter& value) const;
  common::Result<FilamentSlipoutState> GetFilamentSlipoutState() const;
};

}  // namespace varnod::gui::module_clients
