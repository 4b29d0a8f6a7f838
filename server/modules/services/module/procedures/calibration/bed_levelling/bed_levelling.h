// Bed levelling, the first entry of the service menu. The printer model decides which
// of the two procedures exists:
//
// - AutomaticBedLevelingX1 (one Z motor) guides the mechanical levelling of a bed held
//   by three fixators: the user loosens them, the nozzle presses the bed down at the
//   centre, left and right fixing points in turn, and after each point the user
//   tightens that point's fixator.
// - AutomaticBedLevelingX4 (several Z motors) runs the Z-tilt passes: four points are
//   probed, the motion host corrects the Z motors, and the passes repeat until the
//   heights spread by at most 0.06 mm; the page then shows the last spread. A bed that
//   is still outside that spread after the last pass ends on the failure page.
//
// Both heat from the material profiles first and store no setting.
#pragma once

#include <memory>
#include <string>

#include "server/core/hwdata/printer.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::bed_levelling {

using services_base::Library;

// The largest spread of the four heights that counts as level, in mm; the Z-tilt
// routine corrects the motors above it.
inline constexpr double kMaxSpread = 0.06;
// The page of the probe point being measured (the same in both languages).
inline constexpr char kProbingPoint[] = "Идет промер точки %d";
// The done page's description: the language's done text and the last spread in mm.
inline constexpr char kMeasuredSpread[] = "%s\nИзмеренная дельта max-min: %.3f мм";
// The failure of a bed the passes never brought within the spread: the last spread.
inline constexpr char kSpreadNotReached[] =
    "Разброс высот %.3f мм остался выше допустимых 0.060 мм после всех попыток коррекции";

// The failure of a measurement that a press other than "cancel" stopped.
inline constexpr char kInterrupted[] = "Измерение прервано до его окончания";

// The fixing points of the centre, left and right fixators, in the order the user
// tightens them.
inline constexpr double kFixingPoints[3][2] = {{100, 190}, {30, 0}, {170, 0}};
// The height the nozzle lifts to between points and at the end, in mm.
inline constexpr double kSafeZ = 10;
inline constexpr double kZFeedrate = 600;  // mm/min

class AutomaticBedLevelingX1 : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.BedLeveling.ServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

  // The absolute Z the nozzle is lowered to at each fixing point, in mm.
  double DiveDownLength = 0;

 private:
  void Perform(Library* lib);
  RunState run_;
};

class AutomaticBedLevelingX4 : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.BedLeveling.ServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  RunState run_;
};

// The catalogue's bed levelling for the printer: X1 for at most one Z motor, else X4.
std::shared_ptr<IService> NewBedLeveling(const hwdata::Printer& printer);

}  // namespace varnod::modules::services::bed_levelling
