// A sliced job printed the way the server prints it: every line through the plain
// dialect's interpreter, its moves gathered by the queue client into batches and sent
// with the other lines through the in-process G-code queue to the real zelto, which
// drives the simulated board of the sample CoreXY printer. The job heats bed and
// nozzle and waits for them, homes, prints lines and arcs with retractions, fan
// changes, a burst of short moves that go as one batch, a speed factor and a dwell; at
// its end every motor of the board stands where the host commanded it and the host's
// position is the job's last one.
//
// The printer's heater state and the bed heat manager are stand-ins that answer from
// the motion host over a connection of their own, as the real modules do. The job's G28
// is the interpreter's homing: X and Y by stall detection against the board's
// endstops, Z with the probe on a flat bed.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/e2e/gcode_interpreter/interpreter_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;

// One extruder step: rotation distance 22.5 mm over 200 x 16 steps.
constexpr double kEStep = 22.5 / 3200.0;
constexpr char kQueueName[] = "e2e-gcode-queue";
constexpr char kTool[] = "extruder tool_0";

std::string InterpreterConfig(const std::string& serial) { return e2e::ServerNamedSamplePrinter(SAMPLE_CONFIG, serial); }
hwdata::Printer Model() { return e2e::SamplePrinterModel(); }

class InterpreterPrintTest : public e2e::InterpreterHostTest {
 protected:
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartHost(InterpreterConfig));
    // The endstops follow the motors: X on motor A, Y on motor B, Z on the Z motor.
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", -800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", 800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB2", "PA4", "<=", -1600));
    ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());
  }
};

TEST_F(InterpreterPrintTest, ASlicedJobThroughTheQueueEndsWithEveryMotorWhereCommanded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ConnectInterpreter(kQueueName, Model(), {kTool, "heater_bed"}, {kTool}));

  std::ifstream job(SLICED_JOB);
  ASSERT_TRUE(job);
  ASSERT_NO_FATAL_FAILURE(PlayLines([&job]() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(job, line)) return std::nullopt;
    return line;
  }));
  ASSERT_NO_FATAL_FAILURE(Disconnect());

  // The interpreter's own account: the 14 mm the job feeds, its arcs' 2.4 mm included
  // (the slicer's own figure), the last layer stored.
  EXPECT_NEAR(lib_->FilamentUsed->load(), 14.0, 1e-9);
  EXPECT_EQ(store_.GetCurrentLayer(), 1);

  // The host ends at the job's last position; the retraction of 0.8 mm and the
  // unretraction of 0.9 mm leave the extruder 0.1 mm further than the job's E.
  const Json th = (*state_->GetObjects({"toolhead", "gcode_move"}))["status"];
  const Json position = th["toolhead"]["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[0].get<double>(), 100, 1e-9);
  EXPECT_NEAR(position[1].get<double>(), 140, 1e-9);
  EXPECT_NEAR(position[2].get<double>(), 10, 1e-9);
  EXPECT_NEAR(position[3].get<double>(), 14.1, 1e-9);
  EXPECT_EQ(th["toolhead"]["homed_axes"], "xyz");
  EXPECT_EQ(th["gcode_move"]["speed_factor"], 1.0);

  // Every motor of the board is where the host put it.
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), 14.1 / kEStep, 1.0);
  // Both heaters were switched off at the end.
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);
}

}  // namespace
