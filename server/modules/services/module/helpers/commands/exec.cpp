// Playing a list of actions while the user may answer the form: after every action the
// answers are looked at, so "cancel" stops the printer between two short moves; what
// the list's closing actions put back is put back however the list ends, a raised
// failure included.
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::commands {

PendingActions Pending(gcode_handling::ActionsSet actions) {
  return PendingActions(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
}

common::Result<bool> PlayFront(PendingActions& pending) {
  gcode_handling::GCodeAction action = std::move(pending.front());
  pending.pop_front();
  common::Status done = action();
  if (done) return true;
  const gcode_handling::NeedsMoreToBePlayed* more = gcode_handling::AsContinuation(done.error());
  if (more == nullptr) return common::Fail(std::move(done).error());
  pending.insert(pending.begin(), more->Actions.begin(), more->Actions.end());
  return false;
}

namespace {

// The closing actions of what is left of a list, in order, each played to its end; one
// that fails or raises is logged and the next still runs. Nothing leaves it: it also
// runs while a raised failure ends the run.
void PlayClosing(PendingActions& pending) noexcept {
  for (gcode_handling::GCodeAction& action : pending) {
    if (!gcode_handling::IsClosing(action)) continue;
    (void)utils::RunCatching("closing step of a cut list", [&action] {
      PendingActions closing = Pending({std::move(action)});
      while (!closing.empty()) {
        if (auto step = PlayFront(closing); !step) {
          SERVER_LOGF("closing step of a cut list: %v", step.error());
          return;
        }
      }
    });
  }
  pending.clear();
}

// PlayFront; a failure raised on the way (a line the services queue refused) plays the
// list's closing actions before it goes on ending the run.
common::Result<bool> PlayFrontOrClose(PendingActions& pending) {
  try {
    return PlayFront(pending);
  } catch (...) {
    PlayClosing(pending);
    throw;
  }
}

}  // namespace

ExecResult ExecOrCancel(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  (void)lib;
  PendingActions pending = Pending(std::move(actions));
  while (!pending.empty()) {
    const auto step = PlayFrontOrClose(pending);
    if (!step) {
      const bool cancelled = tracker.TakeCancelPress();
      PlayClosing(pending);
      return {cancelled, step.error()};
    }
    if (!*step) continue;  // the answers are looked at after an action that finished
    if (const auto answer = tracker.PollUserInput()) {
      PlayClosing(pending);
      return {answer->id == ui_tracker::kCancelId, std::nullopt};
    }
  }
  return {false, std::nullopt};
}

bool ExecOrCancelOrFail(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  const ExecResult r = ExecOrCancel(lib, tracker, std::move(actions));
  if (r.error) throw common::Panic(r.error->Message());
  return r.cancelled;
}

}  // namespace varnod::modules::services::commands
