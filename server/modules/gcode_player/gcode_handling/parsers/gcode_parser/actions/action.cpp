#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/action.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "common/format.h"
#include "common/stacktrace.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling {
namespace {

// A pending pause that is not yet in effect, or a pending cancel.
bool MustStop(ActionsLib* lib) {
  services::IGCodePlayerControls* controls = lib != nullptr ? lib->GCodePlayerControls.get() : nullptr;
  if (controls == nullptr) return false;
  return (controls->IsPendingPause() && !controls->IsPaused()) || controls->IsPendingCancel();
}

// Plays `queue` until it is empty, a stop is due or an action fails.
common::Status PlayQueue(ActionRing& queue, ActionsLib* lib) {
  while (!queue.empty()) {
    if (MustStop(lib)) return common::Ok();
    GCodeAction action = queue.PopFront();
    if (!action) continue;
    common::Status result = action();
    if (result) continue;
    if (const NeedsMoreToBePlayed* more = AsContinuation(result.error())) {
      queue.PushFront(more->Actions);
      continue;
    }
    return result;
  }
  return common::Ok();
}

// Plays `queue` inside one action. A queue played so has no player of its own to go on
// with it after a stop: what a pending pause or cancel leaves is handed, as a
// continuation, to the player that runs the action, which takes the pause or the cancel
// where it takes its own. A job's main loop then pauses between the actions and plays
// the rest after the resume; a start routine, which a pause does not stop, plays on and
// pauses after it; a cancel ends either, and a player that keeps the closing actions of
// a cut list finds them among the rest.
common::Status PlayInside(ActionRing& queue, ActionsLib* lib) {
  RETURN_IF_ERROR(PlayQueue(queue, lib));
  if (queue.empty()) return common::Ok();
  ActionsSet rest;
  rest.reserve(queue.size());
  while (!queue.empty()) rest.push_back(queue.PopFront());
  return common::Fail(PlayMore(std::move(rest)));
}

// The mark of a closing action: its type, which the function wrapper keeps.
struct ClosingAction {
  GCodeAction action;
  common::Status operator()() const { return action(); }
};

struct WrapperState {
  int phase = 0;  // 0 not started, 1 running, 2 finished
  std::size_t index = 0;
  ActionsSet actions;
  const ActionsHookList* start = nullptr;
  const ActionsHookList* end = nullptr;
  ActionsLib* lib = nullptr;
};

GCodeAction Wrapper(std::shared_ptr<WrapperState> state) {
  return [state]() -> common::Status {
    WrapperState& s = *state;
    if (s.phase == 0) {
      s.phase = 1;
      common::Status started = ExecuteHook(*s.start, s.lib);
      if (!started) return continueActionSequence(std::move(started), Wrapper(state));
    }
    while (s.phase == 1) {
      if (s.index >= s.actions.size()) {
        s.phase = 2;
        return ExecuteHook(*s.end, s.lib);
      }
      const GCodeAction& action = s.actions[s.index++];
      if (!action) continue;
      common::Status result = action();
      if (!result) return continueActionSequence(std::move(result), Wrapper(state));
    }
    return common::Ok();
  };
}

}  // namespace

GCodeAction Closing(GCodeAction action) { return ClosingAction{std::move(action)}; }
bool IsClosing(const GCodeAction& action) { return action.target<ClosingAction>() != nullptr; }

GCodeAction WrapAction(GCodeAction action, std::function<common::Status(const GCodeAction&)> around) {
  const bool closing = IsClosing(action);
  GCodeAction wrapper = [action = std::move(action), around = std::move(around)] { return around(action); };
  return closing ? Closing(std::move(wrapper)) : wrapper;
}

common::Error PlayMore(ActionsSet actions) {
  std::string text = common::Sprintf("play %d more actions", actions.size());
  return common::Error::Make(kNeedsMoreToBePlayed, std::move(text), std::nullopt,
                             std::make_shared<NeedsMoreToBePlayed>(std::move(actions)), "", {});
}

const NeedsMoreToBePlayed* AsContinuation(const common::Error& err) {
  if (&err.Kind() != &kNeedsMoreToBePlayed) return nullptr;
  return dynamic_cast<const NeedsMoreToBePlayed*>(err.Detail().get());
}

const NeedsMoreToBePlayed* FindContinuation(const common::Error& err) { return err.As<NeedsMoreToBePlayed>(); }

GCodeAction ActionRing::PopFront() {
  GCodeAction action = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return action;
}

void ActionRing::Grow(std::size_t needed) {
  if (needed <= slots_.size()) return;
  std::vector<GCodeAction> next(std::max(needed, slots_.size() * 2));
  for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[Slot(i)]);
  slots_ = std::move(next);
  head_ = 0;
}

void ActionRing::PushFront(const ActionsSet& actions) {
  Grow(count_ + actions.size());
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    head_ = (head_ + slots_.size() - 1) % slots_.size();
    slots_[head_] = *it;
    ++count_;
  }
}

common::Status ActionSetQueue::Play(ActionsLib* lib) { return PlayQueue(*queue_, lib); }

GCodeAction ActionSetQueue::ToPlayAction(ActionsLib* lib) {
  return [queue = queue_, lib]() { return PlayInside(*queue, lib); };
}

ActionSetQueue ToDeQueue(ActionsSet actions) { return ActionSetQueue(std::move(actions)); }

GCodeAction ActionsGroup::GetGroupAction() const {
  return [members = actions]() -> common::Status {
    for (const GCodeAction& a : members) {
      if (!a) continue;
      RETURN_IF_ERROR(a());
    }
    return common::Ok();
  };
}

GCodeAction CancellableActionsGroup::GetGroupAction(ActionsLib* lib) const {
  return [members = actions, lib]() {
    ActionRing queue(members);
    return PlayInside(queue, lib);
  };
}

common::Status ExecuteHook(const ActionsHookList& hooks, ActionsLib* lib) {
  ActionsSet collected;
  std::optional<common::Error> failure;
  hooks.VisitHook(lib, [&](const common::Status& result) {
    if (result) return true;
    if (const NeedsMoreToBePlayed* more = FindContinuation(result.error())) {
      collected.insert(collected.end(), more->Actions.begin(), more->Actions.end());
      return true;
    }
    failure = result.error();
    return false;
  });
  if (failure) return common::Fail(std::move(*failure));
  if (!collected.empty()) return common::Fail(PlayMore(std::move(collected)));
  return common::Ok();
}

GCodeAction WrapHookTriggerIntoAction(const ActionsHookList& hooks, ActionsLib* lib) {
  return [&hooks, lib]() -> common::Status {
    try {
      return ExecuteHook(hooks, lib);
    } catch (...) {
      // A broken modifier must not end the print: its hook counts as done.
      const common::Error what = common::ErrorFromException(std::current_exception());
      SERVER_LOGF("Error in WrapHookTriggerIntoAction %s", what.Message());
      SERVER_LOGF("Stack Trace:\n%s", common::CurrentStackTrace());
      return common::Ok();
    }
  };
}

GCodeAction WrapCommandActions(const ActionsHookList& start, ActionsLib* lib, ActionsSet actions,
                               const ActionsHookList& end) {
  auto state = std::make_shared<WrapperState>();
  state->actions = std::move(actions);
  state->start = &start;
  state->end = &end;
  state->lib = lib;
  return Wrapper(std::move(state));
}

common::Status continueActionSequence(common::Status err, GCodeAction action) {
  if (err) return err;
  const NeedsMoreToBePlayed* more = FindContinuation(err.error());
  if (more == nullptr) return err;
  ActionsSet actions = more->Actions;
  actions.push_back(std::move(action));
  return common::Fail(PlayMore(std::move(actions)));
}

}  // namespace varnod::modules::gcode_handling
