#include "motionhost/internal/modules/modules.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/canbus_ids/canbus_ids.h"
#include "motionhost/internal/extras/canbus_stats/canbus_stats.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"
#include "motionhost/internal/extras/error_mcu/error_mcu.h"
#include "motionhost/internal/extras/ethernet_stats/ethernet_stats.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/kinematics/cartesian/cartesian.h"
#include "motionhost/internal/kinematics/corexy/corexy.h"
#include "motionhost/internal/kinematics/corexz/corexz.h"
#include "motionhost/internal/kinematics/extruder/dummy_extruder.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/kinematics/none/none.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/zelto/runloop.h"

namespace zelto::modules {
namespace {

// The configuration object's view of a microcontroller, for the deprecation notice.
class McuView final : public configfile::MCU {
 public:
  explicit McuView(mcu::MCU& mcu) : mcu_(mcu) {}
  std::string GetName() const override { return mcu_.GetName(); }
  value::Value GetStatus(double eventtime) override { return mcu_.GetStatus(eventtime); }

 private:
  mcu::MCU& mcu_;
};

void NoteDeprecatedMcuCode(mcu::MCU& mcu, const std::string& feature) {
  printer::Printer* printer = mcu.GetPrinter();
  if (printer == nullptr) return;
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(printer->LookupObjectDefault("configfile", nullptr));
  if (!config) return;
  McuView view(mcu);
  config->DeprecateMCUCode(view, feature, std::nullopt);
}

}  // namespace

void InstallAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    extras::dravik3d::InstallClassifier();
    runloop::AddEarlyObjects = [](printer::Printer* printer) { return webhooks::AddEarlyPrinterObjects(printer); };
    runloop::AddPinObjects = [](printer::Printer*, const configfile::ConfigWrapper& config) {
      return pins::AddPrinterObjects(config);
    };
    runloop::AddMcuObjects = [](printer::Printer*, const configfile::ConfigWrapper& config) {
      return mcu::AddPrinterObjects(config);
    };
    extras::canbus_ids::Register();
    extras::canbus_stats::Register();
    extras::ethernet_stats::Register();
    extras::error_mcu::Register();
    motion_queuing::Register();
    stepper_enable::Register();
    force_move::Register();
    motion_report::Register();
    query_endstops::Register();
    query_endstops::LastMoveTime = [](configfile::PrinterObject& obj) -> std::optional<double> {
      auto* th = dynamic_cast<toolhead::ToolHead*>(&obj);
      if (th == nullptr) return std::nullopt;
      return th->GetLastMoveTime();
    };
    homing::Register();
    homing::PrepareDeferredRetract = deferred_retract::PrepareHook;
    deferred_retract::Register();
    manual_probe::Register();
    probe::Register();
    kinematics::none::Register();
    kinematics::cartesian::Register();
    kinematics::corexy::Register();
    kinematics::corexz::Register();
    toolhead::LoadKinematics = kinematics::Load;
    toolhead::NewDummyExtruder = extruder::NewDummyExtruder;
    stepper::DeprecateMcuCodeFn = NoteDeprecatedMcuCode;
  });
}

}  // namespace zelto::modules
