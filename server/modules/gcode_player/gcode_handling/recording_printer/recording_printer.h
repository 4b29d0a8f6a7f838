// A printer that records what the interpreter sends it, for the interpreter's tests and
// the developer tool that plays job files.
//
// It stands in for every service of the action library: the G-code queue (with or
// without taking moves), the motion-host state, the bed heat manager, the heater-sensor
// watchdog, the PID calibrator and the job's controls. Each thing sent becomes one
// event text, in order:
//   "line: <text>"                       a G-code line
//   "move: <move form> (<seconds> s)"    a move handed over with its duration
//   "payload: <compact JSON>"            a motion-host request
//   "event: <code> <text>"               an event of the probe calibration
//   "sleep: <milliseconds> ms"           a wait of the queue
//   "bed: target <t>" / "bed: target now <t>"
//   "pid: start <heater> <target>" / "pid: await"
//   "busy: <true|false>", "state: <text>", "clear state"
//   "acquire: <owner>", "release"
// Its heaters follow their targets while the queue sleeps (heat_rate °C per second),
// so heat-up waits end as they would on a printer; targets come from the heater lines
// and the bed heat manager.
//
// Motion-host requests are answered with the replies a test scripted for their method,
// in order, and after those as a printer would answer when nothing is in the way:
// "homing/probe_xy" moves each named axis 5 mm toward its target from the position
// the last SET_KINEMATIC_POSITION set and stalls there, backing off by the requested
// retract (an axis that stands at its end already, as the stall-detection homing
// wants to find it); "load_cell/end_sample_collection" returns no samples; every other
// request answers {"result": {}}. A scripted reply with an "error" member fails the
// request with that text. PROBE lines set the probe's result from the scripted heights.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_handling::recording {

struct PrinterState {
  // Heater or sensor section -> its temperature and target.
  std::map<std::string, services::HeaterData> heaters;
  // Heater section -> "PT500", "PT1000" or "NONE".
  std::map<std::string, std::string> sensor_types;
  // Motion-host object -> its status fields, as objects queries answer them.
  common::Json objects = common::Json::object();
  // Request method -> the whole replies to give, in order.
  std::map<std::string, std::vector<common::Json>> replies;
  // The heights the probe finds, one per PROBE line, in order; each becomes the
  // "last_z_result" of the probe object the line names ("probe" for PROBE=PROBE, else
  // "load_cell_probe <name>"). After the last one the probe keeps its result.
  std::vector<double> probe_heights;
  // How fast a heater approaches its target while the queue sleeps, °C per second.
  double heat_rate = 50;
  double ambient = 25;
  // The "toolhead" object's "position" and "homed_axes" follow what is sent, instead of
  // staying as scripted: SET_KINEMATIC_POSITION sets and homes the axes it names
  // (CLEAR_HOMED forgets them), G0/G1 lines and moves go to their targets (G90/G91), a
  // PROBE ends on the height it finds. Starts from the scripted position and homed axes.
  bool track_toolhead = false;
};

// One simple tool head ("tool_0" with its own extruder stepper), a heated bed, a chamber
// of at most 70 °C, one Z stepper, printer type 11.
hwdata::Printer SimplePrinter();
// A jet-switch printer of the printer factory: two tools, "tool_0" and "tool_1".
hwdata::Printer JetSwitchPrinter(hwdata::PrinterType type = 4);

// A plain state: every tool's heater, the bed and the radiator sensor at room
// temperature, PT1000 sensors, the tool head homed at 0, 0, 0, every head's probe with
// a last result of 0.
PrinterState DefaultState(const hwdata::Printer& printer);

class RecordingPrinter {
 public:
  // `sink`, when given, receives each event as it happens.
  explicit RecordingPrinter(PrinterState state, std::function<void(const std::string&)> sink = {});
  ~RecordingPrinter();
  RecordingPrinter(const RecordingPrinter&) = delete;
  RecordingPrinter& operator=(const RecordingPrinter&) = delete;

  // The services, for NewActionsLibWith; `takes_moves` gives a queue with
  // SendMovement, otherwise moves arrive as lines. The queue's sleeps pass on `clock`
  // when one is given.
  ActionsLibServices Services(storage::Storage* storage, common::Clock* clock = nullptr, bool takes_moves = true);
  std::shared_ptr<services::IGCodePlayerControls> Controls();

  std::vector<std::string> Events() const;
  void ClearEvents();

  // The error a line or a request should fail with (given the line, or the request's
  // method); nothing for success.
  void SetFailure(std::function<std::optional<common::Error>(std::string_view)> failure);
  // Failures of the state reads, for the error paths of waits.
  void FailHeaters(std::optional<common::Error> err);
  void FailSensorTypes(std::optional<common::Error> err);
  void FailEvents(std::optional<common::Error> err);
  // More replies for `method`, after those not yet given.
  void AddReplies(const std::string& method, std::vector<common::Json> replies);
  // The heights the next PROBE lines find, replacing those not yet found.
  void SetProbeHeights(std::vector<double> heights);
  // Status fields of a motion-host object, replacing the earlier ones.
  void SetObject(const std::string& name, common::Json fields);
  // Requests on the job's controls, as the playback's handlers set them.
  void RequestPause(bool pending);
  void RequestCancel(bool pending);
  void SetPaused(bool paused);

  services::HeaterData Heater(const std::string& section) const;
  void SetHeater(const std::string& section, services::HeaterData data);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnod::modules::gcode_handling::recording
