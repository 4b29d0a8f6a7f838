#include "motionhost/internal/mcu/stats_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::mcu {
namespace {

TEST(StatsArithmeticTest, TickFigures) {
  struct Case {
    double freq, sumsq_base;
    std::uint32_t count, sum, sumsq;
    double avg, stddev, awake;
  };
  const std::vector<Case> cases = {
      // 3000000000 ticks at 600 MHz: 5 s awake.
      {600e6, 256., 1000, 3000000000u, 0, 3000000000. / (600e6 * 1000), 0., 5.},
      // Four passes of 100 ticks with a spread: variance term 4 * 40400 - 400^2.
      {1e6, 1., 4, 400, 40400, 100e-6, 1. / 4e6 * std::sqrt(40400. * 4 - 160000.), 400e-6},
      // A negative variance term (rounding) gives 0, not NaN.
      {16e6, 256., 10, 1000, 0, 1000. / 16e7, 0., 1000. / 16e6},
      // An empty period, or no known clock frequency: zeros rather than inf/NaN.
      {16e6, 256., 0, 0, 0, 0., 0., 0.},
      {0., 256., 10, 1000, 0, 0., 0., 0.},
  };
  for (const Case& c : cases) {
    TickStats t = ComputeTickStats(c.freq, c.sumsq_base, c.count, c.sum, c.sumsq);
    EXPECT_DOUBLE_EQ(t.avg, c.avg);
    EXPECT_DOUBLE_EQ(t.stddev, c.stddev);
    EXPECT_DOUBLE_EQ(t.awake, c.awake);
  }
}

TEST(StatsArithmeticTest, LineFields) {
  value::Map m = ParseStatsLine(
      "mcu_awake=0.015 mcu_task_avg=0.000010 bytes_write=1234 freq=48000000 odd junk= x=1.2.3 y=abc srtt=0.001");
  ASSERT_NE(m.Find("freq"), nullptr);
  EXPECT_TRUE(m.Find("freq")->IsInt());
  EXPECT_EQ(m.Find("freq")->AsInt(), 48000000);
  EXPECT_TRUE(m.Find("mcu_awake")->IsDouble());
  EXPECT_DOUBLE_EQ(m.Find("mcu_awake")->AsDouble(), 0.015);
  EXPECT_EQ(m.Find("bytes_write")->AsInt(), 1234);
  // Fields without "=" are skipped; unparsable values are 0 of their kind.
  EXPECT_EQ(m.Find("odd"), nullptr);
  EXPECT_EQ(m.Find("junk")->AsInt(), 0);
  EXPECT_DOUBLE_EQ(m.Find("x")->AsDouble(), 0.);
  EXPECT_EQ(m.Find("y")->AsInt(), 0);
  EXPECT_EQ(m.entries().front().first, "mcu_awake");
}

TEST(StatsArithmeticTest, FrequencyWarning) {
  struct Case {
    double declared, measured;
    std::string want;
  };
  const std::vector<Case> cases = {
      {16e6, 15.9e6, ""},  // under 1 %
      {16e6, 12e6, "MCU 'mcu' configured for 16Mhz but running at 12Mhz!"},
      {48e6, 48.3e6, ""},  // both round to 48
      {48e6, 60e6, "MCU 'mcu' configured for 48Mhz but running at 60Mhz!"},
  };
  for (const Case& c : cases) EXPECT_EQ(FrequencyWarning("mcu", c.declared, c.measured), c.want);
}

}  // namespace
}  // namespace zelto::mcu
