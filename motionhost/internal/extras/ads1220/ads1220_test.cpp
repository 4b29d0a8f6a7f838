// The ADS1220 against the simulated board: the register bytes and SPI speed the options
// give, the configuration errors, the reset and programming at each start with its
// checks, and the stream.
#include "motionhost/internal/extras/ads1220/ads1220.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/format.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "tests/e2e/board_record/board_record.h"

namespace zelto::extras::ads1220 {
namespace {

// Wraps the sensor in a configfile::PrinterObject, the form a module hands to the printer, so that
// a test can look it up again by its section name.
struct Holder final : configfile::PrinterObject {
  std::shared_ptr<ADS1220> sensor;
};

class ADS1220Test : public trigger_analog::testing::BoardFixture {
 protected:
  // The base fixture is set up first and the module is registered after it. Its name,
  // ads1220_test, is the first word of the test sections.
  void SetUp() override {
    BoardFixture::SetUp();
    auto make = [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
      auto h = std::make_shared<Holder>();
      // A failed option check returns here through TRY with its error, and that is the text the
      // LoadError tests compare.
      h->sensor = TRY(ADS1220SensorTypes().at("ads1220")(config));
      return configfile::ObjectPtr(h);
    };
    printer::RegisterModule("ads1220_test", printer::Module{nullptr, make});
  }
  // The options go after the two pins as whole lines, so a non-empty string must end with its own
  // newline. The body runs inside Run, where the printer can be asked for the sensor.
  void RunSensor(const std::string& options, const std::function<void(ADS1220&)>& fn) {
    Run("[ads1220_test lc1]\ncs_pin: PA4\ndata_ready_pin: PA5\n" + options, [&] {
      auto h = printer().LookupAs<Holder>("ads1220_test lc1");
      ASSERT_TRUE(h);
      fn(*h->sensor);
    });
  }
  // The SPI clock the device of that chip select was set up with (-1 until recorded).
  std::int64_t SpiRate(const std::string& cs) {
    // The oid found from the chip select ties the config_spi command to its spi_set_bus command.
    // The last such command counts, and -1 lets WaitFor keep polling while none has been recorded.
    const auto record = board().Recorded();
    const std::int64_t oid = e2e::OidOf(record, "config_spi", cs);
    const auto set = e2e::Of(record, "spi_set_bus", oid);
    return set.empty() ? -1 : e2e::Param(set.back(), "rate");
  }
};

// Byte 0 holds the input in its high four bits, the gain code shifted by one and the bypass in bit
// 0: gain 128 is code 7, so 7 << 1 = 0x0E. Byte 1 is the rate position << 5, plus 0x10 for turbo
// and 0x04 for continuous: position 4 gives 0x80 + 0x10 + 0x04 = 0x94. The SPI speed defaults to
// 512000 in turbo mode and 256000 otherwise, unless spi_speed is given.
TEST_F(ADS1220Test, OptionsGiveTheRegisterBytesAndTheSpiSpeed) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* options;
    Bytes regs;
    bool turbo;
    int speed;
  } cases[] = {
      // Gain 128, AIN0_AIN1, turbo position 4 (660), continuous, internal reference.
      {"", {0x0E, 0x94, 0x00, 0x00}, true, 512000},
      // 90 is in both lists and runs in turbo mode, at its position 1.
      {"sample_rate: 90\n", {0x0E, 0x34, 0x00, 0x00}, true, 512000},
      {"sample_rate: 45\n", {0x0E, 0x24, 0x00, 0x00}, false, 256000},
      {"sample_rate: 2000\n", {0x0E, 0xD4, 0x00, 0x00}, true, 512000},
      {"sample_rate: 20\nspi_speed: 100000\n", {0x0E, 0x04, 0x00, 0x00}, false, 100000},
      // A single-ended input bypasses the amplifier whatever the option says.
      {"input_mux: AIN2_AVSS\npga_bypass: false\n", {0xAF, 0x94, 0x00, 0x00}, true, 512000},
      {"input_mux: AIN1_AIN2\nvref: REF1\npga_bypass: true\n", {0x3F, 0x94, 0x80, 0x00}, true, 512000},
      {"gain: 1\nvref: analog_supply\n", {0x00, 0x94, 0xC0, 0x00}, true, 512000},
  };
  std::string sections;
  // One board carries all the cases, so every section needs pins of its own: PC0 and PD0 for the
  // first, PC1 and PD1 for the next.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sections += common::Sprintf("[ads1220_test s%d]\ncs_pin: PC%d\ndata_ready_pin: PD%d\n%s\n", i, i, i,
                                cases[i].options);
  }
  Run(sections, [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto h = printer().LookupAs<Holder>(common::Sprintf("ads1220_test s%d", i));
      ASSERT_TRUE(h);
      EXPECT_EQ(Hexify(h->sensor->RegisterBytes()), Hexify(cases[i].regs)) << cases[i].options;
      EXPECT_EQ(h->sensor->IsTurbo(), cases[i].turbo) << cases[i].options;
      const std::string cs = common::Sprintf("PC%d", i);
      // The SPI set-up may reach the record later than the sensor exists, so the rate is polled
      // and not read once.
      EXPECT_TRUE(WaitFor([&] { return SpiRate(cs) == cases[i].speed; })) << cases[i].options << SpiRate(cs);
    }
  });
}

// REF1 takes the pins of AIN0 and AIN3, so an input pair that uses either one is refused.
// AIN2_AVSS touches neither and loads, which the empty error text stands for.
TEST_F(ADS1220Test, RefusesRatesOutsideItsListsAndRef1BesideAnInputOnItsPins) {
  const std::string section = "[ads1220_test lc1]\ncs_pin: PA4\ndata_ready_pin: PA5\n";
  const std::string ref1 =
      "ADS1220 config error: AIN0/REFP1 and AIN3/REFN1 cant be used as a voltage reference and an input at the same "
      "time";
  const struct {
    const char* options;
    std::string error;
  } cases[] = {
      {"sample_rate: 100\n",
       "Choice '100' for option 'sample_rate' in section 'ads1220_test lc1' is not a valid choice"},
      {"gain: 3\n", "Choice '3' for option 'gain' in section 'ads1220_test lc1' is not a valid choice"},
      {"vref: REF1\ninput_mux: AIN1_AIN3\n", ref1},
      {"vref: REF1\ninput_mux: AIN0_AVSS\n", ref1},
      {"vref: REF1\ninput_mux: AIN2_AVSS\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(section + c.options), c.error) << c.options;
  EXPECT_EQ(LoadError("[ads1220_test lc1]\ncs_pin: PA4\n"),
            "Option 'data_ready_pin' in section 'ads1220_test lc1' must be specified");
}

// The simulated load is 2097152, a quarter of the 24-bit full scale: 2097152 / 8388608 = 0.25. A
// row holds the time, the raw count and that fraction, in this order.
TEST_F(ADS1220Test, EachStartResetsAndProgramsTheChipThenStreams) {
  ASSERT_EQ(board().Control("loadcell PA5 base 2097152"), "ok");
  RunSensor("", [&](ADS1220& s) {
    EXPECT_EQ(s.LookupSensorError(3), "Unknown ads1220 error");
    EXPECT_EQ(s.GetRange(), (std::pair<std::int64_t, std::int64_t>{-8388608, 8388607}));
    std::size_t rows = 0;
    bool right = true;
    ASSERT_TRUE(s.AddClient([&](const value::Value& msg) {
                   for (const auto& row : msg.Find("data")->AsList()) {
                     right = right && row.AsList()[1] == value::Value(2097152) && row.AsList()[2].AsDouble() == 0.25;
                     ++rows;
                   }
                   // Returning false drops the client. It was the only one, so the measurements
                   // then end, which the wait for the "finished" line below relies on.
                   return rows < 100;
                 }).has_value());
    ASSERT_TRUE(WaitFor([&] { return rows >= 100; }, 15));
    EXPECT_TRUE(right);
    EXPECT_EQ(board().Control("adcchip PA5 state"), "adcchip regs=0e,94,00,00 converting=1 rest_ticks=0");
    EXPECT_EQ(log().Count("ADS1220 starting 'lc1' measurements"), 1);
    EXPECT_TRUE(WaitFor([&] { return log().Count("ADS1220 finished 'lc1' measurements") == 1; }));
    EXPECT_EQ(*s.GetStatus(0).Find("sample_rate"), value::Value(660));
  });
}

TEST_F(ADS1220Test, AStartFailsOnAWrongResetStateOrAWriteThatDoesNotReadBack) {
  RunSensor("", [&](ADS1220& s) {
    // Bit 0x10 of register 1 is held at zero, so the 0x94 written there reads back as 0x84. The
    // reset check has passed by then, since a zero bit agrees with the expected reset state.
    ASSERT_EQ(board().Control("adcchip PA5 stuck 1 0x10"), "ok");
    auto st = s.StartMeasurements();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "Failed to set ADS1220 register [0x0] to [0xe, 0x94, 0x0, 0x0]: got [0xe, 0x84, 0x0, 0x0]. This may be a "
              "connection problem (e.g. faulty wiring)");
    // A query that ends in "=0" stops the stream, so either no query at all or a last one of that
    // form shows that the failed start left nothing running.
    EXPECT_TRUE(Recorded("query_ads1220 oid=").empty() || Recorded("query_ads1220 oid=").back().ends_with("=0"))
        << "no stream asked for";

    // With the chip absent the registers read as 0xff. The reset state is checked before the
    // writes, so the start now fails with the other message.
    ASSERT_EQ(board().Control("adcchip PA5 absent 1"), "ok");
    st = s.StartMeasurements();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              "Invalid ads1220 reset state (got [0xff, 0xff, 0xff, 0xff] vs [0x0, 0x0, 0x0, 0x0]).\n"
              "This is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty ADS1220 chip.");

    // Through a client: the error is logged and the sensor stays stopped.
    ASSERT_TRUE(s.AddClient([](const value::Value&) { return true; }).has_value());
    // AddClient itself succeeds although the start behind it fails, so the log is where the error
    // shows up.
    EXPECT_TRUE(WaitFor([&] { return log().Count("Invalid ads1220 reset state") > 0; }));
    EXPECT_FALSE(s.IsStarted());
  });
}

}  // namespace
}  // namespace zelto::extras::ads1220
