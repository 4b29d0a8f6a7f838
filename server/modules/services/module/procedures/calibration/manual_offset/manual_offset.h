// The manual nozzle alignment: the user reads on the printed alignment template which
// vernier teeth line up along X and along Y and enters that reading with step buttons;
// the procedure corrects the stored XY offset of tool 1 (the second tool) by it. It
// prints nothing and moves nothing but the parking move at its end.
//
// The pages work with the correction c = -(stored offset) and show its change since the
// run began, times 10, so one shown unit is one vernier tooth (0.1 mm); a step button
// moves the correction by 0.025 mm (shown 0.25).
#pragma once

#include <memory>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration::manual_offset {

using services_base::Library;

// The tool whose offset the procedure corrects against tool 0.
inline constexpr int kAlignedTool = 1;
inline constexpr char kStepDown[] = "-0.025";
inline constexpr char kStepUp[] = "0.025";
// One shown unit per 0.1 mm of correction.
inline constexpr double kDisplayScale = 10;

class ManualNozzleOffsetCalibration : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.ManualNozzleOffsetCalibration.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  struct Point {
    double X = 0, Y = 0;
  };
  void Perform(Library* lib);
  // Shows the page of `axis` ("x" or "y") until the user leaves it and stores the
  // offset; true when the user pressed "finish". A store that fails fails the run.
  bool HandleCleanerAdjustments(Library* lib, const std::string& axis);

  RunState run_;
  Point initial_offset_;
};

}  // namespace varnod::modules::services::calibration::manual_offset
