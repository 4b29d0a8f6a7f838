// Playing a list of actions while the user may answer the form: after every action the
// answers are looked at, so "cancel" stops the printer between two short moves; what
// the list's closing actions put back is put back however the list ends.
#include <deque>

#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {

namespace {

// Plays `actions` to their end, continuations in place; a failure ends them.
common::Status PlayAll(gcode_handling::ActionsSet actions) {
  std::deque<gcode_handling::GCodeAction> pending(std::make_move_iterator(actions.begin()),
                                                  std::make_move_iterator(actions.end()));
  while (!pending.empty()) {
    gcode_handling::GCodeAction action = std::move(pending.front());
    pending.pop_front();
    if (auto done = action(); !done) {
      const gcode_handling::NeedsMoreToBePlayed* more = gcode_handling::AsContinuation(done.error());
      if (more == nullptr) return done;
      pending.insert(pending.begin(), more->Actions.begin(), more->Actions.end());
    }
  }
  return common::Ok();
}

// The closing actions of what is left of a list, in order; one that fails is logged and
// the next still runs.
void PlayClosing(std::deque<gcode_handling::GCodeAction>& pending) {
  for (gcode_handling::GCodeAction& action : pending) {
    if (!gcode_handling::IsClosing(action)) continue;
    if (auto done = PlayAll({std::move(action)}); !done) SERVER_LOGF("closing step of a cut list: %v", done.error());
  }
  pending.clear();
}

}  // namespace

ExecResult ExecOrCancel(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  (void)lib;
  // A continuation's actions take the place of the action that asked for them, ahead of
  // the rest; the list is worked from its front.
  std::deque<gcode_handling::GCodeAction> pending(std::make_move_iterator(actions.begin()),
                                                  std::make_move_iterator(actions.end()));
  while (!pending.empty()) {
    gcode_handling::GCodeAction action = std::move(pending.front());
    pending.pop_front();
    if (auto done = action(); !done) {
      const gcode_handling::NeedsMoreToBePlayed* more = gcode_handling::AsContinuation(done.error());
      if (more == nullptr) {
        const bool cancelled = tracker.TakeCancelPress();
        PlayClosing(pending);
        return {cancelled, done.error()};
      }
      pending.insert(pending.begin(), more->Actions.begin(), more->Actions.end());
      continue;
    }
    const auto answer = tracker.PollUserInput();
    if (answer) {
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
