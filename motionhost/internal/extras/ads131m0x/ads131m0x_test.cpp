// The ADS131M02 and ADS131M04: the oversampling search and SPI framing, and against
// the simulated board the registers the options give, the configuration errors, the
// set-up at each start with its checks, and the error readings in the stream.
#include "motionhost/internal/extras/ads131m0x/ads131m0x.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/format.h"
#include "motionhost/internal/extras/static_pwm_clock/static_pwm_clock.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "tests/e2e/board_record/board_record.h"

namespace zelto::extras::ads131m0x {
namespace {

// Without chop the rate is clock / (2 * ratio): 8192000 / 16384 = 500. The request for 100000 gets
// the fastest rate, 64000, because 36000 off is still less than half of it.
TEST(ADS131M0XRate, TheNearestOversamplingRatioWinsAndTiesKeepTheSmaller) {
  const struct {
    double clock, requested;
    bool chop;
    int delay;
    int osr;
    double sps;
  } cases[] = {
      {8192000, 500, false, 16, 8192, 500},
      {8192000, 100000, false, 16, 64, 64000},
      // 1000 (osr 4096) and 500 (osr 8192) are as far from 750.
      {8192000, 750, false, 16, 4096, 1000},
      {8192000, 10240, true, 16, 128, 10240},
      {300000, 9, false, 16, 16384, 300000.0 / 32768},
  };
  for (const auto& c : cases) {
    auto r = ChooseSampleRate(c.clock, c.requested, c.chop, c.delay);
    ASSERT_TRUE(r.has_value()) << c.requested;
    EXPECT_EQ(r->osr, c.osr) << c.requested;
    EXPECT_DOUBLE_EQ(r->sps, c.sps) << c.requested;
  }
  auto r = ChooseSampleRate(8192000, 200000, false, 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Requested sample rate 200000.0 Hz is not available with the configured parameters");
  // The slowest rate here is 300000 / 32768, about 9.16. That is more than 5 away from 4, where
  // less than 2 is allowed, while the request for 9 in the table passes.
  EXPECT_FALSE(ChooseSampleRate(300000, 4, false, 16).has_value()) << "slower than the largest ratio allows";
}

TEST(ADS131M0XFrame, WordsGoOutAsThreeBytesEachPaddedToFour) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(ConvertToSPIFrame({0xA000}), (Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // This is the frame that writes CLOCK: 0x6000 | 3 << 7 = 0x6180, followed by the value 0x011A.
  EXPECT_EQ(ConvertToSPIFrame({0x6180, 0x011A}), (Bytes{0x61, 0x80, 0, 0x01, 0x1A, 0, 0, 0, 0, 0, 0, 0}));
  // Five words are more than the padding asks for, and none is cut off: 5 * 3 = 15 bytes.
  EXPECT_EQ(ConvertToSPIFrame({1, 2, 3, 4, 5}).size(), 15u);
}

// Carries the sensor as a PrinterObject, which lets the printer keep it under its section name.
struct Holder final : configfile::PrinterObject {
  std::shared_ptr<ADS131M0X> sensor;
};

class ADS131M0XTest : public trigger_analog::testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    // One module per chip type. The lambda copies the pointer `type`, which stays valid after the
    // loop because it points to a string literal.
    for (const char* type : {"ads131m02", "ads131m04"}) {
      printer::RegisterModule(std::string(type) + "_test",
                              printer::Module{nullptr, [type](const configfile::ConfigWrapper& config)
                                                           -> common::Result<configfile::ObjectPtr> {
                                auto h = std::make_shared<Holder>();
                                // A configuration error leaves through TRY, so LoadError sees the
                                // sensor's own message.
                                h->sensor = TRY(ADS131M0XSensorTypes().at(type)(config));
                                return configfile::ObjectPtr(h);
                              }});
    }
  }
  // Fixes the clock at 8192000, where the default request of 500 is met exactly. The options are
  // whole lines that go last in the section.
  void RunSensor(const std::string& type, const std::string& options, const std::function<void(ADS131M0X&)>& fn) {
    Run("[" + type + "_test lc1]\ncs_pin: PA4\ndata_ready_pin: PA5\nclock_freq: 8192000\n" + options, [&] {
      auto h = printer().LookupAs<Holder>(type + "_test lc1");
      ASSERT_TRUE(h);
      fn(*h->sensor);
    });
  }
};

// One sample with a single reading, in the form ConvertSamples takes.
bulk_sensor::Sample At(double t, std::int64_t reading) { return {t, {reading}}; }

// The default CLOCK value 0x011A is channel 0 in bit 8, ratio 8192 as 6 << 2 = 0x18, and 0x2 for
// the power mode. At 100000 the ratio is 64, whose code 8 gives 8 << 2 = 0x20 and so 0x0122. The
// longest chop delay has code 15, so CFG is 15 << 9 | 0x0100 = 0x1F00.
TEST_F(ADS131M0XTest, OptionsGiveTheClockGainAndConfigRegisters) {
  const struct {
    const char* type;
    const char* options;
    std::uint16_t clock, gain1, cfg;
    double sps;
  } cases[] = {
      {"ads131m02", "", 0x011A, 0x0077, 0x0000, 500},
      {"ads131m04", "", 0x011A, 0x7777, 0x0000, 500},
      {"ads131m02", "sample_rate: 100000\n", 0x0122, 0x0077, 0x0000, 64000},
      {"ads131m04", "gain: 32\n", 0x011A, 0x5555, 0x0000, 500},
      {"ads131m02", "gain: 32\n", 0x011A, 0x0055, 0x0000, 500},
      {"ads131m04", "adc_channel: 2\n", 0x041A, 0x7777, 0x0000, 500},
      {"ads131m02", "enable_global_chop: true\nsample_rate: 10240\n", 0x0102, 0x0077, 0x0700, 10240},
      {"ads131m02", "enable_global_chop: true\nglobal_chop_delay: 65536\nsample_rate: 45\n", 0x011A, 0x0077,
       0x1F00, 8192000.0 / (2 * (65536 + 3 * 8192))},
  };
  std::string sections;
  // All the cases share one board, so the index gives each section its name and its own pair of
  // pins.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sections += common::Sprintf("[%s_test s%d]\ncs_pin: PC%d\ndata_ready_pin: PD%d\nclock_freq: 8192000\n%s\n",
                                cases[i].type, i, i, i, cases[i].options);
  }
  Run(sections, [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto h = printer().LookupAs<Holder>(common::Sprintf("%s_test s%d", cases[i].type, i));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->sensor->ClockRegister(), cases[i].clock) << i;
      EXPECT_EQ(h->sensor->Gain1Register(), cases[i].gain1) << i;
      EXPECT_EQ(h->sensor->CfgRegister(), cases[i].cfg) << i;
      EXPECT_DOUBLE_EQ(h->sensor->GetSamplesPerSecond(), cases[i].sps) << i;
    }
    EXPECT_EQ(log().Count("ADS131M02 's0' configured sample_rate = 500.0 SPS"), 1);
    // No case sets an SPI speed, so the first chip must get the default of 4000000. The command
    // may be recorded late, hence the polling.
    EXPECT_TRUE(WaitFor([&] {
      const auto record = board().Recorded();
      const auto set = e2e::Of(record, "spi_set_bus", e2e::OidOf(record, "config_spi", "PC0"));
      return !set.empty() && e2e::Param(set.back(), "rate") == 4000000;
    }));
  });
}

TEST_F(ADS131M0XTest, TheClockMayComeFromAPwmClockSection) {
  // The clock section needs its module registered before the configuration is loaded.
  static_pwm_clock::Register();
  Run("[static_pwm_clock clk]\npin: PA8\nfrequency: 8000000\n"
      "[ads131m02_test lc1]\ncs_pin: PA4\ndata_ready_pin: PA5\npwm_clock: static_pwm_clock clk\nsample_rate: 250\n",
      [&] {
        auto h = printer().LookupAs<Holder>("ads131m02_test lc1");
        ASSERT_TRUE(h);
        // At 8000000 Hz the largest ratio gives about 244.1 and the next one about 488.3, so 244.1
        // is nearer to the requested 250.
        EXPECT_EQ(h->sensor->Osr(), 16384);
        EXPECT_DOUBLE_EQ(h->sensor->GetSamplesPerSecond(), 8000000.0 / 32768);
      });
}

// The limits depend on the chip and on other options: channel 2 is too high for the ADS131M02,
// whose channels are 0 and 1, and the chop delay is checked against its list once global chop is
// on.
TEST_F(ADS131M0XTest, ConfigurationErrorsNameTheOptionAndTheSection) {
  const std::string base = "cs_pin: PA4\ndata_ready_pin: PA5\n";
  const struct {
    const char* section;
    std::string error;
  } cases[] = {
      {"[ads131m02_test lc1]\nclock_freq: 8192000\nadc_channel: 2\n",
       "Option 'adc_channel' in section 'ads131m02_test lc1' must have maximum of 1"},
      {"[ads131m02_test lc1]\nclock_freq: 8192000\nenable_global_chop: true\nglobal_chop_delay: 3\n",
       "Choice '3' for option 'global_chop_delay' in section 'ads131m02_test lc1' is not a valid choice"},
      // Not read at all without global chop: left over.
      {"[ads131m02_test lc1]\nclock_freq: 8192000\nglobal_chop_delay: 16\n",
       "Option 'global_chop_delay' is not valid in section 'ads131m02_test lc1'"},
      {"[ads131m02_test lc1]\nclock_freq: 8192000\ngain: 3\n",
       "Choice '3' for option 'gain' in section 'ads131m02_test lc1' is not a valid choice"},
      {"[ads131m02_test lc1]\nclock_freq: 8192000\nsample_rate: 200000\n",
       "Requested sample rate 200000.0 Hz is not available with the configured parameters"},
      {"[ads131m02_test lc1]\n", "Option 'clock_freq' in section 'ads131m02_test lc1' must be specified"},
      {"[ads131m02_test lc1]\nclock_freq: 200000\n",
       "Option 'clock_freq' in section 'ads131m02_test lc1' must have minimum of 300000"},
      {"[ads131m04_test lc1]\npwm_clock: my   clock\n",
       "pwm_clock 'my   clock' must support and specify a 'frequency' parameter"},
  };
  // The pins follow the case's own lines, so they land in the same section, and the expected error
  // is the one about the option under test.
  for (const auto& c : cases) EXPECT_EQ(LoadError(std::string(c.section) + base), c.error) << c.section;
}

// Both chips sit on one board with separate pins, and their loads are set before the run starts.
// Gain 32 makes GAIN1 differ between them, 0055 against 5555, which shows that the channel count
// is taken into account.
TEST_F(ADS131M0XTest, BothChipsStartAfterTheirOwnResetAcknowledgementAndStream) {
  ASSERT_EQ(board().Control("loadcell PA5 base 1048576"), "ok");
  ASSERT_EQ(board().Control("loadcell PB5 base 1048576"), "ok");
  const struct {
    const char* type;
    const char* drdy;
    const char* name;
    std::uint16_t ack;
    const char* gain1;
  } chips[] = {{"ads131m02", "PA5", "ADS131M02", 0xFF22, "0055"}, {"ads131m04", "PB5", "ADS131M04", 0xFF24, "5555"}};
  Run("[ads131m02_test lc1]\ncs_pin: PA4\ndata_ready_pin: PA5\nclock_freq: 8192000\ngain: 32\n"
      "[ads131m04_test lc2]\ncs_pin: PB4\ndata_ready_pin: PB5\nclock_freq: 8192000\ngain: 32\n",
      [&] {
        // Counts from 1 through the pre-increment, so the names come out as lc1 and lc2, matching
        // the sections.
        int n = 0;
        for (const auto& c : chips) {
          const std::string name = common::Sprintf("lc%d", ++n);
          auto h = printer().LookupAs<Holder>(std::string(c.type) + "_test " + name);
          ASSERT_TRUE(h);
          ADS131M0X& s = *h->sensor;
          EXPECT_EQ(s.ResetAcknowledgement(), c.ack);
          std::size_t rows = 0;
          bool right = true;
          ASSERT_TRUE(s.AddClient([&](const value::Value& msg) {
                         for (const auto& row : msg.Find("data")->AsList()) {
                           right = right && row.AsList()[1] == value::Value(1048576);
                           ++rows;
                         }
                         // The client leaves after 200 rows. It is the only one on this sensor, so
                         // the measurements finish before the loop goes on to the next chip.
                         return rows < 200;
                       }).has_value());
          ASSERT_TRUE(WaitFor([&] { return rows >= 200; }, 15)) << log().Text();
          EXPECT_TRUE(right);
          // Reads the registers back from the simulated chip itself, so this checks what arrived
          // there and not just what the host computed.
          EXPECT_THAT(board().Control(std::string("adcchip ") + c.drdy + " state"),
                      ::testing::HasSubstr(std::string("r2=0100 r3=011a r4=") + c.gain1 + " r6=0000"));
          EXPECT_EQ(log().Count(std::string(c.name) + " starting '" + name + "' measurements"), 1);
          EXPECT_TRUE(
              WaitFor([&] { return log().Count(std::string(c.name) + " finished '" + name + "' measurements") == 1; }));
          EXPECT_EQ(*s.GetStatus(0).Find("sample_rate"), value::Value(500.0));
          EXPECT_EQ(s.GetSensorType(), c.name);
        }
      });
}

TEST_F(ADS131M0XTest, ErrorReadingsAreCountedLoggedAndLeftOut) {
  RunSensor("ads131m02", "", [&](ADS131M0X& s) {
    // Feeds the conversion by hand. The readings at times 1 and 3 are the two ends of the 24-bit
    // range and have 0xFF and 0x00 on top, so they stay. The other three have 0x01, 0x02 and 0x7F
    // there and are dropped, whatever their lower bits hold.
    const value::List rows = s.ConvertSamples(
        {At(1, -8388608), At(2, 0x01000005), At(3, 8388607), At(4, 0x02000000), At(5, 0x7F000000)});
    ASSERT_EQ(rows.size(), 2u);
    // The third column is the count over 8388608, so the lowest reading gives exactly -1.0.
    EXPECT_EQ(rows[0], value::Value(value::List{1.0, -8388608, -1.0}));
    EXPECT_EQ(rows[1].AsList()[1], value::Value(8388607));
    EXPECT_EQ(s.ErrorCount(), 3);
    EXPECT_EQ(log().Count("'lc1' sample error: SPI_TIMEOUT"), 1);
    EXPECT_EQ(log().Count("'lc1' sample error: SAMPLE_NOT_READY"), 1);
    EXPECT_EQ(log().Count("'lc1' sample error: Unknown ADS131M02 error"), 1);

    // In the stream: the error reading is dropped and the stream goes on.
    std::size_t rows_seen = 0;
    std::int64_t errors = 0;
    ASSERT_TRUE(s.AddClient([&](const value::Value& msg) {
                   rows_seen += msg.Find("data")->AsList().size();
                   errors = msg.Find("errors")->AsInt();
                   return rows_seen < 300;
                 }).has_value());
    // Waits for the first rows, so that the errors fall into a stream that is already running.
    ASSERT_TRUE(WaitFor([&] { return rows_seen > 0; }));
    ASSERT_EQ(board().Control("adcchip PA5 error 2"), "ok");
    ASSERT_TRUE(WaitFor([&] { return rows_seen >= 300; }, 15));
    // The stream reports 2 and not 5, so the three errors counted by the direct call above are not
    // carried into it. The log does add up: one SPI_TIMEOUT line from before and two new ones make
    // 3.
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(log().Count("'lc1' sample error: SPI_TIMEOUT"), 3);
  });
}

TEST_F(ADS131M0XTest, AStartFailsOnAWrongIdOrARegisterThatDoesNotReadBack) {
  RunSensor("ads131m02", "", [&](ADS131M0X& s) {
    // Bit 0x0010 of register 3 is held at zero, so the 0x011A written to CLOCK reads back as
    // 0x010A. MODE is written before it and passes, so the message names CLOCK.
    ASSERT_EQ(board().Control("adcchip PA5 stuck 3 0x0010"), "ok");
    auto st = s.StartMeasurements();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Failed to set CLOCK register to 11a, got 10a");

    // An absent chip reads as 0xffff. The ID is checked before the reset and the register writes,
    // so this start fails on the ID and not on CLOCK.
    ASSERT_EQ(board().Control("adcchip PA5 absent 1"), "ok");
    st = s.StartMeasurements();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "Invalid ADS131M02 ID register (got 0xffff vs 0x22).\nThis is generally indicative of connection "
              "problems\n(e.g. faulty wiring) or a faulty chip.");
    // A last query that ends in "=0" is the stop SetupChip sends before the reset, so it does not
    // count as a request for a stream.
    EXPECT_TRUE(Recorded("query_ads131m0x oid=").empty() || Recorded("query_ads131m0x oid=").back().ends_with("=0"))
        << "no stream asked for";
  });
}

}  // namespace
}  // namespace zelto::extras::ads131m0x
