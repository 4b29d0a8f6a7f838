// Playing a list of actions while the user may answer the form: after every action the
// answers are looked at, so "cancel" stops the printer between two short moves.
#include <deque>

#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {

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
      if (more == nullptr) return {false, done.error()};
      pending.insert(pending.begin(), more->Actions.begin(), more->Actions.end());
      continue;
    }
    const auto answer = tracker.PollUserInput();
    if (answer) return {answer->id == "cancel", std::nullopt};
  }
  return {false, std::nullopt};
}

bool ExecOrCancelOrFail(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  const ExecResult r = ExecOrCancel(lib, tracker, std::move(actions));
  if (r.error) throw common::Panic(r.error->Message());
  return r.cancelled;
}

}  // namespace varnod::modules::services::commands
