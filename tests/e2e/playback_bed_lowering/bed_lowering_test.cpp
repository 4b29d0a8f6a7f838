// The end routine's bed lowering on printer types 14 and 15, which park their bed far
// down after a print: a plain job that ends low (Z 10, then the end routine's M2 lifts
// 3 mm) is lowered to Z 200 rather than by 50 mm, and never past the print volume's
// top. The playback plays the job into the real zelto on the simulated board of the
// sample CoreXY printer, whose hardware model here carries the type under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/gcode_interpreter/playback_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace pb = varnod::modules::gcode_player::playback;

constexpr char kQueueName[] = "e2e-bed-lowering-queue";
constexpr char kTool[] = "extruder tool_0";

std::string PlaybackConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(SAMPLE_CONFIG, serial,
                                       "\n[heater_fan extruder_fan]\npin: PA13\nheater: tool_0\nheater_temp: 50.0\n");
}

// A short job that homes and ends at Z 10 without heating.
constexpr char kJob[] = "G28\nG90\nG0 X50 Y50 Z5 F6000\nG0 X60 Y60 Z10\n";

struct Case {
  int type;
  double max_z;  // the model's print volume
  double final_z;
};

class BedLoweringTest : public e2e::PlaybackHostTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BedLoweringTest, TheEndRoutineParksTheBedOfTheTypeFarDown) {
  const Case c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartHost(PlaybackConfig));
  ASSERT_NO_FATAL_FAILURE(StartPlaybackHost(kQueueName, {kTool, "heater_bed"}));
  std::filesystem::create_directories(Path("jobs"));
  Write("jobs/job.gcode", kJob);
  StartStreamer();

  hwdata::Printer model = e2e::SamplePrinterModel();
  model.Type = c.type;
  model.PrintVolume.MaxZ = c.max_z;
  pb::PlaybackServices services = HostServices(kTool);
  services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
    return varnod::modules::metadata_analyzer::GCodeMetadata{};
  };
  int code = -1;
  ASSERT_NO_FATAL_FAILURE(PlayToEnd("jobs/job.gcode", model, services, code));
  ASSERT_EQ(code, 0) << ReadText("zelto.log").substr(0, 4000);

  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  const Json position = th["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[2].get<double>(), c.final_z, 1e-9) << th.dump();
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
}

// Z 13 after the end routine's M2: type 14 and 15 go to 200, or to the print volume's
// top when that is lower; type 11 beside them goes the usual 50 mm.
INSTANTIATE_TEST_SUITE_P(Types, BedLoweringTest,
                         ::testing::Values(Case{14, 200, 200}, Case{15, 180, 180}, Case{11, 200, 63}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Type" + std::to_string(info.param.type);
                         });

}  // namespace
