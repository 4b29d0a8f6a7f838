// The requirement checks of the settings list and the criteria that decide, for a new
// value, whether unmet requirements refuse it. Checks that read settings read the
// process's shared store, whatever store a listing was built over; none of them fails:
// each maps its own failures to met or unmet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/settings/models/requirements.h"

namespace varnod::modules::settings::requirements {

// ---- Check criteria ----------------------------------------------------------------

template <typename T>
bool Always(const T&) {
  return true;
}
inline bool OnBoolTrue(const bool& value) { return value; }
inline bool OnBoolFalse(const bool& value) { return !value; }

// ---- Playback --------------------------------------------------------------------------

// What the settings read of the playback's status.
struct GcodeStatus {
  bool is_playing = false;
  bool is_paused = false;
  std::string reading_id;
  double filament_used_mm = 0;
  JSON_RECORD(GcodeStatus, is_playing, is_paused, reading_id, filament_used_mm)
};
// The playback's status; empty when it cannot be asked.
GcodeStatus getGcodeStatus();

// Met while nothing plays: paused, or no job loaded (also when the playback cannot be
// asked).
Requirement GCodePlayerIsPausedOrNotRunning();

// ---- Filament controls, screensaver, hot swap ---------------------------------------

bool fssEnabledOnTool(int tool);  // false when it does not read
bool frsEnabledOnTool(int tool);  // true when it does not read
Requirement IsFilamentSlipEnabledOnTool(int tool);
Requirement IsFilamentSlipDisabledOnTool(int tool);
Requirement IsFilamentPresenceEnabledOnTool(int tool);
Requirement IsScreensaverEnabled();
// Hot swap needs a tool with a filament control whose slip or presence check is on;
// the printer model is copied when the requirement is made.
Requirement DoesHotswapMakeSense(const hwdata::Printer& printer);

// ---- Calibration -------------------------------------------------------------------------

Requirement IsEncoderCalibrated(int tool);

// ---- Materials ---------------------------------------------------------------------------

// Every tool carries the same material profile as tool 0; tool 0 without a profile is
// unmet, a later tool whose profile cannot be asked is skipped.
Requirement MaterialsMatch(std::uint8_t tool_count);

}  // namespace varnod::modules::settings::requirements
