// Parking the tool head at the standby position.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

TEST_F(StepsTest, ParkingMovesOnlyHomedAxesAndZOnlyDownOutsideAPrint) {
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const double f = printer_model.ServicesFeedrate;
  const std::string xy = common::Sprintf("line: G0 X%f Y%f F%f", s.X, s.Y, f);
  const std::string xyz = common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, f);
  struct Case {
    const char* name;
    const char* homed;
    double z;
    bool printing;
    Events full, only_xy;
  };
  const std::vector<Case> cases = {
      {"nothing homed", "", 0, false, {}, {}},
      {"Y not homed", "xz", 0, false, {}, {}},
      {"Z not homed", "xy", s.Z - 5, false, {xy}, {xy}},
      {"Z below standby", "xyz", s.Z - 5, false, {xyz}, {xy}},
      {"Z above standby", "xyz", s.Z + 5, false, {xy}, {xy}},
      {"Z below standby during a print", "xyz", s.Z - 5, true, {xy}, {xy}},
  };
  for (const Case& c : cases) {
    if (c.printing) {
      PausedPrint("G1 X1\n");
    } else {
      Idle();
    }
    Homed(c.homed, 1, 2, c.z);
    EXPECT_EQ(During([&] { ServiceToolheadParking(L()); }), c.full) << c.name;
    EXPECT_EQ(During([&] { ServiceToolheadParkingXY(L()); }), c.only_xy) << c.name;
  }
}

TEST_F(StepsTest, ParkingAxesBuildsOneMoveOfTheNamedAxes) {
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const double f = printer_model.ServicesFeedrate;
  const std::string wait = "line: DRAV_WAIT_MOVES";
  struct Case {
    const char* axes;
    const char* homed;
    Events events;
  };
  const std::vector<Case> cases = {
      {"xyz", "xyz", {common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, f), wait}},
      {"Zy", "xyz", {common::Sprintf("line: G0 Y%f Z%f F%f", s.Y, s.Z, f), wait}},
      {"xyz", "xy", {common::Sprintf("line: G0 X%f Y%f F%f", s.X, s.Y, f), wait}},
      {"z", "xy", {}},
      {"q", "xyz", {}},
      {"", "xyz", {}},
      {"xy", "x", {}},
  };
  for (const Case& c : cases) {
    Homed(c.homed);
    EXPECT_EQ(During([&] { ServiceToolheadParkingAxes(L(), c.axes); }), c.events) << c.axes << " / " << c.homed;
  }
}

TEST_F(StepsTest, ParkingDoesNothingWhenTheHeadCannotBeRead) {
  Idle();
  printer->SetObject("toolhead", {{"homed_axes", 5}});
  EXPECT_EQ(During([&] { ServiceToolheadParking(L()); }), Events{});
  EXPECT_EQ(During([&] { ServiceToolheadParkingXY(L()); }), Events{});
  EXPECT_EQ(During([&] { ServiceToolheadParkingAxes(L(), "xy"); }), Events{});
}

}  // namespace
}  // namespace varnod::modules::services::commands
