// Print parameters: the touchscreen's live view of a running plain G-code job's speed,
// heater targets and fan speeds, each with its allowed range, and the change of one of
// them. The speed takes effect at once; heater targets and fans are sent in front of the
// job's next command.
//
// A heater target the user set stays in force when the job later asks again for the
// temperature it replaced (or for the user's value), and is given up as soon as the job
// asks for anything else.
//
// The modifier outlives every job; after a job ended its last parameters are still
// listed with live values, so it keeps copies of the job's clients and speed factor,
// never the library itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/webengine/engine.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

// The line that sets a fan of the fan table to `percent`.
std::string FanCommand(const std::string& id, int percent);

class PrintParameters final : public PlaybackModifier {
 public:
  // Adds GET and POST "/print_parameters" to the group.
  void WebserverHook(webengine::RouteGroup& group);
  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // The list in table order; 409 before any job, else the first failing state read.
  common::Result<std::vector<PrintParameter>> Parameters();
  // Validates and records a change; 409 unless a job runs or is paused, 400 for an
  // unknown identifier or a value out of its range.
  common::Status Apply(const std::string& id, int value);
  // The job's temperature override: the target to set when the job asks for
  // `requested` on `heater`.
  int ResolveTarget(const std::string& heater, int requested);

 private:
  // What is kept of the last job started.
  struct Job {
    // The job's library's generation: the next job's library may be given the last
    // one's address.
    std::uint64_t generation = 0;
    hwdata::Printer printer;
    gcode_handling::SharedDouble speed;
    std::shared_ptr<gcode_handling::services::HwInteractionApiClient> hw;
    std::shared_ptr<gcode_handling::services::HeaterSensorWatchDogLocalApiClient> sensors;
    std::shared_ptr<gcode_handling::services::TableHeatManagerApiClient> bed;
  };
  struct TemperatureOverride {
    int target = 0;
    int replaced = 0;
  };

  common::Status applyPending(gcode_handling::ActionsLib* lib);
  // The heater section of an identifier, or none for a fan.
  static std::optional<std::string> heaterSection(const Job& job, const std::string& id);

  std::mutex mu_;
  std::optional<Job> job_;
  bool active_ = false;
  // Set when the job's last stop was a pause taking effect: changes are still accepted.
  bool paused_ = false;
  std::map<std::string, TemperatureOverride> overrides_;
  std::map<std::string, int> requested_;
  std::map<std::string, int> pending_;
  std::map<std::string, int> pendingFans_;
  std::function<bool()> unhook_;
};

}  // namespace varnod::modules::gcode_player::playback
