// Bed levelling end to end: started and answered through the printer server's own
// services module ("/start", "/interact") as the touchscreen does, with the server's
// catalogue, its material profiles and heaters, on the real zelto against the simulated
// board. Each result is read where it lands: the Z motors' positions on the board, the
// head's position at the motion host, and the page the user is left with.
//   - printer type 14 (several Z motors): a bed twisted so that no plane meets its four
//     points never comes within the spread, and the run must end on the failure page,
//     not on the done page; a repeat over a tilted bed brings the gantry carried by
//     three Z motors parallel to it, and the done page shows the spread;
//   - printer type 11 (one Z motor): the guided fixator levelling presses the nozzle
//     onto the bed at the centre, left and right fixing points in turn, lifts it for the
//     closing answer, and a repeat homes Z anew and starts over at the loosen page.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/catalogue.h"
#include "tests/e2e/support/procedure_faults.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::calibration_levelling {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The server's Russian texts of the procedure, the locale the server starts in.
const varnod::modules::localization::BedLevelingLocalization& Texts() {
  return varnod::modules::localization::RU()->Services.BedLeveling;
}

// The Z motors of the gantry beside the world's own stepper_z (PA4), and the pin of the
// load cell that type 14's head probes with.
constexpr char kZ1Step[] = "PD0";
constexpr char kZ2Step[] = "PD2";
constexpr char kLoadCell[] = "PD8";
// The pivots of the three Z motors, in machine coordinates: where each carries the gantry.
constexpr double kPivots[3][2] = {{-20, -20}, {380, -20}, {180, 400}};
// The four points the Z-tilt passes probe on type 14: the Z homing's probing position of
// its load cell first, then the far corners.
constexpr double kTiltPoints[4][2] = {{10, 10}, {10, 350}, {350, 350}, {350, 10}};

// Type 14's head probes with its load cell: the world's plain probe gives way to one on
// the board's converter, and the bed is carried by three Z motors with the motion host's
// Z tilt over them.
std::string GantryConfig(int board_port) {
  std::string config = e2e::maintenance::MaintenanceConfig(board_port);
  const std::string probe = "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n";
  const std::size_t at = config.find(probe);
  if (at == std::string::npos) return "the world's probe section moved: " + config;
  char z_tilt[512];
  std::snprintf(z_tilt, sizeof z_tilt,
                "\n[z_tilt]\nz_positions:\n  %g, %g\n  %g, %g\n  %g, %g\npoints:\n  %g, %g\n  %g, %g\n  %g, %g\n  %g, %g\n"
                "speed: 200\nhorizontal_move_z: 5\n",
                kPivots[0][0], kPivots[0][1], kPivots[1][0], kPivots[1][1], kPivots[2][0], kPivots[2][1],
                kTiltPoints[0][0], kTiltPoints[0][1], kTiltPoints[1][0], kTiltPoints[1][1], kTiltPoints[2][0],
                kTiltPoints[2][1], kTiltPoints[3][0], kTiltPoints[3][1]);
  config.replace(at, probe.size(),
                 std::string("\n[load_cell_probe lc1]\nsensor_type: dlc\nsensor_pin: ") + kLoadCell +
                     "\nsample_rate: 1000\ncounts_per_gram: 2\nreference_tare_counts: 0\ntrigger_force: 120\n"
                     "speed: 3\nlift_speed: 5\nsamples_tolerance_retries: 3\nz_offset: 0.0\nsamples: 2\n"
                     "tare_time: 0.06\n\n[load_cell_probe_mux]\nprobes: lc1\n\n[trigger_analog]\n"
                     "\n[stepper_z1]\nstep_pin: " + kZ1Step + "\ndir_pin: PD1\nmicrosteps: 16\nrotation_distance: 40\n"
                     "\n[stepper_z2]\nstep_pin: " + kZ2Step + "\ndir_pin: PD3\nmicrosteps: 16\nrotation_distance: 40\n" +
                     z_tilt);
  return config;
}

// Printer type 11 on the maintenance world: the boot loader names the printer when the
// server asks for it, which comes after the world has written the configuration.
std::string Type11Config(int board_port) {
  e2e::PutBoardFile("fram_type.txt", "11");
  return e2e::maintenance::MaintenanceConfig(board_port);
}

// The services of the printer server itself on the calibration world with `config`.
class ServerLevelling : public calibration_runs::ServerCalibration {
 protected:
  explicit ServerLevelling(std::string (*config)(int board_port))
      : ServerCalibration(calibration_runs::kPrintingPlant, config) {}

  // The bed levelling, the first entry of the server's menu, up to its start page.
  svc::FullForm StartLevelling() {
    auto first = client_.StartService("root", 0);
    if (!first) {
      ADD_FAILURE() << "the levelling does not start: " << first.error().Message();
      return {};
    }
    return WaitSubtitle(Texts().StartPrompt.SubTitle, 60s);
  }

  // The first page with the subtitle `subtitle` and the button `id` enabled, after the
  // form `after`; heating and probing on a loaded machine take minutes.
  svc::FullForm Page(const svc::FullForm& after, const std::string& subtitle, const std::string& id,
                     std::chrono::milliseconds within = 600s) {
    svc::FullForm last;
    const bool got = WaitFor([&] {
      auto current = client_.GetFullForm();
      if (!current) return false;
      last = *current;
      if (last.id <= after.id || last.layout.subtitle != subtitle) return false;
      for (const svc::Button& b : last.buttons) {
        if (b.id == id && !b.disabled) return true;
      }
      return false;
    }, within);
    if (!got) {
      ADD_FAILURE() << "no page \"" << subtitle << "\" with " << id << "; the last: " << Json(last).dump()
                    << "\nthe head at " << Json(Head()).dump() << "\nthe heaters " << world::Heaters().dump()
                    << "\nthe run's events: " << Json(world::ServiceEvents()).dump() << ServerLog();
      return {};
    }
    return last;
  }

  int Oid(const std::string& step_pin) {
    const int oid = world_.Board().StepperOid(step_pin);
    EXPECT_GE(oid, 0) << "no stepper on " << step_pin;
    return oid;
  }
};

// ---- several Z motors: the Z-tilt passes ---------------------------------------------

class ZTiltLevelling : public ServerLevelling {
 protected:
  ZTiltLevelling() : ServerLevelling(GantryConfig) {}

  // The head declared homed at X100 Y100 Z5 with its load cell's probe tip 5 mm above
  // the bed there; the tip follows the corexy motors and rides on the gantry of the
  // three Z motors.
  void BuildGantry() {
    // Type 14 heats a cold bed in a first stage toward 180 °C before it settles on the
    // target; the world's bed plant tops out near 120 °C at full power, where the motion
    // host's heater check shuts down ("not heating at expected rate") and the server
    // stops with it. This bed reaches 225 °C.
    ASSERT_EQ(world_.Board().Control("thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=200 tau=6"),
              "ok");
    ASSERT_NO_FATAL_FAILURE(DeclareHomed("X=100 Y=100 Z=5"));
    const double half = world::kAxisStep / 2;
    const int a = Oid("PA0"), b = Oid("PA2");
    char probe[256];
    std::snprintf(probe, sizeof probe, "probe %s x 100 %d:%g,%d:%g y 100 %d:%g,%d:%g z 5 %d:%g", kLoadCell, a, half, b,
                  half, a, half, b, -half, Oid("PA4"), world::kAxisStep);
    ASSERT_EQ(world_.Board().Control(probe), "ok");
    ASSERT_EQ(world_.Board().Control(std::string("loadcell ") + kLoadCell + " base 8000 spring 200000 noise 3"), "ok");
    char gantry[256];
    std::snprintf(gantry, sizeof gantry, "gantry %s %g:%g:%d:%g %g:%g:%d:%g %g:%g:%d:%g", kLoadCell, kPivots[0][0],
                  kPivots[0][1], Oid("PA4"), world::kAxisStep, kPivots[1][0], kPivots[1][1], Oid(kZ1Step),
                  world::kAxisStep, kPivots[2][0], kPivots[2][1], Oid(kZ2Step), world::kAxisStep);
    ASSERT_EQ(world_.Board().Control(gantry), "ok");
  }

  // The heights of the three Z motors on the board, in mm.
  std::vector<double> MotorHeights() {
    std::vector<double> out;
    for (const char* pin : {"PA4", kZ1Step, kZ2Step}) {
      const std::optional<long> steps = world_.StepperPosition(pin);
      if (!steps) return {};
      out.push_back(static_cast<double>(*steps) * world::kAxisStep);
    }
    return out;
  }

  // The gantry's height over the bed `bed` at each probe point, from the motors'
  // heights `h`: the plane through the three pivots.
  template <typename Bed>
  static std::vector<double> Gaps(const std::vector<double>& h, Bed bed) {
    const double x1 = kPivots[1][0] - kPivots[0][0], y1 = kPivots[1][1] - kPivots[0][1];
    const double x2 = kPivots[2][0] - kPivots[0][0], y2 = kPivots[2][1] - kPivots[0][1];
    const double det = x1 * y2 - x2 * y1;
    const double sx = ((h[1] - h[0]) * y2 - (h[2] - h[0]) * y1) / det;
    const double sy = (x1 * (h[2] - h[0]) - x2 * (h[1] - h[0])) / det;
    std::vector<double> gaps;
    for (const auto& p : kTiltPoints) {
      gaps.push_back(h[0] + sx * (p[0] - kPivots[0][0]) + sy * (p[1] - kPivots[0][1]) - bed(p[0], p[1]));
    }
    return gaps;
  }
  static double Spread(const std::vector<double>& v) {
    double lo = 1e9, hi = -1e9;
    for (double x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    return hi - lo;
  }

  // The spread the done page reports, from its "max-min: N мм" line.
  static std::optional<double> ReportedSpread(const std::string& description) {
    const std::string mark = "max-min: ";
    const std::size_t at = description.find(mark);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(description.c_str() + at + mark.size(), nullptr);
  }
};

TEST_F(ZTiltLevelling, ATwistedBedEndsOnTheFailurePageAndARepeatOnATiltedBedLevelsIt) {
  ASSERT_NO_FATAL_FAILURE(WaitToolProfiles(2));
  ASSERT_EQ(calibration_runs::UseProfilesWithACoolBed(2), "");
  ASSERT_NO_FATAL_FAILURE(BuildGantry());
  // Twisted: the rear right corner stands 0.3 mm above the plane of the other three, so
  // the best plane misses every point by 0.075 mm and the spread stays at 0.15 mm, above
  // the limit, through every pass.
  char map[128];
  std::snprintf(map, sizeof map, "bed %s map 10 10 340 340 2 2 0 0 0 0.3", kLoadCell);
  ASSERT_EQ(world_.Board().Control(map), "ok");

  const svc::FullForm start = StartLevelling();
  ASSERT_NE(start.id, 0);
  Press(start, "continue");
  const svc::FullForm failed = Page(start, Texts().FailureTitle, "continue", 900s);
  ASSERT_NE(failed.id, 0);
  EXPECT_EQ(failed.layout.description.find("max-min"), std::string::npos)
      << "the failure page does not claim a level bed: " << failed.layout.description;
  // The reason names the spread that was left.
  const std::string mark = "Разброс высот ";
  const std::size_t at = failed.layout.description.find(mark);
  ASSERT_NE(at, std::string::npos) << failed.layout.description;
  EXPECT_NEAR(std::strtod(failed.layout.description.c_str() + at + mark.size(), nullptr), 0.15, 0.04)
      << failed.layout.description;

  // The bed is now a plane, tilted by 0.68 mm over X and -0.34 mm over Y across the probe
  // points, and the motors stand where the twisted bed left them.
  constexpr double kSX = 0.002, kSY = -0.001;
  auto bed = [](double x, double y) { return kSX * x + kSY * y; };
  char tilt[64];
  std::snprintf(tilt, sizeof tilt, "bed %s tilt 0 %g %g", kLoadCell, kSX, kSY);
  ASSERT_EQ(world_.Board().Control(tilt), "ok");
  const std::vector<double> before = MotorHeights();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_GT(Spread(Gaps(before, bed)), 0.5) << "the gantry is far from the new bed";

  // "Repeat": the passes bring the gantry parallel to the bed and the done page shows the
  // last spread.
  Press(failed, "continue");
  const svc::FullForm done = Page(failed, Texts().SuccessTitle, "finish", 900s);
  ASSERT_NE(done.id, 0);
  const std::vector<double> after = MotorHeights();
  ASSERT_EQ(after.size(), 3u);
  const std::vector<double> gaps = Gaps(after, bed);
  EXPECT_LE(Spread(gaps), 0.06) << "gaps " << Json(gaps).dump() << ", motors " << Json(after).dump();
  // The motors were moved apart, not only together.
  EXPECT_GT(Spread({after[0] - before[0], after[1] - before[1], after[2] - before[2]}), 0.3) << Json(after).dump();
  const std::optional<double> shown = ReportedSpread(done.layout.description);
  ASSERT_TRUE(shown) << done.layout.description;
  EXPECT_LE(*shown, 0.06) << done.layout.description;
  EXPECT_NE(done.layout.description.find(Texts().SuccessMessage), std::string::npos) << done.layout.description;

  // "Finish" ends the run: the head parks, the nozzles go off.
  Press(done, "finish");
  ASSERT_TRUE(WaitIdle(120s)) << ServerLog();
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target("extruder tool_1") == 0; }, 60s))
      << world::Heaters().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ServerLog();
}

// The bed falls away under the load cell once the first point is measured: the second
// point's probing meets nothing and the motion host refuses it. The run fails with its
// one failure event; within 5 s of its end the heaters (the bed the run heated as well)
// and the fan are as before the run, the queue is free for the next start and the
// server serves on.
TEST_F(ZTiltLevelling, AProbingThatMeetsNoBedFailsTheRunWithEverythingAsItWas) {
  ASSERT_NO_FATAL_FAILURE(WaitToolProfiles(2));
  ASSERT_EQ(calibration_runs::UseProfilesWithACoolBed(2), "");
  ASSERT_NO_FATAL_FAILURE(BuildGantry());
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  const svc::FullForm start = StartLevelling();
  ASSERT_NE(start.id, 0);
  Press(start, "continue");
  ASSERT_TRUE(WaitFor([&] {
    auto f = client_.GetFullForm();
    return f && f->layout.subtitle == "Идет промер точки 2";
  }, 900s)) << ServerLog();
  ASSERT_EQ(faults::BedAway(world_.Board(), kLoadCell), "ok");

  ASSERT_TRUE(WaitIdle(600s)) << ServerLog();
  faults::ExpectCleanFailure(world_, before, 0, "", client_, ServerLog());
  if (const std::vector<Json> failures = faults::FailureEvents(); !failures.empty()) {
    std::printf("[ figures ] levelling probe failure: %s\n", failures[0].dump().c_str());
  }
}

// ---- one Z motor: the three fixators ------------------------------------------------

class FixatorLevelling : public ServerLevelling {
 protected:
  FixatorLevelling() : ServerLevelling(Type11Config) {}
};

TEST_F(FixatorLevelling, TheNozzlePressesEachFixingPointInTurnAndARepeatStartsOverAtTheLoosenPage) {
  ASSERT_NO_FATAL_FAILURE(WaitToolProfiles(1));
  // Nothing is homed: the preparation homes X and Y by stall detection and Z with the
  // head's probe on the world's flat bed.
  const auto& t = Texts();

  svc::FullForm page = StartLevelling();
  ASSERT_NE(page.id, 0);
  Press(page, "continue");
  page = Page(page, t.LoosenFixators.Title, "continue");
  ASSERT_NE(page.id, 0);
  // The preparation homed the axes and lifted the nozzle to Z 10.
  std::vector<double> head = Head();
  ASSERT_EQ(head.size(), 3u);
  EXPECT_NEAR(head[2], 10, 1e-6);
  EXPECT_EQ(world::Toolhead().value("homed_axes", ""), "xyz");

  // Each fixing point: the nozzle stands on the bed (Z 0 after Z was homed on it) over
  // the point when the page asks to tighten that point's fixator.
  const std::vector<std::pair<std::string, std::pair<double, double>>> points = {
      {t.TightenCenterFixator.Title, {100, 190}},
      {t.TightenLeftFixator.Title, {30, 0}},
      {t.TightenRightFixator.Title, {170, 0}},
  };
  for (const auto& [subtitle, xy] : points) {
    SCOPED_TRACE(subtitle);
    Press(page, "continue");
    page = Page(page, subtitle, subtitle == t.TightenRightFixator.Title ? "finish" : "continue");
    ASSERT_NE(page.id, 0);
    EXPECT_TRUE(WaitFor([&] {
      head = Head();
      return head.size() == 3 && std::abs(head[0] - xy.first) < 1e-6 && std::abs(head[1] - xy.second) < 1e-6 &&
             std::abs(head[2]) < 1e-6;
    }, 60s)) << "the head at " << Json(head).dump();
  }
  // The closing page has the nozzles back to the preheat state: off, with no preheat.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0; }, 60s)) << world::Heaters().dump();

  // "Repeat": the nozzle leaves the bed at once, the nozzle heats again and the next
  // cycle begins at the loosen page; Z is homed anew on its first point.
  Press(page, "continue");
  page = Page(page, t.LoosenFixators.Title, "continue");
  ASSERT_NE(page.id, 0);
  head = Head();
  ASSERT_EQ(head.size(), 3u);
  EXPECT_NEAR(head[2], 10, 1e-6) << "the nozzle was lifted before the new cycle";
  Press(page, "continue");
  page = Page(page, t.TightenCenterFixator.Title, "continue");
  ASSERT_NE(page.id, 0);
  EXPECT_TRUE(WaitFor([&] {
    head = Head();
    return head.size() == 3 && std::abs(head[0] - 100) < 1e-6 && std::abs(head[1] - 190) < 1e-6 &&
           std::abs(head[2]) < 1e-6;
  }, 60s)) << "the head at " << Json(head).dump();

  // "Cancel" ends the run: the head parks away from the bed, the nozzle goes off.
  Press(page, "cancel");
  ASSERT_TRUE(WaitIdle(120s)) << ServerLog();
  head = Head();
  ASSERT_EQ(head.size(), 3u);
  EXPECT_GT(head[2], 5) << "parked off the bed: " << Json(head).dump();
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0; }, 60s)) << world::Heaters().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ServerLog();
}

}  // namespace
}  // namespace e2e::calibration_levelling
