// A polar printer end to end: the real zelto against the simulated board, the arm's
// endstop following its motor. The board's steps of the bed and the arm are turned back
// into tool positions with the polar forward kinematics of this test (x = r cos a,
// y = r sin a) and compared with the commanded path, step by step; the bed's step rate
// is compared with its angular speed limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/dual_carriage/board_motors.h"

namespace e2e {
namespace {

using zelto::chelper::testing::DecodedStep;
constexpr double kPi = std::numbers::pi;
constexpr double kFreq = 16e6;
// The bed: 200 full steps, 16 microsteps, geared 5:1; the arm 0.0125 mm a step.
constexpr double kBedStep = 2 * kPi / 16000;
constexpr double kArmStep = 0.0125;
constexpr double kMaxVelocity = 300;
// The step compressor may place a step up to this early (the board's default maximum
// stepper error, 25 us).
constexpr double kMaxStepErrorTicks = 0.000025 * kFreq;

// The arm's endstop at `arm_endstop` mm from the centre, where homing leaves the nozzle.
std::string Config(const std::string& serial, const std::string& extra_printer, double arm_endstop) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: polar\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 5\n" +
         extra_printer +
         "\n[stepper_bed]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\ngear_ratio: 80:16\n"
         "\n[stepper_arm]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: " +
         std::to_string(arm_endstop) + "\nposition_max: 150\nhoming_speed: 40\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 100\n";
}

struct Point {
  double x, y;
};

double SegmentDistance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// What the board did from one point of the record on: the positions the steps of bed and
// arm passed through, as tool positions, with the clock of each.
struct Travel {
  struct Sample {
    std::uint64_t clock;
    Point at;
    double radius;
  };
  std::vector<Sample> samples;
  std::vector<DecodedStep> bed;  // the bed's steps in this stretch
  double angle = 0, radius = 0;  // where bed and arm ended

  double Duration() const {
    return samples.empty() ? 0 : static_cast<double>(samples.back().clock - samples.front().clock) / kFreq;
  }
  // The first sample farther from the polyline than the steps allow, as a text ("" when
  // there is none); the polyline is walked forward only, so a path that doubles back
  // is caught too.
  std::string OffPath(const std::vector<Point>& path) const {
    std::size_t seg = 0;
    for (const Sample& s : samples) {
      // One arm step, one bed step at this radius, and the micron a pass by the centre
      // may take.
      const double tolerance = kArmStep + s.radius * kBedStep + 0.002;
      bool found = false;
      for (std::size_t k = seg; k + 1 < path.size() && !found; ++k) {
        if (SegmentDistance(s.at, path[k], path[k + 1]) <= tolerance) {
          seg = k;
          found = true;
        }
      }
      if (!found) {
        return "(" + std::to_string(s.at.x) + ", " + std::to_string(s.at.y) + ") at clock " +
               std::to_string(s.clock) + " after segment " + std::to_string(seg);
      }
    }
    return "";
  }
  // The shortest time, in ticks, the bed took for `n` steps in one direction.
  double FastestBedSteps(std::size_t n) const {
    double fastest = INFINITY;
    for (std::size_t i = 0; i + n < bed.size(); ++i) {
      bool same_dir = true;
      for (std::size_t k = i + 1; k <= i + n; ++k) same_dir &= bed[k].dir == bed[i].dir;
      if (same_dir) fastest = std::min(fastest, static_cast<double>(bed[i + n].clock - bed[i].clock));
    }
    return fastest;
  }
};

class PolarPrintTest : public BoardMotorsTest {
 protected:
  void Start(const std::string& extra_printer = "", double arm_endstop = 0) {
    home_radius_ = arm_endstop;
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address(), extra_printer, arm_endstop)));
    ASSERT_NO_FATAL_FAILURE(AddMotor("stepper_bed", "PA0"));
    ASSERT_NO_FATAL_FAILURE(AddMotor("stepper_arm", "PA2"));
    ASSERT_NO_FATAL_FAILURE(AddMotor("stepper_z", "PA4"));
    // The arm meets its endstop 10 mm inward of where it stands at power-up, Z 5 mm down.
    EXPECT_EQ(TieEndstop("PB1", "stepper_arm", -std::llround(10 / kArmStep)), "ok");
    EXPECT_EQ(TieEndstop("PB2", "stepper_z", -std::llround(5 / 0.0025)), "ok");
    ASSERT_EQ(Gcode("G28\nM400"), "");
    ASSERT_EQ(StatusText("toolhead", "homed_axes"), "xyz");
    // Homing stopped the arm on its endstop, so the record holds steps the board threw
    // away: from here on only the steps after this point are compared, by difference.
    // No step comes until the next move, so the record is complete once it stays the
    // same over a few of its 20 ms writes.
    int same = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const auto record = Board().Recorded();
      const std::size_t bed = StepTrace(record, "PA0").size(), arm = StepTrace(record, "PA2").size();
      same = bed == bed_seen_ && arm == arm_seen_ ? same + 1 : 0;
      bed_seen_ = bed;
      arm_seen_ = arm;
      return same >= 4;
    }));
    const auto record = Board().Recorded();
    const auto bed = StepTrace(record, "PA0"), arm = StepTrace(record, "PA2");
    bed_mark_ = {BoardSteps("stepper_bed"), bed.empty() ? 0 : bed.back().position};
    arm_mark_ = {BoardSteps("stepper_arm"), arm.empty() ? 0 : arm.back().position};
    bed_home_ = bed_mark_.recorded;
    arm_home_ = arm_mark_.recorded;
  }

  // A motor's place on the board and in the record at the end of the last stretch.
  struct Mark {
    long long board, recorded;
  };
  // Waits until the record holds every step the board made since the last stretch (it
  // is written every 20 ms).
  bool Settled() {
    return WaitUntil([&] {
      const auto record = Board().Recorded();
      const auto pos = [](const std::vector<DecodedStep>& t) { return t.empty() ? 0 : t.back().position; };
      return pos(StepTrace(record, "PA0")) - bed_mark_.recorded == BoardSteps("stepper_bed") - bed_mark_.board &&
             pos(StepTrace(record, "PA2")) - arm_mark_.recorded == BoardSteps("stepper_arm") - arm_mark_.board;
    });
  }

  // Runs G-code that must succeed and waits for its motion; the board's travel for it.
  Travel Run(const std::string& gcode) {
    const std::string out = Gcode(gcode + "\nM400");
    EXPECT_EQ(out.find("!!"), std::string::npos) << gcode << "\n" << out << LogTail();
    EXPECT_EQ(State(), "ready") << StateMessage();
    EXPECT_TRUE(Settled());
    const auto record = Board().Recorded();
    const auto bed = StepTrace(record, "PA0");
    const auto arm = StepTrace(record, "PA2");
    Travel t;
    std::size_t b = bed_seen_, a = arm_seen_;
    std::int64_t bed_pos = b == 0 ? 0 : bed[b - 1].position;
    std::int64_t arm_pos = a == 0 ? 0 : arm[a - 1].position;
    t.bed.assign(bed.begin() + static_cast<long>(b), bed.end());
    while (b < bed.size() || a < arm.size()) {
      std::uint64_t clock = 0;
      if (a >= arm.size() || (b < bed.size() && bed[b].clock <= arm[a].clock)) {
        clock = bed[b].clock;
        bed_pos = bed[b++].position;
      } else {
        clock = arm[a].clock;
        arm_pos = arm[a++].position;
      }
      const double angle = static_cast<double>(bed_pos - bed_home_) * kBedStep;
      const double r = home_radius_ + static_cast<double>(arm_pos - arm_home_) * kArmStep;
      t.samples.push_back({clock, {r * std::cos(angle), r * std::sin(angle)}, r});
    }
    t.angle = static_cast<double>(bed_pos - bed_home_) * kBedStep;
    t.radius = home_radius_ + static_cast<double>(arm_pos - arm_home_) * kArmStep;
    bed_seen_ = bed.size();
    arm_seen_ = arm.size();
    bed_mark_ = {BoardSteps("stepper_bed"), bed_pos};
    arm_mark_ = {BoardSteps("stepper_arm"), arm_pos};
    return t;
  }

  // The bed's angle folded into [-pi, pi).
  static double Fold(double a) { return a - 2 * kPi * std::floor((a + kPi) / (2 * kPi)); }

  // The recorded positions of bed and arm at the home position, and how many of their
  // steps the record held then or at the end of the last stretch.
  double home_radius_ = 0;
  long long bed_home_ = 0, arm_home_ = 0;
  std::size_t bed_seen_ = 0, arm_seen_ = 0;
  Mark bed_mark_{}, arm_mark_{};
};

// Runs each path as G-code at 100 mm/s; the board's travel along it.
std::string PathGcode(const std::vector<Point>& path) {
  std::string gcode;
  for (std::size_t i = 1; i < path.size(); ++i) {
    gcode += "G1 X" + std::to_string(path[i].x) + " Y" + std::to_string(path[i].y) + " F6000\n";
  }
  return gcode;
}

// Without max_angular_velocity the bed makes at most as many steps a second as the arm
// does at the tool head's top speed: 8 steps take at least this many ticks.
constexpr double kDefaultEightSteps = 8 * kArmStep / kMaxVelocity * kFreq;

TEST_F(PolarPrintTest, MovesFromThroughAndBesideTheCentreFollowThePathWithinTheBedsStepRate) {
  // The arm's endstop is at radius 0: homing leaves the nozzle on the bed's centre.
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    std::vector<Point> path;  // from where the previous case ended
  };
  const Case cases[] = {
      {"off the centre where homing left it", {{0, 0}, {10, 10}}},
      {"straight through the centre", {{10, 10}, {-10, -10}}},
      {"0.01 mm beside the centre", {{-10, -10}, {-20, 0.01}, {20, 0.01}}},
      {"a micron beside the centre", {{20, 0.01}, {20, 0.001}, {-20, -0.0001}}},
      {"to the centre and out on another bearing", {{-20, -0.0001}, {0, 0}, {0, 30}}},
  };
  for (const Case& c : cases) {
    const Travel t = Run(PathGcode(c.path));
    if (HasFailure()) return;
    EXPECT_EQ(t.OffPath(c.path), "") << c.name;
    EXPECT_GE(t.FastestBedSteps(8), kDefaultEightSteps - 2 * kMaxStepErrorTicks) << c.name;
    const Point end = c.path.back();
    EXPECT_NEAR(t.radius, std::hypot(end.x, end.y), kArmStep) << c.name;
    EXPECT_NEAR(Fold(t.angle - std::atan2(end.y, end.x)), 0, 1.5 * kBedStep) << c.name;
  }
}

TEST_F(PolarPrintTest, TheBedKeepsItsDefaultStepRateNearTheCentreAndMovesAwayFromItRunAtTheirSpeed) {
  // Homing leaves the nozzle 5 mm from the centre, and the way to each line keeps away
  // from the centre.
  ASSERT_NO_FATAL_FAILURE(Start("", 5));
  const std::vector<Point> to_start = {{5, 0}, {5, 20}, {-20, 20}, {-20, 0.5}};
  ASSERT_EQ(Run(PathGcode(to_start)).OffPath(to_start), "");
  // Unlimited, this line asked the bed for a step every 31 ticks (2 us).
  const Travel near = Run("G1 X20 Y0.5 F6000");
  EXPECT_EQ(near.OffPath({{-20, 0.5}, {20, 0.5}}), "");
  EXPECT_GE(near.FastestBedSteps(8), kDefaultEightSteps - 2 * kMaxStepErrorTicks);
  EXPECT_NEAR(Fold(near.angle - std::atan2(0.5, 20)), 0, 1.5 * kBedStep);

  ASSERT_FALSE(Run("G1 X60 Y-40 F6000").samples.empty());
  // 80 mm at 100 mm/s with 3000 mm/s^2 from a stop to a stop: 0.8 s + 100 / 3000 s.
  const Travel far = Run("G1 X60 Y40 F6000");
  EXPECT_EQ(far.OffPath({{60, -40}, {60, 40}}), "");
  EXPECT_NEAR(far.Duration(), 0.8 + 100.0 / 3000, 0.01);
}

TEST_F(PolarPrintTest, AnAngularLimitSlowsOnlyThePartOfALineNearTheCentre) {
  ASSERT_NO_FATAL_FAILURE(Start("max_angular_velocity: 2\n", 5));
  const std::vector<Point> to_start = {{5, 0}, {5, 20}, {-50, 20}, {-50, 1}};
  ASSERT_EQ(Run(PathGcode(to_start)).OffPath(to_start), "");
  const Travel t = Run("G1 X50 Y1 F6000");
  EXPECT_EQ(t.OffPath({{-50, 1}, {50, 1}}), "");
  // 2 rad/s: a bed step in kBedStep / 2 s.
  EXPECT_GE(t.FastestBedSteps(8), 8 * kBedStep / 2 * kFreq - 2 * kMaxStepErrorTicks);
  // At 2 rad/s the bed's half turn alone takes pi / 2 s; the rest of the line runs at up
  // to 100 mm/s, where slowing the whole line to 2 mm/s took 50 s.
  EXPECT_GT(t.Duration(), kPi / 2);
  EXPECT_LT(t.Duration(), 5.0);
}

}  // namespace
}  // namespace e2e
