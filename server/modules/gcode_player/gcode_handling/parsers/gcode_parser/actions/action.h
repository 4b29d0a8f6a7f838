// Actions: the deferred steps a job line turns into.
//
// A command handler runs when its line is parsed and returns actions; the actions run
// later, one at a time, on the player's task, which checks for a pending pause or
// cancel between them. An action that needs more work first (a wait, a sequence)
// returns the continuation NeedsMoreToBePlayed with the actions to run before whatever
// came after it: a control signal, never a failure.
//
// A continuation counts in two ways: the players (ActionSetQueue::Play, the cancellable
// group) take only one that the action returned as it is; the hook runner and the
// command wrapper also find one inside an error that wraps it.
//
// Actions hold a plain pointer to their library; the library's owner keeps it for as
// long as it plays what the library built.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "server/core/hooking/server_hook.h"

namespace varnod::modules::gcode_handling {

class ActionsLib;

using GCodeAction = std::function<common::Status()>;
using ActionsSet = std::vector<GCodeAction>;

inline constexpr common::ErrorKind kNeedsMoreToBePlayed{"needs more to be played"};

class NeedsMoreToBePlayed : public common::ErrorDetail {
 public:
  explicit NeedsMoreToBePlayed(ActionsSet actions) : Actions(std::move(actions)) {}
  ActionsSet Actions;
};

// The continuation "play %d more actions" carrying `actions`.
common::Error PlayMore(ActionsSet actions);
// The continuation the error is, or null (the players' test).
const NeedsMoreToBePlayed* AsContinuation(const common::Error& err);
// The continuation the error is or wraps, or null.
const NeedsMoreToBePlayed* FindContinuation(const common::Error& err);

// An action that puts back what the actions before it in its list changed for the
// list's sake (a speed mode, the player's state, heat switched on). A player that ends a
// list before its end, at an answer of the user or a failed action, still plays the
// closing actions left in it, in their order, and nothing else of it.
GCodeAction Closing(GCodeAction action);
bool IsClosing(const GCodeAction& action);
// An action that runs `around` with `action`: a wrapper of one action (a clean-up when
// it fails, an account kept around it). It is closing when `action` is, so no wrapper
// hides the mark from the player that cuts the list.
GCodeAction WrapAction(GCodeAction action, std::function<common::Status(const GCodeAction&)> around);

// A hook list of the library; its callbacks return success, a continuation or an error.
using ActionsHookList = hooking::ServerHook<ActionsLib*, common::Status>;

// The hook points around the cleaner's pushes of filament.
struct ActionsHooks {
  ActionsHookList OnCleanerEnter;
  ActionsHookList OnCleanerExit;
};

// The hook points of the commands; playback modifiers register on them when a print
// starts and unregister when it ends.
struct CommandsHooks {
  ActionsHookList ResumeOnStart;
  ActionsHookList OnCommandProcessStart;  // before the actions of every job line
  ActionsHookList OnCommandProcessEnd;    // after them
  ActionsHookList G28OnStart;
  ActionsHookList G28OnEnd;
  ActionsHookList ToolchangeOnStart;
  ActionsHookList ToolchangeOnEnd;
  ActionsHookList G92BeforeReset;
  ActionsHookList G92AfterReset;
};

// A ring buffer of actions with pushes at both ends and pops at the front. Built from a
// list it takes the list's storage, so a line's actions are queued without copying.
class ActionRing {
 public:
  ActionRing() = default;
  explicit ActionRing(ActionsSet actions) : slots_(std::move(actions)), count_(slots_.size()) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  GCodeAction PopFront();
  // Puts `actions` before the first one, in their order.
  void PushFront(const ActionsSet& actions);

 private:
  void Grow(std::size_t needed);
  std::size_t Slot(std::size_t i) const { return (head_ + i) % slots_.size(); }

  std::vector<GCodeAction> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// A queue of actions played in order. Playing stops, with success, at a pending pause
// that is not yet in effect or at a pending cancel; what was not played stays, and
// playing again goes on with it.
class ActionSetQueue {
 public:
  ActionSetQueue() : queue_(std::make_shared<ActionRing>()) {}
  explicit ActionSetQueue(ActionsSet actions) : queue_(std::make_shared<ActionRing>(std::move(actions))) {}

  common::Status Play(ActionsLib* lib);
  // One action that plays this same queue (shared with it). Where a pending pause or
  // cancel stops it, the action hands what is left on, as a continuation, to the player
  // that runs it, and the queue is empty: nothing else would ever play the rest, and a
  // routine's homing cut there was lost.
  GCodeAction ToPlayAction(ActionsLib* lib);
  bool empty() const { return queue_->empty(); }
  std::size_t size() const { return queue_->size(); }

 private:
  std::shared_ptr<ActionRing> queue_;
};

ActionSetQueue ToDeQueue(ActionsSet actions);

// Members run as one action without pause checks; the first result other than success
// (a continuation included) ends the group. Running it again starts from the first.
struct ActionsGroup {
  ActionsSet actions;
  GCodeAction GetGroupAction() const;
};

// Members run as one action with pause and cancel checks between them; at a stop the
// members not yet run are handed on, as a continuation, to the player that runs the
// action (as by ToPlayAction). Each run starts from the first member.
struct CancellableActionsGroup {
  ActionsSet actions;
  GCodeAction GetGroupAction(ActionsLib* lib) const;
};

// Runs the hooks in registration order: continuations are gathered into one, any
// other error ends the run and is the result.
common::Status ExecuteHook(const ActionsHookList& hooks, ActionsLib* lib);
// An action that runs the hooks; a callback that throws is logged and counts as
// success.
GCodeAction WrapHookTriggerIntoAction(const ActionsHookList& hooks, ActionsLib* lib);
// One re-entrant action for a job line: the start hooks, then each action, then the end
// hooks. A continuation of the start hooks or of an action plays its actions and then
// this wrapper again, which goes on where it was; the end hooks' continuation is played
// without the wrapper.
GCodeAction WrapCommandActions(const ActionsHookList& start, ActionsLib* lib, ActionsSet actions,
                               const ActionsHookList& end);
// A continuation with `action` appended when `err` is or wraps one; `err` otherwise.
common::Status continueActionSequence(common::Status err, GCodeAction action);

}  // namespace varnod::modules::gcode_handling
