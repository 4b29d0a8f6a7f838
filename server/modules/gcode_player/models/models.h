// The records of the print playback module ("gcode-player") that its clients read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "server/modules/gcode_player/models/recovery.h"

namespace varnod::modules::gcode_player {

inline constexpr char kModuleName[] = "gcode-player";

// The reply of POST "/": what the playback is doing. A non-empty reading_id means a job
// is loaded (a print is in progress).
struct Status {
  bool is_playing = false;
  bool is_busy = false;
  std::string reading_id;
  std::string displayed_task_name;
  bool is_paused = false;
  std::string text_explanation;
  int last_exit_reason = 0;
  std::int64_t time_penalty = 0;  // nanoseconds
  bool is_recovering = false;
  bool is_mrdq = false;  // the job is in the slicer-job dialect
  bool file_lost = false;
  std::string last_error;  // left out of the JSON when empty
  double filament_used_mm = 0;
  double speed_factor = 0;  // 1 while idle on the module's side; 0 when never read
  bool operator==(const Status&) const = default;
  JSON_RECORD(Status, is_playing, is_busy, reading_id, displayed_task_name, is_paused, text_explanation,
              last_exit_reason, time_penalty, is_recovering, is_mrdq, file_lost, last_error, filament_used_mm,
              speed_factor)
};

// The reply of GET "/playback_modifiers/state", the filament slip check's sample history:
// bit 0 the newest sample, a set bit a good one; 255 after a reset.
struct FilamentSlipoutState {
  std::uint8_t last_states = 0;
  bool operator==(const FilamentSlipoutState&) const = default;
  JSON_RECORD(FilamentSlipoutState, last_states)
};

using playback::RecoveryPlan;

// The body of PUT "/start". Keys marked "omitted" are left out of the JSON when empty or
// false; "disable_end_routinez" is spelled so and always written.
struct StartPlayback {
  std::string Path;                     // "path"
  std::optional<RecoveryPlan> Recovery;  // "recovery", omitted when none
  std::string Printlist;                // "printlist", omitted
  std::string DisplayedTaskName;        // "displayed_task_name", omitted
  bool DisableEndRoutine = false;       // "disable_end_routinez"
  bool DisablePostprintNotify = false;  // "disable_postprint_notify", omitted
  bool DisableMinLayerTime = false;     // "disable_min_layer_time", omitted
  bool CopyToStorage = false;           // "copy_to_storage", omitted
  bool operator==(const StartPlayback&) const = default;
};
void to_json(common::Json& j, const StartPlayback& v);
void from_json(const common::Json& j, StartPlayback& v);

// The body of PUT "/start_last".
struct StartLastPlayback {
  bool CopyToStorage = false;  // "copy_to_storage"
};
void to_json(common::Json& j, const StartLastPlayback& v);
void from_json(const common::Json& j, StartLastPlayback& v);

// The body of PUT "/retry_file".
struct RetryFile {
  std::string Path;     // "path", omitted when empty
  bool Notify = false;  // "notify", omitted when false
};
void to_json(common::Json& j, const RetryFile& v);
void from_json(const common::Json& j, RetryFile& v);

namespace playback {

// The refusals of the print-parameter routes.
inline constexpr char kPlaybackNotActive[] = "GCode playback is not active";
inline constexpr char kInvalidPrintParameterRequest[] = "invalid print parameter request";

// One adjustable parameter of the running job (GET "/playback_modifiers/print_parameters").
struct PrintParameter {
  std::string id;
  std::string title;
  std::string unit;
  int value = 0;
  int min = 0;
  int max = 0;
  bool operator==(const PrintParameter&) const = default;
  JSON_RECORD(PrintParameter, id, title, unit, value, min, max)
};

// The body of POST "/playback_modifiers/print_parameters".
struct SetPrintParameter {
  std::string id;
  int value = 0;
  JSON_RECORD(SetPrintParameter, id, value)
};

}  // namespace playback

}  // namespace varnod::modules::gcode_player
