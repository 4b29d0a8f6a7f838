// The restore routine of a power-loss restart against a recording printer, judged by what
// the nozzle does: where it stands on its motor when the job's first move goes out, what
// that move extrudes, which nozzle heats and which one prints, and the job's part fan and
// speed factor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/gcode_player/module/playback/testing/offline_services.h"
#include "server/modules/gcode_player/module/playback/testing/transcript_queue.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using rec::Events;
using testing::TranscriptQueue;

// The number after `key` in `event` ("G1 X1.000000 Z0.850000" or "... Z=0.850000" and 'Z'
// give 0.85).
std::optional<double> Value(const std::string& event, char key) {
  auto at = event.find(std::string(" ") + key);
  if (at == std::string::npos) return std::nullopt;
  at += 2;
  if (at < event.size() && event[at] == '=') ++at;
  return std::strtod(event.c_str() + at, nullptr);
}

// A two-nozzle jet-switch head; a restore plays its job from the plan's start line.
class RestoreRoutineTest : public ::testing::Test {
 protected:
  RestoreRoutineTest() {
    char tmpl[] = "/tmp/restore-routine-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    streamer_ = rec::StartLineStreamer(dir_);
    material_profiles::cacher::MaterialCache().Clear();
    for (std::size_t tool = 0; tool < model_.GetAllTools().size(); ++tool) {
      material_profiles::cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                               gh::mrdq::testing::TestMaterial());
      speed_profiles::cacher::SpeedCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                         gh::mrdq::testing::TestSpeeds());
    }
  }
  ~RestoreRoutineTest() override {
    playback_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Restores `job` (a slicer job with `mrdq`) with `plan`; the exit code.
  int Restore(const RecoveryPlan& plan, const std::string& job, bool mrdq) {
    const std::string path = dir_ + "/job.gcode";
    std::ofstream(path, std::ios::trunc) << job;
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
    if (!printer_fault_.empty()) {
      printer_->SetFailure([fault = printer_fault_](std::string_view line) -> std::optional<common::Error> {
        if (!line.starts_with(fault)) return std::nullopt;
        return requests::RequestError{400, "refused", {}, nullptr}.ToError();
      });
    }
    PlaybackServices services = testing::OfflinePlaybackServices(dir_, &store_, mrdq);
    services.MakeLib = [this](const hwdata::Printer& p, std::shared_ptr<gh::services::IGCodePlayerControls> c) {
      gh::ActionsLibServices s = printer_->Services(&store_, &clock_);
      queue_ = std::make_shared<TranscriptQueue>(s.GCodeQueue);
      s.GCodeQueue = queue_;
      return std::shared_ptr<gh::ActionsLib>(gh::NewActionsLibWith(p, std::move(c), std::move(s)));
    };
    services.TrackerClock = &tracker_clock_;
    std::promise<int> exit;
    playback_ = std::make_unique<GCodePlayback>(path, model_, false, [&exit](int code) { exit.set_value(code); },
                                                services);
    playback_->SetRecovery(plan);
    if (!playback_->Start()) return -1;
    auto done = exit.get_future();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the playback did not end";
      std::abort();
    }
    return done.get();
  }
  Events Transcript() const { return queue_->Transcript(); }

  hwdata::Printer model_ = rec::JetSwitchPrinter(12);
  // A line the motion host refuses (its start); none when empty.
  std::string printer_fault_;
  std::string dir_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<rec::RecordingPrinter> printer_;
  storage::Storage store_;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  common::FakeClock tracker_clock_;
  std::shared_ptr<TranscriptQueue> queue_;
  std::unique_ptr<GCodePlayback> playback_;
};

// Where the nozzle stands on its motor at the job's first move, and what that move
// extrudes, against what a print without the cut sends for the same line: the job's Z
// with the stored offsets added (the live adjustment and the tool's own), over the plate
// for a layer restore, and E times the material's flow for a slicer job. The plain job's
// part fan and both dialects' speed factor come back before it.
TEST_F(RestoreRoutineTest, TheFirstMoveGoesOnAtTheJobsHeightWithItsExtrusion) {
  struct Case {
    const char* name;
    bool mrdq;
    bool layer;
    double z_offset;  // the live adjustment kept for good
    int tool;
    double tool_z_offset;
  };
  const Case cases[] = {
      {"plain, model", false, false, 0, 0, 0},
      {"plain, model, offset", false, false, -0.15, 0, 0},
      {"plain, model, tool 1 with its own offset", false, false, 0.1, 1, -0.05},
      {"plain, layer", false, true, 0, 0, 0},
      {"plain, layer, offset", false, true, -0.15, 0, 0},
      {"plain, layer, tool 1 with its own offset", false, true, 0.1, 1, -0.05},
      {"slicer, model", true, false, 0, 0, 0},
      {"slicer, model, offset", true, false, -0.15, 0, 0},
      {"slicer, model, tool 1 with its own offset", true, false, 0.1, 1, -0.05},
      {"slicer, layer, offset", true, true, -0.15, 0, 0},
      {"slicer, layer, tool 1 with its own offset", true, true, 0.1, 1, -0.05},
  };
  // The cut fell in the layer at Z 10 printed on the top of the layer below, 9.8.
  constexpr double kCutZ = 10, kLayerBase = 9.8, kCutE = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.SaveZOffset(c.z_offset));
    ASSERT_TRUE(store_.SaveToolZOffset(1, c.tool_z_offset));
    ASSERT_TRUE(store_.SaveCurrentTool(c.tool));
    RecoveryPlan plan;
    plan.Mode = c.layer ? kRecoveryModeLayer : kRecoveryModeModel;
    plan.StartLine = 3;
    plan.Layer = 50;
    plan.LayerZ = kLayerBase;
    plan.CurrentTool = c.tool;
    plan.Position = {50, 60, kCutZ, kCutE};
    plan.ToolTemperatures = {{c.tool, 215}};
    plan.AbsoluteXYZ = plan.AbsoluteE = true;
    plan.FanSpeed = 255;
    plan.SpeedFactor = 150;
    const std::string first = c.layer ? "G1 X51 Z10 E301 F1200" : "G1 X51 E301 F1200";
    ASSERT_EQ(Restore(plan, "M532 L50\nG1 X1\n" + first + "\nG1 X52 E302\n", c.mrdq), kExitEnded);
    const Events t = Transcript();
    // The offsets the job's moves add; a full homing has measured tool 1's own again.
    const double offset = store_.GetZOffset() + (c.tool == 1 ? store_.GetToolZOffset(1) : 0);
    if (!c.layer) {
      EXPECT_EQ(offset, c.z_offset + (c.tool == 1 ? c.tool_z_offset : 0));
    }

    // The restore's own lines, up to the job's first one.
    const auto job = std::find_if(t.begin(), t.end(), [](const std::string& e) { return e.starts_with("3 "); });
    ASSERT_NE(job, t.end());
    const Events restore(t.begin(), job);
    // A restored print starts unretracted with arcs in the XY plane too, as a fresh one.
    EXPECT_EQ(rec::Count(restore, "0 line: SET_RETRACTION"), 1u);
    EXPECT_EQ(rec::Count(restore, "0 line: G17"), 1u);
    // The last position the restore declares (a homing declares its own before).
    const auto declared = rec::Matching(restore, "0 line: SET_KINEMATIC_POSITION Z=");
    ASSERT_FALSE(declared.empty());
    const double d = *Value(declared.back(), 'Z');
    // In the model Z is never homed (onto the print): the one Z the restore declares.
    if (!c.layer) {
      EXPECT_EQ(declared.size(), 1u);
      EXPECT_EQ(rec::Count(restore, "0 line: PROBE"), 0u);
    }
    // Nothing moves before the nozzle is hot.
    const auto heated = std::find_if(restore.begin(), restore.end(), [](const std::string& e) {
      return e.starts_with("0 line: SET_HEATER_TEMPERATURE HEATER=tool_") && e.ends_with("TARGET=215");
    });
    const auto moved = std::find_if(restore.begin(), restore.end(), [](const std::string& e) {
      return e.find(" move: ") != std::string::npos || e.starts_with("0 line: G1 ") || e.starts_with("0 line: G0 ");
    });
    EXPECT_LT(heated - restore.begin(), moved - restore.begin());
    // What the motor stood at when the position was declared: where the cut left it (the
    // job's Z went out with the offsets), or after the homing on the plate, the nozzle's
    // last absolute move (the homing counts the plate as 0).
    double motor = kCutZ + offset;
    if (c.layer) {
      const auto at = std::find(restore.begin(), restore.end(), declared.back());
      std::optional<double> last;
      for (auto it = restore.begin(); it != at; ++it) {
        if (it->starts_with("0 move: G1") && Value(*it, 'Z')) last = Value(*it, 'Z');
      }
      ASSERT_TRUE(last) << "no move onto the plate before the position was declared";
      motor = *last;
    }
    const auto moves = rec::Matching(Events(job, t.end()), "3 move:");
    ASSERT_EQ(moves.size(), 1u);
    // Model: the head went back down to where it stood; the first move keeps that Z.
    // Layer: the move onto the layer, 0.2 over the plate, with the offset as on a fresh
    // print's first layer.
    const double z_sent = c.layer ? *Value(moves[0], 'Z') : *Value(rec::Matching(restore, "0 move: G1 Z").back(), 'Z');
    const double want = c.layer ? kCutZ - kLayerBase + offset : kCutZ + offset;
    EXPECT_NEAR(motor + (z_sent - d), want, 1e-6) << declared.back() << " / " << moves[0];

    // E: the first move extrudes its own millimetre, by the material's flow.
    const auto reset = rec::Matching(restore, "0 line: G92 E");
    ASSERT_FALSE(reset.empty());
    const double flow = c.mrdq ? 0.98 : 1;
    EXPECT_NEAR(*Value(moves[0], 'E') - *Value(reset.back(), 'E'), 1 * flow, 1e-6) << reset.back() << " / " << moves[0];

    // The part fan of a plain job, after the nozzle is back; a slicer job's restore sets
    // its own model fan.
    const auto fan = std::find(restore.begin(), restore.end(), "0 line: M106 S255.000000");
    EXPECT_EQ(fan != restore.end(), !c.mrdq);
    if (fan != restore.end()) {
      EXPECT_GT(fan - restore.begin(), std::find(restore.begin(), restore.end(), declared.back()) - restore.begin());
    }
    EXPECT_EQ(playback_->GetSpeedFactor(), 1.5);
    if (!c.mrdq) {
      EXPECT_EQ(Value(moves[0], 'F'), 1800) << "the restore's slow feed rate, by the job's factor";
    }
  }
}

// A restore that fails at any of its steps ends the print with the motion host's code and
// switches the heaters off; the part fan, which the restore switches on last, is not on.
TEST_F(RestoreRoutineTest, AFailedStepSwitchesTheHeatersOff) {
  for (const char* refused : {"SET_KINEMATIC_POSITION Z=", "G1 Z10.000000 F600", "M106 S255"}) {
    SCOPED_TRACE(refused);
    printer_fault_ = refused;
    RecoveryPlan plan;
    plan.Mode = kRecoveryModeModel;
    plan.StartLine = 2;
    plan.Position = {50, 60, 10, 0};
    plan.ToolTemperatures = {{0, 215}};
    plan.FanSpeed = 255;
    ASSERT_EQ(Restore(plan, "G1 X1\nG1 X2\n", false), 400);
    const Events t = Transcript();
    EXPECT_EQ(rec::Count(t, "2 "), 0u) << "the job did not go on";
    EXPECT_EQ(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
    const auto fan = std::find(t.begin(), t.end(), "0 line: M106 S255.000000");
    EXPECT_TRUE(fan == t.end() || std::string(refused) == "M106 S255") << "the fan went on before a failure";
  }
}

// The nozzle that heats is the one that prints: the plan's tool, its partner when tools 0
// and 1 are swapped (the plan's temperatures come keyed by the nozzle), and with hot swap
// the nozzle in the head, which takes the plan's temperature along and wins over the
// swap.
TEST_F(RestoreRoutineTest, TheNozzleThatHeatsIsTheOneThatPrints) {
  struct Case {
    const char* name;
    bool inverted, hotswap;
    int in_head;
    std::map<int, double> temperatures;
    int nozzle;
  };
  const Case cases[] = {
      {"the plan's tool", false, false, 1, {{0, 215}}, 0},
      {"tools swapped", true, false, 0, {{1, 215}}, 1},
      {"hot swap", false, true, 1, {{0, 215}}, 1},
      {"hot swap, tools swapped, the partner in the head", true, true, 1, {{1, 215}}, 1},
      {"hot swap, tools swapped, the plan's nozzle's partner in the head", true, true, 0, {{1, 215}}, 0},
      {"hot swap, tools swapped, the temperature under the nozzle in the head", true, true, 0, {{0, 215}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.SetToolhead0InvertedState(c.inverted));
    ASSERT_TRUE(store_.SetHotswapState(c.hotswap));
    ASSERT_TRUE(store_.SaveCurrentTool(c.in_head));
    RecoveryPlan plan;
    plan.Mode = kRecoveryModeModel;
    plan.StartLine = 2;
    plan.Position = {50, 60, 10, 0};
    plan.ToolTemperatures = c.temperatures;
    plan.CurrentTool = 0;
    ASSERT_EQ(Restore(plan, "G1 X1\nG1 X2\n", false), kExitEnded);
    const Events t = Transcript();
    const auto heats = rec::Matching(t, "0 line: SET_HEATER_TEMPERATURE HEATER=tool_");
    ASSERT_EQ(heats.size(), 1u) << "one nozzle heats";
    EXPECT_EQ(heats[0], common::Sprintf("0 line: SET_HEATER_TEMPERATURE HEATER=tool_%d TARGET=215", c.nozzle));
    const auto active = rec::Matching(t, "0 line: ACTIVATE_EXTRUDER");
    ASSERT_FALSE(active.empty());
    EXPECT_EQ(active.back(), common::Sprintf("0 line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_%d\"", c.nozzle));
    EXPECT_EQ(store_.GetCurrentTool(), c.nozzle);
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
