// A whole job of the maker's slicer printed by the playback engine as the server prints
// it: the job's metadata names the maker's slicer, so the playback takes the slicer
// dialect, skips the job's header (the slicer's own machine set-up up to its M82), runs
// its own start routine, selects the header's tool without a tool change and plays the
// body through the dialect's interpreter, with the user's material and speed profiles
// in the process's profile caches. Moves are batched by the queue client and sent with
// the other lines through the in-process queue module to the real zelto on the
// simulated board of the sample CoreXY printer. The job ends with its own M2, so the
// end routine plays no second one; it lowers the bed and turns the heaters off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"
#include "tests/e2e/gcode_interpreter/playback_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace pb = varnod::modules::gcode_player::playback;
namespace gh = varnod::modules::gcode_handling;
namespace ma = varnod::modules::metadata_analyzer;

constexpr char kQueueName[] = "e2e-mrdq-playback-queue";
constexpr char kTool[] = "extruder tool_0";
// One extruder step: rotation distance 22.5 mm over 200 x 16 steps.
constexpr double kEStep = 22.5 / 3200.0;

constexpr char kChamber[] = "heater_generic chamber";

// The sample printer with its extruder as the server names it, the chamber heater with
// its recirculation and intake fans that the slicer dialect's start sets, and the
// radiator fan the playback holds on while it prints.
std::string PlaybackConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(
      SAMPLE_CONFIG, serial,
      "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_type: PT1000\nsensor_pin: PC2\npullup_resistor: 4700\n"
      "control: watermark\nmin_temp: 0\nmax_temp: 120\n"
      "\n[fan_generic recirculation]\npin: PB6\n"
      "\n[fan_generic intake]\npin: PB7\n"
      "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n");
}

hwdata::Printer Model() { return e2e::SamplePrinterModel(); }

// The user's material: targets the simulated heaters reach quickly, none of them the
// job's 110 and 280 °C; flow 98 %.
gh::mrdq::MaterialProfile Material() {
  gh::mrdq::MaterialProfile p;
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
  p.MinLayerTime = 0;
  p.FlowMultiplier = 98;
  p.RetractionLength = 0.5;
  p.UnretractionLength = 0.4;
  p.RetractionSpeed = 40;
  p.ZHopMm = 0.3;
  p.BridgeSpeed = 10;
  return p;
}

// What the job's metadata says of a job of the maker's slicer, as the analyzer reads
// its header.
ma::GCodeMetadata MakerMetadata() {
  ma::MeridanMetadata meridan;
  meridan.IsMeridanX2 = true;
  meridan.IsComplete = true;
  meridan.ActiveNozzles = {3};
  meridan.LineSpeedMap = std::vector<ma::MeridanLineSpeed>{{1, 1, 60, 3000, 0}, {4, 4, 30, 2000, 0}};
  ma::GCodeMetadata m;
  m.Provider = ma::kProviderMeridan;
  m.Meridan = meridan;
  return m;
}

class MakerJobPlaybackTest : public e2e::PlaybackHostTest {
 protected:
  void TearDown() override {
    PlaybackHostTest::TearDown();
    varnod::modules::material_profiles::cacher::MaterialCache().Clear();
  }
};

TEST_F(MakerJobPlaybackTest, AWholeJobOfTheMakersSlicerPlaysToExitCodeZeroWithTheUsersProfiles) {
  ASSERT_NO_FATAL_FAILURE(
      StartHost(PlaybackConfig, {"PC2 PA13 pt=1000 pullup=4700 ambient=25 gain=250 tau=4 dead=0.2"}));
  ASSERT_NO_FATAL_FAILURE(StartPlaybackHost(kQueueName, {kTool, "heater_bed", kChamber}));
  ASSERT_TRUE(store_.SetSpeedModeState({1}));
  ASSERT_TRUE(store_.SetChamberIsUsedState(true));

  varnod::modules::material_profiles::cacher::MaterialCache().Clear();
  varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(0, Material());
  varnod::modules::speed_profiles::cacher::SpeedCache().NotifyChanged(0, {120, 90, 60, 250, 150});

  std::filesystem::create_directories(Path("jobs"));
  std::filesystem::copy_file(MAKER_JOB, Path("jobs/maker_job.gcode"));
  StartStreamer();

  pb::PlaybackServices services = HostServices(kTool);
  services.Metadata = [](const std::string&) -> common::Result<ma::GCodeMetadata> { return MakerMetadata(); };
  int code = -1;
  ASSERT_NO_FATAL_FAILURE(PlayToEnd("jobs/maker_job.gcode", Model(), services, code));
  ASSERT_EQ(code, 0) << ReadText("zelto.log").substr(0, 4000);
  EXPECT_TRUE(events_.empty()) << events_.front();

  // The body's 4.9 mm of extrusion at the material's 98 % flow; the host's E also took
  // the material's retraction of 0.5 mm and its unretraction of 0.4 mm, never the
  // job's 0.8 mm, which only tell where the job's E stands.
  EXPECT_NEAR(playback_->FilamentUsed->load(), 4.9 * 0.98, 1e-9);
  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  const Json position = th["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[3].get<double>(), 4.9 * 0.98 - 0.5 + 0.4, 1e-6) << th.dump();
  // The body ended at Z 0.2; the job's own M2 lifted 3 mm and parked the head at its
  // standby X and Y, and the end routine, which played no second M2, lowered the bed
  // 50 mm from there.
  EXPECT_NEAR(position[0].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[1].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[2].get<double>(), 53.2, 1e-9);
  EXPECT_EQ(th["homed_axes"], "xyz");
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), th["position"][3].get<double>() / kEStep, 1.0);
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);
  EXPECT_EQ(heaters->Heaters.at(kChamber).Target, 0);
  EXPECT_TRUE(client_->AcquireOwnership("e2e-next-owner"));
  EXPECT_TRUE(client_->ReleaseOwnership());
}

}  // namespace
