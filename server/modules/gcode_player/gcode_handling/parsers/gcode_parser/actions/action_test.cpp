#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/action.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/format.h"

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"

namespace varnod::modules::gcode_handling {
namespace {

class ActionFrameTest : public ::testing::Test {
 protected:
  ActionFrameTest() : printer(recording::PrinterState{}) {
    lib.GCodePlayerControls = printer.Controls();
  }

  // An action that notes its name and returns `result`.
  GCodeAction Step(std::string name, common::Status result = common::Ok()) {
    return [this, name = std::move(name), result] {
      trace.push_back(name);
      return result;
    };
  }
  // An action that notes its name and asks for `more` first.
  GCodeAction Asking(std::string name, ActionsSet more) {
    return Step(std::move(name), common::Fail(PlayMore(std::move(more))));
  }
  // A hook that notes its name and returns `result`.
  std::function<common::Status(ActionsLib* const&)> Hook(std::string name, common::Status result = common::Ok()) {
    return [this, name = std::move(name), result](ActionsLib* const&) {
      trace.push_back(name);
      return result;
    };
  }

  recording::RecordingPrinter printer;
  ActionsLib lib;
  std::vector<std::string> trace;
};

TEST_F(ActionFrameTest, AContinuationRunsBeforeWhateverCameAfterIt) {
  ActionSetQueue q = ToDeQueue({Step("first"), Asking("second", {Step("A"), Asking("B", {Step("B1")}), Step("C"), Step("D")}),
                                Step("third")});
  ASSERT_TRUE(q.Play(&lib));
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "A", "B", "B1", "C", "D", "third"}));
  EXPECT_TRUE(q.empty());
}

TEST_F(ActionFrameTest, PauseAndCancelStopBetweenActionsAndKeepTheRest) {
  ActionSetQueue q = ToDeQueue({Step("one"), Step("two")});
  printer.RequestPause(true);
  ASSERT_TRUE(q.Play(&lib));
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(q.size(), 2u);
  // Once the pause is in effect the same queue plays on (the resume's own actions run so).
  printer.SetPaused(true);
  GCodeAction resume = q.ToPlayAction(&lib);
  ASSERT_TRUE(resume());
  EXPECT_EQ(trace, (std::vector<std::string>{"one", "two"}));

  printer.RequestPause(false);
  printer.SetPaused(false);
  printer.RequestCancel(true);
  trace.clear();
  ActionSetQueue cancelled = ToDeQueue({Step("never")});
  ASSERT_TRUE(cancelled.Play(&lib));
  EXPECT_TRUE(trace.empty());
}

TEST_F(ActionFrameTest, AnErrorEndsPlayingAndTheRestStays) {
  ActionSetQueue q = ToDeQueue({Step("one"), Step("bad", common::Fail(common::Error("broken"))), Step("three")});
  const common::Status got = q.Play(&lib);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "broken");
  EXPECT_EQ(q.size(), 1u);
  // A continuation that wraps is not one for the players: it fails like any error.
  ActionSetQueue wrapped = ToDeQueue({Step("w", common::Fail(common::Errorf("ctx: %w", PlayMore({Step("x")}))))});
  EXPECT_FALSE(wrapped.Play(&lib));
}

TEST_F(ActionFrameTest, GroupsRunTheirMembersFromTheFirstEachTime) {
  GCodeAction plain = ActionsGroup{{Step("a"), Asking("b", {Step("c")}), Step("never")}}.GetGroupAction();
  const common::Status got = plain();
  ASSERT_FALSE(got);
  ASSERT_NE(AsContinuation(got.error()), nullptr);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
  trace.clear();
  (void)plain();
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));

  trace.clear();
  GCodeAction cancellable = CancellableActionsGroup{{Step("a"), Asking("b", {Step("c")}), Step("d")}}.GetGroupAction(&lib);
  ASSERT_TRUE(cancellable());
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c", "d"}));
  trace.clear();
  // Stopped before its first member, it hands all of them on.
  printer.RequestCancel(true);
  const common::Status stopped = cancellable();
  ASSERT_FALSE(stopped);
  ASSERT_NE(AsContinuation(stopped.error()), nullptr);
  EXPECT_EQ(AsContinuation(stopped.error())->Actions.size(), 3u);
  EXPECT_TRUE(trace.empty());
}

// A queue played inside one action has no player of its own to go on with it: at a
// pending pause or cancel the action hands what is left, a continuation's actions among
// it, to the player that runs the action, and nothing of it is played twice. A player
// that a pause does not stop (a routine) therefore plays it all.
TEST_F(ActionFrameTest, AQueuePlayedInsideAnActionHandsItsRestOnAtAStop) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    trace.clear();
    printer.RequestPause(false);
    printer.RequestCancel(false);
    // Asked for while "A" runs.
    GCodeAction request = [this, cancel] {
      trace.push_back("A");
      if (cancel) {
        printer.RequestCancel(true);
      } else {
        printer.RequestPause(true);
      }
      return common::Ok();
    };
    GCodeAction inner = ToDeQueue({Step("one"), Asking("two", {request, Step("B")}), Step("three")}).ToPlayAction(&lib);
    const common::Status got = inner();
    ASSERT_FALSE(got);
    const NeedsMoreToBePlayed* rest = AsContinuation(got.error());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"one", "two", "A"}));
    // Played again, the emptied queue plays nothing.
    trace.clear();
    EXPECT_TRUE(inner());
    EXPECT_TRUE(trace.empty());
    // The routine's player plays the rest, in its order.
    for (const GCodeAction& a : rest->Actions) ASSERT_TRUE(a());
    EXPECT_EQ(trace, (std::vector<std::string>{"B", "three"}));
  }
  // Nothing pending: the queue plays to its end inside the action.
  printer.RequestPause(false);
  printer.RequestCancel(false);
  trace.clear();
  EXPECT_TRUE(ToDeQueue({Step("one"), Asking("two", {Step("A")}), Step("three")}).ToPlayAction(&lib)());
  EXPECT_EQ(trace, (std::vector<std::string>{"one", "two", "A", "three"}));
}

TEST_F(ActionFrameTest, HookRunsGatherContinuationsAndStopAtTheFirstError) {
  ActionsHookList hooks;
  hooks.RegisterHook([this](ActionsLib* const&) { return common::Fail(PlayMore({Step("A")})); });
  hooks.RegisterHook([this](ActionsLib* const&) { return common::Fail(common::Errorf("wrapped: %w", PlayMore({Step("B")}))); });
  common::Status got = ExecuteHook(hooks, &lib);
  ASSERT_FALSE(got);
  const NeedsMoreToBePlayed* more = AsContinuation(got.error());
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(got.error().Message(), "play 2 more actions");
  for (const GCodeAction& a : more->Actions) (void)a();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B"}));

  auto remove = hooks.RegisterHook(Hook("failing", common::Fail(common::Error("refused"))));
  hooks.RegisterHook(Hook("after the failure"));
  trace.clear();
  got = ExecuteHook(hooks, &lib);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "refused");
  EXPECT_EQ(trace, (std::vector<std::string>{"failing"}));
  EXPECT_TRUE(remove());
}

TEST_F(ActionFrameTest, AThrowingHookIsContainedByItsAction) {
  ActionsHookList hooks;
  hooks.RegisterHook([](ActionsLib* const&) -> common::Status { throw std::runtime_error("modifier broke"); });
  EXPECT_TRUE(WrapHookTriggerIntoAction(hooks, &lib)());
}

TEST_F(ActionFrameTest, TheCommandWrapperRunsStartHooksActionsAndEndHooksOnce) {
  ActionsHookList start, end;
  start.RegisterHook([this](ActionsLib* const&) {
    trace.push_back("start");
    return common::Fail(PlayMore({Step("H")}));
  });
  end.RegisterHook([this](ActionsLib* const&) {
    trace.push_back("end");
    return common::Fail(PlayMore({Step("E")}));
  });
  GCodeAction line = WrapCommandActions(start, &lib, {Step("one"), Asking("two", {Step("two-more")}), nullptr, Step("three")}, end);
  ActionSetQueue q = ToDeQueue({line, Step("next line")});
  ASSERT_TRUE(q.Play(&lib));
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "H", "one", "two", "two-more", "three", "end", "E", "next line"}));
  // Finished: running it again does nothing.
  trace.clear();
  ASSERT_TRUE(line());
  EXPECT_TRUE(trace.empty());

  // A line without actions still runs both hook lists.
  ActionsHookList plain_start, plain_end;
  plain_start.RegisterHook(Hook("s"));
  plain_end.RegisterHook(Hook("e"));
  ASSERT_TRUE(ToDeQueue({WrapCommandActions(plain_start, &lib, {}, plain_end)}).Play(&lib));
  EXPECT_EQ(trace, (std::vector<std::string>{"s", "e"}));

  // An ordinary error of an action ends the line with it.
  trace.clear();
  const common::Status failed =
      ToDeQueue({WrapCommandActions(plain_start, &lib, {Step("bad", common::Fail(common::Error("no"))), Step("x")}, plain_end)})
          .Play(&lib);
  ASSERT_FALSE(failed);
  EXPECT_EQ(trace, (std::vector<std::string>{"s", "bad"}));
}

TEST_F(ActionFrameTest, ContinueActionSequenceAppendsToAnyContinuation) {
  EXPECT_TRUE(continueActionSequence(common::Ok(), Step("x")));
  const common::Status plain = continueActionSequence(common::Fail(common::Error("e")), Step("x"));
  EXPECT_EQ(plain.error().Message(), "e");
  const common::Status more =
      continueActionSequence(common::Fail(common::Errorf("ctx: %w", PlayMore({Step("a"), Step("b")}))), Step("c"));
  ASSERT_NE(AsContinuation(more.error()), nullptr);
  EXPECT_EQ(more.error().Message(), "play 3 more actions");
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
