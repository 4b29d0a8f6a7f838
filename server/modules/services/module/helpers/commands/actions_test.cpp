// The action lists (extrusion, Z steps, optional homing) and playing them with cancel.
#include <gtest/gtest.h>

#include <cmath>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

TEST_F(StepsTest, ExtrusionStepsHalfASecondEach) {
  const Events forward = Run(FormContinuousExtrusionActions(100, 2, L()));
  ASSERT_EQ(forward.size(), 101u);
  for (int k = 1; k <= 100; ++k) {
    EXPECT_EQ(forward[k - 1], common::Sprintf("line: G0 E%f F120.000000", double(k))) << k;
  }
  EXPECT_EQ(forward.back(), "line: DRAV_WAIT_MOVES");

  const Events back = Run(FormContinuousExtrusionActions(-100, 3, L()));
  ASSERT_EQ(back.size(), 68u) << "67 steps of 1.5 mm, the last one cut to the length";
  EXPECT_EQ(back[0], "line: G0 E-1.500000 F180.000000");
  EXPECT_EQ(back[66], "line: G0 E-100.000000 F180.000000");

  EXPECT_EQ(Run(FormContinuousExtrusionActions(0, 2, L())), Events{"line: DRAV_WAIT_MOVES"});
  EXPECT_EQ(Run(FormContinuousExtrusionActions(10, 0, L())), Events{"line: DRAV_WAIT_MOVES"})
      << "a speed of 0 never gets anywhere";
}

TEST_F(StepsTest, ZMotionInStepsOfAtMostATenthOfAMillimetreTwice) {
  EXPECT_EQ(Run(FormContinuousZMotion(10, 10.5, 5, L())),
            (Events{"line: G0 Z10.200000 F300.000000", "line: G0 Z10.400000 F300.000000",
                    "line: G0 Z10.500000 F300.000000"}));
  EXPECT_EQ(Run(FormContinuousZMotion(10.3, 10, -2, L())),
            (Events{"line: G0 Z10.100000 F120.000000", "line: G0 Z10.000000 F120.000000"}));
  for (const auto& actions : {FormContinuousZMotion(10, 10, 5, L()), FormContinuousZMotion(10, 11, 0, L()),
                              FormContinuousZMotion(10, NAN, 5, L()), FormContinuousZMotion(10, 11, INFINITY, L()),
                              FormContinuousZMotion(10, 11, 5, nullptr)}) {
    EXPECT_TRUE(actions.empty());
  }
}

TEST_F(StepsTest, OptionalHomingHomesOnlyWhatIsWantedAndNotHomed) {
  Homed("xy");
  auto some = OptionalHoming(L(), {true, true, true});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(),
            gcode_handling::commands::GenericHoming(gcode_handling::CommandToGcode("G28 Z S"), lib.get()).size());
  const Events homing = Run(std::move(*some));
  EXPECT_EQ(recording::Count(homing, "state: Поиск нуля по Z"), 1u) << ::testing::PrintToString(homing);
  EXPECT_EQ(recording::Count(homing, "state: Поиск нуля по X"), 0u);

  Homed("xyz");
  auto none = OptionalHoming(L(), {true, true, true});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto fewer = OptionalHoming(L(), {false, false, false, true});
  ASSERT_TRUE(fewer);
  EXPECT_FALSE(fewer->empty()) << "A is not homed";

  auto too_many = OptionalHoming(L(), std::vector<bool>(6, true));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "[OPTHOME] more axes were requested than available on the printer");

  printer->SetObject("toolhead", {{"homed_axes", 5}});
  EXPECT_FALSE(OptionalHoming(L(), {true}));
}

TEST_F(StepsTest, ExecOrCancelStopsAtTheFirstAnswerAndSplicesContinuations) {
  ServiceUiTracker tracker;
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}, {"Go", false, "continue"}});
  Events ran;
  auto step = [&](std::string name) -> gcode_handling::GCodeAction {
    return [&ran, name] {
      ran.push_back(name);
      return common::Ok();
    };
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> answers;  // id, change id (0: the current one)
    bool cancelled;
    Events ran;
  };
  const std::vector<Case> cases = {
      {"no answer: everything runs", {}, false, {"a", "b", "c"}},
      {"continue stops after the first action, not cancelled", {{"continue", 0}}, false, {"a"}},
      {"cancel", {{"cancel", 0}}, true, {"a"}},
      {"an answer to an older form is passed over", {{"cancel", 1}}, false, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    ran.clear();
    for (const auto& [id, change] : c.answers) tracker.SendInteraction(id, change ? change : tracker.GetUpdateID());
    const ExecResult result = ExecOrCancel(L(), tracker, {step("a"), step("b"), step("c")});
    EXPECT_EQ(result.cancelled, c.cancelled) << c.name;
    EXPECT_FALSE(result.error) << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
  }

  // A continuation's actions run in its place, ahead of the rest; the answer is looked
  // at only after an action that finished.
  ran.clear();
  gcode_handling::GCodeAction more = [&] {
    ran.push_back("more");
    return common::Fail(gcode_handling::PlayMore({step("x"), step("y")}));
  };
  tracker.SendInteraction("continue", tracker.GetUpdateID());
  EXPECT_FALSE(ExecOrCancel(L(), tracker, {more, step("b")}).cancelled);
  EXPECT_EQ(ran, (Events{"more", "x"}));
  ran.clear();
  EXPECT_FALSE(ExecOrCancel(L(), tracker, {more, step("b")}).cancelled);
  EXPECT_EQ(ran, (Events{"more", "x", "y", "b"}));

  ran.clear();
  gcode_handling::GCodeAction broken = [] { return common::Fail(common::Error("refused")); };
  const ExecResult failed = ExecOrCancel(L(), tracker, {step("a"), broken, step("c")});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "refused");
  EXPECT_FALSE(failed.cancelled);
  EXPECT_EQ(ran, Events{"a"});
}

// A list cut short, by an answer or a failure, still plays its closing actions (a
// continuation's among them), and only those; a failure meets a cancel the user pressed
// while it ran as both, even when the run had set its next page meanwhile.
TEST_F(StepsTest, ACutListPlaysItsClosingActionsAndAFailureMeetsAPressedCancel) {
  const std::vector<Button> page = {{"Cancel", false, "cancel"}, {"Go", false, "continue"}};
  struct Case {
    const char* name;
    const char* answer;  // given while "d" (or the failing action) runs
    bool fails;          // the list's second action fails
    bool cancelled;
    bool error;
    Events ran;
  };
  const std::vector<Case> cases = {
      {"played to its end", nullptr, false, false, false, {"a", "b", "d", "c", "x", "y", "e"}},
      {"cancel", "cancel", false, true, false, {"a", "b", "d", "c", "e"}},
      {"another answer", "continue", false, false, false, {"a", "b", "d", "c", "e"}},
      {"a failure", nullptr, true, false, true, {"a", "broken", "e"}},
      {"a failure with cancel pressed", "cancel", true, true, true, {"a", "broken", "e"}},
  };
  for (const Case& c : cases) {
    ServiceUiTracker tracker;
    tracker.SetFullForm(Layout{}, page);
    Events ran;
    // `pressing`: the answer comes while the action runs, and the page changes after it.
    auto step = [&](std::string name, bool pressing = false, bool fails = false) -> gcode_handling::GCodeAction {
      return [&, name, pressing, fails]() -> common::Status {
        ran.push_back(name);
        if (pressing && c.answer != nullptr) {
          tracker.SendInteraction(c.answer, tracker.GetUpdateID());
          if (fails) tracker.SetFullForm(Layout{}, page);
        }
        if (fails) return common::Fail(common::Error("refused"));
        return common::Ok();
      };
    };
    gcode_handling::GCodeAction more = [&] {
      ran.push_back("b");
      return common::Fail(gcode_handling::PlayMore({step("d", true), gcode_handling::Closing(step("c")), step("x")}));
    };
    const ExecResult r = ExecOrCancel(
        L(), tracker, {step("a"), c.fails ? step("broken", true, true) : more, step("y"), gcode_handling::Closing(step("e"))});
    EXPECT_EQ(r.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(r.error.has_value(), c.error) << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
  }

  // A failure raised on the way (a line the services queue refused) plays them too, even
  // when one of them raises as well, and goes on ending the run.
  ServiceUiTracker tracker;
  tracker.SetFullForm(Layout{}, page);
  Events ran;
  auto step = [&ran](std::string name, bool raises = false) -> gcode_handling::GCodeAction {
    return [&ran, name, raises]() -> common::Status {
      ran.push_back(name);
      if (raises) throw common::Panic("refused " + name);
      return common::Ok();
    };
  };
  try {
    (void)ExecOrCancel(L(), tracker,
                       {step("a"), step("raised", true), step("y"), gcode_handling::Closing(step("e", true)),
                        gcode_handling::Closing(step("f"))});
    ADD_FAILURE() << "the raised failure was swallowed";
  } catch (const common::Panic& p) {
    EXPECT_EQ(p.text(), "refused raised");
  }
  EXPECT_EQ(ran, (Events{"a", "raised", "e", "f"}));
}

// A homing stopped after its X and Y group gives back the user's speed mode and the
// player's state, and switches off the nozzles it warmed for the Z probing, which it
// never got to.
TEST_F(StepsTest, AHomingCancelledMidWayLeavesTheUsersSpeedModeAndNoPrewarm) {
  ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{2}));  // fast: its own limits
  Homed("");
  auto homing = OptionalHoming(L(), {true, true, true});
  ASSERT_TRUE(homing);
  ServiceUiTracker tracker;
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
  tracker.SendInteraction("cancel", tracker.GetUpdateID());
  ExecResult r;
  const Events events = During([&] { r = ExecOrCancel(L(), tracker, std::move(*homing)); });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.error);
  const std::string all = ::testing::PrintToString(events);
  EXPECT_EQ(recording::Count(events, "state: Поиск нуля по X"), 1u) << all;
  EXPECT_EQ(recording::Count(events, "state: Поиск нуля по Z"), 0u) << all;
  // What the homing set, then what the closing actions put back, in this order.
  const auto at = [&](const std::string& e, std::size_t from = 0) {
    return std::find(events.begin() + static_cast<long>(from), events.end(), e) - events.begin();
  };
  const std::size_t homing_mode = at("line: SET_VELOCITY_LIMIT ACCEL=2000.000000");
  ASSERT_LT(homing_mode, events.size()) << all;
  const std::size_t warmed = at("line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=80");
  ASSERT_LT(warmed, events.size()) << all;
  EXPECT_LT(at("line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0", warmed), events.size()) << all;
  EXPECT_LT(at("line: SET_VELOCITY_LIMIT ACCEL=7000.000000", homing_mode), events.size()) << all;
  // The last limits and driver modes sent are the user's.
  const Events accel = recording::Matching(events, "line: SET_VELOCITY_LIMIT ACCEL=");
  const Events stealth = recording::Matching(events, "line: SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs");
  ASSERT_FALSE(accel.empty());
  ASSERT_FALSE(stealth.empty());
  EXPECT_EQ(accel.back(), "line: SET_VELOCITY_LIMIT ACCEL=7000.000000") << all;
  EXPECT_EQ(stealth.back(), "line: SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=0") << all;
}

// The job's own G28, as the game's plotter plays it: one action whose continuation is
// the homing wrapped for the load cell and for the line's time penalty. Cut mid-way by a
// cancel, a failed line or a raised one, it plays its closing actions behind those
// wrappers, in their order and nothing else of it (no further homing, no activation of
// the first tool), and the time penalty it opened is closed.
TEST_F(StepsTest, AG28CutMidWayPlaysItsClosingActionsThroughItsWrappers) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{2}));  // fast: its own limits
  const Events users_mode = During([&] { (void)lib->SetRequestedSpeedMode()(); });
  // The warmed nozzles off (a failed step does it itself, and the closing switch-off
  // then finds none; a raised one skips that, and the closing one does it), the
  // player's state and the user's speed mode, right after the action that was cut.
  Events tail = {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                 "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0", "clear state"};
  tail.insert(tail.end(), users_mode.begin(), users_mode.end());
  enum class Cut { kCancel, kFailure, kRaised };
  struct Case {
    const char* name;
    Cut cut;
    const char* at;    // the line during which the cut comes
    const char* last;  // how the cut action's last event starts
  };
  const std::vector<Case> cases = {
      {"cancel while X and Y home", Cut::kCancel, "SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80",
       "line: SET_KINEMATIC_POSITION x="},
      {"the Z probe refused", Cut::kFailure, "PROBE ", "line: PROBE "},
      {"the Z probe raised", Cut::kRaised, "PROBE ", "line: PROBE "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithState(State());  // a library of its own: no span left open by another case
    Homed("");
    ServiceUiTracker tracker;
    tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
    printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
      if (!line.starts_with(c.at)) return std::nullopt;
      if (c.cut == Cut::kRaised) throw common::Panic("refused by the printer");
      if (c.cut == Cut::kFailure) return common::Error("Probe triggered prior to movement");
      tracker.SendInteraction("cancel", tracker.GetUpdateID());
      return std::nullopt;
    });
    ExecResult r;
    bool raised = false;
    gcode_handling::ActionsSet g28 = gcode_handling::commands::G28(gcode_handling::CommandToGcode("G28 T0"), lib.get());
    const Events events = During([&] {
      try {
        r = ExecOrCancel(L(), tracker, std::move(g28));
      } catch (const common::Panic&) {
        raised = true;
      }
    });
    printer->SetFailure({});
    const std::string all = ::testing::PrintToString(events);
    EXPECT_EQ(raised, c.cut == Cut::kRaised);
    EXPECT_EQ(r.cancelled, c.cut == Cut::kCancel);
    EXPECT_EQ(r.error.has_value(), c.cut == Cut::kFailure);

    ASSERT_GT(events.size(), tail.size()) << all;
    EXPECT_EQ(Events(events.end() - static_cast<long>(tail.size()), events.end()), tail) << all;
    EXPECT_TRUE(events[events.size() - tail.size() - 1].starts_with(c.last)) << all;

    const auto penalty = lib->GetTimePenalty();
    clock.Advance(10s);
    EXPECT_EQ(lib->GetTimePenalty(), penalty) << "the line's time penalty is still open";
  }
}

// On a printer with several Z motors a G28 levels the bed after homing, under the
// player's state "Выравнивание платформы": cut during its probing, the player's state is
// cleared all the same, or the screen would show the printer busy levelling after the
// procedure ended.
TEST_F(StepsTest, AG28CutWhileItLevelsTheBedClearsThePlayersState) {
  lib->Printer.ZAxisSteppersAmount = 2;
  ASSERT_TRUE(store.SetAutolevelingBeforePrintState(true));
  Homed("");
  ServiceUiTracker tracker;
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
  // The homing probes three times (Z, then each nozzle); the fourth is the levelling's
  // first point.
  int probes = 0;
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("PROBE ") && ++probes == 4) tracker.SendInteraction("cancel", tracker.GetUpdateID());
    return std::nullopt;
  });
  gcode_handling::ActionsSet g28 = gcode_handling::commands::G28(gcode_handling::CommandToGcode("G28 T0"), lib.get());
  ExecResult r;
  const Events events = During([&] { r = ExecOrCancel(L(), tracker, std::move(g28)); });
  printer->SetFailure({});
  const std::string all = ::testing::PrintToString(events);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(probes, 4) << all;
  const auto levelling = std::find(events.begin(), events.end(), "state: Выравнивание платформы");
  ASSERT_NE(levelling, events.end()) << all;
  const Events after(levelling, events.end());
  const Events states = recording::Matching(after, "state: ");
  EXPECT_EQ(states, (Events{"state: Выравнивание платформы", "state: Идет промер точки 2"})) << all;
  EXPECT_EQ(recording::Count(after, "clear state"), 1u) << all;
}

TEST_F(StepsTest, ProfilesOfTheSelectedToolsAndTheOthersCooled) {
  const ProfileMap profiles = GetAllProfiles({1}, mrdq->MaterialProfiles());
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles.at(1)->ExtruderTemp, 240);
  EXPECT_EQ(During([&] { ClearTargetFromUnusedTools(profiles, L()); }),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"});

  material_profiles::cacher::MaterialCache().Clear();
  try {
    GetAllProfiles({0}, mrdq->MaterialProfiles());
    ADD_FAILURE() << "a tool without a profile ends the procedure";
  } catch (const common::Panic& p) {
    EXPECT_EQ(p.text(), "Не назначен профиль на сопло 0\n");
  }
}

TEST(Axis, Names) {
  EXPECT_EQ(AxisName(kAxisX), "x");
  EXPECT_EQ(AxisName(kAxisY), "y");
  EXPECT_EQ(AxisName(2), "");
}

}  // namespace
}  // namespace varnod::modules::services::commands
