// The procedures that move the machine on the user's command: the jet-switch head's
// service position (its heater fan stopped meanwhile), the nozzle switch with live
// temperatures, and the bed move to the printer's fixed bed heights in small steps the
// user can stop. None runs while a print is active: each start then returns at once
// without a form.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::toolhead_positions {

using services_base::Library;

// "Сервисное положение ПГ" (printers with more than one tool).
class ToolheadServicePosition : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Сервисное положение ПГ"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  RunState run_;
};

// "Переключение сопел" (printers with more than one tool): alternates nozzle 1 and 2.
class ToolheadToolswitch : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Переключение сопел"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  void rebuildForm(Library* lib, ServiceUiTracker& tracker, std::int64_t active);
  RunState run_;
};

// "Перемещение платформы": leaves the bed where it put it.
class BedMove : public IService, public IServiceKeepingBedPosition {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Перемещение платформы"; }
  bool IsGCodeQueueRequired() override { return true; }
  bool KeepsBedPosition() override { return true; }
  void Start(Library* lib) override;

  // The tool head's Z and whether it is known (Z homed and the position readable).
  static std::pair<double, bool> getPrinterZPosition(Library* lib);

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  RunState run_;
};

}  // namespace varnod::modules::services::toolhead_positions
