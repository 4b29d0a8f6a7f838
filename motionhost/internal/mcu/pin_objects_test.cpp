/*
 * Checks the pin objects against a board in file-output mode: the command texts they add to the
 * configuration, the errors they report at connect, the updates they send afterwards and the
 * analog reports they decode. A test calls Build with a clock frequency, makes pins from
 * descriptions, applies the Setup calls and then calls Connect, where the settings turn into
 * commands or errors. Updates run inside RunTask and are read back from the board's output file,
 * while analog reports are passed straight to the handlers. The clock frequency converts seconds
 * to ticks, so the expected numbers can be worked out by hand.
 */
#include "motionhost/internal/mcu/pin_objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/pinobjs_fixture.h"

namespace zelto::mcu {
namespace {

using fixture::FileMcuTest;
using Lines = std::vector<std::string>;

class PinObjectsTest : public FileMcuTest {};

// Every pin type's configuration, restart and init commands, with oids in creation
// order (endstops take theirs when made, the outputs while the configuration is built).
TEST_F(PinObjectsTest, CommandTextsOfEveryPinType) {
  // At 16 MHz one millisecond is 16000 ticks, and the default 2 s maximum duration becomes
  // 32000000.
  Build(16000000.);
  // Dropped at once: the object still configures its pin.
  Pin<MCUDigitalOut>("digital_out", "PA1");  // defaults: off, 2 s max duration
  // Inverted pin: start value true is sent as value=0 and shutdown value false as default_value=1.
  // The two differ, which is accepted only because the maximum duration is 0.
  auto d2 = Pin<MCUDigitalOut>("digital_out", "!PA2");
  d2->SetupMaxDuration(0);
  d2->SetupStartValue(true, false);
  // Hardware PWM: 0.25 of 255 is 63.75, which the configuration command carries cut to 63 and the
  // queued restart command rounded to 64.
  auto hw = Pin<MCUPWM>("pwm", "PA3");
  hw->SetupCycleTime(0.001, true);
  hw->SetupStartValue(0.25, 0.25);
  // Software PWM, inverted: duty 0.3 becomes 0.7, and 0.7 of the 160000-tick cycle gives
  // on_ticks=112000; shutdown value 0 becomes default_value=1. The pin is configured as a digital
  // output with a cycle length, and its start duty follows as an init command.
  auto sw = Pin<MCUPWM>("pwm", "!PA4");
  sw->SetupCycleTime(0.01);
  sw->SetupMaxDuration(0);
  sw->SetupStartValue(0.3, 0.);
  auto adc = Pin<MCUADC>("adc", "PA5");
  // The limits apply to the sum of 8 samples of up to 4095 each, 32760 in all: 0.1 gives 3276 and
  // 0.9 gives 29484. The 0.3 s report time becomes rest_ticks=4800000. With oid 8 the first query
  // falls at 1.08 s, which is clock 17280000.
  adc->SetupADCSample(0.3, 0.001, 8, 1, 0.1, 0.9, 4);
  Pin<MCUADC>("adc", "PA6");  // never set up: no oid, no commands
  // Each endstop takes one oid for itself and one for its trsync, so these two hold 0 to 3
  // although they are made last. Their commands still follow those of the other pins. The mark ^
  // gives pull_up=1 and ~ gives pull_up=-1; the inversion of PA7 leaves no trace in the command.
  Pin<MCUEndstop>("endstop", "^!PA7");
  Pin<MCUEndstop>("endstop", "~PA8");
  auto st = Connect();
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  MCUConfigHelper& h = *Mcu().GetConfigHelper();
  // The last command carries the checksum of the configuration, so it is left out here and
  // compared with the helper's own value below.
  const Lines config(h.ConfigCmds().begin(), h.ConfigCmds().end() - 1);
  EXPECT_EQ(config, (Lines{
                        "allocate_oids count=9",
                        "config_digital_out oid=4 pin=PA1 value=0 default_value=0 max_duration=32000000",
                        "config_digital_out oid=5 pin=PA2 value=0 default_value=1 max_duration=0",
                        "config_pwm_out oid=6 pin=PA3 cycle_ticks=16000 value=63 default_value=63 "
                        "max_duration=32000000",
                        "config_digital_out oid=7 pin=PA4 value=0 default_value=1 max_duration=0",
                        "set_digital_out_pwm_cycle oid=7 cycle_ticks=160000",
                        "config_analog_in oid=8 pin=PA5",
                        "config_endstop oid=0 pin=PA7 pull_up=1",
                        "config_trsync oid=1",
                        "config_endstop oid=2 pin=PA8 pull_up=-1",
                        "config_trsync oid=3",
                    }));
  EXPECT_EQ(h.ConfigCmds().back(), "finalize_config crc=" + std::to_string(h.GetConfigCRC()));
  // File output: the estimated print time is 0, so the start clock of the PWM pins is
  // 0.2 s and the first query slot is the whole second 1 plus 10 ms per oid.
  EXPECT_EQ(h.RestartCmds(),
            (Lines{"update_digital_out oid=4 value=0", "update_digital_out oid=5 value=0",
                   "queue_pwm_out oid=6 clock=3200000 value=64",
                   "endstop_home oid=0 clock=0 sample_ticks=0 sample_count=0 rest_ticks=0 pin_value=0 "
                   "trsync_oid=0 trigger_reason=0",
                   "trsync_start oid=1 report_clock=0 report_ticks=0 expire_reason=0",
                   "endstop_home oid=2 clock=0 sample_ticks=0 sample_count=0 rest_ticks=0 pin_value=0 "
                   "trsync_oid=0 trigger_reason=0",
                   "trsync_start oid=3 report_clock=0 report_ticks=0 expire_reason=0"}));
  EXPECT_EQ(h.InitCmds(), (Lines{"queue_digital_out oid=7 clock=3200000 on_ticks=112000",
                                 "query_analog_in oid=8 clock=17280000 sample_ticks=16000 sample_count=8 "
                                 "rest_ticks=4800000 min_value=3276 max_value=29484 range_check_count=4"}));
  // The reserved slots come off the board's 500 moves, so the motion queuing object is set up with
  // 496.
  EXPECT_EQ(h.ReservedMoveSlots(), 4);
  EXPECT_EQ(queuing_->moves, (std::vector<int>{500 - 4}));
}

// One row of the table: a clock frequency, the settings to apply and the result that Connect must
// give.
struct BuildErrorCase {
  const char* name;
  double freq;
  // Runs after Build and before Connect. It may drop the pins it makes, since they still take part
  // in the configuration.
  std::function<void(fixture::FileMcuHost&)> setup;
  const char* error;  // empty: the configuration is accepted
  // Null in the accepted cases, so it may be dereferenced only when an error is expected.
  const common::ErrorKind* kind;
};

class PinBuildErrors : public ::testing::TestWithParam<BuildErrorCase> {};

// The settings themselves report nothing; a bad combination shows up as the failed status of
// Connect, with both its text and its kind checked.
TEST_P(PinBuildErrors, Connect) {
  const BuildErrorCase& c = GetParam();
  fixture::FileMcuHost t;
  t.Build(c.freq);
  c.setup(t);
  auto st = t.Connect();
  if (c.error[0] == '\0') {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(st.error().Is(*c.kind)) << st.error().Message();
  }
}

// The rows sit on both sides of each limit. At 180 MHz, 12 s is 2160000000 ticks, above 2^31
// (2147483648), while 11 s is 1980000000 and fits. A 200 s cycle at 16 MHz is 3200000000 ticks and
// fails likewise. For analog pins the summed reading must fit 16 bits: 16 samples of 4095 make
// 65520, but 17 make 69615. Rows that don't call SetupMaxDuration keep the default 2 s, so the
// start and shutdown values must match there.
const BuildErrorCase kBuildErrors[] = {
    {"DigitalMaxDurationNeedsEqualValues", 16e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUDigitalOut>("digital_out", "PA1")->SetupStartValue(true, false); },
     "Pin with max duration must have start value equal to shutdown value", &pins::kPinError},
    {"DigitalWithoutMaxDurationMayDiffer", 16e6,
     [](fixture::FileMcuHost& t) {
       auto d = t.Pin<MCUDigitalOut>("digital_out", "PA1");
       d->SetupMaxDuration(0);
       d->SetupStartValue(true, false);
     },
     "", nullptr},
    {"DigitalMaxDurationTooLarge", 180e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUDigitalOut>("digital_out", "PA1")->SetupMaxDuration(12); },
     "Digital pin max duration too large", &pins::kPinError},
    {"DigitalMaxDurationJustFits", 180e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUDigitalOut>("digital_out", "PA1")->SetupMaxDuration(11); }, "", nullptr},
    {"PwmMaxDurationNeedsEqualValues", 16e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUPWM>("pwm", "PA1")->SetupStartValue(0.5, 0.); },
     "Pin with max duration must have start value equal to shutdown value", &pins::kPinError},
    {"PwmMaxDurationTooLarge", 180e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUPWM>("pwm", "PA1")->SetupMaxDuration(12); }, "PWM pin max duration too large",
     &pins::kPinError},
    {"SoftPwmShutdownMustBeOnOrOff", 16e6,
     [](fixture::FileMcuHost& t) {
       auto p = t.Pin<MCUPWM>("pwm", "PA1");
       p->SetupMaxDuration(0);
       p->SetupStartValue(0.5, 0.5);
     },
     "shutdown value must be 0.0 or 1.0 on soft pwm", &pins::kPinError},
    {"HardPwmAcceptsAnyShutdown", 16e6,
     [](fixture::FileMcuHost& t) {
       auto p = t.Pin<MCUPWM>("pwm", "PA1");
       p->SetupCycleTime(0.001, true);
       p->SetupMaxDuration(0);
       p->SetupStartValue(0.5, 0.5);
     },
     "", nullptr},
    {"SoftPwmCycleTooLarge", 16e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUPWM>("pwm", "PA1")->SetupCycleTime(200.); }, "PWM pin cycle time too large",
     &pins::kPinError},
    {"AdcSampleCountFits", 16e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUADC>("adc", "PA1")->SetupADCSample(0.3, 0.001, 16, 1, 0, 1, 0); }, "", nullptr},
    {"AdcSampleCountTooLarge", 16e6,
     [](fixture::FileMcuHost& t) { t.Pin<MCUADC>("adc", "PA1")->SetupADCSample(0.3, 0.001, 17, 1, 0, 1, 0); },
     "ADC sample_count=17 too large for MCU", &errors::kConfigError},
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing row would be
// printed as raw bytes.
void PrintTo(const BuildErrorCase& c, std::ostream* os) { *os << c.name; }

// The row names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, PinBuildErrors, ::testing::ValuesIn(kBuildErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinObjectsTest, UnsupportedPinTypeIsAPinError) {
  Build(16e6);
  // Calls SetupPin directly, because the Pin helper would record the expected error as a test
  // failure.
  auto p = Pins().SetupPin("spi_bus", "PA1");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "pin type spi_bus not supported on mcu");
  EXPECT_TRUE(p.error().Is(pins::kPinError));
}

// An update that isn't later than the previous one is moved to one tick after it, so the order of
// calls survives equal print times.
TEST_F(PinObjectsTest, OutputsAreScheduledAfterTheLastChange) {
  Build(16e6);
  // Being inverted, this pin sends on_ticks=0 for true and on_ticks=1 for false.
  auto d = Pin<MCUDigitalOut>("digital_out", "!PA1");
  d->SetupMaxDuration(0);
  auto hw = Pin<MCUPWM>("pwm", "!PA2");
  hw->SetupCycleTime(0.001, true);
  hw->SetupMaxDuration(0);
  auto hw2 = Pin<MCUPWM>("pwm", "PA3");
  hw2->SetupCycleTime(0.001, true);
  hw2->SetupMaxDuration(0);
  ASSERT_TRUE(Connect().has_value());
  RunTask([&] {
    d->SetDigital(1.0, true);
    d->SetDigital(1.0, false);  // same print time: one tick later
    // Inverted, 0.25 becomes 0.75, and 0.75 of 255 is 191.25, sent as 191. LastValue returns the
    // value after inversion.
    hw->SetPWM(2.0, 0.25);
    hw2->SetPWM(2.0, 1.2);
  });
  EXPECT_EQ(SentMatching("queue_digital_out"),
            (Lines{"queue_digital_out oid=0 clock=16000000 on_ticks=0",
                   "queue_digital_out oid=0 clock=16000001 on_ticks=1"}));
  // The space at the end of the prefix keeps oid=1 from matching oids such as 10. The single entry
  // also shows that the start-value command from the restart list isn't sent on this connect.
  EXPECT_EQ(SentMatching("queue_pwm_out oid=1 "), (Lines{"queue_pwm_out oid=1 clock=32000000 value=191"}));
  EXPECT_EQ(hw->LastValue(), 0.75);
  EXPECT_EQ(SentMatching("queue_pwm_out oid=2 "), (Lines{"queue_pwm_out oid=2 clock=32000000 value=255"}));
  EXPECT_EQ(hw2->LastValue(), 1.2) << "kept before clamping";
}

// At 1 MHz a 0.01 s cycle is 10000 ticks. Cycles are counted from the clock of the last change,
// not from zero.
TEST_F(PinObjectsTest, SoftPwmAlignsToItsRunningCycle) {
  Build(1000000.);
  auto sw = Pin<MCUPWM>("pwm", "PA1");
  sw->SetupCycleTime(0.01);
  sw->SetupMaxDuration(0);
  auto hw = Pin<MCUPWM>("pwm", "PA2");
  hw->SetupCycleTime(0.01, true);
  hw->SetupMaxDuration(0);
  ASSERT_TRUE(Connect().has_value());
  RunTask([&] {
    // Duty exactly 0 (the start value): no cycle runs.
    EXPECT_EQ(sw->NextAlignedPrintTime(1.2345, 0.), 1.2345);
    sw->SetPWM(1.0, 0.5);  // lastClock 1000000
    EXPECT_DOUBLE_EQ(sw->NextAlignedPrintTime(1.025, 0.), 1.03) << "three whole cycles after the change";
    // Allowing 0.002 s early moves the search start to 1.023, which still rounds up to 1.03.
    EXPECT_DOUBLE_EQ(sw->NextAlignedPrintTime(1.025, 0.002), 1.03);
    // The allowance of 1 s is cut to 0.005 s, so the search starts at 1.02, already a cycle
    // boundary.
    EXPECT_DOUBLE_EQ(sw->NextAlignedPrintTime(1.025, 1.), 1.02) << "at most half a cycle early";
    EXPECT_DOUBLE_EQ(sw->NextAlignedPrintTime(1.0, 0.), 1.0);
    EXPECT_DOUBLE_EQ(sw->NextAlignedPrintTime(0.5, 0.), 1.0) << "before the change: the change itself";
    // A duty of exactly 1 doesn't toggle the pin, so there is no cycle to align to and the time
    // comes back unchanged.
    sw->SetPWM(2.0, 1.0);
    EXPECT_EQ(sw->NextAlignedPrintTime(2.0137, 0.), 2.0137);
    // Hardware PWM returns the requested time unchanged even at half duty.
    hw->SetPWM(1.0, 0.5);
    EXPECT_EQ(hw->NextAlignedPrintTime(1.0137, 0.), 1.0137);
  });
}

// A report's reading is dated one report period before next_clock: 5000000 ticks are 5.0 s, less
// 0.1 s gives 4.9. The value is the sum of 4 samples, so 8190 of 16380 reads as 0.5.
TEST_F(PinObjectsTest, SingleAnalogReport) {
  Build(1000000.);
  auto adc = Pin<MCUADC>("adc", "PA1");
  adc->SetupADCSample(0.1, 0.001, 4, 0, 0., 1., 0);  // batch 0 becomes 1: the single form
  ASSERT_TRUE(Connect().has_value());
  const auto& init = Mcu().GetConfigHelper()->InitCmds();
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].find("bytes_per_report"), std::string::npos) << init[0];
  EXPECT_EQ(adc->GetLastValue(), (ADCSample{0., 0.}));
  std::thread rx([&] {  // the handlers run on the link's receive task
    adc->HandleAnalogInState({{"oid", msgproto::Value(std::uint8_t{0})},
                              {"next_clock", msgproto::Value(std::uint32_t{5000000})},
                              {"value", msgproto::Value(std::uint16_t{8190})}});
  });
  // The join makes the handler's result visible to this thread before it is read.
  rx.join();
  EXPECT_EQ(adc->GetLastValue(), (ADCSample{4.9, 8190 / (4 * 4095.)}));
}

TEST_F(PinObjectsTest, BatchAnalogReportsEndOnePeriodBeforeNextClock) {
  Build(1000000., {}, /*batch_adc=*/true);
  auto batch = Pin<MCUADC>("adc", "PA2");
  // The command asks for 48 bytes per report, two for each of the 24 readings.
  batch->SetupADCSample(0.1, 0.001, 4, 30, 0., 1., 0);  // 30 becomes 24
  std::vector<std::vector<ADCSample>> got;
  std::mutex mu;
  // The callback runs on the receiving thread, hence the lock; the checks after the join need
  // none.
  batch->SetupADCCallback([&](const std::vector<ADCSample>& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s);
  });
  ASSERT_TRUE(Connect().has_value());
  const auto& init = Mcu().GetConfigHelper()->InitCmds();
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].find(" bytes_per_report=48 "), std::string::npos) << init[0];

  // Readings are 16-bit little-endian, so the bytes 0x00, 0x01 mean 0x100. The last one, 0x3fff,
  // is 16383 against a full scale of 16380; it comes out slightly above 1 and isn't clamped.
  const double full = 4 * 4095.;
  std::thread rx([&] {
    // Three readings and an odd trailing byte, which is ignored.
    batch->HandleAnalogInStateBatch({{"next_clock", msgproto::Value(std::uint32_t{2000000})},
                                     {"values", msgproto::Value(msgproto::Bytes{0x10, 0x00, 0x00, 0x01, 0xff, 0x3f, 7})}});
    batch->HandleAnalogInStateBatch({{"next_clock", msgproto::Value(std::uint32_t{2100000})},
                                     {"values", msgproto::Value(msgproto::Bytes{})}});
  });
  rx.join();
  ASSERT_EQ(got.size(), 2u);
  // With next_clock at 2.0 s and 0.1 s per reading, the times count back from the end: 1.9 for the
  // last, then 1.8 and 1.7.
  EXPECT_EQ(got[0], (std::vector<ADCSample>{{1.7, 0x10 / full}, {1.8, 0x100 / full}, {1.9, 0x3fff / full}}));
  EXPECT_TRUE(got[1].empty()) << "an empty report still reaches the callback";
  EXPECT_EQ(batch->GetLastValue(), (ADCSample{1.9, 0x3fff / full})) << "kept from the last non-empty report";
}

}  // namespace
}  // namespace zelto::mcu
