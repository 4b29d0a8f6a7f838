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
