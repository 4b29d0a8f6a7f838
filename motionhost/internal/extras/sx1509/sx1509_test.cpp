/*
 * Checks the exact bytes the expander would receive, using the printer fixture with a recording
 * bus in place of real I2C. Pins are requested through the pin registry, so name parsing and the
 * "!" inversion are covered too. The tests then drive the pins, the connect handler or a printer
 * shutdown, and compare the recorded hex text and the shadow registers. The last test runs the
 * configuration phase instead, to see which pin settings are refused.
 */
#include "motionhost/internal/extras/sx1509/sx1509.h"

#include <gtest/gtest.h>

#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::sx1509 {
namespace {

// Every write the expander would get, as hex text, with its clocks.
class RecordingBus final : public I2CBus {
 public:
  explicit RecordingBus(mcu::MCU* m) : mcu_(m) {}
  mcu::MCU* GetMcu() const override { return mcu_; }
  int GetOID() const override { return 0; }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t, std::uint64_t, bool) override {
    writes.push_back(bus::HexBytes(data));
    return common::Ok();
  }
  // Acknowledged and timed writes share one list in sending order, but only the timed ones add a
  // clock pair, so an index into clocks need not match an index into writes.
  void I2CWriteNoack(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) override {
    writes.push_back(bus::HexBytes(data));
    clocks.emplace_back(minclock, reqclock);
  }
  // Kept in its own list, so a test can tell shutdown writes from ordinary ones.
  void I2CWriteBeforeStop(const bus::Bytes& data) override { before_stop.push_back(bus::HexBytes(data)); }
  std::vector<std::string> writes;
  std::vector<std::string> before_stop;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> clocks;

 private:
  mcu::MCU* mcu_;
};

class SX1509Test : public stepper::testing::StepperFixture {
 protected:
  // Builds the chip by hand on the recording bus, from the section in the test configuration. A
  // failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void Start() {
    ASSERT_TRUE(Build("[sx1509 expander]\ni2c_address: 62\n"));
    bus_ = std::make_shared<RecordingBus>(Object<mcu::MCU>("mcu").get());
    auto chip = SX1509::NewWithI2C(config_->GetSection("sx1509 expander"), bus_);
    ASSERT_TRUE(chip.has_value()) << chip.error().Message();
    chip_ = *chip;
  }
  template <typename T>
  std::shared_ptr<T> Pin(const std::string& type, const std::string& desc) {
    auto obj = Pins().SetupPin(type, desc);
    EXPECT_TRUE(obj.has_value()) << desc << ": " << obj.error().Message();
    // Null both when the registry refuses the pin and when the object is not of the type asked
    // for.
    return obj ? std::dynamic_pointer_cast<T>(*obj) : nullptr;
  }
  // An empty string means the pin was accepted.
  std::string PinError(const std::string& type, const std::string& desc) {
    auto obj = Pins().SetupPin(type, desc);
    return obj ? std::string() : obj.error().Message();
  }

  std::shared_ptr<RecordingBus> bus_;
  std::shared_ptr<SX1509> chip_;
};

TEST_F(SX1509Test, ConnectWritesTheWholeShadow) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto out = Pin<mcu::DigitalOutPin>("digital_out", "sx1509_expander:PIN_3");
  ASSERT_TRUE(out);
  out->SetupMaxDuration(0);
  out->SetupStartValue(true, false);
  ASSERT_TRUE(chip_->HandleConnect().has_value());
  std::vector<std::string> want = {"7d12", "7d34", "1e40", "1f10", "0efff7", "100008",
                                   "060000", "080000", "000000", "200000"};
  // Four reset and setup writes, six word registers and sixteen intensities make 26.
  ASSERT_GE(bus_->writes.size(), 26u);
  EXPECT_EQ(std::vector<std::string>(bus_->writes.begin(), bus_->writes.begin() + 10), want);
  EXPECT_EQ(bus_->writes[10], "2a00");
  EXPECT_EQ(bus_->writes[25], "6500");
  // Line 9 lives in the upper byte.
  auto nine = Pin<mcu::DigitalOutPin>("digital_out", "sx1509_expander:PIN_9");
  nine->SetDigital(2.0, true);
  EXPECT_EQ(bus_->writes.back(), "100208");
}

TEST_F(SX1509Test, InvertedLinesAndIntensities) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto inv = Pin<mcu::DigitalOutPin>("digital_out", "!sx1509_expander:PIN_4");
  inv->SetupStartValue(false, false);
  EXPECT_EQ(chip_->Shadow(0x10), 0x10u) << "an inverted line starts high";
  auto pwm = Pin<mcu::PWMPin>("pwm", "sx1509_expander:PIN_0");
  pwm->SetupStartValue(0.5, 0);
  EXPECT_EQ(chip_->Shadow(0x2A), 0x80u) << "the complement of 127";
  EXPECT_EQ(chip_->Shadow(0x20) & 1u, 1u) << "LED driver on";
  EXPECT_EQ(chip_->Shadow(0x0E) & 1u, 0u) << "an output";
  pwm->SetPWM(3.0, 1.0);
  EXPECT_EQ(bus_->writes.back(), "2a00");
  auto ipwm = Pin<mcu::PWMPin>("pwm", "!sx1509_expander:PIN_1");
  ipwm->SetPWM(3.0, 1.0);
  // Full duty on an inverted line is the off end of the register, 0xFF, where the plain line above
  // sent 0x00.
  EXPECT_EQ(bus_->writes.back(), "2dff");
  // Two writes at one print time: the second waits for the first.
  ASSERT_EQ(bus_->clocks.size(), 2u);
  // The requested clock of the first write is the minimum clock of the second. HandleConnect is
  // not called in this test, so the two SetPWM calls are the only timed writes.
  EXPECT_EQ(bus_->clocks[1].first, bus_->clocks[0].second);
}

// A value outside 0..1 (a template's) is the nearest end, not a wrapped intensity.
TEST_F(SX1509Test, PwmValuesBeyondTheRangeAreClamped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pwm = Pin<mcu::PWMPin>("pwm", "sx1509_expander:PIN_0");
  auto ipwm = Pin<mcu::PWMPin>("pwm", "!sx1509_expander:PIN_1");
  struct Case {
    double value;
    const char* plain;
    const char* inverted;
  };
  // 1.5 must send the same bytes as 1.0, and -0.2 the same as 0.0, on both lines.
  const Case cases[] = {{1.5, "2a00", "2dff"}, {-0.2, "2aff", "2d00"}, {1.0, "2a00", "2dff"}, {0.0, "2aff", "2d00"}};
  for (const Case& c : cases) {
    pwm->SetPWM(3.0, c.value);
    EXPECT_EQ(bus_->writes.back(), c.plain) << c.value;
    ipwm->SetPWM(3.0, c.value);
    EXPECT_EQ(bus_->writes.back(), c.inverted) << c.value;
  }
}

// The board cannot set the expander's lines when it stops: on a shutdown the host writes
// each line's shutdown value ahead of the emergency stop, inversion included.
TEST_F(SX1509Test, AShutdownWritesEveryLinesShutdownValue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto on_off = Pin<mcu::DigitalOutPin>("digital_out", "sx1509_expander:PIN_3");
  on_off->SetupStartValue(true, false);
  auto stays_on = Pin<mcu::DigitalOutPin>("digital_out", "sx1509_expander:PIN_9");
  stays_on->SetupStartValue(true, true);
  auto inverted = Pin<mcu::DigitalOutPin>("digital_out", "!sx1509_expander:PIN_4");
  // Inversion swaps both values: start true clears bit 4, and shutdown false sets it.
  inverted->SetupStartValue(true, false);
  auto pwm = Pin<mcu::PWMPin>("pwm", "sx1509_expander:PIN_0");
  pwm->SetupStartValue(1.0, 0.5);
  auto ipwm = Pin<mcu::PWMPin>("pwm", "!sx1509_expander:PIN_1");
  ipwm->SetupStartValue(0.0, 0.0);
  // Moves the running intensity to 0x00, so the 0x80 expected later can only come from the stored
  // shutdown value.
  pwm->SetPWM(1.0, 1.0);
  EXPECT_EQ(chip_->Shadow(0x10), 0x0208u) << "lines 3 and 9 on, inverted line 4 low";
  EXPECT_TRUE(bus_->before_stop.empty());

  printer_->InvokeShutdown("Shutdown due to M112 command");
  // Line 3 off, line 9 on, inverted line 4 high; intensity 127's complement, and the
  // inverted line's full-off intensity.
  EXPECT_EQ(bus_->before_stop, (std::vector<std::string>{"100210", "2a80", "2d00"}));
  EXPECT_EQ(chip_->Shadow(0x10), 0x0210u);
  EXPECT_EQ(chip_->Shadow(0x2A), 0x80u);
}

TEST_F(SX1509Test, PinsTheExpanderRefuses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first three have the right prefix and fail on the line number. The last two fail on the
  // prefix or the pin type, and that message shows only the first four characters of the name,
  // hence "PIN_" for PIN_2.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"digital_out", "sx1509_expander:PIN_x"}, "Invalid SX1509 pin name 'PIN_x'"},
      {{"digital_out", "sx1509_expander:PIN_"}, "Invalid SX1509 pin name 'PIN_'"},
      {{"digital_out", "sx1509_expander:PIN_16"}, "Invalid SX1509 pin name 'PIN_16'"},
      {{"digital_out", "sx1509_expander:GPIO_3"}, "Wrong pin or incompatible type: GPIO with type digital_out! "},
      {{"endstop", "sx1509_expander:PIN_2"}, "Wrong pin or incompatible type: PIN_ with type endstop! "},
  };
  for (auto [pin, want] : cases) EXPECT_EQ(PinError(pin.first, pin.second), want) << pin.second;
}

TEST_F(SX1509Test, HeatersAndSoftwarePwmFailTheConnect) {
  struct Case {
    const char* type;
    bool keep_max_duration;  // a heater keeps its watchdog
    bool hardware;
    const char* want;
  } cases[] = {
      {"pwm", false, false, "SX1509_pwm must have hardware_pwm enabled"},
      {"pwm", true, true, "SX1509 pins are not suitable for heaters"},
      {"digital_out", true, false, "SX1509 pins are not suitable for heaters"},
      {"pwm", false, true, ""},
  };
  // Each case needs a printer of its own, because Connect runs the configuration phase; the
  // fixture is therefore started and torn down inside the loop.
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto obj = Pins().SetupPin(c.type, "sx1509_expander:PIN_0");
    ASSERT_TRUE(obj.has_value());
    // A digital output skips this block and so keeps its default maximum duration of 2, which is
    // what its case expects to be refused.
    if (auto pwm = std::dynamic_pointer_cast<mcu::PWMPin>(*obj)) {
      if (!c.keep_max_duration) pwm->SetupMaxDuration(0);
      pwm->SetupCycleTime(0.01, c.hardware);
    }
    // The microcontroller's configuration phase raises what a callback refuses.
    std::string error;
    try {
      Connect();
    } catch (const common::RaisedError& e) {
      error = e.error().Message();
    }
    // An empty text means that the connect went through.
    EXPECT_EQ(error, c.want) << c.type;
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::sx1509
