// The coordinate state, firmware retraction, arcs and the tuning tower on the real
// dispatcher, with a move transform that records what reaches the tool head.
#include "motionhost/internal/extras/gcode_move/gcode_move.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/firmware_retraction/firmware_retraction.h"
#include "motionhost/internal/extras/gcode_arcs/gcode_arcs.h"
#include "motionhost/internal/extras/gcode_move/testing/dispatch_fixture.h"
#include "motionhost/internal/extras/tuning_tower/tuning_tower.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::gcode_move {
namespace {

using testing::RecordingTransform;

class GcodeMoveTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    StartPrinter(
        "[firmware_retraction]\nretract_length: 0.8\nretract_speed: 20.99\nunretract_extra_length: 0.1\n"
        "[gcode_arcs]\n[tuning_tower]\n");
    ASSERT_TRUE(printer_->AddObject("gcode_move", *GCodeMove::New(Section("gcode_move"))));
    ASSERT_TRUE(printer_->AddObject("firmware_retraction", *firmware_retraction::FirmwareRetraction::New(
                                                               Section("firmware_retraction"))));
    ASSERT_TRUE(printer_->AddObject("gcode_arcs", *gcode_arcs::ArcSupport::New(Section("gcode_arcs"))));
    ASSERT_TRUE(printer_->AddObject("tuning_tower", *tuning_tower::TuningTower::New(Section("tuning_tower"))));
    ASSERT_TRUE(gcode_->RegisterCommand("M104", [this](gcode::GCodeCommand& g) {
      sent_.push_back(g.GetCommandline());
      return common::Ok();
    }));
    Ready();
  }
  value::Value Status(const char* key) { return gm_->GetStatus(0).Find(key)->Plain(); }
  std::string M114() {
    output_.clear();
    EXPECT_EQ(Run("M114"), "");
    return output_;
  }

  std::vector<std::string> sent_;
};

TEST_F(GcodeMoveTest, FreshStateAndModes) {
  EXPECT_EQ(Status("speed"), value::Value(1500.0));
  EXPECT_EQ(Status("speed_factor"), value::Value(1.0));
  EXPECT_EQ(Status("position"), value::Value(value::List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(M114(), "X:0.000 Y:0.000 Z:0.000 E:0.000\n");
  EXPECT_EQ(Run("G91\nG1 X5\nG1 X5"), "");
  EXPECT_EQ(transform_->moves.back().pos[0], 10.0);
  // Relative extrusion alone: X stays absolute.
  EXPECT_EQ(Run("G90\nM83\nG1 X1 E1\nG1 X1 E1"), "");
  EXPECT_EQ(transform_->moves.back().pos, (std::vector<double>{1, 0, 0, 2}));
  // Absolute coordinates with M82 under G91 are still relative for E.
  EXPECT_EQ(Run("G91\nM82\nG1 E1\nG90"), "");
  EXPECT_EQ(transform_->moves.back().pos[3], 3.0);
}

TEST_F(GcodeMoveTest, FactorsOffsetsAndSavedStates) {
  EXPECT_EQ(Run("G92 E0\nM221 S50\nG1 E10"), "");
  EXPECT_EQ(transform_->moves.back().pos[3], 5.0);
  EXPECT_EQ(M114(), "X:0.000 Y:0.000 Z:0.000 E:10.000\n");
  EXPECT_EQ(Run("M221\nG1 X1 F3000\nM220 S200\nG1 X2"), "");
  EXPECT_DOUBLE_EQ(transform_->moves.back().speed, 100.0);
  EXPECT_EQ(Status("speed"), value::Value(3000.0));
  EXPECT_EQ(Status("speed_factor"), value::Value(2.0));
  struct Case {
    const char* line;
    const char* want;
  };
  const Case errors[] = {
      {"M220 S0", "Error on 'M220 S0': S must be above 0"},
      {"G1 X10 F0", "Invalid speed in 'G1 X10 F0'"},
      {"G1 X1.2.3", "Unable to parse move 'G1 X1.2.3'"},
      {"G20", "Machine does not support G20 (inches) command"},
      {"RESTORE_GCODE_STATE NAME=nothing", "Unknown g-code state: nothing"},
  };
  const std::size_t moves = transform_->moves.size();
  for (const auto& c : errors) EXPECT_EQ(Run(c.line), c.want) << c.line;
  EXPECT_EQ(transform_->moves.size(), moves) << "a refused command queued a move";

  EXPECT_EQ(Run("SET_GCODE_OFFSET Z_ADJUST=0.1\nSET_GCODE_OFFSET Z_ADJUST=0.1 MOVE=1"), "");
  EXPECT_NEAR(Status("homing_origin").AsList()[2].AsNumber(), 0.2, 1e-12);
  EXPECT_NEAR(transform_->moves.back().pos[2], 0.1, 1e-12);  // moved by the second adjustment only
  EXPECT_EQ(Run("SAVE_GCODE_STATE\nG91\nM83\nM221 S80\nG1 E4\nRESTORE_GCODE_STATE"), "");
  EXPECT_EQ(Status("absolute_coordinates"), value::Value(true));
  EXPECT_EQ(Status("extrude_factor"), value::Value(1.0));
  // The extruder did not move back; its G-code position is the saved one again.
  EXPECT_NE(M114().find(" E:10.000"), std::string::npos);
  EXPECT_EQ(Run("G92"), "");
  EXPECT_NE(M114().find("X:0.000 Y:0.000 Z:0.000 E:0.000"), std::string::npos);
}

// A move's numbers come through the API's move endpoints or a module's own command as
// texts; one that is not finite is refused before anything changes, so the G-code
// position, the speed and the status stay as they were and the next move runs.
TEST_F(GcodeMoveTest, AMoveWithANumberThatIsNotFiniteChangesNothing) {
  ASSERT_EQ(Run("G1 X5 Y6 F600"), "");
  struct Case {
    gcode::Params params;
    const char* want;
  };
  const Case cases[] = {
      {{{"X", "nan"}}, "Error on 'G1': X must be a finite number"},
      {{{"X", "10"}, {"Y", "inf"}}, "Error on 'G1': Y must be a finite number"},
      {{{"E", "-inf"}}, "Error on 'G1': E must be a finite number"},
      {{{"X", "10"}, {"F", "Infinity"}}, "Error on 'G1': F must be a finite number"},
      {{{"X", "10"}, {"F", "NaN"}}, "Error on 'G1': F must be a finite number"},
      // What is no number, and a speed that is no speed, leave the position too.
      {{{"X", "10"}, {"Y", "1.2.3"}}, "Unable to parse move 'G1'"},
      {{{"X", "10"}, {"F", "0"}}, "Invalid speed in 'G1'"},
  };
  const std::vector<double> position = gm_->LastPosition();
  const auto status = webhooks::EncodeJson(gm_->GetStatus(0));
  ASSERT_TRUE(status.has_value());
  const std::size_t moves = transform_->moves.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    gcode::GCodeCommand g = gcode_->CreateGcodeCommand("G1", "G1", c.params);
    auto st = gm_->CmdG1(g);
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_TRUE(st.error().Is(errors::kCommandError));
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_EQ(gm_->LastPosition(), position);
    EXPECT_EQ(webhooks::EncodeJson(gm_->GetStatus(0)).value_or("unreadable status"), *status);
  }
  EXPECT_EQ(transform_->moves.size(), moves) << "a refused move was queued";
  // A finite number in any notation still moves.
  gcode::GCodeCommand g = gcode_->CreateGcodeCommand("G1", "G1", {{"X", "0x1p3"}, {"F", "1.2e3"}});
  ASSERT_TRUE(gm_->CmdG1(g));
  EXPECT_EQ(transform_->moves.back().pos, (std::vector<double>{8, 6, 0, 0}));
  EXPECT_EQ(Status("speed"), value::Value(1200.0));
}

// SET_GCODE_OFFSET reads every parameter before it changes an offset: one that is
// refused, a later axis's or the move's speed, leaves the offsets and the position.
TEST_F(GcodeMoveTest, ARefusedOffsetParameterChangesNoOffset) {
  ASSERT_EQ(Run("SET_GCODE_OFFSET Z=0.5"), "");
  const value::Value origin = Status("homing_origin");
  const std::vector<double> position = gm_->LastPosition();
  const std::size_t moves = transform_->moves.size();
  const std::pair<const char*, const char*> cases[] = {
      {"SET_GCODE_OFFSET X=1 Y=nan", "Error on 'SET_GCODE_OFFSET X=1 Y=nan': Y must be a finite number"},
      {"SET_GCODE_OFFSET X=1 E_ADJUST=-inf",
       "Error on 'SET_GCODE_OFFSET X=1 E_ADJUST=-inf': E_ADJUST must be a finite number"},
      {"SET_GCODE_OFFSET Z=1 MOVE=1 MOVE_SPEED=inf",
       "Error on 'SET_GCODE_OFFSET Z=1 MOVE=1 MOVE_SPEED=inf': MOVE_SPEED must be a finite number"},
      {"SET_GCODE_OFFSET Z=1 MOVE=1 MOVE_SPEED=0",
       "Error on 'SET_GCODE_OFFSET Z=1 MOVE=1 MOVE_SPEED=0': MOVE_SPEED must be above 0"},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(Run(line), want);
    EXPECT_EQ(Status("homing_origin"), origin) << line;
    EXPECT_EQ(gm_->LastPosition(), position) << line;
  }
  EXPECT_EQ(transform_->moves.size(), moves) << "a refused offset moved";
  ASSERT_EQ(Run("SET_GCODE_OFFSET Z=1 MOVE=1 MOVE_SPEED=5"), "");
  EXPECT_NEAR(transform_->moves.back().pos[2], 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(transform_->moves.back().speed, 5.0);
}

// Finite numbers whose result is not: each command is refused before anything changes,
// so the offsets, the position, the speed and the status stay as they were, the status
// still encodes and the next move runs. (A plain G-code word reads an "e" as the next
// parameter, so its huge numbers are written out in digits.)
TEST_F(GcodeMoveTest, FiniteNumbersWhoseResultIsNotChangeNothing) {
  const std::string e300 = "1" + std::string(300, '0');
  ASSERT_EQ(Run("G1 X5 F600\nSET_GCODE_OFFSET Z_ADJUST=1e308\nM220 S1" + std::string(306, '0')), "");
  const struct {
    std::string line, want;
  } cases[] = {
      {"SET_GCODE_OFFSET Z_ADJUST=1e308", "Error on 'SET_GCODE_OFFSET Z_ADJUST=1e308': Z_ADJUST must be a finite number"},
      {"SET_GCODE_OFFSET Z=-1.7e308", "Error on 'SET_GCODE_OFFSET Z=-1.7e308': Z must be a finite number"},
      {"G1 Z" + e300 + "00000000", "Error on 'G1 Z" + e300 + "00000000': Z must be a finite number"},
      {"G1 X1 F" + e300, "Error on 'G1 X1 F" + e300 + "': F must be a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const value::Value origin = Status("homing_origin");
    const std::vector<double> position = gm_->LastPosition();
    const value::Value speed = Status("speed");
    const std::size_t moves = transform_->moves.size();
    EXPECT_EQ(Run(c.line), c.want);
    EXPECT_EQ(Status("homing_origin"), origin);
    EXPECT_EQ(gm_->LastPosition(), position);
    EXPECT_EQ(Status("speed"), speed);
    EXPECT_EQ(transform_->moves.size(), moves) << "a refused command moved";
    EXPECT_TRUE(webhooks::EncodeJson(gm_->GetStatus(0)).has_value());
  }
  ASSERT_EQ(Run("SET_GCODE_OFFSET Z=0\nM220\nG1 Z1"), "");
  EXPECT_EQ(transform_->moves.back().pos[2], 1.0);
}

TEST_F(GcodeMoveTest, RetractionScriptsAndARefusedRetractionRestoresTheModes) {
  EXPECT_EQ(Run("G1 X10 E1 F6000\nG10\nG10"), "");
  ASSERT_EQ(transform_->moves.size(), 2u);  // the second G10 does nothing
  EXPECT_NEAR(transform_->moves[1].pos[3], 0.2, 1e-12);
  EXPECT_NEAR(transform_->moves[1].speed, 1259.0 / 60.0, 1e-12);  // 20.99 mm/s as F1259
  EXPECT_EQ(Run("G11"), "");
  EXPECT_NEAR(transform_->moves.back().pos[3], 1.1, 1e-12);
  EXPECT_NEAR(transform_->moves.back().speed, 10.0, 1e-12);
  EXPECT_EQ(M114(), "X:10.000 Y:0.000 Z:0.000 E:1.000\n");
  output_.clear();
  EXPECT_EQ(Run("GET_RETRACTION"), "");
  EXPECT_EQ(output_, "// RETRACT_LENGTH=0.80000 RETRACT_SPEED=20.99000 UNRETRACT_EXTRA_LENGTH=0.10000 UNRETRACT_SPEED=10.00000\n");
  EXPECT_EQ(Run("SET_RETRACTION RETRACT_LENGTH=1 RETRACT_SPEED=0.5"),
            "Error on 'SET_RETRACTION RETRACT_LENGTH=1 RETRACT_SPEED=0.5': RETRACT_SPEED must have minimum of 1");
  EXPECT_EQ(printer_->LookupAs<firmware_retraction::FirmwareRetraction>("firmware_retraction")->UnretractLength(), 0.9);

  // The tool-temperature and work-offset forms of G10 are no retraction: answered as an
  // unknown command, they move nothing and leave the retraction state alone (the next
  // G10 still retracts).
  for (const char* line : {"G10 P0 S200", "G10 P1 R180 S200", "G10 L2 P1 X0"}) {
    SCOPED_TRACE(line);
    const std::size_t moves = transform_->moves.size();
    output_.clear();
    EXPECT_EQ(Run(line), "");
    EXPECT_EQ(output_, "// Unknown command:\"G10\"\n");
    EXPECT_EQ(transform_->moves.size(), moves);
  }
  EXPECT_EQ(Run("G10"), "");
  EXPECT_NEAR(transform_->moves.back().pos[3], 1.1 - 1.0, 1e-12);  // the 1 mm the refused SET_RETRACTION kept
  EXPECT_EQ(Run("G11"), "");

  // X above 1000 is refused by the recording layer: the job stays in absolute mode.
  EXPECT_EQ(Run("G1 X2000"), "Move out of range");
  transform_->position[0] = 2000;
  EXPECT_EQ(Run("G10"), "Move out of range");
  EXPECT_EQ(Status("absolute_coordinates"), value::Value(true));
}

TEST_F(GcodeMoveTest, ArcsRunAsG1SegmentsWithTheExtrusionSpread) {
  EXPECT_EQ(Run("G1 X10 Y0 F6000\nG3 X0 Y10 I-10 J0 E5"), "");
  ASSERT_EQ(transform_->moves.size(), 16u);
  EXPECT_NEAR(transform_->moves[1].pos[3], 5.0 / 15, 1e-9);
  EXPECT_EQ(transform_->moves.back().pos, (std::vector<double>{0, 10, 0, transform_->moves.back().pos[3]}));
  EXPECT_NEAR(transform_->moves.back().pos[3], 5.0, 1e-9);
  struct Case {
    const char* line;
    const char* want;
  };
  const Case errors[] = {
      {"G2 X1 Y1", "G2/G3 requires IJ, IK or JK parameters"},
      {"G18\nG2 X1 Y1 J4", "G2/G3 requires IJ, IK or JK parameters"},
      // A radius shorter than half the way to the end, and one to the point it starts at
      // (a radius makes no full circle).
      {"G17\nG2 X30 Y0 R5", "G2/G3 arc of radius 5 cannot reach its end point"},
      {"G2 X0 Y10 R5", "G2/G3 arc of radius 5 cannot reach its end point"},
      {"G91\nG2 X1 R0.4", "G2/G3 arc of radius 0.4 cannot reach its end point"},
      // A huge radius is refused before any segment: no memory for every point, no
      // millions of moves.
      {"G90\nG2 I100000000", "G2/G3 arc of 628318530 segments exceeds the limit of 100000 segments"},
  };
  const std::size_t moves = transform_->moves.size();
  for (const auto& c : errors) EXPECT_EQ(Run(c.line), c.want) << c.line;
  EXPECT_EQ(transform_->moves.size(), moves) << "a refused arc moved";
}

// An arc given by its radius, or written in relative coordinates, runs as the arc the
// job means: every segment on its circle, the last at its end, the extrusion spread.
TEST_F(GcodeMoveTest, ArcsByTheirRadiusAndInRelativeCoordinates) {
  struct Case {
    const char* name;
    const char* arc;  // from X10 Y0 Z0, absolute extrusion
    std::vector<double> end;  // X, Y, Z and the filament fed
    double cx, cy, radius;
    std::size_t segments;
  };
  const Case cases[] = {
      {"the short way, counter-clockwise", "G3 X0 Y10 R10 E3", {0, 10, 0, 3}, 0, 0, 10, 15},
      {"the short way, clockwise", "G2 X0 Y10 R10 E3", {0, 10, 0, 3}, 10, 10, 10, 15},
      {"the long way", "G3 X0 Y10 R-10 E3", {0, 10, 0, 3}, 10, 10, 10, 47},
      {"a half circle, its radius rounded below half the chord", "G3 X-10 Y0 R9.9995", {-10, 0, 0, 0}, 0, 0, 10, 31},
      {"the centre wins over a radius", "G3 X0 Y10 I-10 J0 R3", {0, 10, 0, 0}, 0, 0, 10, 15},
      // Relative: the end from where the arc starts, and the extrusion relative too
      // (M82 or not).
      {"relative", "G91\nG3 X-10 Y10 I-10 J0 E3\nG90", {0, 10, 0, 3}, 0, 0, 10, 15},
      {"a relative helix", "G91\nG2 X-10 Y10 Z2 R10\nG90", {0, 10, 2, 0}, 10, 10, 10, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run("G90\nM82\nG92 E0\nG1 X10 Y0 Z0 F6000"), "");
    const std::size_t first = transform_->moves.size();
    const double e0 = transform_->position[3];
    ASSERT_EQ(Run(c.arc), "");
    ASSERT_EQ(transform_->moves.size() - first, c.segments);
    for (std::size_t i = first; i < transform_->moves.size(); ++i) {
      const auto& p = transform_->moves[i].pos;
      EXPECT_NEAR(std::hypot(p[0] - c.cx, p[1] - c.cy), c.radius, 1e-3) << i - first;
    }
    const auto& last = transform_->moves.back().pos;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(last[k], c.end[k], 1e-9) << k;
    EXPECT_NEAR(last[3] - e0, c.end[3], 1e-9);
    EXPECT_EQ(Status("absolute_coordinates"), value::Value(true));
  }
}

TEST_F(GcodeMoveTest, TuningTowerSendsOneValuePerHeight) {
  output_.clear();
  EXPECT_EQ(Run("TUNING_TOWER COMMAND=M104 PARAMETER=S START=200 FACTOR=1"), "");
  EXPECT_EQ(output_, "// Starting tuning test (start=200.000000 factor=1.000000)\n");
  EXPECT_EQ(Run("G1 Z10.2 X5 E1\nG1 X6 E2\nG1 X7\nG1 Z11 X8 E1"), "");
  EXPECT_EQ(sent_, (std::vector<std::string>{"M104 S210.200000000"}));
  EXPECT_EQ(Run("G1 Z10 X9 E3"), "");
  EXPECT_EQ(sent_.back(), "M104 S210.000000000");
  EXPECT_EQ(Run("G1 Z7.9 X10 E4"), "");  // more than 2 mm below: the test ends
  EXPECT_EQ(Run("G1 Z20 X11 E5"), "");
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Run("TUNING_TOWER COMMAND=M104 PARAMETER=S FACTOR=1 STEP_DELTA=1"),
            "Cannot specify both FACTOR and STEP_DELTA/STEP_HEIGHT");
  EXPECT_EQ(Run("TUNING_TOWER COMMAND=M104 PARAMETER=S STEP_DELTA=1"), "Must specify both STEP_DELTA and STEP_HEIGHT");
}

}  // namespace
}  // namespace zelto::gcode_move
