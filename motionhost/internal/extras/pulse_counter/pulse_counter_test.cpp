/*
 * Checks the counters at three levels: the count extension as a pure function, the frequency
 * arithmetic by feeding reports straight into CounterCallback, and the configuration by connecting
 * a simulated setup and comparing the emitted commands. The fixture supplies the printer and its
 * pins, and each test builds its outputs before creating counters.
 */
#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::pulse_counter {
namespace {

TEST(ExtendCountTest, TheHighHalfGrowsWhenTheReportedCountWraps) {
  constexpr std::uint64_t k32 = 1ull << 32;
  struct Case {
    std::uint64_t last;
    std::uint32_t reported;
    std::uint64_t want;
  };
  // Covers an unchanged count, which must not be taken for a full wrap, and wraps from different
  // high halves. In the last row the difference is 0 - 0xffffffff = 1 modulo 2^32, which carries 3
  // * 2^32 + 0xffffffff to exactly 4 * 2^32.
  const Case cases[] = {
      {0, 5, 5},
      {5, 5, 5},
      {k32 - 16, 16, k32 + 16},
      {k32 + 16, 20, k32 + 20},
      {3 * k32 + 0xffffffffull, 0, 4 * k32},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtendCount(c.last, c.reported), c.want) << c.last << " " << c.reported;
}

class PulseCounterTest : public testing::OutputsFixture {
 protected:
  // The module has to be registered before a test loads the "pulse_counter" section.
  void SetUp() override { Register(); }
};

TEST_F(PulseCounterTest, FrequencyIsMeasuredBetweenTheLastPulsesOfTwoReports) {
  ASSERT_TRUE(BuildOutputs(""));
  auto f = FrequencyCounter::New(*printer_, "PA1", 1.0, 0.0015);
  ASSERT_TRUE(f.has_value()) << ErrorText(f);
  std::vector<std::pair<double, double>> seen;
  (*f)->SetupCallback([&](double t, double hz) { seen.emplace_back(t, hz); });
  struct Report {
    double time, count_time;
    std::uint64_t count;
    double want;  // GetFrequency afterwards
  };
  // The rows depend on each other, since each starts from the time and count the previous one
  // left. In the last, 160 - 110 = 50 pulses over 3.5 - 3.0 = 0.5 s give 100 Hz; measuring from
  // the pulse at 2.0 would give about 33 Hz.
  const Report reports[] = {
      {1.0, 0.9, 10, 0.},    // the first report gives no frequency
      {2.0, 2.0, 110, 100.}, // 100 pulses in the 1.0 s since the first report
      {3.0, 2.0, 110, 0.},   // no new pulse
      {4.0, 3.5, 160, 100.}, // measured from the quiet report's time
  };
  for (const Report& r : reports) {
    (*f)->CounterCallback(r.time, r.count, r.count_time);
    EXPECT_DOUBLE_EQ((*f)->GetFrequency(), r.want) << r.time;
  }
  // Four reports make three callbacks, because the first is only a baseline; the quiet report is
  // still announced, with 0 Hz.
  EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{2.0, 100.}, {3.0, 0.}, {4.0, 100.}}));
}

TEST_F(PulseCounterTest, ConfigurationCarriesThePullAndTheTimesInTicks) {
  ASSERT_TRUE(BuildOutputs("[pulse_counter]\n"));
  auto section = Load("pulse_counter");
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(*section, nullptr) << "the section builds nothing";
  // Holds the counters until after the connect, when their configuration callbacks run.
  std::vector<std::shared_ptr<MCUCounter>> kept;
  for (const char* pin : {"^PA1", "~PA2", "PA3"}) {
    auto c = MCUCounter::New(*printer_, pin, 1.0, 0.0015);
    ASSERT_TRUE(c.has_value()) << pin;
    kept.push_back(*c);
  }
  ASSERT_TRUE(TryConnect().has_value());
  std::vector<std::string> counters;
  for (const auto& c : ConfigCmds()) {
    if (c.starts_with("config_counter")) counters.push_back(c);
  }
  EXPECT_EQ(counters, (std::vector<std::string>{"config_counter oid=0 pin=PA1 pull_up=1",
                                                "config_counter oid=1 pin=PA2 pull_up=-1",
                                                "config_counter oid=2 pin=PA3 pull_up=0"}));
  // 16 MHz: 1 s and 1.5 ms; the first report in the oid's query slot (the whole second
  // 1 of the file-output clock plus 10 ms per oid).
  const std::vector<std::string> init = Object<mcu::MCU>("mcu")->GetConfigHelper()->InitCmds();
  // In numbers, 0.0015 s * 16,000,000 = 24,000 poll ticks, and the 10 ms between slots are 160,000
  // ticks, the step between the three clocks.
  EXPECT_EQ(init, (std::vector<std::string>{
                      "query_counter oid=0 clock=16000000 poll_ticks=24000 sample_ticks=16000000",
                      "query_counter oid=1 clock=16160000 poll_ticks=24000 sample_ticks=16000000",
                      "query_counter oid=2 clock=16320000 poll_ticks=24000 sample_ticks=16000000"}));
}

TEST_F(PulseCounterTest, PinErrors) {
  // The first pin fails in the pin lookup, as inversion is not allowed for a counter; the second
  // is found, but its chip is not a microcontroller.
  ASSERT_TRUE(BuildOutputs(""));
  const std::pair<const char*, const char*> cases[] = {
      {"!PA1", "Invalid pin description '!PA1'\nFormat is: [^~] [chip_name:] pin_name"},
      {"rec:T", "Internal error: pin chip has wrong type"},
  };
  for (auto [pin, want] : cases) EXPECT_EQ(ErrorText(MCUCounter::New(*printer_, pin, 1., 0.001)), want) << pin;
}

}  // namespace
}  // namespace zelto::extras::pulse_counter
