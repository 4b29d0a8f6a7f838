// A job of the maker's slicer printed the way the server prints it: every line through
// the slicer dialect's interpreter, with the user's material and speed profiles in the
// process's profile caches and the job's metadata applied, its moves gathered by the
// queue client into batches and sent with the other lines through the in-process G-code
// queue to the real zelto, which drives the simulated board of the sample printer.
//
// The job uses every command of the dialect: the print start (homing by stall
// detection and the probe, heating to the materials), bed, chamber and nozzle
// temperatures that the materials set whatever the job says, line types with the speed
// mode's accelerations (one with a base speed of 0, refused), layer changes, firmware
// retraction and Z lift, both positioning modes, the slicer's tool change, a pause and
// its resume, the end of a restore and the job's end. What the host ends with shows
// that every line arrived and was taken: the materials' targets, the line types'
// accelerations, the extrusion scaled by the material's flow, and every motor of the
// board where the host put it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"
#include "tests/e2e/gcode_interpreter/interpreter_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace gh = varnod::modules::gcode_handling;
namespace mrdq = varnod::modules::gcode_handling::mrdq;

// One extruder step: rotation distance 22.5 mm over 200 x 16 steps.
constexpr double kEStep = 22.5 / 3200.0;
constexpr char kQueueName[] = "e2e-mrdq-queue";
constexpr char kTool[] = "extruder tool_0";
constexpr char kChamber[] = "heater_generic chamber";

// The sample printer with its extruder as the server's configuration names it, a
// chamber heater with its recirculation and intake fans, the part fan and the probe.
std::string SlicerPrinterConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(
      SAMPLE_CONFIG, serial,
      "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_type: PT1000\nsensor_pin: PC2\npullup_resistor: 4700\n"
      "control: watermark\nmin_temp: 0\nmax_temp: 120\n"
      "\n[fan_generic recirculation]\npin: PB6\n"
      "\n[fan_generic intake]\npin: PB7\n");
}

// The hardware model of that printer: one simple tool head.
hwdata::Printer Model() { return e2e::SamplePrinterModel(); }

// The user's material: targets the simulated heaters reach quickly, none of them the
// job's; flow 98 %.
mrdq::MaterialProfile Material() {
  mrdq::MaterialProfile p;
  p.Name = "PETG";
  p.ExtruderTemp = 200;
  p.FlExtruderTemp = 205;
  p.TableTemp = 50;
  p.FlTableTemp = 55;
  p.ExtractMaterialTemp = 190;
  p.ChamberTemp = 30;
  p.RadiatorMaxTemp = 60;
  p.IdleTemp = 150;
  p.FanModelCoolingPrc = 40;
  p.FanInflowPrc = 20;
  p.FanCirculationPrc = 30;
  p.MinLayerTime = 0;
  p.FlowMultiplier = 98;
  p.RetractionLength = 0.5;
  p.UnretractionLength = 0.4;
  p.RetractionSpeed = 40;
  p.FilamentPushOnClearLength = 2;
  p.FilamentReturnLength = 1;
  p.ZHopMm = 0.3;
  p.PressureAdvance = 0.04;
  p.BridgeSpeed = 10;
  p.BridgeFanPrc = 50;
  return p;
}

class SlicerJobTest : public e2e::InterpreterHostTest {
 protected:
  void TearDown() override {
    mrdq_parser_.reset();
    mrdq_.reset();
    varnod::modules::material_profiles::cacher::MaterialCache().Clear();
    InterpreterHostTest::TearDown();
  }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(
        StartHost(SlicerPrinterConfig, {"PC2 PA13 pt=1000 pullup=4700 ambient=25 gain=250 tau=4 dead=0.2"}));
    // The endstops follow the motors: X on motor A, Y on motor B, Z on the Z motor.
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", -800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", 800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB2", "PA4", "<=", -1600));
    ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());
    ASSERT_NO_FATAL_FAILURE(ConnectInterpreter(kQueueName, Model(), {kTool, "heater_bed", kChamber}, {kTool}));
    ASSERT_TRUE(store_.SetSpeedModeState({1}));
    ASSERT_TRUE(store_.SetChamberIsUsedState(true));

    // The playback's preparation of a job of the maker's slicer.
    varnod::modules::material_profiles::cacher::MaterialCache().Clear();
    varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(0, Material());
    varnod::modules::speed_profiles::cacher::SpeedCache().NotifyChanged(0, {120, 90, 60, 250, 150});
    gh::services::MeridanMetadata meridan;
    meridan.ActiveNozzles = 3;
    meridan.LineSpeedMap = {{1, 1, 60, 3000, 0}, {4, 4, 30, 2000, 0}};
    gh::services::GCodeMetadata metadata;
    metadata.Meridan = meridan;
    lib_->Metadata = std::make_shared<const gh::services::GCodeMetadata>(metadata);
    mrdq_ = std::make_shared<mrdq::MrdqActionsLib>(lib_);
    mrdq_->ApplyJobMetadata(metadata);
    mrdq_parser_ = std::make_unique<mrdq::MRDQParser>(mrdq::CreateMRDQParserTable(Model()), mrdq_);
  }

  // The host's status of `object`.
  Json Status(const std::string& object) { return (*state_->GetObjects({object}))["status"][object]; }

  // Plays the job's lines through the dialect; `after` sees each line once it was played.
  void PlayJob(const std::function<void(const std::string&)>& after) {
    std::ifstream job(SLICER_JOB);
    ASSERT_TRUE(job);
    std::uint32_t n = 0;
    for (std::string line; std::getline(job, line);) {
      client_->SetLineNumber(++n);
      const common::Status played = gh::ToDeQueue(mrdq_parser_->CommandToActions(line)).Play(lib_.get());
      client_->SetLineNumber(0);
      ASSERT_TRUE(played) << "line " << n << " \"" << line << "\": " << played.error().Message() << "\n"
                          << ReadText("zelto.log").substr(0, 4000);
      after(line);
    }
  }

  std::shared_ptr<mrdq::MrdqActionsLib> mrdq_;
  std::unique_ptr<mrdq::MRDQParser> mrdq_parser_;
};

TEST_F(SlicerJobTest, ASlicerJobPrintsWithTheUsersProfilesOnTheRealHost) {
  ASSERT_NO_FATAL_FAILURE(Start());

  std::map<std::string, double> seen;
  std::optional<double> e_before_layer;
  ASSERT_NO_FATAL_FAILURE(PlayJob([&](const std::string& line) {
    if (line == "M140 S110") seen["bed target"] = Status("heater_bed").value("target", 0.0);
    if (line == "M190 S110") seen["chamber target"] = Status(kChamber).value("target", 0.0);
    if (line == "M104 T0 S280") seen["nozzle target"] = Status(kTool).value("target", 0.0);
    if (line == "M1105 S1" || line == "M1105 S4") {
      const Json toolhead = Status("toolhead");
      seen[line + " accel"] = toolhead.value("max_accel", 0.0);
      seen[line + " corner"] = toolhead.value("square_corner_velocity", 0.0);
      if (line == "M1105 S1") e_before_layer = toolhead["position"][3].get<double>();
    }
    if (line == "G10 E0.8") seen["E after the retraction"] = Status("toolhead")["position"][3].get<double>();
    if (line == "M532 L1 Z0.4") seen["layer 1 nozzle target"] = Status(kTool).value("target", 0.0);
  }));
  ASSERT_NO_FATAL_FAILURE(Disconnect());

  // The materials' temperatures, never the job's 110 and 280 °C: first layer, then the
  // layer temperature from layer 1 on.
  EXPECT_EQ(seen["bed target"], 55);
  EXPECT_EQ(seen["chamber target"], 30);
  EXPECT_EQ(seen["nozzle target"], 205);
  EXPECT_EQ(seen["layer 1 nozzle target"], 200);
  // The line types' accelerations: the speed mode's table replaced the job's 3000 and
  // 2000; the square corner velocities are the job's (5 when it gives none).
  EXPECT_EQ(seen["M1105 S1 accel"], mrdq_->LineMap.GetLine(1).BaseAcceleration);
  EXPECT_EQ(seen["M1105 S4 accel"], mrdq_->LineMap.GetLine(4).BaseAcceleration);
  EXPECT_EQ(seen["M1105 S1 corner"], 8);
  EXPECT_EQ(seen["M1105 S4 corner"], 5);
  EXPECT_EQ(mrdq_->LineMap.GetLine(20), mrdq::kDefaultLine) << "the line type with a base speed of 0 is refused";
  // Two moves of 1.2 mm at 98 % flow, then the material's retraction of 0.5 mm (the
  // job's 0.8 mm only tell where the job's E stands).
  ASSERT_TRUE(e_before_layer);
  EXPECT_NEAR(seen["E after the retraction"] - *e_before_layer, 2 * 1.2 * 0.98 - 0.5, 1e-6);
  EXPECT_EQ(store_.GetCurrentLayer(), 2);

  // Every motor of the board is where the host put it, the extruder's too; the heaters
  // are off at the end.
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), Status("toolhead")["position"][3].get<double>() / kEStep, 1.0);
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);
}

}  // namespace
