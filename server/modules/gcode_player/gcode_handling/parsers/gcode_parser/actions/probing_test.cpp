/*
 * Drives the probing actions against a recording printer and compares the lines and payloads it
 * receives. Objects set on the printer stand for what the host reports, Run gives the recorded
 * events of an action, and `last` holds that action's status, so a refusal shows as no events plus
 * an error text. The XY probe returns a pair instead of an action, so it goes through its own
 * helper and its events are read from the printer. State carries over inside a test: the stored
 * offsets, the current tool and the head position set by earlier steps feed the later
 * expectations.
 */
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using common::Json;
using recording::Events;

class ProbingTest : public recording::LibTest {
 protected:
  void HeadAt(double x, double y, double z) {
    printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {x, y, z, 0}}});
  }
  // One XY probe whose reply is `result`; the distance and retract it gives.
  std::pair<double, double> ProbeXY(const services::ProbeXYMessage& request, Json result) {
    printer->AddReplies("homing/probe_xy", {Json{{"result", std::move(result)}}});
    // Earlier events are dropped here, so that printer->Events() after the call holds this probe's
    // traffic alone.
    printer->ClearEvents();
    return lib->ProbeXYWithDetails(request, *lib->GCodeQueue, *lib->HWInteractionAPI);
  }
};

TEST_F(ProbingTest, AProbeNamesTheHeadsProbe) {
  EXPECT_EQ(Run(lib->Probe(0, 10, 1)),
            Events{"line: PROBE PROBE=PROBE PROBE_SPEED=10.000000 SAMPLES=1 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
                   "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average"});
  // The default model has no second head: the action sends nothing and fails with the index as it
  // was passed.
  EXPECT_TRUE(Run(lib->Probe(1, 10, 1)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "there is no tool head 1 with a Z probe");

  // A load-cell head probes with the cell's name and reads the cell's probe object.
  printer_model = recording::JetSwitchPrinter(15);
  // The library is made anew after the model changes, so the lines below come from the load-cell
  // head.
  MakeLib(true);
  // The first 49 characters end inside the word SAMPLES; the sampling parameters after it are not
  // compared here.
  EXPECT_EQ(Run(lib->Probe(0, 3, 2)).front().substr(0, 49), "line: PROBE PROBE=lc1 PROBE_SPEED=3.000000 SAMPLE");
  printer->SetObject("load_cell_probe lc1", {{"last_z_result", 0.4}});
  HeadAt(10, 10, 5);
  // The head stands at Z 5 and the cell triggered at 0.4, so the rebased height is 5 - 0.4 = 4.6.
  EXPECT_EQ(Run(lib->SetToolPositionFromProbe(0, 0)), Events{"line: SET_KINEMATIC_POSITION Z=4.600000"});
}

TEST_F(ProbingTest, TheProbedHeightIsReadWithItsChecksInOrder) {
  struct Case {
    const char* name;
    Json status;
    std::string want;  // the height, or the error
  };
  const Case cases[] = {
      {"a double", {{"probe", {{"last_z_result", 0.25}}}}, "0.25"},
      {"an integral number", {{"probe", {{"last_z_result", 1}}}}, "1"},
      {"no section", {{"other", Json::object()}}, "[SPFP] There is no data in the section"},
      {"section not a map", {{"probe", 3}}, "[SPFP] Section data is not map actually"},
      {"no result", {{"probe", {{"last_x_result", 1}}}}, "[SPFP] Last z result is not ok"},
      {"result not a number", {{"probe", {{"last_z_result", "0.2"}}}}, "[SPFP] last_result is not f32"},
  };
  for (const Case& c : cases) {
    // The reader takes the status as an argument, so these cases need no printer object. The order
    // of the checks decides which error a malformed status gives.
    const auto got = ActionsLib::GetLastProbed(c.status, "probe");
    // A read value is printed with %v, which lets one string column hold both heights and error
    // texts: 1 must come out as "1", without decimals.
    EXPECT_EQ(got ? common::Sprintf("%v", *got) : got.error().Message(), c.want) << c.name;
  }
  // Z is the third entry of the position. A list of two entries gives the same error as a string,
  // while a null third entry passes the length check and fails on its type.
  const Case z_cases[] = {
      {"z", {{"toolhead", {{"position", {1, 2, 3.5, 4}}}}}, "3.5"},
      {"no tool head", Json::object(), "[SPFP] There is no data in the toolhead section"},
      {"tool head not a map", {{"toolhead", 1}}, "[SPFP] Toolhead data is not map actually"},
      {"no position", {{"toolhead", Json::object()}}, "[SPFP] Position is not ok"},
      {"position not a list", {{"toolhead", {{"position", "1,2,3"}}}}, "[SPFP] Position slice is not ok"},
      {"a list without Z", {{"toolhead", {{"position", {1, 2}}}}}, "[SPFP] Position slice is not ok"},
      {"z not a number", {{"toolhead", {{"position", {1, 2, nullptr}}}}}, "[SPFP] Zpos is not f64"},
  };
  for (const Case& c : z_cases) {
    const auto got = ActionsLib::GetLastZPosition(c.status);
    EXPECT_EQ(got ? common::Sprintf("%v", *got) : got.error().Message(), c.want) << c.name;
  }
}

TEST_F(ProbingTest, TheProbedHeightRebasesZForToolZeroAndIsStoredForTheOthers) {
  printer->SetObject("probe", {{"last_z_result", 0.2}});
  HeadAt(100, 190, 5);
  // Tool 0 shifts the machine's Z: 5 - 0.2 = 4.8.
  EXPECT_EQ(Run(lib->SetToolPositionFromProbe(0, 0)), Events{"line: SET_KINEMATIC_POSITION Z=4.800000"});
  // For tool 2 the same reading sends no line and lands in the store as that tool's Z offset.
  EXPECT_TRUE(Run(lib->SetToolPositionFromProbe(0, 2)).empty());
  EXPECT_DOUBLE_EQ(store.GetToolZOffset(2), 0.2);
  // The clearance is counted from the probed height, not from zero: 2 + 0.2 = 2.2.
  EXPECT_EQ(Run(lib->GoToProbeClearance(0, 2, 1200)), Events{"line: G1 Z2.200000 F1200.000000"});

  // A height that cannot be read: the rebase says so, the clearance passes it on as is.
  printer->SetObject("probe", Json::object());
  (void)Run(lib->SetToolPositionFromProbe(0, 0));
  ASSERT_FALSE(last);
  // The tag appears twice because the rebase puts its own prefix before the reader's message.
  EXPECT_EQ(last.error().Message(), "[SPFP] ERROR: [SPFP] Last z result is not ok");
  EXPECT_TRUE(Run(lib->GoToProbeClearance(0, 2, 1200)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "[SPFP] Last z result is not ok");
  // The head's position unreadable: no line.
  printer->SetObject("probe", {{"last_z_result", 0.2}});
  // The probe result is readable again here, so the failure can come from the head's position
  // alone.
  printer->SetObject("toolhead", Json::object());
  EXPECT_TRUE(Run(lib->SetToolPositionFromProbe(0, 0)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "[SPFP] ERROR: [GETTH] Position is not ok");
}

TEST_F(ProbingTest, TheProbingPositionIsTheHomingMethodsWhateverTheTool) {
  // Tool 1 is made current to show that the target stays at the homing method's point.
  ASSERT_TRUE(store.SaveCurrentTool(1));
  EXPECT_EQ(Run(lib->GoToProbingPosition(0)), Events{"line: G0 X100.000000 Y190.000000 F3600"});
  EXPECT_EQ(GetProbingPositionForTool(recording::JetSwitchPrinter(15), 0, 1), (geometry::Point2D{10, 10}));
  EXPECT_EQ(GetProbingPositionForTool(printer_model, 3, 0), std::nullopt);
}

TEST_F(ProbingTest, AnXYProbeGivesTheDistanceLeftOrAFailureCode) {
  services::ProbeXYMessage only_x;
  only_x.X = 100;
  only_x.Speed = 50;
  HeadAt(99.5, 42, 0);

  // Without a retract the head's position after the move is the probe point; Y, not
  // asked for, does not count.
  EXPECT_EQ(ProbeXY(only_x, {{"position", {0, 0, 0, 0}}, {"moved", true}, {"retract", 0}}), std::pair(0.5, 0.0));
  // With no retract the distance depends on where the head really stopped, so a wait for the moves
  // follows the payload before the position is read. Y is absent from the payload because the
  // request left it unset.
  EXPECT_EQ(printer->Events(),
            (Events{R"(payload: {"method":"homing/probe_xy","params":{"X":100.0,"speed":50.0}})",
                    "line: DRAV_WAIT_MOVES"}));

  struct Case {
    const char* name;
    Json result;
    std::pair<double, double> want;
  };
  // The target is X 100. A probe position of 98 leaves 2, a plain position of 95 leaves 5, and
  // with a retract of -1 the head's own 99.5 leaves 0.5. Code -2 means the reply did not confirm a
  // move and still carries the retract; -1 means the position was missing or too short.
  const Case cases[] = {
      {"retract: the probe position counts",
       {{"position", {95, 0, 0}}, {"probe_position", {98, 7, 0}}, {"moved", true}, {"retract", 0.5}},
       {2, 0.5}},
      {"retract without a probe position: the position",
       {{"position", {95, 0, 0}}, {"moved", true}, {"retract", 0.5}},
       {5, 0.5}},
      {"a negative retract is none", {{"position", {0, 0, 0}}, {"moved", true}, {"retract", -1}}, {0.5, 0}},
      {"not moved", {{"position", {95, 0, 0}}, {"moved", false}, {"retract", 5}}, {-2, 5}},
      {"moved missing", {{"position", {95, 0, 0}}, {"retract", 5}}, {-2, 5}},
      {"a short position", {{"position", {95, 0}}, {"moved", true}}, {-1, 0}},
      {"no position", {{"moved", true}}, {-1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeXY(only_x, c.result), c.want) << c.name;

  // A result that is no map and an error reply both end in -1, so the caller cannot tell them
  // apart by the code.
  printer->AddReplies("homing/probe_xy", {Json{{"result", 5}}});
  EXPECT_EQ(lib->ProbeXYWithDetails(only_x, *lib->GCodeQueue, *lib->HWInteractionAPI), std::pair(-1.0, 0.0));
  printer->AddReplies("homing/probe_xy", {Json{{"error", "Error during ws command execution: 345:homing.py"}}});
  EXPECT_EQ(lib->ProbeXYWithDetails(only_x, *lib->GCodeQueue, *lib->HWInteractionAPI), std::pair(-1.0, 0.0));
  // The reply is good and has no retract, so the head's position is needed; it cannot be read,
  // which gives -3.
  printer->SetObject("toolhead", Json::object());
  EXPECT_EQ(ProbeXY(only_x, {{"position", {0, 0, 0}}, {"moved", true}}), std::pair(-3.0, 0.0));

  // What the request leaves open is not sent; both axes count when both are asked.
  services::ProbeXYMessage both;
  // The distance from (0, 0) to (3, 4) is 5. Measured from the plain position (9, 9) it would be
  // about 7.8, so the result shows that the probe position was used.
  both.X = 3;
  both.Y = 4;
  both.Retract = 5;
  both.RetractSpeed = 166.5;
  EXPECT_EQ(ProbeXY(both, {{"position", {9, 9, 0}}, {"probe_position", {0, 0, 0}}, {"moved", true}, {"retract", 5}}),
            std::pair(5.0, 5.0));
  // The reply has a positive retract and a probe position, so no wait line follows the payload.
  EXPECT_EQ(printer->Events(),
            Events{R"(payload: {"method":"homing/probe_xy","params":{"X":3.0,"Y":4.0,"retract":5.0,"retract_speed":166.5}})"});
}

TEST_F(ProbingTest, FixedLines) {
  EXPECT_EQ(Run(lib->SetKinematicPosition({{'Z', 10}})), Events{"line: SET_KINEMATIC_POSITION Z=10.000000 SET_HOMED=Z"});
  // Axis letters keep the case and the order they were given in, both as parameters and in
  // SET_HOMED.
  EXPECT_EQ(Run(lib->SetKinematicPosition({{'y', 0}, {'x', 2.5}})),
            Events{"line: SET_KINEMATIC_POSITION y=0.000000 x=2.500000 SET_HOMED=yx"});
  EXPECT_EQ(Run(lib->SetKinematicPosition({})), Events{"line: SET_KINEMATIC_POSITION SET_HOMED="});
  EXPECT_EQ(Run(lib->SetTriggerValue("lc1", 30)), Events{"line: LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=30"});
  EXPECT_EQ(Run(lib->ZTilt()), Events{"line: Z_TILT_ADJUST SAMPLES=2 RETRIES=3 RETRY_TOLERANCE=0.06"});
  // The mesh lines report the host's answer; the position lines do not.
  printer->SetFailure([](std::string_view) { return std::optional(common::Error("Unknown command")); });
  (void)Run(lib->BedMeshClear());
  EXPECT_FALSE(last);
  (void)Run(lib->BedMeshCreate());
  EXPECT_FALSE(last);
  (void)Run(lib->SetKinematicPosition({{'Z', 1}}));
  EXPECT_TRUE(last);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
