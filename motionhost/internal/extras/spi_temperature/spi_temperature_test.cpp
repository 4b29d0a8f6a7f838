#include "motionhost/internal/extras/spi_temperature/spi_temperature.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::spi_temperature {
namespace {

TEST(SpiTemperatureTest, RawValuesAndCheckValues) {
  const SensorOps max31855 = Max31855Ops(), max6675 = Max6675Ops();
  EXPECT_EQ(max31855.calc_adc(0), 0u);
  EXPECT_EQ(max31855.calc_adc(300), 1200u << 18);
  EXPECT_EQ(max31855.calc_adc(3000), 8191u << 18) << "the field's largest value";
  EXPECT_EQ(max31855.calc_adc(-20), 0u);
  EXPECT_EQ(max6675.calc_adc(300), 0x2580u);
  EXPECT_EQ(max31855.calc_temp(0x3FFFu << 18), -0.25);
  EXPECT_EQ(max31855.calc_temp(0x0064u << 18), 25.);
  EXPECT_EQ(Max31856Ops().calc_temp(128u << 5), 1.);
  const SensorOps rtd = Max31865Ops(100, 430);
  EXPECT_NEAR(rtd.calc_temp(0x4000), 19.24, 0.01);
  EXPECT_EQ(rtd.calc_adc(0), 0x3B88u);
  EXPECT_EQ(rtd.calc_adc(100), 0x5276u);
  EXPECT_EQ(rtd.fault_texts(0x01), (std::vector<std::string>{"Max31865 Unspecified error"}));
  EXPECT_EQ(rtd.fault_texts(0xC0),
            (std::vector<std::string>{"Max31865 RTD input is disconnected", "Max31865 RTD input is shorted"}));
  EXPECT_EQ(Max6675Ops().fault_texts(0x04), (std::vector<std::string>{"Max6675 : Thermocouple Open Fault"}));
}

class SpiTemperatureConfigTest : public stepper::testing::StepperFixture {
 protected:
  configfile::ConfigWrapper Sensor(const std::string& options) {
    EXPECT_TRUE(Build("[temperature_sensor t]\nsensor_pin: PA4\nspi_bus: spi0\n" + options));
    return config_->GetSection("temperature_sensor t");
  }
};

TEST_F(SpiTemperatureConfigTest, SetupBytes) {
  struct Case {
    const char* chip;
    std::string options;
    bus::Bytes want;
  } cases[] = {
      {"MAX31856", "tc_type: J\ntc_averaging_count: 16\ntc_use_50Hz_filter: True\n", {0x80, 0x81, 0x72, 0x03}},
      {"MAX31856", "", {0x80, 0x80, 0x03, 0x03}},
      {"MAX31865", "", {0x80, 0xC2}},
      {"MAX31865", "rtd_num_of_wires: 3\nrtd_use_50Hz_filter: True\n", {0x80, 0xD3}},
      {"MAX31865", "rtd_num_of_wires: 4\n", {0x80, 0xC2}},
      {"MAX6675", "", {}},
  };
  for (const Case& c : cases) {
    auto bytes = SetupBytes(Sensor(c.options), c.chip);
    ASSERT_TRUE(bytes.has_value()) << c.options << bytes.error().Message();
    EXPECT_EQ(*bytes, c.want) << c.chip << " " << c.options;
    TearDown();
  }
  auto bad = SetupBytes(Sensor("tc_type: Q\n"), "MAX31856");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "Choice 'Q' for option 'tc_type' in section 'temperature_sensor t' is not a valid choice");
}

TEST_F(SpiTemperatureConfigTest, ConfigurationAndReadings) {
  auto s = SensorBase::New(Sensor(""), "MAX31865");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  (*s)->SetupMinMax(0, 100);
  Connect();
  const auto cmds = ConfigCmds();
  EXPECT_NE(std::find_if(cmds.begin(), cmds.end(),
                         [](const std::string& c) { return c.find("thermocouple_type=MAX31865") != std::string::npos; }),
            cmds.end());
  const auto init = Object<mcu::MCU>("mcu")->GetConfigHelper()->InitCmds();
  EXPECT_NE(std::find_if(init.begin(), init.end(),
                         [](const std::string& c) {
                           return c.starts_with("query_thermocouple ") &&
                                  c.find(" min_value=15240 max_value=21110 max_invalid_count=3") != std::string::npos;
                         }),
            init.end());
  EXPECT_NE(std::find(init.begin(), init.end(), "spi_send oid=0 data=80c2"), init.end());
  // A reading before a callback is dropped; a faulty one never reaches the owner.
  (*s)->HandleResponse({{"value", msgproto::Value(0x4000u)}, {"fault", msgproto::Value(0u)}});
  std::vector<double> temps;
  (*s)->SetupCallback([&](double, double t) { temps.push_back(t); });
  (*s)->HandleResponse({{"value", msgproto::Value(0x4000u)}, {"fault", msgproto::Value(0x80u)}});
  (*s)->HandleResponse({{"value", msgproto::Value(0x4000u)}, {"fault", msgproto::Value(0u)}});
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_NEAR(temps[0], 19.24, 0.01);
}

}  // namespace
}  // namespace zelto::extras::spi_temperature
