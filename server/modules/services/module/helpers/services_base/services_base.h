// The contract of a service procedure and its optional extensions.
//
// A procedure instance is made once, when the services module starts, and is run
// again and again: it keeps its tracker, its language record and its own fields
// between runs. Its Start runs the whole procedure on the caller's task (the runner's)
// and returns when it is over; a failure it cannot go on after is thrown (see
// runner.h for what the runner catches).
//
// Every Start does, in this order: returns at once, without a form, when its print
// availability is 0 and a print is active (utils::IsRunningDuringPause); keeps the
// current language record for all its texts; makes a fresh tracker before its first
// form; then runs its steps.
#pragma once

#include <memory>
#include <string>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace varnod::modules::services::services_base {

using Library = gcode_handling::mrdq::MrdqActionsLib;

class IService {
 public:
  virtual ~IService() = default;
  // The tracker of the present or last run; null before the first run.
  virtual std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() = 0;
  // The procedure's name in the language of `loc`.
  virtual std::string GetTitle(const localization::Localization& loc) = 0;
  // The procedure sends G-code to the motion host.
  virtual bool IsGCodeQueueRequired() = 0;
  // Runs the whole procedure with the library built for this run.
  virtual void Start(Library* lib) = 0;
};

// A procedure that "/start/by-id" finds by this id.
class IServiceWithSpecialID {
 public:
  virtual ~IServiceWithSpecialID() = default;
  virtual std::string GetSpecialID() = 0;
};

// A procedure that needs the queue but may run while a print is paused.
class IServiceAvailableDuringPause {
 public:
  virtual ~IServiceAvailableDuringPause() = default;
  virtual bool IsAvailableDuringPause() = 0;
};

// A procedure after which the tool head must not be parked along the preheat's axes
// (it leaves the bed where the user put it).
class IServiceKeepingBedPosition {
 public:
  virtual ~IServiceKeepingBedPosition() = default;
  virtual bool KeepsBedPosition() = 0;
};

}  // namespace varnod::modules::services::services_base

namespace varnod::modules::services {
using services_base::IService;
using services_base::IServiceAvailableDuringPause;
using services_base::IServiceKeepingBedPosition;
using services_base::IServiceWithSpecialID;
}  // namespace varnod::modules::services
