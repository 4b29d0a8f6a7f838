// A sliced job printed by the playback engine as a print plays it: read through the
// process's line streamer, every line through the plain dialect's interpreter, the
// G-code queue taken by the playback, moves batched by the queue client and sent with
// the other lines through the in-process queue module to the real zelto on the
// simulated board of the sample CoreXY printer. The job heats, homes, prints two short
// layers and ends without M2, so the end routine plays M2 (heaters off, the head to its
// standby point) and lowers the bed; the board's motors end where the host put them.
//
// The heater state and the bed heat manager answer from the motion host over a
// connection of their own, as the real modules do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/gcode_interpreter/playback_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace pb = varnod::modules::gcode_player::playback;

constexpr char kQueueName[] = "e2e-playback-queue";
constexpr char kTool[] = "extruder tool_0";

// The sample printer with its extruder as the server names it: the tool's heater
// "extruder tool_0", the motor as the shared extruder stepper, and the radiator fan the
// playback holds on while it prints.
std::string PlaybackConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(SAMPLE_CONFIG, serial,
                                       "\n[heater_fan extruder_fan]\npin: PA13\nheater: tool_0\nheater_temp: 50.0\n");
}

hwdata::Printer Model() { return e2e::SamplePrinterModel(); }

class PlaybackPrintTest : public e2e::PlaybackHostTest {};

TEST_F(PlaybackPrintTest, APlainJobPlaysToExitCodeZeroAndTheBoardEndsWhereTheEndRoutinePutIt) {
  ASSERT_NO_FATAL_FAILURE(StartHost(PlaybackConfig));
  ASSERT_NO_FATAL_FAILURE(StartPlaybackHost(kQueueName, {kTool, "heater_bed"}));
  std::filesystem::create_directories(Path("jobs"));
  std::filesystem::copy_file(SLICED_JOB, Path("jobs/sliced_job.gcode"));
  StartStreamer();

  pb::PlaybackServices services = HostServices(kTool);
  // A plain job: no slicer header the analyzer would find.
  services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
    return varnod::modules::metadata_analyzer::GCodeMetadata{};
  };
  int code = -1;
  ASSERT_NO_FATAL_FAILURE(PlayToEnd("jobs/sliced_job.gcode", Model(), services, code));
  ASSERT_EQ(code, 0) << ReadText("zelto.log").substr(0, 4000);
  EXPECT_TRUE(events_.empty()) << events_.front();

  // The job's own account: the 14 mm of its lines and arcs (the slicer's own figure in
  // the job's header), the store reset by the end.
  EXPECT_NEAR(playback_->FilamentUsed->load(), 14.0, 1e-9);
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);

  // The job ended at Z 10; M2 lifted 3 mm and parked the head at its standby X and Y,
  // and the bed went 50 mm down from there.
  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  const Json position = th["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[0].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[1].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[2].get<double>(), 63, 1e-9);
  EXPECT_EQ(th["homed_axes"], "xyz");
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);

  // The queue is free again: another owner takes it at once.
  EXPECT_TRUE(client_->AcquireOwnership("e2e-next-owner"));
  EXPECT_TRUE(client_->ReleaseOwnership());
}

}  // namespace
