// The wait for filament at a tool or for a button, whichever comes first.
#include <chrono>

#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::commands {

bool ProceedByFcOrButton(Library* lib, ServiceUiTracker& tracker, std::uint32_t tool, HeatWatch* watch) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const std::unique_ptr<filament_control_helper::FcHelper> helper = plain->FcHelpers(plain->Printer, plain->GCodeQueue);
  // However the wait ends, a failure unwinding through it included; a close that fails
  // is logged, never thrown on from the destructor.
  struct Closer {
    filament_control_helper::FcHelper& helper;
    ~Closer() { (void)utils::RunCatching("cannot close the filament sensor's channel", [this] { helper.Close(); }); }
  } closer{*helper};
  for (;;) {
    if (const auto answer = tracker.PollUserInput()) return answer->id != "cancel";
    if (const auto data = helper->FetchEncoderData(static_cast<int>(tool)); !data) {
      SERVER_LOGF("unable to get encoder status: %v", data.error());
    } else if (data->HasFilament) {
      return true;
    }
    if (watch) watch->LookWhenDue();
    plain->Clock->SleepFor(kFilamentPollPeriod);
  }
}

}  // namespace varnod::modules::services::commands
