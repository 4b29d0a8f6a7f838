// A two-nozzle job on the jet-switch printer of type 12, played the way the server
// plays it: every line through the interpreter, read from the line streamer (so a tool
// change looks ahead to the job's next move), sent through the in-process G-code queue
// with move batching to the real zelto on a simulated board.
//
// The job homes (X and Y by stall detection against the board's endstops, Z with the
// probe on a flat bed, each nozzle probed again), prints with tool 1, then goes back to
// tool 0. The board's record shows the switch and power pins of each change, and the
// shared extruder motor turning backwards for tool 1.
//
// The physical model of the board: the motors start at 0; the Y end lies where motor
// B has turned 20 mm forward (Y toward its minimum turns B forward), the X end where
// motor A has turned 40 mm back, so the Y homing never reaches the X end; the probe's
// tip starts 5 mm above the bed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/gcode_interpreter/interpreter_host.h"
#include "tests/e2e/gcode_interpreter/jet_switch_board.h"

namespace {

using common::Json;
namespace gh = varnod::modules::gcode_handling;

constexpr char kQueueName[] = "e2e-toolchange-queue";
constexpr char kTool0[] = "extruder tool_0";
constexpr char kTool1[] = "extruder tool_1";
constexpr double kXYStep = 40.0 / 3200;
constexpr double kEStep = 24.5 / 3200;

std::string Config(const std::string& serial) { return e2e::JetSwitchConfig(serial); }

const char kJob[] =
    "G28\n"
    "G90\n"
    "M83\n"
    "G1 Z5 F600\n"
    "G1 X60 Y60 F6000\n"
    "T1\n"
    "G1 Z5\n"
    "G1 X80 Y80 F6000\n"
    "G1 X90 Y80 E2 F1200\n"
    "T0\n"
    "G1 X100 Y100 F6000\n";

class ToolChangeHomingTest : public e2e::InterpreterHostTest {
 protected:
  // The values the board was given on an output pin, in order.
  std::vector<int> PinValues(const std::string& pin) {
    const std::vector<std::string> record = board_->Recorded();
    const std::int64_t oid = e2e::OidOf(record, "config_digital_out", pin);
    std::vector<int> out;
    for (const std::string& line : e2e::Of(record, "queue_digital_out", oid)) out.push_back(e2e::Param(line, "on_ticks") > 0);
    return out;
  }
};

TEST_F(ToolChangeHomingTest, HomingAndToolChangesFromAJobDriveThePinsAndMotors) {
  ASSERT_NO_FATAL_FAILURE(StartHost(Config, {"PC2 PA13 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"}));
  ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", std::lround(-40 / kXYStep)));
  ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", std::lround(20 / kXYStep)));
  ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());
  const auto streamer = gh::recording::StartLineStreamer(Path(""));
  ASSERT_NO_FATAL_FAILURE(ConnectInterpreter(kQueueName, varnod::hwdata::PrinterFactories().at(12)(),
                                             {kTool0, kTool1, "heater_bed"}, {kTool0, kTool1}));

  Write("job.gcode", kJob);
  auto reading = lib_->FsStreamer.OpenFile(Path("job.gcode"));
  ASSERT_TRUE(reading) << reading.error().Message();
  lib_->ReadingID = reading->ID;
  Json after_t1;
  ASSERT_NO_FATAL_FAILURE(PlayLines(
      [&]() -> std::optional<std::string> {
        auto line = lib_->FsStreamer.PopNextLine(*reading);
        if (!line) return std::nullopt;
        return *line;
      },
      [&](const std::string& line) {
        if (line == "T1") after_t1 = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
      }));
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  ASSERT_TRUE(term_.RunGcode("M400"));  // every move done; the answer holds the job's messages

  // The switch to tool 1 travelled toward the job's next move (tool 1 sits 9.8 mm off
  // in X) while the switch settled.
  ASSERT_TRUE(after_t1["position"].is_array()) << after_t1.dump();
  EXPECT_NEAR(after_t1["position"][0].get<double>(), 80 - 9.8, 1e-9);
  EXPECT_NEAR(after_t1["position"][1].get<double>(), 80, 1e-9);

  // Homing probed both nozzles on the flat bed: the same height, so tool 1's offset is
  // nothing but the probe's step; tool 0 is current at the end.
  EXPECT_NEAR(store_.GetToolZOffset(1), 0, 0.01);
  EXPECT_EQ(store_.GetCurrentTool(), 0);
  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  EXPECT_EQ(th["homed_axes"], "xyz");
  EXPECT_EQ(th["extruder"], kTool0);
  EXPECT_NEAR(th["position"][0].get<double>(), 100, 1e-9);
  EXPECT_NEAR(th["position"][1].get<double>(), 100, 1e-9);

  // The board's record: the switch pin went to tool 1 and back, once for the homing's
  // refinement and once for the job; the switch's power was cut for every change.
  EXPECT_EQ(PinValues("PB5"), (std::vector<int>{1, 0, 1, 0})) << "the switch pin";
  const std::vector<int> power = PinValues("PB6");
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(power.back(), 1) << "the switch's power is on at the end";
  EXPECT_GE(std::count(power.begin(), power.end(), 0), 4) << "the power was cut for each change";

  // The shared extruder motor ran tool 1's 2 mm backwards; every motor is where the
  // host put it.
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), -2 / kEStep, 1.0);
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  // The nozzles that the homing warmed are off again.
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool0).Target, 0);
  EXPECT_EQ(heaters->Heaters.at(kTool1).Target, 0);
}

}  // namespace
