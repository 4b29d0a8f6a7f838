#include "server/modules/services/module/catalogue.h"

#include "common/format.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/game/battleship.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/cleaner/cleaner.h"
#include "server/modules/services/module/procedures/dryer/dryer.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/bed_levelling/bed_levelling.h"
#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/manual_offset/manual_offset.h"
#include "server/modules/services/module/procedures/calibration/offset_template/offset_template.h"
#include "server/modules/services/module/procedures/calibration/pa_limit_tester/pa_tester.h"
#include "server/modules/services/module/procedures/calibration/pid/pid.h"
#include "server/modules/services/module/procedures/calibration/pressure_advance/pressure_advance.h"
#include "server/modules/services/module/procedures/calibration/resonance/resonance.h"
#include "server/modules/services/module/procedures/calibration/z_offset/z_offset.h"
#include "server/modules/services/module/procedures/fan_tester/fan_tester.h"
#include "server/modules/services/module/procedures/heating/heating.h"
#include "server/modules/services/module/procedures/material/material.h"
#include "server/modules/services/module/procedures/leds/leds.h"
#include "server/modules/services/module/procedures/motors/motors.h"
#include "server/modules/services/module/procedures/nozzle_service/nozzle_service.h"
#include "server/modules/services/module/procedures/toolhead_positions/toolhead_positions.h"

namespace varnod::modules::services {

std::shared_ptr<ServiceUiTracker> StandInService::GetServiceUiTracker() { return run_.Tracker(); }

// Shows the notice and returns once the user has pressed its button; which answer came is ignored,
// as there is only one. The library is left unnamed because the page sends nothing to the printer.
void StandInService::Start(services_base::Library*) {
  // Checked before Begin, so a start refused during a pause opens no run and shows no form.
  if (spec_.availability == kUnavailableDuringPrint && utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto loc = run_.Locale();
  // The spec must carry a title function: calling an empty std::function throws
  // std::bad_function_call.
  Layout notice = fixed_layouts::Make(LayoutNotify, spec_.title(*loc), kStandInSubtitle, kStandInDescription);
  // A locale without this label would give a blank button, so "OK" takes its place.
  const std::string label = loc->Services.Common.FinishButtonLabel.empty() ? "OK" : loc->Services.Common.FinishButtonLabel;
  tracker->SetFullForm(std::move(notice), {Button{label, false, "finish"}});
  (void)tracker->WaitUserPressButton();
}

// The id is looked at before the spec is moved away. The class has to be chosen here, since an
// object cannot gain the id interface after it is made.
std::shared_ptr<IService> NewStandIn(StandInSpec spec) {
  if (spec.special_id.empty()) return std::make_shared<StandInService>(std::move(spec));
  return std::make_shared<StandInServiceWithID>(std::move(spec));
}

std::pair<GroupedServicesList, std::vector<MenuSlot>> CreateGroupedServicesList(const env::Environment& env,
                                                                                const std::vector<ExtraService>& extra) {
  const std::size_t tools = env.Printer.GetAllTools().size();
  const bool several_tools = tools > 1;
  GroupedServicesList g;
  // The map makes a group at its first add, so a group is present only if something was put in it;
  // the menu relies on this for the nozzle offset group.
  auto add = [&g](const char* group, std::shared_ptr<IService> s) { g[group].push_back(std::move(s)); };

  // Each line below is one procedure; a built procedure replaces NewStandIn(...) here.
  add(kGroupMaterial, std::make_shared<material::LoadMaterialService>());
  add(kGroupMaterial, std::make_shared<material::UnloadMaterialService>());
  add(kGroupMaterial, std::make_shared<material::UnloadMaterialHotService>());

  add(kGroupCleaner, std::make_shared<cleaner::CleanerSetup>());
  add(kGroupCleaner, std::make_shared<cleaner::CleanerPositionCheck>());
  add(kGroupCleaner, std::make_shared<cleaner::CleanerFeedTest>());

  add(kGroupDiagnostic, std::make_shared<motors::DisableMotors>());
  add(kGroupDiagnostic, std::make_shared<heating::NozzleHeatup>());
  add(kGroupDiagnostic, std::make_shared<leds::LEDTest>());
  add(kGroupDiagnostic, std::make_shared<leds::LEDSetup>());
  add(kGroupDiagnostic, std::make_shared<fan_tester::FanTester>());
  // These stand last so the five entries before them keep indexes 0 to 4 on any printer. An extra
  // with index 5 replaces ToolheadServicePosition when there are several tools, but is appended
  // when there is one.
  if (several_tools) {
    add(kGroupDiagnostic, std::make_shared<toolhead_positions::ToolheadServicePosition>());
    add(kGroupDiagnostic, std::make_shared<toolhead_positions::ToolheadToolswitch>());
  }

  // The menu below has no slot for this group.
  add(kGroupHidden, std::make_shared<heating::Preheat>());
  add(kGroupHidden, std::make_shared<heating::DisableHeaters>());
  add(kGroupHidden, std::make_shared<motors::LimitTester>());
  // The pressure-advance tester answers the limit tester's id too; the limit tester
  // stands first, so a start by that id always finds it.
  add(kGroupHidden, std::make_shared<calibration::pa_limit_tester::PATester>(env));
  add(kGroupHidden, std::make_shared<calibration::experimental_nozzle_offset::ExperimentalNozzleOffsetCalibration>(env.Storage));
  add(kGroupHidden, std::make_shared<battleship::Battleship>());
  // One unload procedure for each tool, bound to its index. Six entries come before them, so tool
  // t stands at 6 + t: with two tools, at 6 and 7.
  for (std::size_t t = 0; t < tools; ++t) {
    add(kGroupHidden, std::make_shared<material::UnloadMaterialService>(commands::ToolIndexes{static_cast<std::uint32_t>(t)}));
  }

  // With a single tool the whole group is missing, not empty.
  if (several_tools) {
    add(kGroupNozzleOffset, std::make_shared<calibration::auto_nozzle_offset::AutoNozzleCalibration>(env.Storage));
    add(kGroupNozzleOffset, std::make_shared<calibration::manual_offset::ManualNozzleOffsetCalibration>());
    add(kGroupNozzleOffset, std::make_shared<calibration::offset_template::PrintOffsetTemplate>(env.Storage));
  }

  // Bed levelling: one procedure for a single Z stepper, another for four.
  add(kGroupRoot, bed_levelling::NewBedLeveling(env.Printer));
  // Bed levelling is root index 0 and this is 1, on to resonance at 8. Inserting a line in between
  // shifts the menu slots that follow.
  add(kGroupRoot, std::make_shared<z_offset::ZOffset>());
  add(kGroupRoot, std::make_shared<toolhead_positions::BedMove>());
  add(kGroupRoot, std::make_shared<nozzle_service::NozzleService>());
  add(kGroupRoot, std::make_shared<dryer::ChamberDryer>());
  add(kGroupRoot, std::make_shared<encoder::CalibrateEncoder>(env));
  add(kGroupRoot, std::make_shared<pid::PIDCalibrate>());
  add(kGroupRoot, std::make_shared<calibration::pressure_advance::PressureAdvanceCompensation>(env.Storage));
  add(kGroupRoot, std::make_shared<calibration::resonance::ResonanceCompensation>(env.Storage));

  // Extras are placed in the order given, so a later one sees the lists as earlier ones left them.
  // Naming an unknown group makes it.
  for (const ExtraService& e : extra) {
    auto& list = g[e.group];
    // The index is tested for presence before it is read. One past the end is no error: index 20
    // in the root group of nine appends at 9.
    if (e.index && *e.index < list.size()) {
      list[*e.index] = e.service;
    } else {
      list.push_back(e.service);
    }
  }

  // Index -1 stands for the whole group, the others for one root procedure. An extra that replaced
  // a root entry shows up in its slot; one appended to root gets none.
  std::vector<MenuSlot> menu = {{kGroupRoot, 0}, {kGroupMaterial, -1}, {kGroupRoot, 1}, {kGroupDiagnostic, -1},
                                {kGroupRoot, 2}};
  // Asked after the extras are placed, so an extra in this group brings the entry even on a
  // printer with one tool.
  if (g.contains(kGroupNozzleOffset)) menu.push_back({kGroupNozzleOffset, -1});
  menu.push_back({kGroupCleaner, -1});
  // The bound is the last built-in root index: nine procedures, with 0 to 2 already placed above.
  // A tenth root procedure needs this raised to appear in the menu.
  for (std::int32_t i = 3; i <= 8; ++i) menu.push_back({kGroupRoot, i});
  return {std::move(g), std::move(menu)};
}

}  // namespace varnod::modules::services
