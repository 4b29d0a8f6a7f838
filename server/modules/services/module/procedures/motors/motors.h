// The procedures of the motion system: releasing the stepper motors so the axes can be
// moved by hand, and the development tool that measures how far X and Y lose position
// under a matrix of acceleration, speed, cruise-ratio, segment and angle settings.
// Neither runs while a print is active: each start then returns at once without a form.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::motors {

using services_base::Library;

// "Фиксация моторов": "M84" after the user confirms; the next procedure or print homes
// again.
class DisableMotors : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Фиксация моторов"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  RunState run_;
};

// The settings the limit tester runs through, nested in this order: acceleration,
// speed, segment length, cruise ratio, angle.
struct LimitMatrix {
  std::vector<double> accelerations{1000, 2000, 3000, 4000, 5000, 6000, 7000};  // mm/s²
  std::vector<double> speeds{100, 200, 300, 400, 500};                         // mm/s
  std::vector<double> segments{1, 2, 4};                                       // mm
  std::vector<double> cruise_ratios{0.01, 0.2, 0.3, 0.5, 0.7};
  std::vector<double> angles{0, 30, 60, 90};  // degrees
};

// "limit_tester": measures each axis against its trigger point before the first test
// and after every test and logs one JSON record per test. Its forms offer no button
// while testing, so it cannot be cancelled once begun; the acceleration and cruise
// ratio in force before the run are put back however it ends.
class LimitTester : public IService, public IServiceWithSpecialID {
 public:
  explicit LimitTester(LimitMatrix matrix = {}) : matrix_(std::move(matrix)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "[dev] limit tester"; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "limit_tester"; }
  void Start(Library* lib) override;

  // The zigzag from (100, 0) in steps of `segment` mm whose consecutive segments meet
  // at `angle` degrees, up to Y = `limit`.
  static std::vector<std::pair<double, double>> generatePath(double segment, double limit, double angle);
  // The axis's position before the measurement, relative to where the probing move
  // stopped; negative when the probe failed.
  static double axReset(Library* lib, commands::Axis axis);

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  void performAll(Library* lib, ServiceUiTracker& tracker);
  void pushNewInfo(ServiceUiTracker& tracker, const std::string& subtitle, const std::string& description);

  LimitMatrix matrix_;
  RunState run_;
};

}  // namespace varnod::modules::services::motors
