#include "server/modules/services/module/procedures/calibration/manual_offset/manual_offset.h"

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"

namespace varnod::modules::services::calibration::manual_offset {
namespace {

// Parks the head in X and Y however the run ends, a failed store included. The services
// queue raises a refused park line; it is logged and passed over (the offset is stored
// by then, and nothing of the run depends on where the head stands), since a throw while
// the run unwinds, or out of any destructor, would end the server.
struct ParkOnExit {
  Library* lib;
  ~ParkOnExit() { (void)utils::RunCatching("[MNOC] park", [this] { commands::ServiceToolheadParkingXY(lib); }); }
};

storage::Storage& Store(Library* lib) {
  storage::Storage* store = lib->Lib()->Storage;
  if (store == nullptr) throw common::Panic("no settings store");
  return *store;
}

}  // namespace

void ManualNozzleOffsetCalibration::Start(Library* lib) {
  RunStart(run_, lib, {.print_check = true}, [&] { Perform(lib); });
}

void ManualNozzleOffsetCalibration::Perform(Library* lib) {
  const ParkOnExit park{lib};
  const auto tracker = run_.Begin();
  const auto [x, y] = Store(lib).GetXYOffset(kAlignedTool);
  initial_offset_ = {-x, -y};
  tracker->SetStagesAmount(2);
  tracker->ProgressOneStage();
  for (;;) {
    tracker->SetStage(2);
    if (HandleCleanerAdjustments(lib, "x")) return;
    tracker->ProgressOneStage();
    if (HandleCleanerAdjustments(lib, "y")) return;
  }
}

bool ManualNozzleOffsetCalibration::HandleCleanerAdjustments(Library* lib, const std::string& axis) {
  const auto tracker = run_.Tracker();
  const auto locale = run_.Locale();
  const auto& text = locale->Services.ManualNozzleOffsetCalibration;
  const bool on_x = axis == "x";
  const std::string name = on_x ? "X" : "Y";
  const Button first = on_x ? Button{text.FinishButtonLabel, false, kFinish}
                            : Button{text.BackToXButtonLabel, false, kContinue};
  const Button second = on_x ? Button{text.AdjustYButtonLabel, false, kContinue}
                             : Button{text.FinishButtonLabel, false, kFinish};

  // Read again: the other page may have stored its axis meanwhile.
  storage::Storage& store = Store(lib);
  const auto [x, y] = store.GetXYOffset(kAlignedTool);
  double value = on_x ? -x : -y;
  const double zero = on_x ? initial_offset_.X : initial_offset_.Y;
  std::string pressed;
  for (;;) {
    Layout page = fixed_layouts::Make(LayoutDistanceEditor, text.ServiceName, common::Sprintf(text.AdjustAxisTitle, name),
                                      common::Sprintf(text.AdjustAxisDescription, name));
    page.widget_data = common::Json{{"title", common::Sprintf(text.AxisCoordinateTitle, name)},
                                    {"current_adjust", (value - zero) * kDisplayScale},
                                    {"slot", static_cast<std::uint8_t>(on_x ? 0 : 1)}};
    tracker->SetFullForm(std::move(page), {first, second, {"-0.25", false, kStepDown}, {"+0.25", false, kStepUp}});
    pressed = tracker->WaitUserPressButton().id;
    if (pressed == kFinish || pressed == kContinue) break;
    // Only the form's own buttons come back, and the other two are steps.
    const double step = ParseStep(pressed).value_or(0);
    SERVER_LOGF("Parsed: %f", step);
    value += step;
  }
  // A store that fails is reported: the user would otherwise leave believing the
  // offset set while the next print uses the old one.
  const auto st = on_x ? store.SaveXYOffset(kAlignedTool, -value, y) : store.SaveXYOffset(kAlignedTool, x, -value);
  if (!st) throw common::Panic(common::Sprintf("store the offset of tool %d: %s", kAlignedTool + 1, st.error().Message()));
  return pressed != kContinue;
}

}  // namespace varnod::modules::services::calibration::manual_offset
