// What the printer action library reaches besides the G-code queue: the motion-host
// state, the bed heat manager, the heater-sensor watchdog, the PID calibrator, the
// event log and the controls of the running job.
//
// Each is an abstract interface that the library's owner injects: the playback gives
// the HTTP forms (http_clients.h), the print-time estimate gives stand-ins that answer
// from its simulated printer, tests and the developer tool give recording fakes. The
// records are those the modules behind the clients answer with.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/pid_calibrator/models/models.h"
#include "server/modules/table_heat_manager/models/models.h"

namespace varnod::modules::gcode_handling::services {

using hw_interaction::HeaterData;
using hw_interaction::HeatersData;

// The motion-host state module ("hw-interaction-module").
class HwInteractionApiClient {
 public:
  virtual ~HwInteractionApiClient() = default;
  virtual common::Result<HeatersData> GetHeatersState() = 0;
  // One objects query: {"eventtime", "status": {object name: its fields}}.
  virtual common::Result<common::Json> GetObjects(const std::vector<std::string>& names) = 0;

  // The homed flags of x, y, z, a, b from the tool head's "homed_axes".
  common::Result<std::array<bool, 5>> GetHomedAxes();
  // X, Y, Z of the tool head's "position".
  common::Result<geometry::Point3D> GetThPosition();
};

using table_heat_manager::TableHeaterState;
inline constexpr std::uint8_t kTableIdle = table_heat_manager::TableStatusIdle;
inline constexpr std::uint8_t kTableTargetReached = table_heat_manager::TableStatusDone;

// The bed heat manager ("table-heat-manager"): the bed is always heated through it.
class TableHeatManagerApiClient {
 public:
  virtual ~TableHeatManagerApiClient() = default;
  virtual common::Result<TableHeaterState> GetState() = 0;
  // The user's target, heated in the manager's stages.
  virtual common::Status SetTemperature(int target) = 0;
  // Heats to `target` at once; the heater target the manager set.
  virtual common::Result<double> SetTemperatureImmediately(int target) = 0;
};

// The heater-sensor watchdog ("heater-sensor-watchdog"): the sensor type fitted to each
// heater, by section name.
class HeaterSensorWatchDogLocalApiClient {
 public:
  virtual ~HeaterSensorWatchDogLocalApiClient() = default;
  virtual common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() = 0;
};

using pid_calibrator::PIDStart;

// The PID calibrator ("pid-calibrator").
class PIDCalibratorApiClient {
 public:
  virtual ~PIDCalibratorApiClient() = default;
  // Starts a calibration in the background.
  virtual common::Status StartPIDCalibration(const PIDStart& start) = 0;
  // Returns once no calibration started through StartPIDCalibration runs any more.
  virtual common::Status AwaitPIDCalibration() = 0;
  // The same wait, then how the last calibration of `heater` ended: an error of kind
  // pid_calibrator::kNoGains when it stored no gains.
  virtual common::Status AwaitPIDCalibrationOf(const std::string& heater) = 0;
};

// The event log as the calibrations record their failures: under one source byte,
// with the packed event code and the error's text.
class EventLogApiClient {
 public:
  virtual ~EventLogApiClient() = default;
  virtual common::Status AddEvent(std::uint32_t code, const std::string& additional_data) = 0;
};

// An XY probing request of the motion host's "homing/probe_xy": an absent axis is not
// moved, an absent speed leaves the host's own.
struct ProbeXYMessage {
  std::optional<double> X, Y, Z;
  std::optional<double> Speed;  // mm/s
  // The largest distance left that the caller accepts; never sent.
  double ErrorMargin = 0;
  std::optional<double> Retract;       // mm backed off after the trigger
  std::optional<double> RetractSpeed;  // mm/s
};

// A G-code queue that can carry a line whose answer its sender does not read. The
// simulation worker keeps such a line's refusal out of the estimate's messages: the
// playback sends the same line the same way and never sees the refusal, so it is no
// fault of the job.
class UncheckedLineQueue {
 public:
  virtual ~UncheckedLineQueue() = default;
  virtual void SendUncheckedLine(std::string_view line) = 0;
};

// The controls of the running job, through which actions steer it. The playback keeps
// them as flags of its state; the print-time calculator answers every query false
// except IsPendingCancel and ignores every request.
class IGCodePlayerControls {
 public:
  virtual ~IGCodePlayerControls() = default;
  virtual void Cancel() = 0;
  // Clears the busy flag and the explanation text shown for the job.
  virtual void ClearState() = 0;
  virtual bool IsPaused() = 0;
  virtual bool IsPendingCancel() = 0;
  virtual bool IsPendingPause() = 0;
  virtual void Pause() = 0;
  virtual void PauseWithoutLog() = 0;
  virtual void Resume() = 0;
  virtual void SetBusy(bool busy) = 0;
  virtual void SetStateText(const std::string& text) = 0;
};

// One line type the header of a job of the maker's slicer defines (its M1109 lines).
struct MeridanLineSpeed {
  std::int64_t LineType = 0;
  std::int64_t BaseProfile = 0;
  double BaseSpeed = 0;         // mm/s
  double BaseAcceleration = 0;  // mm/s²
  double Jerk = 0;              // the header's J, used as the square corner velocity
};

// What the interpreter reads of a job's analysed metadata: the maker's slicer part,
// absent for jobs of other slicers.
struct MeridanMetadata {
  std::vector<geometry::Point2D> first_layer_shadow;  // the first layer's outline
  // 1 or 2: both nozzles; 3: the first only; 4: the second only; 0: not given.
  int ActiveNozzles = 0;
  bool VaseMode = false;
  std::vector<MeridanLineSpeed> LineSpeedMap{};
};
struct GCodeMetadata {
  std::optional<MeridanMetadata> Meridan;
};

}  // namespace varnod::modules::gcode_handling::services
