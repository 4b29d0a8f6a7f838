/*
 * Checks the placeholder extruder both as an axis of a minimal tool head, with real moves, and on
 * its own without a printer.
 */
#include "motionhost/internal/kinematics/extruder/dummy_extruder.h"

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extruder {
namespace {

// Supplies the limits, axes and kinematics name that a move asks its tool head for, with the
// placeholder as the one extra axis.
class OneAxisToolHead : public toolhead::MoveToolHead {
 public:
  // A null printer is enough here: the placeholder stores the pointer but never follows it.
  OneAxisToolHead() { axes_.push_back(NewDummyExtruder(nullptr)); }
  const toolhead::PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<toolhead::ExtraAxisPtr>& MoveExtraAxes() const override { return axes_; }
  std::string MoveKinematicsName() const override { return "none"; }
  toolhead::PlannerLimits limits_{100.0, 1000.0, 0.01, 500.0};
  std::vector<toolhead::ExtraAxisPtr> axes_;
};

TEST(DummyExtruder, RefusesFilamentMotionAndAddsNoJunctionLimit) {
  const int old_level = logging::GetLevel();
  logging::SetLevel(logging::kError);
  OneAxisToolHead th;
  toolhead::ExtraAxis& axis = *th.axes_[0];
  // The fourth coordinate goes from 0 to 1, so this move carries filament and has to be refused.
  toolhead::Move m = toolhead::NewMove(&th, {0, 0, 0, 0}, {10, 0, 0, 1}, 50.0);
  const common::Status st = axis.CheckMove(m, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errors::kCommandError));
  // The message ends with the move's end position, the extruder coordinate in brackets.
  EXPECT_EQ(st.error().Message(), "Extrude when no extruder present: 10.000 0.000 0.000 [1.000]");

  // Ends where the other move starts, so the two form a real junction.
  toolhead::Move prev = toolhead::NewMove(&th, {-10, 0, 0, 0}, {0, 0, 0, 0}, 50.0);
  EXPECT_DOUBLE_EQ(axis.CalcJunction(prev, m, 3), m.MaxCruiseV2);
  EXPECT_EQ(axis.GetName(), "");
  logging::SetLevel(old_level);
}

TEST(DummyExtruder, HasNoHeaterTrapqOrHistory) {
  DummyExtruder d(nullptr);
  auto heater = d.GetHeater();
  ASSERT_FALSE(heater);
  EXPECT_EQ(heater.error().Message(), "Extruder not configured");
  EXPECT_TRUE(heater.error().Is(errors::kCommandError));
  EXPECT_FALSE(d.GetTrapq());
  EXPECT_EQ(d.GetAxisGcodeID(), "E");
  EXPECT_EQ(d.FindPastPosition(12.5), 0.0);
  EXPECT_FALSE(d.TakeMoveError().has_value());
}

}  // namespace
}  // namespace zelto::extruder
