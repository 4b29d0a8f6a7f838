#include "sim/mcu/xy_stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "sim/mcu/board_test_util.h"

namespace sim::mcu {
namespace {

using namespace board_test;  // NOLINT(google-build-using-namespace): the board helpers of the tests here

constexpr double kDeg = std::numbers::pi / 180;

TEST(XyStallWalls, TheHeadStallsOnlyWhileItRunsIntoACircle) {
  const std::vector<StallCircle> walls = {{10, 0, 5, std::nullopt}, {-20, 30, 1, std::nullopt}};
  const struct {
    double x, y, dx, dy;
    bool stalled;
  } cases[] = {
      {0, 0, 1, 0, false},        {4.99, 0, 1, 0, false},     {5, 0, 1, 0, true},        {10, -5, 0, 1, true},
      {13.5, 3.5, -1, -1, true},  {13.6, 3.6, -1, -1, false}, {-20, 31, 0, -1, true},    {-20, 31.01, 0, -1, false},
      {-20.8, 30.5, 1, 0, true},  {7, 0, 0.2, 1, true},
      // Standing against a wall, backing away from it, or sliding past its centre.
      {5, 0, 0, 0, false},        {5, 0, -1, 0, false},       {7, 0, -0.2, 1, false},    {10, -5, 1, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetsWall(walls, c.x, c.y, c.dx, c.dy), c.stalled) << c.x << " " << c.y << " towards " << c.dx << " " << c.dy;
  }
  EXPECT_FALSE(MeetsWall({}, 0, 0, 1, 1));
  // Arcs: only the part from `from` counter-clockwise to `to` stands, across 180° too.
  const std::vector<StallCircle> arcs = {{0, 0, 5, std::pair{-60.0, -30.0}}, {20, 0, 5, std::pair{170.0, -170.0}}};
  EXPECT_TRUE(MeetsWall(arcs, 4.9 * std::cos(-45 * kDeg), 4.9 * std::sin(-45 * kDeg), -1, 1));
  EXPECT_FALSE(MeetsWall(arcs, 4.9 * std::cos(-20 * kDeg), 4.9 * std::sin(-20 * kDeg), -1, 0));
  EXPECT_FALSE(MeetsWall(arcs, 4.9 * std::cos(-70 * kDeg), 4.9 * std::sin(-70 * kDeg), 0, 1));
  EXPECT_TRUE(MeetsWall(arcs, 15.01, 0.1, 1, 0));
  EXPECT_FALSE(MeetsWall(arcs, 16.5, 0.1, 1, 0)) << "behind the wall";
  EXPECT_FALSE(MeetsWall(arcs, 20 + 4.9 * std::cos(150 * kDeg), 4.9 * std::sin(150 * kDeg), 1, -1));
}

TEST(XyStallSensitivity, OnlyAThresholdAboveTheLimitStallsAndOnlyWhileTheMotorRuns) {
  const StallSensitivity s{"PD0", 0, 1, 90};
  EXPECT_FALSE(SpuriousStall(s, 90, true));
  EXPECT_TRUE(SpuriousStall(s, 91, true));
  EXPECT_TRUE(SpuriousStall(s, 255, true));
  EXPECT_FALSE(SpuriousStall(s, 255, false));
  EXPECT_FALSE(SpuriousStall(s, 0, true));
}

TEST(XyStallControl, LinesBuildTheModelAndBadOnesChangeNothing) {
  std::optional<XyStallModel> m;
  EXPECT_EQ(XyStallCommand({"PB1", "circle", "1", "2", "3"}, &m), "error: no xystall head on PB1");
  ASSERT_EQ(XyStallCommand({"PB1", "x", "1", "0:0.5,1:0.5", "y", "-2", "0:0.5,1:-0.5"}, &m), "ok");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->x.origin, 1);
  EXPECT_EQ(m->x.terms, (std::vector<std::pair<int, double>>{{0, 0.5}, {1, 0.5}}));
  EXPECT_EQ(m->y.terms, (std::vector<std::pair<int, double>>{{0, 0.5}, {1, -0.5}}));
  ASSERT_EQ(XyStallCommand({"PB1", "circle", "50", "60", "11.8"}, &m), "ok");
  ASSERT_EQ(XyStallCommand({"PB1", "circle", "50", "60", "11.8", "-60", "-30"}, &m), "ok");
  ASSERT_EQ(XyStallCommand({"PB1", "sensitivity", "PD0", "1", "1", "120"}, &m), "ok");
  ASSERT_EQ(m->circles.size(), 2u);
  EXPECT_EQ(m->circles[0].radius, 11.8);
  EXPECT_FALSE(m->circles[0].arc.has_value());
  EXPECT_EQ(m->circles[1].arc, (std::pair{-60.0, -30.0}));
  ASSERT_TRUE(m->sensitivity.has_value());
  EXPECT_EQ(m->sensitivity->uart_pin, "PD0");
  EXPECT_EQ(m->sensitivity->address, 1);
  EXPECT_EQ(m->sensitivity->limit, 120u);
  // A new head keeps the walls and the sensitivity.
  ASSERT_EQ(XyStallCommand({"PB1", "x", "0", "0:1", "y", "0", "1:1"}, &m), "ok");
  EXPECT_EQ(m->circles.size(), 2u);
  EXPECT_TRUE(m->sensitivity.has_value());

  const std::vector<std::vector<std::string>> bad = {
      {"PB1"},
      {"PB1", "x", "0", "0:1", "y", "0"},
      {"PB1", "x", "0", "0:1", "z", "0", "1:1"},
      {"PB1", "x", "0", "", "y", "0", "1:1"},
      {"PB1", "x", "nan", "0:1", "y", "0", "1:1"},
      {"PB1", "x", "0", "0.5:1", "y", "0", "1:1"},
      {"PB1", "x", "0", "0;1", "y", "0", "1:1"},
      {"PB1", "circle", "1", "2", "0"},
      {"PB1", "circle", "1", "2", "-3"},
      {"PB1", "circle", "1", "2"},
      {"PB1", "circle", "1", "2", "3", "-60"},
      {"PB1", "circle", "1", "2", "3", "-60", "west"},
      {"PB1", "sensitivity", "PD0", "4", "1", "120"},
      {"PB1", "sensitivity", "PD0", "0", "1", "256"},
      {"PB1", "sensitivity", "PD0", "0", "1.5", "20"},
      {"PB1", "clear", "now"},
      {"PB1", "square", "1"},
  };
  for (const auto& words : bad) {
    const std::string reply = XyStallCommand(words, &m);
    EXPECT_TRUE(reply.starts_with("error: usage: xystall")) << words.size() << ": " << reply;
  }
  EXPECT_EQ(m->x.terms, (std::vector<std::pair<int, double>>{{0, 1}}));
  EXPECT_EQ(m->circles.size(), 2u);
  ASSERT_EQ(XyStallCommand({"PB1", "clear"}, &m), "ok");
  EXPECT_TRUE(m->circles.empty());
  EXPECT_FALSE(m->sensitivity.has_value());
}

// The board: a CoreXY head on motors A (oid 0) and B (oid 1), 0.05 mm a step on each
// axis per motor, so that a move of A alone is a diagonal; the stall line on PB1 is the
// endstop of a homing (probing) move.
class XyStallBoard : public ::testing::Test {
 protected:
  void SetUp() override { zelto::chelper::set_log_callback(QuietLog); }
  void TearDown() override { zelto::chelper::set_log_callback(nullptr); }

  void Configure(Board& b) {
    b.Configure(6, {"config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_stepper oid=1 step_pin=PA2 dir_pin=PA3 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_endstop oid=2 pin=PB1 pull_up=0", "config_trsync oid=3",
                    "config_tmcuart oid=4 rx_pin=PD0 pull_up=1 tx_pin=PD0 bit_time=1000"});
    ASSERT_EQ(b.mcu().Control("xystall PB1 x 0 0:0.05,1:0.05 y 0 0:0.05,1:-0.05"), "ok");
  }
  // The stall threshold written to the driver at `address` on PD0 as the host writes
  // it: one framed write datagram of register 0x40.
  void WriteThreshold(Board& b, int address, std::uint8_t value) {
    std::vector<std::uint8_t> d = {0xF5, static_cast<std::uint8_t>(address), kStallThresholdRegister | 0x80, 0, 0, 0, value};
    d.push_back(TmcCrc8(d));
    std::string hex;
    for (std::uint8_t byte : TmcFrame(d)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    b.Send("tmcuart_send oid=4 write=" + hex + " read=0");
    ASSERT_TRUE(b.Await("tmcuart_response").has_value());
  }
  // A probing move of motor A alone, `steps` 3200 ticks apart (forward with `dir` 1,
  // backward with 0), that the stall line ends; the clock of the trigger, or nothing
  // when the move ran to its end.
  std::optional<std::uint64_t> Probe(Board& b, int steps, int dir = 1) {
    const std::uint64_t c = b.mcu().Clock() + b.Ticks(0.03);
    b.SendAll({"trsync_start oid=3 report_clock=" + U32(c) + " report_ticks=" + std::to_string(b.Ticks(0.01)) +
                   " expire_reason=4",
               "stepper_stop_on_trigger oid=0 trsync_oid=3", "stepper_stop_on_trigger oid=1 trsync_oid=3",
               "trsync_set_timeout oid=3 clock=" + U32(c + 3200ull * static_cast<std::uint64_t>(steps) + b.Ticks(0.05)),
               "endstop_home oid=2 clock=" + U32(c) +
                   " sample_ticks=100 sample_count=1 rest_ticks=1600 pin_value=1 trsync_oid=3 trigger_reason=1",
               "reset_step_clock oid=0 clock=" + U32(c), "set_next_step_dir oid=0 dir=" + std::to_string(dir),
               "queue_step oid=0 interval=3200 count=" + std::to_string(steps) + " add=0"});
    auto fired = b.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; }, 5.);
    if (!fired) return std::nullopt;
    b.TakeAll("trsync_state");
    if (Int(*fired, "trigger_reason") != kReasonEndstopHit) return std::nullopt;
    return static_cast<std::uint64_t>(Int(*fired, "clock"));
  }
};

TEST_F(XyStallBoard, ADiagonalProbeStopsWhereTheHeadMeetsTheCircle) {
  Board b;
  Configure(b);
  // The wall's centre on the diagonal x = y, at (8, 8); radius 2.9 puts the contact at
  // x = y = 8 - 2.9 / sqrt(2) = 5.9494, step 119 of motor A.
  ASSERT_EQ(b.mcu().Control("xystall PB1 circle 8 8 2.9"), "ok");
  ASSERT_TRUE(Probe(b, 400).has_value()) << "the wall stopped the move";
  const auto a = b.mcu().StepperPosition(0);
  ASSERT_TRUE(a.has_value());
  EXPECT_GE(*a, 119);
  EXPECT_LE(*a, 120);
  EXPECT_EQ(*b.mcu().StepperPosition(1), 0);
  // The head stopped a step inside the wall; a probe that backs away runs free.
  EXPECT_FALSE(Probe(b, 40, 0).has_value()) << "backing away from the wall is no stall";
  EXPECT_EQ(*b.mcu().StepperPosition(0), *a - 40);
}

TEST_F(XyStallBoard, AThresholdAboveTheLimitStallsAtOnceAndOneAtTheLimitRunsFree) {
  Board b;
  Configure(b);
  ASSERT_EQ(b.mcu().Control("xystall PB1 sensitivity PD0 0 0 100"), "ok");
  WriteThreshold(b, 0, 100);
  EXPECT_FALSE(Probe(b, 40).has_value()) << "a threshold at the limit runs free";
  EXPECT_EQ(*b.mcu().StepperPosition(0), 40);

  WriteThreshold(b, 0, 101);
  ASSERT_TRUE(Probe(b, 40).has_value()) << "a threshold above the limit stalls";
  EXPECT_LE(*b.mcu().StepperPosition(0), 41) << "at the move's start";
  // The driver at another address is not the one the model reads.
  WriteThreshold(b, 0, 0);
  WriteThreshold(b, 1, 200);
  EXPECT_FALSE(Probe(b, 40).has_value());
  // Off, the line reads what the test sets.
  ASSERT_EQ(b.mcu().Control("xystall PB1 off"), "ok");
  b.mcu().SetEndstop("PB1", 1);
  EXPECT_TRUE(Probe(b, 40).has_value());
}

}  // namespace
}  // namespace sim::mcu
