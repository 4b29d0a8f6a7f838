#include "server/modules/services/module/procedures/calibration/z_offset/z_offset.h"

#include <algorithm>

#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"

namespace varnod::modules::services::z_offset {

using calibration::kCancel;
using calibration::kContinue;
using calibration::kZOffsetLimit;

void ZOffset::Start(Library* lib) {
  calibration::RunStart(run_, lib, {.fresh_form = true}, [&] { Perform(lib, *run_.Tracker()); });
}

void ZOffset::Perform(Library* lib, ServiceUiTracker& tracker) {
  storage::Storage* store = lib->Lib()->Storage;
  if (store == nullptr) throw common::Panic("no settings store");
  const double initial = store->GetZOffset();
  double current = initial;
  // What this run moved the running print by; "cancel" takes it back.
  double applied = 0;
  const gcode_player::GCodePlayerApiClient player = gcode_player::CreateGCodePlayerApiClient();
  const auto& labels = run_.Labels();
  for (;;) {
    Layout layout = fixed_layouts::Make(LayoutDistanceEditor, kTitle, kSubtitle, kDescription);
    layout.widget_data = common::Json{{"title", kGapTitle}, {"current_adjust", current}, {"slot", 0}};
    tracker.SetFullForm(std::move(layout), {{labels.CancelButtonLabel, false, kCancel},
                                            {labels.ApplyButtonLabel, false, kContinue},
                                            {"-0.01", current <= -kZOffsetLimit, "-0.01"},
                                            {"+0.01", current >= kZOffsetLimit, "0.01"}});
    const Button pressed = tracker.WaitUserPressButton();
    if (pressed.id == kCancel) {
      // Up to a millimetre may have been sent (bound to bound), twice what the playback
      // takes at once: sent whole, the take-back would be refused and the print left
      // off the value stored below.
      for (double left = -applied; left != 0;) {
        const double piece = std::clamp(left, -kMaxAdjustment, kMaxAdjustment);
        if (auto back = player.SendZOffsetAdjust(piece); !back) {
          modframe::LogLine("[ZOFFSET] cannot take the nozzle press back: " + back.error().Message());
          break;
        }
        left -= piece;
      }
      if (auto st = store->SaveZOffset(initial); !st) throw common::Panic(st.error().Message());
      return;
    }
    if (pressed.id == kContinue) {
      if (auto st = store->SaveZOffset(current); !st) throw common::Panic(st.error().Message());
      return;
    }
    // Only the form's own buttons come back, and the other two are steps.
    const double step = calibration::ParseStep(pressed.id).value_or(0);
    // The print moves by what the shown value moves by: a step cut at the bound moves
    // it less, one at the bound not at all, so print and page never part.
    const double delta = calibration::ClampedStep(current, step);
    if (delta != 0) {
      if (const auto status = player.GetStatus(); status && !status->reading_id.empty()) {
        if (auto sent = player.SendZOffsetAdjust(delta); sent) {
          applied += delta;
        } else {
          modframe::LogLine("[ZOFFSET] cannot adjust the running print: " + sent.error().Message());
        }
      }
    }
    current = calibration::ClampZOffset(current + step);
  }
}

}  // namespace varnod::modules::services::z_offset
