// A print cut off at the moments where the printer itself has lifted the nozzle, and
// restored in the model, against the same job printed without the cut: for every job
// line after the restart, the height the nozzle stands at on its motor after each move,
// where the move goes in X and Y and what it feeds. The motor is followed through
// everything sent: a declared position (SET_KINEMATIC_POSITION, G92) moves no motor, a
// move moves it by its difference to the declared position. The power cut keeps the
// motor where it stood; the restored print declares where it is. A print paused and
// resumed without a cut is held against the same measure from the line after the pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/gcode_player/module/playback/testing/offline_services.h"
#include "server/modules/gcode_player/module/playback/testing/transcript_queue.h"
#include "server/modules/gcode_player/recovery/recovery_scan.h"
#include "server/modules/power_restore/models/lift_record.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using rec::Events;
using testing::TranscriptQueue;

// The motor of Z and the extruder as the transcript drives them, and where X and Y are
// declared to stand.
struct Motor {
  double z = 0, declared_z = 0, declared_e = 0, x = 0, y = 0;
  bool relative = false, relative_e = false;
};

struct Move {
  double z = 0, fed = 0, x = 0, y = 0;
};

// Job line -> its moves.
using Moves = std::map<std::uint32_t, std::vector<Move>>;

// Word and parameters ("X1.5" or "Z=1.5" as 'X' -> 1.5) of a line.
std::pair<std::string, std::map<char, double>> Words(const std::string& text) {
  std::istringstream in(text);
  std::string word, part;
  in >> word;
  std::map<char, double> params;
  while (in >> part) {
    if (part.empty()) continue;
    std::size_t at = 1;
    if (at < part.size() && part[at] == '=') ++at;
    char* end = nullptr;
    const double v = std::strtod(part.c_str() + at, &end);
    if (end != part.c_str() + at) params[static_cast<char>(std::toupper(part[0]))] = v;
  }
  return {word, params};
}

// Drives the motor by one event ("<n> line: ..." or "<n> move: ..."); a move of a job
// line is added to `moves`.
void Drive(Motor& m, const std::string& event, Moves* moves) {
  const auto colon = event.find(": ");
  if (colon == std::string::npos) return;
  const std::string head = event.substr(0, colon);
  const auto space = head.find(' ');
  if (space == std::string::npos) return;
  const std::string kind = head.substr(space + 1);
  if (kind != "line" && kind != "move") return;
  const std::uint32_t line = static_cast<std::uint32_t>(std::strtoul(head.c_str(), nullptr, 10));
  const auto [word, p] = Words(event.substr(colon + 2));
  if (word == "G90" || word == "G91") {
    m.relative = word == "G91";
  } else if (word == "M82" || word == "M83") {
    m.relative_e = word == "M83";
  } else if (word == "SET_KINEMATIC_POSITION" || word == "G92") {
    if (p.count('Z')) m.declared_z = p.at('Z');
    if (p.count('E')) m.declared_e = p.at('E');
    if (p.count('X')) m.x = p.at('X');
    if (p.count('Y')) m.y = p.at('Y');
  } else if (word == "G0" || word == "G1" || word == "G2" || word == "G3") {
    Move out;
    if (p.count('X')) m.x = m.relative ? m.x + p.at('X') : p.at('X');
    if (p.count('Y')) m.y = m.relative ? m.y + p.at('Y') : p.at('Y');
    if (p.count('Z')) {
      const double to = m.relative ? m.declared_z + p.at('Z') : p.at('Z');
      m.z += to - m.declared_z;
      m.declared_z = to;
    }
    if (p.count('E')) {
      const double to = m.relative_e ? m.declared_e + p.at('E') : p.at('E');
      out.fed = to - m.declared_e;
      m.declared_e = to;
    }
    out.z = m.z;
    out.x = m.x;
    out.y = m.y;
    if (moves != nullptr && line != 0) (*moves)[line].push_back(out);
  }
}

// The last job line the transcript sent something for: the line the motion host's dump
// keeps.
std::uint32_t LastJobLine(const Events& t) {
  std::uint32_t last = 0;
  for (const auto& e : t) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::strtoul(e.c_str(), nullptr, 10));
    if (n != 0 && (e.find(" line: ") != std::string::npos || e.find(" move: ") != std::string::npos)) last = n;
  }
  return last;
}

class CutPointsTest : public ::testing::Test {
 protected:
  CutPointsTest() {
    char tmpl[] = "/tmp/cut-points-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    persist_ = dir_ + "/persist";
    std::filesystem::create_directories(persist_);
    streamer_ = rec::StartLineStreamer(dir_);
    material_profiles::cacher::MaterialCache().Clear();
    // Both tools of the two-tool printer some cases print on.
    for (std::size_t tool = 0; tool < 2; ++tool) {
      material_profiles::cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                               gh::mrdq::testing::TestMaterial());
      speed_profiles::cacher::SpeedCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                         gh::mrdq::testing::TestSpeeds());
    }
  }
  ~CutPointsTest() override {
    playback_.reset();
    std::filesystem::remove_all(dir_);
  }

  // What the cut left: everything sent up to it and the lift record.
  struct Cut {
    Events sent;
    std::optional<power_restore::LiftRecord> lift;
  };

  // Where the print is cut: paused at `line` (the pause asked at its `action`-th action,
  // from 1, or at its first), before the `action`-th action of `line`, or as the printer
  // receives `event` (the first one after `line` has begun). A print `resumed` is paused
  // so and resumed instead of cut.
  struct At {
    std::uint32_t line = 0;
    int action = 0;
    bool paused = false;
    const char* event = nullptr;
    bool resumed = false;
  };

  // Plays `job` to its end (no `at`) or to the cut; the transcript, or what the cut left.
  Cut Print(const std::string& job, bool mrdq, std::optional<At> at, std::optional<RecoveryPlan> plan = {}) {
    playback_.reset();
    const std::string path = dir_ + "/job.gcode";
    std::ofstream(path, std::ios::trunc) << job;
    auto state = rec::DefaultState(model_);
    state.track_toolhead = true;
    auto cut = std::make_shared<std::promise<Cut>>();
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // The printer's events come from the playback's thread and from its side tasks (the
    // dwell beside the cleaner): the cut is taken once, whichever comes first.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::function<void(const std::string&)> sink;
    if (at && at->event != nullptr) {
      sink = [this, event = std::string(at->event), cut, armed, taken](const std::string& e) {
        if (!*armed || e != event || taken->exchange(true)) return;
        cut->set_value(Taken());
        playback_->Cancel();
      };
    }
    printer_ = std::make_unique<rec::RecordingPrinter>(state, sink);
    PlaybackServices services = testing::OfflinePlaybackServices(dir_, &store_, mrdq);
    services.MakeLib = [this, at, cut, seen, armed](const hwdata::Printer& p,
                                             std::shared_ptr<gh::services::IGCodePlayerControls> c) {
      gh::ActionsLibServices s = printer_->Services(&store_, &clock_);
      queue_ = std::make_shared<TranscriptQueue>(s.GCodeQueue);
      s.GCodeQueue = queue_;
      actions_.clear();
      queue_->OnLine = [this, at, cut, seen, armed](std::uint32_t line) {
        ++actions_[line];
        if (!at || line != at->line) return;
        const int n = ++*seen;
        if (at->paused && n == std::max(1, at->action)) playback_->Pause();
        if (at->event != nullptr) {
          *armed = true;
          return;
        }
        if (!at->paused && n == at->action) {
          cut->set_value(Taken());
          playback_->Cancel();
        }
      };
      return std::shared_ptr<gh::ActionsLib>(gh::NewActionsLibWith(p, std::move(c), std::move(s)));
    };
    services.TrackerClock = &tracker_clock_;
    std::promise<int> exit;
    playback_ = std::make_unique<GCodePlayback>(path, model_, false, [&exit](int code) { exit.set_value(code); },
                                                services);
    playback_->PersistantPath = persist_;
    if (plan) playback_->SetRecovery(*plan);
    EXPECT_TRUE(playback_->Start());
    if (at && at->paused && at->event == nullptr) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!playback_->IsPaused()) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "no pause";
          std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (at->resumed) {
        playback_->Resume();
      } else {
        cut->set_value(Taken());
        playback_->Cancel();
      }
    }
    auto done = exit.get_future();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the playback did not end";
      std::abort();
    }
    const int code = done.get();
    if (!at || at->resumed) {
      EXPECT_EQ(code, kExitEnded);
      return {queue_->Transcript(), std::nullopt};
    }
    auto left = cut->get_future();
    if (left.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the print never got to the cut";
      return {};
    }
    return left.get();
  }

  Cut Taken() const {
    auto lift = power_restore::RecalledLift(persist_);
    EXPECT_TRUE(lift) << (lift ? "" : lift.error().Message());
    return {queue_->Transcript(), lift ? *lift : std::nullopt};
  }

  // The restart plan a restore in the model makes of the cut, as power-loss restore makes
  // it: none when the lift record says the nozzle was on its way.
  std::optional<RecoveryPlan> PlanOf(const Cut& cut, bool mrdq) {
    const std::uint32_t line = LastJobLine(cut.sent);
    auto scan = recovery::AnalyzeRecoveryState(dir_ + "/job.gcode", line, 0);
    EXPECT_TRUE(scan) << (scan ? "" : scan.error().Message());
    if (!scan) return std::nullopt;
    RecoveryPlan plan;
    plan.Mode = kRecoveryModeModel;
    plan.StartLine = scan->StartLine;
    plan.Layer = scan->Layer;
    plan.LayerZ = scan->LayerZ;
    plan.Position = {scan->X, scan->Y, scan->Z, scan->E};
    plan.ToolTemperatures = mrdq ? std::map<int, double>{{0, 215}} : scan->ToolTemperatures;
    plan.CurrentTool = scan->CurrentTool;
    plan.AbsoluteXYZ = scan->AbsoluteXYZ;
    plan.AbsoluteE = scan->AbsoluteE;
    if (const auto at = power_restore::LiftAtCut(cut.lift, scan->StartLine, false)) {
      if (!at->lift) return std::nullopt;
      plan.ZLift = at->base_z + *at->lift - scan->Z;
    }
    if (mrdq) {
      if (scan->StartLineHops) return std::nullopt;
      if (scan->ZHopped) plan.ZHop = gh::mrdq::testing::TestMaterial().ZHopMm;
    }
    return plan;
  }

  // The moves of every job line after `after`, the motor starting from `from`.
  static Moves MovesAfter(const Events& t, std::uint32_t after, Motor from = {}) {
    Moves all;
    for (const auto& e : t) Drive(from, e, &all);
    Moves out;
    for (auto& [line, moves] : all) {
      if (line > after) out[line] = std::move(moves);
    }
    return out;
  }

  // Compares line by line; the first difference is named.
  static void ExpectSame(const Moves& restored, const Moves& free) {
    ASSERT_EQ(restored.size(), free.size()) << "the same job lines move";
    for (const auto& [line, want] : free) {
      const auto it = restored.find(line);
      ASSERT_NE(it, restored.end()) << "line " << line;
      ASSERT_EQ(it->second.size(), want.size()) << "line " << line;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(it->second[i].z, want[i].z, 1e-6) << "the nozzle's height at line " << line << " move " << i;
        EXPECT_NEAR(it->second[i].fed, want[i].fed, 1e-6) << "the feed at line " << line << " move " << i;
        EXPECT_NEAR(it->second[i].x, want[i].x, 1e-6) << "X at line " << line << " move " << i;
        EXPECT_NEAR(it->second[i].y, want[i].y, 1e-6) << "Y at line " << line << " move " << i;
      }
    }
  }

  // The motor each time the queue is given free (a pause, the end), and as the last job
  // line before it had left it.
  struct Release {
    Motor before, at;
  };
  static std::vector<Release> Releases(const Events& t) {
    std::vector<Release> out;
    Motor m, line_end;
    for (const auto& e : t) {
      if (e == "release") {
        out.push_back({line_end, m});
        continue;
      }
      Drive(m, e, nullptr);
      if (std::strtoul(e.c_str(), nullptr, 10) != 0) line_end = m;
    }
    return out;
  }

  hwdata::Printer model_ = rec::SimplePrinter();
  // How many actions each job line played in the last print.
  std::map<std::uint32_t, int> actions_;
  std::string dir_, persist_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<rec::RecordingPrinter> printer_;
  storage::Storage store_;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  common::FakeClock tracker_clock_;
  std::shared_ptr<TranscriptQueue> queue_;
  std::unique_ptr<GCodePlayback> playback_;
};

// A plain job, absolute and relative E.
const char kPlainAbsolute[] =
    "G90\nM82\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E2\nG1 X20 Y20 E3\nG1 Z0.8\nG1 X10 Y20 E4\n"
    "G1 X10 Y10 E5\n";
const char kPlainRelative[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E1\nG1 X20 Y20 E1\nG1 Z0.8\nG1 X10 Y20 E1\n"
    "G1 X10 Y10 E1\n";

// Line 7 sends nothing to the motion host of its own.
const char kPlainSilent[] =
    "G90\nM82\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E2\nM220 S100\nG1 X20 Y20 E3\nG1 Z0.8\n"
    "G1 X10 Y20 E4\n";
// A slicer job: its header up to M82, then the same lines.
const char kSlicerAbsolute[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E2\nG1 X20 Y20 E3\nG1 Z0.8\n"
    "G1 X10 Y20 E4\nG1 X10 Y10 E5\n";
const char kSlicerRelative[] =
    "T10\nM82\nG90\nM83\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E1\nG1 X20 Y20 E1\nG1 Z0.8\n"
    "G1 X10 Y20 E1\nG1 X10 Y10 E1\n";

// A slicer job whose second layer comes too soon: the layer change dwells beside the
// cleaner, lifted 1 mm (line 9 is the second layer's mark).
const char kSlicerDwellAbsolute[] =
    "T10\nM82\nG90\nG92 E0\nM532 L1 Z0.6\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E2\nM532 L2 Z0.8\n"
    "G1 Z0.8\nG1 X20 Y20 E3\nG1 X10 Y20 E4\n";
const char kSlicerDwellRelative[] =
    "T10\nM82\nG90\nM83\nM532 L1 Z0.6\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E1\nM532 L2 Z0.8\n"
    "G1 Z0.8\nG1 X20 Y20 E1\nG1 X10 Y20 E1\n";
// A slicer job that hops over a travel: up at line 7, two travels, down at line 10.
const char kSlicerHopAbsolute[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG10 Z\nG0 X30 Y30\nG0 X40 Y30\nG11 Z0.6\n"
    "G1 X50 Y30 E2\nG1 X50 Y40 E3\n";
const char kSlicerHopRelative[] =
    "T10\nM82\nG90\nM83\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG10 Z\nG0 X30 Y30\nG0 X40 Y30\nG11 Z0.6\n"
    "G1 X50 Y30 E1\nG1 X50 Y40 E1\n";
// A plain job that changes its tool at line 6.
const char kPlainToolChange[] =
    "G90\nM82\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nT0\nG1 X20 Y10 E2\nG1 X20 Y20 E3\n";

// A plain job in relative coordinates (E too, as G91 makes it on the motion host).
const char kPlainRelativeXYZ[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG91\nG1 X10 E1\nG1 Y10 E1\nG1 Z0.2\nG1 X-10 E1\n"
    "G1 Y-10 E1\n";
// A slicer job on two tools that changes to the second at line 8: the tool is cold and
// heats at its cleaner, or warm (M109 waits for it) and is lifted by the material's hop.
const char kSlicerColdToolChange[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG1 X20 Y10 E2\nT11\nG1 X20 Y20 E3\n"
    "G1 X10 Y20 E4\n";
const char kSlicerWarmToolChange[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nM109 T1\nT11\nG1 X20 Y20 E2\n"
    "G1 X10 Y20 E3\n";

// Jobs in relative coordinates and their absolute twins, line for line (a G90 where the
// relative job has its G91): a plain one changes to tool 1 at line 7, directly or
// through the cleaner; the slicer's layer change at line 10 dwells beside the cleaner.
const char kPlainRelativeToolChange[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG91\nT1\nG1 X10 E1\nG1 Y10 E1\nG1 Z0.2\nG1 X-10 E1\n";
const char kPlainAbsoluteToolChange[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG90\nT1\nG1 X20 Y10 E1\nG1 X20 Y20 E1\nG1 Z0.8\n"
    "G1 X10 Y20 E1\n";
const char kPlainRelativeCleanerChange[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG91\nT11\nG1 X10 E1\nG1 Y10 E1\nG1 Z0.2\nG1 X-10 E1\n";
const char kPlainAbsoluteCleanerChange[] =
    "G90\nM83\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG90\nT11\nG1 X20 Y10 E1\nG1 X20 Y20 E1\nG1 Z0.8\n"
    "G1 X10 Y20 E1\n";
// The slicer's warm change at line 9 passes the cleaner for the new tool's purge.
const char kSlicerRelativeWarmToolChange[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG91\nM109 T1\nT11\nG1 X10 Y10 E2\nG1 X-10 E3\n";
const char kSlicerAbsoluteWarmToolChange[] =
    "T10\nM82\nG90\nG92 E0\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG90\nM109 T1\nT11\nG1 X20 Y20 E2\nG1 X10 Y20 E3\n";
const char kSlicerDwellRelativeXYZ[] =
    "T10\nM82\nG90\nG92 E0\nM532 L1 Z0.6\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG91\nG1 X10 E2\nM532 L2 Z0.8\n"
    "G1 Z0.2\nG1 Y10 E3\nG1 X-10 E4\n";
const char kSlicerDwellAbsoluteTwin[] =
    "T10\nM82\nG90\nG92 E0\nM532 L1 Z0.6\nG1 Z0.6 F600\nG1 X10 Y10 E1 F1200\nG90\nG1 X20 Y10 E2\nM532 L2 Z0.8\n"
    "G1 Z0.8\nG1 X20 Y20 E3\nG1 X10 Y20 E4\n";

TEST_F(CutPointsTest, ARestoreInTheModelGoesOnAtTheJobsHeightWhateverHadLiftedTheNozzle) {
  struct Case {
    const char* name;
    const char* job;
    bool mrdq;
    At at;
    // Where the nozzle stood is not known: only the layer restore, on the plate, runs.
    bool layer_only = false;
    // On the jet-switch head with two tools.
    bool two_tools = false;
    // Paused at each action of the line in turn.
    bool each_action = false;
    // Once the line has sent this, the height over the job is not known (the tool
    // change's own lift, the other nozzle): only the layer restore is offered.
    const char* layer_only_after = nullptr;
    // Printed without a cut, the job goes where this one goes, line for line after
    // `twin_after`.
    const char* twin = nullptr;
    std::uint32_t twin_after = 0;
  };
  const Case cases[] = {
      {"plain, absolute E, paused", kPlainAbsolute, false, {6, 0, true}},
      {"plain, relative E, paused", kPlainRelative, false, {6, 0, true}},
      {"slicer, absolute E, paused", kSlicerAbsolute, true, {7, 0, true}},
      {"slicer, relative E, paused", kSlicerRelative, true, {7, 0, true}},
      {"plain, paused after a line that sends nothing", kPlainSilent, false, {7, 0, true}},
      {"plain, the pause's park lifting", kPlainAbsolute, false, {6, 0, true, "line: G0 Z3.000000 F600.000000"}, true},
      {"slicer, absolute E, during the dwell", kSlicerDwellAbsolute, true, {9, 0, false, "sleep: 1000 ms"}},
      {"slicer, relative E, during the dwell", kSlicerDwellRelative, true, {9, 0, false, "sleep: 1000 ms"}},
      {"slicer, the dwell's lift going up", kSlicerDwellAbsolute, true, {9, 0, false, "line: G0 Z1.000000 F600.000000"},
       true},
      {"slicer, the dwell's lift going down", kSlicerDwellAbsolute, true,
       {9, 0, false, "line: G0 Z-1.000000 F600.000000"}, true},
      {"plain, during a tool change", kPlainToolChange, false, {6, 0, false, "line: G0 Z0.500000 F1200.000000"}, true},
      {"slicer, absolute E, on a hopped travel", kSlicerHopAbsolute, true, {9, 1}},
      {"slicer, relative E, on a hopped travel", kSlicerHopRelative, true, {9, 1}},
      {"slicer, the hop lifting", kSlicerHopAbsolute, true, {8, 1}, true},
      {"slicer, the hop lowering", kSlicerHopAbsolute, true, {11, 1}, true},
      {"slicer, paused on a hopped travel", kSlicerHopAbsolute, true, {8, 0, true}},
      {"plain, relative XYZ, paused", kPlainRelativeXYZ, false, {8, 0, true}},
      {"slicer, a cold tool's change, paused", kSlicerColdToolChange, true, {8, 0, true}, false, true, true,
       "line: SET_PIN PIN=TH0_SW VALUE=1"},
      {"slicer, a warm tool's change, paused", kSlicerWarmToolChange, true, {8, 0, true}, false, true, true,
       "line: G0 Z0.300000 F1200.000000"},
      // Resumed, not cut: the job goes on as without the pause.
      {"plain, relative XYZ, resumed", kPlainRelativeXYZ, false, {8, 0, true, nullptr, true}},
      {"plain, absolute XYZ, resumed", kPlainAbsolute, false, {6, 0, true, nullptr, true}},
      {"slicer, resumed on a hopped travel", kSlicerHopAbsolute, true, {8, 0, true, nullptr, true}},
      {"slicer, a cold tool's change, resumed", kSlicerColdToolChange, true, {8, 0, true, nullptr, true}, false, true,
       true},
      {"slicer, a warm tool's change, resumed", kSlicerWarmToolChange, true, {8, 0, true, nullptr, true}, false, true,
       true},
      // In relative coordinates the printer's own moves still go where the job's twin in
      // absolute ones has them: the switch's travel, the pass over the cleaner and its
      // way back, the dwell's way back.
      // The absolute twin's switch travels toward its next move's end, the relative job's
      // stays over where its next move starts.
      {"plain, relative XYZ, a tool change, resumed", kPlainRelativeToolChange, false, {7, 0, true, nullptr, true},
       false, true, true, nullptr, kPlainAbsoluteToolChange, 7},
      {"plain, relative XYZ, a change through the cleaner, resumed", kPlainRelativeCleanerChange, false,
       {7, 0, true, nullptr, true}, false, true, true, nullptr, kPlainAbsoluteCleanerChange},
      {"slicer, relative XYZ, during the dwell", kSlicerDwellRelativeXYZ, true, {10, 0, false, "sleep: 1000 ms"}, false,
       false, false, nullptr, kSlicerDwellAbsoluteTwin},
      {"slicer, relative XYZ, a warm tool's change, resumed", kSlicerRelativeWarmToolChange, true,
       {9, 0, true, nullptr, true}, false, true, true, nullptr, kSlicerAbsoluteWarmToolChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = c.two_tools ? rec::JetSwitchPrinter(12) : rec::SimplePrinter();
    const Cut free = Print(c.job, c.mrdq, std::nullopt);
    const geometry::Point3D standby = model_.StandbyPosition;
    // The end routine's park stands at the standby point, whatever mode the job left.
    const auto ended = Releases(free.sent);
    ASSERT_FALSE(ended.empty());
    EXPECT_NEAR(ended.back().at.x, standby.X, 1e-6) << "the end's park";
    EXPECT_NEAR(ended.back().at.y, standby.Y, 1e-6) << "the end's park";
    const int actions = actions_[c.at.line];
    ASSERT_GT(actions, 0);
    if (c.twin != nullptr) {
      const Cut twin = Print(c.twin, c.mrdq, std::nullopt);
      SCOPED_TRACE("against the absolute twin");
      ExpectSame(MovesAfter(free.sent, c.twin_after), MovesAfter(twin.sent, c.twin_after));
    }
    for (int action = c.each_action ? 1 : c.at.action; action <= (c.each_action ? actions : c.at.action); ++action) {
      SCOPED_TRACE(common::Sprintf("paused at action %d of %d", action, actions));
      At at = c.at;
      at.action = action;
      if (at.resumed) {
        const Cut resumed = Print(c.job, c.mrdq, at);
        // The park stands at the standby point, 3 mm over where the nozzle stood.
        const auto released = Releases(resumed.sent);
        ASSERT_GE(released.size(), 2u);
        EXPECT_NEAR(released.front().at.x, standby.X, 1e-6) << "the pause's park";
        EXPECT_NEAR(released.front().at.y, standby.Y, 1e-6) << "the pause's park";
        EXPECT_NEAR(released.front().at.z, released.front().before.z + 3, 1e-6) << "the pause's park";
        ExpectSame(MovesAfter(resumed.sent, at.line), MovesAfter(free.sent, at.line));
        continue;
      }
      const Cut cut = Print(c.job, c.mrdq, at);
      ASSERT_FALSE(cut.sent.empty());
      const auto plan = PlanOf(cut, c.mrdq);
      const bool layer_only =
          c.layer_only || (c.layer_only_after != nullptr &&
                           std::find(cut.sent.begin(), cut.sent.end(),
                                     common::Sprintf("%d %s", at.line, c.layer_only_after)) != cut.sent.end());
      if (layer_only) {
        EXPECT_FALSE(plan) << "no model restore";
        continue;
      }
      ASSERT_TRUE(plan) << "the model restore is offered";
      Motor motor;
      for (const auto& e : cut.sent) Drive(motor, e, nullptr);
      const Cut restored = Print(c.job, c.mrdq, std::nullopt, plan);
      // The restart line plays again from where the line before it left the nozzle;
      // every line after it must go out as without the cut.
      ExpectSame(MovesAfter(restored.sent, plan->StartLine, Motor{motor.z}), MovesAfter(free.sent, plan->StartLine));
    }
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
