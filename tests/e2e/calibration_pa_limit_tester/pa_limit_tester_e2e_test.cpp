// The development pressure-advance tester of the printer server end to end: started and
// answered through the server's own services module ("/start", "/interact") as the
// touchscreen does, with the server's catalogue, material profiles, heating, homing
// (type 14's stall homing of X and Y and the load cell's calibration and Z homing) and
// purge, on the real zelto against the simulated board of printer type 14. What the run
// leaves is read where it lands: the two sample files in the server's own temporary
// folder, the board's record of the step commands that printed the 41 lines, and the
// heaters. The world is that of the template prints (template_world.h), with the melt's
// back-pressure on the load cell, so that the load cell's samples show the lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/pa_limit_tester/pa_tester.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/support/procedure_faults.h"
#include "tests/e2e/calibration_template_prints/template_world.h"

namespace e2e::pa_limit_tester {
namespace {

using common::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace svc = varnod::modules::services;
namespace tester = varnod::modules::services::calibration::pa_limit_tester;
namespace world = e2e::services;
namespace maintenance = e2e::maintenance;

// Where the server keeps its own temporary files, and the tester's two files in it.
constexpr char kPrivateFolder[] = "/tmp/dravserver/services";
const std::string kLoadCellFile = std::string(kPrivateFolder) + "/pa_run_lc.json";
const std::string kEncoderFile = std::string(kPrivateFolder) + "/pa_run_enc0.json";

// The pattern as the tester lays it out in type 14's print volume: 41 lines 60 mm long
// at 45°, 2 mm apart, centred; line 0 starts at (x0, y0), line j 2·j mm further across.
const double kC = std::cos(std::numbers::pi / 4), kS = std::sin(std::numbers::pi / 4);
constexpr int kLines = 41;
struct PatternStart {
  double x0 = 0, y0 = 0;
};
PatternStart PatternIn(const varnod::hwdata::Printer& p) {
  const double width = 80 * kS + 60 * kC, height = 80 * kC + 60 * kS;
  return {0.5 * (p.PrintVolume.MaxX - width) + 80 * kS, 0.5 * (p.PrintVolume.MaxY - height)};
}
// The filament of one line: three 20 mm segments of 0.08 mm² for 1.75 mm filament,
// scaled by the profile's flow (percent).
double LineFilament(double flow) { return 3 * 20 * 0.08 / (std::numbers::pi * 0.875 * 0.875) * flow / 100; }

// The melt's back-pressure on the load cell: the shared extruder motor feeds tool 0
// forward (24.5 mm a turn of 3200 steps); 60 counts (30 g) for every mm/s of filament,
// built up with a lag of 30 ms. A line's middle third at 100 mm/s feeds 3.3 mm/s.
std::string MeltModel() {
  return std::string("loadcell ") + e2e::template_prints::kLoadCellPin + " feed " + maintenance::kSharedExtruderStep +
         ":" + std::to_string(1 / maintenance::kExtruderStepsPerMm) + " melt 60 lag 0.03";
}

// The template prints' world (with type 14's four Z motors, which the tester's own
// homing enables by name). The motion host can be made to refuse a pressure-advance
// line, the first line of every test line (tests/e2e/support/procedure_faults.h).
std::string TesterConfig(int board_port) {
  std::string config = e2e::template_prints::TemplateConfig(board_port);
  return config + faults::RefusalConfig("SET_PRESSURE_ADVANCE");
}

// ---- the lines in the board's record -------------------------------------------------------

// The simulated board's clock (its default rate).
constexpr double kBoardHz = 16e6;

// The steps of the board's steppers from its record, on one 64-bit clock. The board
// runs each stepper on the clock's low 32 bits: a reset sets them (the host resets to 0
// when a stepper stops, and the next interval then reaches from 0), every interval adds
// to them modulo 2^32. Each step's clock is taken as the first with those low bits from
// 10 s before the latest step of any stepper on: steps are queued at most a few seconds
// ahead, and no idle stretch of the run, the bed's staged heating included, comes near
// the 268 s in which the low bits wrap.
struct Step {
  std::uint64_t clock;
  int dir;  // 1 forward, -1 back
  std::int64_t position;
};
using Steps = std::map<std::int64_t, std::vector<Step>>;  // by oid

Steps DecodeSteps(const std::vector<std::string>& record, const std::vector<std::int64_t>& oids) {
  struct State {
    std::uint32_t low = 0;
    int dir = 1;
    std::int64_t position = 0;
  };
  std::map<std::int64_t, State> states;
  Steps steps;
  for (const std::int64_t oid : oids) {
    states[oid] = State{};
    steps[oid] = {};
  }
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  constexpr auto kMargin = static_cast<std::uint64_t>(10 * kBoardHz);
  std::uint64_t latest = 0;
  const auto extend = [&](std::uint32_t low) {
    const std::uint64_t from = latest > kMargin ? latest - kMargin : 0;
    std::uint64_t clock = (from & ~(kWrap - 1)) | low;
    if (clock < from) clock += kWrap;
    return clock;
  };
  for (const std::string& line : record) {
    const bool queue = line.starts_with("queue_step "), dir = line.starts_with("set_next_step_dir "),
               reset = line.starts_with("reset_step_clock ");
    if (!queue && !dir && !reset) continue;
    const auto it = states.find(Param(line, "oid"));
    if (it == states.end()) continue;
    State& s = it->second;
    if (dir) {
      s.dir = Param(line, "dir") != 0 ? 1 : -1;
    } else if (reset) {
      s.low = static_cast<std::uint32_t>(Param(line, "clock"));
    } else {
      auto interval = static_cast<std::uint32_t>(Param(line, "interval"));
      const std::int64_t count = Param(line, "count");
      const auto add = static_cast<std::uint32_t>(static_cast<std::int32_t>(Param(line, "add")));
      auto& out = steps[it->first];
      for (std::int64_t i = 0; i < count; ++i) {
        s.low += interval;
        s.position += s.dir;
        const std::uint64_t clock = extend(s.low);
        out.push_back({clock, s.dir, s.position});
        latest = std::max(latest, clock);
        interval += add;
      }
    }
  }
  return steps;
}

// A stepper's position at `clock` (the steps up to it).
std::int64_t PositionAt(const std::vector<Step>& steps, std::uint64_t clock) {
  const auto it = std::upper_bound(steps.begin(), steps.end(), clock,
                                   [](std::uint64_t c, const Step& s) { return c < s.clock; });
  return it == steps.begin() ? 0 : std::prev(it)->position;
}

// One printed line as the record shows it: a stretch in which motor A turns forward by
// a whole line's length without a pause while motor B stands (on corexy axes a move at
// 45° towards +X +Y turns A alone), with where B and Z stood and the filament fed
// meanwhile.
struct DrawnLine {
  std::uint64_t from = 0, to = 0;
  double a_mm = 0;        // A's travel
  double b_mm = 0;        // B's travel in the stretch's middle 80 %
  double z_mm = 0;        // Z's travel in that middle
  std::int64_t b_at = 0;  // B's position (steps) halfway
  std::int64_t z_at = 0;  // Z's position (steps) halfway
  double filament = 0;    // mm fed by the shared extruder motor over the stretch
};

std::vector<DrawnLine> DrawnLines(const std::vector<std::string>& record, std::string* error) {
  std::map<std::string, std::int64_t> oid;
  for (const char* pin : {"PA0", "PA2", "PA4", maintenance::kSharedExtruderStep}) {
    for (const std::string& line : record) {
      if (line.starts_with("config_stepper ") && line.find(std::string(" step_pin=") + pin + " ") != std::string::npos) {
        oid[pin] = Param(line, "oid");
      }
    }
    if (!oid.contains(pin)) {
      *error = std::string("no stepper on ") + pin + " in the board's record";
      return {};
    }
  }
  const Steps steps = DecodeSteps(record, {oid["PA0"], oid["PA2"], oid["PA4"], oid[maintenance::kSharedExtruderStep]});
  const auto& a = steps.at(oid["PA0"]);
  const auto& b = steps.at(oid["PA2"]);
  const auto& z = steps.at(oid["PA4"]);
  const auto& e = steps.at(oid[maintenance::kSharedExtruderStep]);
  const double step = world::kAxisStep;
  std::vector<DrawnLine> lines;
  // Runs of A's forward steps, each ended by a turn or a pause (a tenth of a second
  // without a step: the approach of line 0 stops above it while Z comes down).
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    if (i < a.size() && a[i].dir == a[begin].dir && a[i].clock - a[i - 1].clock < kBoardHz / 10) continue;
    const std::size_t first = begin, last = i - 1;
    begin = i;
    if (a[first].dir < 0 || last == first) continue;
    DrawnLine l;
    l.from = a[first].clock;
    l.to = a[last].clock;
    l.a_mm = static_cast<double>(a[last].position - a[first].position) * step;
    if (l.a_mm < 80) continue;
    const std::uint64_t span = l.to - l.from;
    const std::uint64_t in = l.from + span / 10, out = l.to - span / 10, mid = l.from + span / 2;
    l.b_mm = static_cast<double>(PositionAt(b, out) - PositionAt(b, in)) * step;
    if (std::abs(l.b_mm) > 0.1) continue;  // not at 45°: travel or homing
    l.z_mm = static_cast<double>(PositionAt(z, out) - PositionAt(z, in)) * step;
    l.b_at = PositionAt(b, mid);
    l.z_at = PositionAt(z, mid);
    l.filament =
        static_cast<double>(PositionAt(e, l.to) - PositionAt(e, l.from)) / maintenance::kExtruderStepsPerMm;
    lines.push_back(l);
  }
  return lines;
}

// ---- the run ----------------------------------------------------------------------------

class PALimitTester : public e2e::calibration_runs::ServerCalibration {
 protected:
  PALimitTester()
      : ServerCalibration(e2e::calibration_runs::kPrintingPlant, TesterConfig) {}

  void SetUp() override {
    ServerCalibration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(e2e::template_prints::BindTemplateBoard(world_.Board()), "");
    ASSERT_EQ(world_.Board().Control(MeltModel()), "ok");
    ASSERT_NO_FATAL_FAILURE(WaitToolProfiles());
    ASSERT_EQ(e2e::calibration_runs::UseProfilesWithACoolBed(), "");
  }

  static std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + ServerLog() +
           "\nthe motion host's log: " + LogTail("/tmp/mechanic.log", 6000);
  }
  static Json ReadJson(const std::string& path) { return Json::parse(ReadFile(path), nullptr, false); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

// The whole run: the start page, the heating page, a value page per line up to 0.2; the
// 41 lines printed side by side (line 0 dry, each other with its filament) at one
// height; both sample files written whole, each one JSON array of what the motion host
// collected: the load cell's samples along every line, its force up where the melt
// presses, and the filament sensor's samples with the filament of the 40 printed lines
// passing; the heaters off at the end.
TEST_F(PALimitTester, TheFortyOneLinesArePrintedAndBothSampleSeriesLandInTheServersFolder) {
  const varnod::hwdata::Printer model = varnod::hwdata::PrinterFactories().at(14)();
  const PatternStart pattern = PatternIn(model);
  const varnod::modules::material_profiles::MaterialProfilesApiClient profiles{maintenance::kMaterialProfilesPort};
  const auto profile = profiles.GetToolProfile(0);
  ASSERT_TRUE(profile.has_value()) << profile.error().Message();
  const double flow = profile->profile.FlowMultiplier > 0 ? profile->profile.FlowMultiplier : 100;
  // Only this run's files count.
  for (const std::string& file : {kLoadCellFile, kEncoderFile}) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }

  const auto started = Clock::now();
  ASSERT_TRUE(StartByTitle(svc::kGroupHidden, tester::kServiceName));
  const svc::FullForm start =
      WaitForm([](const svc::FullForm& f) { return f.layout.description == "Тестирование алгоритма автоматической подборки ОД"; });
  EXPECT_EQ(start.layout.title, tester::kTitle);
  ASSERT_TRUE(Enabled(start, "continue") && Enabled(start, "cancel")) << Json(start).dump();
  Press(start, "continue");
  const svc::FullForm heating = WaitForm([](const svc::FullForm& f) { return f.layout.description == "Нагрев стола и сопла"; });
  EXPECT_EQ(heating.layout.subtitle, "Начало");

  // A value page per line; polled, so not every one is seen, but they rise to 0.2. A
  // run that ends before shows no more pages.
  std::vector<std::string> values;
  const bool last_line = WaitFor([&] {
    auto f = client_.GetFullForm();
    if (!f) return Idle();
    if (!f->layout.description.starts_with("Значение: ")) return false;
    if (values.empty() || values.back() != f->layout.description) values.push_back(f->layout.description);
    return f->layout.description == "Значение: 0.200000";
  }, 1500s);
  ASSERT_TRUE(last_line && !values.empty() && values.back() == "Значение: 0.200000")
      << "the value pages seen: " << Json(values).dump() << Why();
  const double to_last_line = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << Json(values).dump();
  ASSERT_TRUE(WaitIdle(300s)) << Why();
  std::printf("[ figures ] pa limit tester: start to line 40 %.0f s, to the end %.0f s\n", to_last_line,
              std::chrono::duration<double>(Clock::now() - started).count());
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Why();
  const std::string log = ReadFile(world::kLog);
  EXPECT_NE(log.find("saved load cell samples to " + kLoadCellFile), std::string::npos) << Why();
  EXPECT_NE(log.find("saved encoder samples to " + kEncoderFile), std::string::npos) << Why();

  // The heaters end off.
  Json heaters;
  EXPECT_TRUE(WaitFor([&] {
    heaters = world::Heaters();
    if (heaters.empty()) return false;
    for (const auto& [name, h] : heaters.items()) {
      if (h.value("target", -1.0) != 0) return false;
    }
    return true;
  }, 60s)) << heaters.dump();

  // The lines on the board: 41 strokes at 45°, 2 mm apart across, all at one height;
  // line 0 dry, each other with its three segments' filament.
  std::string error;
  const std::vector<DrawnLine> drawn = DrawnLines(world_.Board().Recorded(), &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(drawn.size(), static_cast<std::size_t>(kLines)) << "the strokes at 45° in the board's record";
  const double per_line = LineFilament(flow);
  for (int j = 0; j < kLines; ++j) {
    const DrawnLine& l = drawn[static_cast<std::size_t>(j)];
    SCOPED_TRACE("line " + std::to_string(j));
    EXPECT_NEAR(l.a_mm, 60 * (kC + kS), 0.05);
    EXPECT_EQ(l.z_mm, 0);
    EXPECT_EQ(l.z_at, drawn[0].z_at);
    if (j > 0) {
      EXPECT_NEAR(static_cast<double>(l.b_at - drawn[static_cast<std::size_t>(j) - 1].b_at) * world::kAxisStep,
                  -2 * (kC + kS), 0.03);
    }
    EXPECT_NEAR(l.filament, j == 0 ? 0 : per_line, j == 0 ? 0.02 : 0.05 * per_line);
  }

  // The files: 0644 in the 0700 folder, each one JSON array.
  EXPECT_EQ(Mode(kPrivateFolder), 0700u);
  EXPECT_EQ(Mode(kLoadCellFile), 0644u);
  EXPECT_EQ(Mode(kEncoderFile), 0644u);
  const Json cell = ReadJson(kLoadCellFile);
  const Json sensor = ReadJson(kEncoderFile);
  ASSERT_TRUE(cell.is_array() && !cell.empty()) << ReadFile(kLoadCellFile).substr(0, 500);
  ASSERT_TRUE(sensor.is_array() && !sensor.empty()) << ReadFile(kEncoderFile).substr(0, 500);

  // The load cell's samples, in collection order, along every line: placed on line j by
  // where the head stood, and split into the line's thirds. The middle third of a
  // printed line feeds 2.5 times as fast as the dry line moves no filament at all, so
  // the melt presses there.
  struct Along {
    int samples = 0;
    double lo = 100, hi = -1;
    double middle_force = 0;
    int middle = 0;
  };
  std::vector<Along> along(kLines);
  double last_time = -1;
  bool ordered = true;
  for (const Json& s : cell) {
    ASSERT_TRUE(s.is_object() && s.contains("timestamp") && s["timestamp"].is_number() && s.contains("toolhead_position") && s.contains("value") &&
                s["toolhead_position"].is_array() && s["toolhead_position"].size() >= 2 && s["value"].is_number())
        << s.dump();
    const double t = s["timestamp"].get<double>();
    ordered = ordered && t >= last_time;
    last_time = t;
    const double x = s["toolhead_position"][0].get<double>() - pattern.x0;
    const double y = s["toolhead_position"][1].get<double>() - pattern.y0;
    const double u = x * kC + y * kS, w = -x * kS + y * kC;
    const int j = static_cast<int>(std::lround(w / 2));
    if (j < 0 || j >= kLines || std::abs(w - 2 * j) > 0.05 || u < 0 || u > 60) continue;
    Along& a = along[static_cast<std::size_t>(j)];
    ++a.samples;
    a.lo = std::min(a.lo, u);
    a.hi = std::max(a.hi, u);
    if (u > 25 && u < 35) {
      a.middle_force += s["value"].get<double>();
      ++a.middle;
    }
  }
  EXPECT_TRUE(ordered) << "the load cell's samples in collection order";
  const auto middle = [&](int j) {
    const Along& a = along[static_cast<std::size_t>(j)];
    return a.middle > 0 ? a.middle_force / a.middle : 0.0;
  };
  for (int j = 0; j < kLines; ++j) {
    const Along& a = along[static_cast<std::size_t>(j)];
    SCOPED_TRACE("line " + std::to_string(j) + ": " + std::to_string(a.samples) + " samples from " +
                 std::to_string(a.lo) + " to " + std::to_string(a.hi) + " mm, middle force " +
                 std::to_string(middle(j)));
    EXPECT_GT(a.samples, 200);
    EXPECT_LT(a.lo, 5);
    EXPECT_GT(a.hi, 55);
    EXPECT_GT(a.middle, 20);
    if (j > 0) {
      EXPECT_GT(middle(j) - middle(0), 50) << "grams of melt pressure against the dry line";
    }
  }
  std::printf("[ figures ] pa limit tester: %zu load-cell samples, %zu filament-sensor samples; middle force line 0 "
              "%.1f g, line 1 %.1f g, line 40 %.1f g\n",
              cell.size(), sensor.size(), middle(0), middle(1), middle(40));

  // The filament sensor's samples: the filament of the 40 printed lines passes it (the
  // extruder's position at the samples), and its wheel turns with it.
  double first = 0, last = 0;
  std::vector<double> readings;
  for (const Json& s : sensor) {
    ASSERT_TRUE(s.is_object() && s.contains("extruder_position") && s.contains("value") &&
                s["extruder_position"].is_number() && s["value"].is_number())
        << s.dump();
    if (readings.empty()) first = s["extruder_position"].get<double>();
    last = s["extruder_position"].get<double>();
    readings.push_back(s["value"].get<double>());
  }
  EXPECT_NEAR(last - first, (kLines - 1) * per_line, 0.05 * (kLines - 1) * per_line);
  std::sort(readings.begin(), readings.end());
  EXPECT_GT(std::unique(readings.begin(), readings.end()) - readings.begin(), 10) << "the wheel's readings";
}

// A line the motion host refuses after the heat-up and the homing (the first test
// line's pressure advance) fails the run with its one failure event; the early ends used
// to cancel the nozzle's heat-up only and leave the bed at the test's temperature.
// Within 5 s of the run's end the heaters' targets and the fan are as before the run,
// the queue is free for the next start and the server serves on.
TEST_F(PALimitTester, ARefusedLineAfterTheHeatUpLeavesTheHeatersAndTheFanAsTheyWere) {
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_TRUE(faults::ArmRefusal("SET_PRESSURE_ADVANCE"));
  ASSERT_TRUE(StartByTitle(svc::kGroupHidden, tester::kServiceName));
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.description == "Тестирование алгоритма автоматической подборки ОД"; }),
        "continue");
  ASSERT_TRUE(WaitFor([] { return world::Target("heater_bed") > 0; }, 300s)) << "the bed is heated" << Why();

  ASSERT_TRUE(WaitIdle(900s)) << Why();
  EXPECT_TRUE(faults::RefusalUsed("SET_PRESSURE_ADVANCE")) << Why();
  faults::ExpectCleanFailure(world_, before, 0, faults::RefusalText("SET_PRESSURE_ADVANCE"), client_, Why());
}

}  // namespace
}  // namespace e2e::pa_limit_tester
