// The simulated board's peripherals driven through the real link layers (message
// parser, serial queue, trigger dispatch engine), as the host will drive them.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/chelper/trdispatch.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/serialhdl/device.h"
#include "sim/mcu/board_test_util.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {
namespace {

using zelto::msgproto::MessageParser;
using zelto::msgproto::Params;
using zelto::msgproto::Value;
namespace chelper = zelto::chelper;
namespace serialhdl = zelto::serialhdl;

using namespace board_test;  // NOLINT(google-build-using-namespace): the board helpers of every test here

class PeripheralsTest : public ::testing::Test {
 protected:
  void SetUp() override { chelper::set_log_callback(QuietLog); }
  void TearDown() override { chelper::set_log_callback(nullptr); }
};

TEST_F(PeripheralsTest, DictionaryEncodesPinsAndCarriesConstants) {
  Board b;
  const auto enums = b.parser().GetEnumerations();
  const auto& pins = *enums.at("pin");
  EXPECT_EQ(pins.at("PA0"), 0);
  EXPECT_EQ(pins.at("PA1"), 1);
  EXPECT_EQ(pins.at("PB3"), 19);
  EXPECT_EQ(pins.at("PE15"), 79);
  EXPECT_EQ(pins.count("PA16"), 0u);
  EXPECT_EQ(*b.parser().GetConstantFloat("ADC_MAX"), 4095.);
  EXPECT_EQ(*b.parser().GetConstantFloat("PWM_MAX"), 255.);
  EXPECT_EQ(*b.parser().GetConstantFloat("STEPPER_STEP_BOTH_EDGE"), 1.);
  // A pin name that is not on the board is refused by the encoder.
  EXPECT_FALSE(b.parser().CreateCommand("config_analog_in oid=0 pin=PZ9").has_value());

  // move_count is reported once the board is configured.
  b.Send("get_config");
  auto before = b.Await("config");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(Int(*before, "move_count"), 0);
  b.Configure(1, {"config_analog_in oid=0 pin=PA2"});
  b.Send("get_config");
  auto after = b.Await("config");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Int(*after, "move_count"), 1024);
}

// Scheduled changes happen at their exact clocks, also across the 32-bit wrap of
// the wire clock, and a pin left high without a follow-up within max_duration
// shuts the board down and falls back to its safe level.
TEST_F(PeripheralsTest, DigitalOutputsFollowTheScheduleAndTheWatchdog) {
  Options opts;
  opts.offset = 0x100000000ULL - 1600000;  // the wire clock wraps 0.1 s in
  Board b(opts);
  const std::uint64_t maxdur = b.Ticks(0.1);
  b.Configure(3, {"config_digital_out oid=0 pin=PA1 value=0 default_value=0 max_duration=0",
                  "config_digital_out oid=1 pin=PB3 value=0 default_value=0 max_duration=" + std::to_string(maxdur),
                  "config_digital_out oid=2 pin=PE15 value=1 default_value=1 max_duration=0"});
  EXPECT_EQ(b.mcu().PinLevel("PE15"), 1);
  const std::uint64_t c = b.mcu().Clock();
  const std::uint64_t c1 = c + b.Ticks(0.05), c2 = c + b.Ticks(0.15), renew = c1 + b.Ticks(0.08);
  b.SendAll({"queue_digital_out oid=0 clock=" + U32(c1) + " on_ticks=1",
             "queue_digital_out oid=0 clock=" + U32(c2) + " on_ticks=0",
             "queue_digital_out oid=1 clock=" + U32(c1) + " on_ticks=1",
             "queue_digital_out oid=1 clock=" + U32(renew) + " on_ticks=1"});
  EXPECT_EQ(b.mcu().PinLevel("PA1"), 0);
  EXPECT_EQ(b.AwaitShutdown(), "Missed scheduling of next digital out event");
  b.WaitClock(c2);

  auto changes = b.mcu().PinChanges("PA1");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1], (PinChange{c1, 1}));
  EXPECT_EQ(changes[2], (PinChange{c2, 0}));
  // The watchdog fires just after the deadline of the last renewal, not before.
  changes = b.mcu().PinChanges("PB3");
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[1], (PinChange{c1, 1}));
  EXPECT_EQ(changes[2], (PinChange{renew, 1}));
  EXPECT_EQ(changes[3], (PinChange{renew + maxdur + 1, 0}));
  EXPECT_EQ(b.mcu().PinLevel("PB3"), 0);
  EXPECT_EQ(b.mcu().PinChanges("PE15").size(), 1u);  // already at its safe level
  EXPECT_EQ(b.mcu().LateEvents(), 0u);
}

TEST_F(PeripheralsTest, PwmDutiesAndShutdownValues) {
  Board b;
  b.Configure(3, {"config_pwm_out oid=0 pin=PA3 cycle_ticks=1600 value=0 default_value=0 max_duration=0",
                  "config_digital_out oid=1 pin=PA4 value=0 default_value=0 max_duration=0",
                  "set_digital_out_pwm_cycle oid=1 cycle_ticks=16000",
                  "config_digital_out oid=2 pin=PA5 value=1 default_value=1 max_duration=0",
                  "set_digital_out_pwm_cycle oid=2 cycle_ticks=16000"});
  auto full = b.mcu().Output("PA5");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, OutputState::Kind::kSoftPwm);
  EXPECT_EQ(full->value, 16000u);  // a high start is a whole cycle on
  const std::uint64_t c1 = b.mcu().Clock() + b.Ticks(0.03), later = c1 + b.Ticks(10);
  b.SendAll({"queue_pwm_out oid=0 clock=" + U32(c1) + " value=51",
             "queue_digital_out oid=1 clock=" + U32(c1) + " on_ticks=4000",
             "queue_digital_out oid=2 clock=" + U32(c1) + " on_ticks=0",
             "queue_digital_out oid=1 clock=" + U32(later) + " on_ticks=8000"});
  b.WaitClock(c1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct Want {
    const char* pin;
    OutputState::Kind kind;
    std::uint32_t value;
    double duty;
  };
  for (const Want& w : {Want{"PA3", OutputState::Kind::kHardPwm, 51, 0.2}, Want{"PA4", OutputState::Kind::kSoftPwm, 4000, 0.25},
                        Want{"PA5", OutputState::Kind::kSoftPwm, 0, 0.}}) {
    auto o = b.mcu().Output(w.pin);
    ASSERT_TRUE(o.has_value()) << w.pin;
    EXPECT_EQ(o->kind, w.kind) << w.pin;
    EXPECT_EQ(o->value, w.value) << w.pin;
    EXPECT_DOUBLE_EQ(o->duty, w.duty) << w.pin;
  }
  // An emergency stop drops the pending change and puts each pin at its safe level.
  b.Send("emergency_stop");
  EXPECT_EQ(b.AwaitShutdown(), "Command request");
  EXPECT_EQ(b.mcu().Output("PA3")->value, 0u);
  EXPECT_EQ(b.mcu().Output("PA4")->value, 0u);
  EXPECT_EQ(b.mcu().Output("PA5")->value, 16000u);
  EXPECT_EQ(b.mcu().PinChanges("PA4").size(), 3u);
}

TEST_F(PeripheralsTest, AnalogInputsReportOnScheduleAndCheckTheirRange) {
  Board b;
  b.mcu().SetAdcValue("PA2", 1000);
  b.mcu().SetAdcValue("PA6", 9999);  // above full scale: reads 4095
  b.Configure(2, {"config_analog_in oid=0 pin=PA2", "config_analog_in oid=1 pin=PA6"});
  const std::uint64_t start = b.mcu().Clock() + b.Ticks(0.02), rest = b.Ticks(0.01);
  b.Send("query_analog_in oid=0 clock=" + U32(start) + " sample_ticks=1600 sample_count=4 rest_ticks=" +
         std::to_string(rest) + " min_value=0 max_value=65535 range_check_count=0");
  std::vector<std::int64_t> next;
  for (int i = 0; i < 3; i++) {
    auto r = b.Await("analog_in_state", [](const Params& p) { return Int(p, "oid") == 0; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Int(*r, "value"), 4000);  // four samples summed
    next.push_back(Int(*r, "next_clock"));
  }
  EXPECT_EQ(next, (std::vector<std::int64_t>{static_cast<std::uint32_t>(start + rest), static_cast<std::uint32_t>(start + 2 * rest),
                                             static_cast<std::uint32_t>(start + 3 * rest)}));
  b.mcu().SetAdcValue("PA2", 10);
  EXPECT_TRUE(b.Await("analog_in_state", [](const Params& p) { return Int(p, "oid") == 0 && Int(p, "value") == 40; }));

  // Out of range twice in a row with a limit of three is tolerated; the third shuts down.
  b.Send("query_analog_in oid=1 clock=" + U32(b.mcu().Clock() + b.Ticks(0.02)) + " sample_ticks=1600 sample_count=2 rest_ticks=" +
         std::to_string(rest) + " min_value=0 max_value=8000 range_check_count=3");
  EXPECT_EQ(b.AwaitShutdown(), "ADC out of range");
  const auto reports = b.TakeAll("analog_in_state");
  int high = 0;
  for (const auto& r : reports) {
    if (Int(r, "oid") == 1) {
      EXPECT_EQ(Int(r, "value"), 8190);
      high++;
    }
  }
  EXPECT_EQ(high, 2);
}

// A counter reports at its query clock and every sample period after; pulses are
// counted at the first poll after they arrive, and the 32-bit count wraps.
TEST_F(PeripheralsTest, CountersReportPulsesAtTheirPollsAndWrap) {
  Board b;
  b.Configure(1, {"config_counter oid=0 pin=PA3 pull_up=-1"});
  const std::uint64_t poll = b.Ticks(0.001), sample = b.Ticks(0.02), start = b.mcu().Clock() + b.Ticks(0.02);
  b.Send("query_counter oid=0 clock=" + U32(start) + " poll_ticks=" + std::to_string(poll) +
         " sample_ticks=" + std::to_string(sample));
  auto first = b.Await("counter_state");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Int(*first, "next_clock"), static_cast<std::uint32_t>(start + poll));
  EXPECT_EQ(Int(*first, "count"), 0);

  const std::uint64_t before = b.mcu().Clock();
  EXPECT_EQ(b.mcu().Control("pulses PA3 4294967280"), "ok");
  auto counted = b.Await("counter_state", [](const Params& p) { return Int(p, "count") != 0; });
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(Int(*counted, "count"), 4294967280);
  const auto count_clock = static_cast<std::uint64_t>(Int(*counted, "count_clock"));
  EXPECT_GE(count_clock, static_cast<std::uint32_t>(before));
  EXPECT_EQ((count_clock - static_cast<std::uint32_t>(start)) % poll, 0u) << "a poll of the counter";
  const auto report = static_cast<std::uint64_t>(Int(*counted, "next_clock")) - poll;
  EXPECT_EQ((report - static_cast<std::uint32_t>(start)) % sample, 0u) << "reported every sample period";

  ASSERT_TRUE(b.mcu().AddPulses("PA3", 32));
  auto wrapped = b.Await("counter_state", [](const Params& p) { return Int(p, "count") == 16; });
  EXPECT_TRUE(wrapped.has_value());
  EXPECT_EQ(b.mcu().Control("pulses PB1 1"), "error: no counter on PB1");
  EXPECT_EQ(b.mcu().Control("pulses PA3 -1"), "error: usage: pulses PIN COUNT");
}

// A one-wire thermometer reads on its schedule what the test sets for its serial;
// failed or out-of-range readings in a row, as many as max_error_count, shut down.
TEST_F(PeripheralsTest, Ds18b20ReportsItsReadingsAndChecksThem) {
  Board b;
  // The serial travels as the bytes of its text: "28-01" and "28-02".
  b.Configure(2, {"config_ds18b20 oid=0 serial=32382d3031 max_error_count=3",
                  "config_ds18b20 oid=1 serial=32382d3032 max_error_count=0"});
  const std::uint64_t rest = b.Ticks(0.01), start = b.mcu().Clock() + b.Ticks(0.02);
  EXPECT_EQ(b.mcu().Control("ds18b20 28-01 -1.25"), "ok");
  b.Send("query_ds18b20 oid=0 clock=" + U32(start) + " rest_ticks=" + std::to_string(rest) +
         " min_value=-10000 max_value=125500");
  auto first = b.Await("ds18b20_result", [](const Params& p) { return Int(p, "oid") == 0; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Int(*first, "value"), -1250);
  EXPECT_EQ(Int(*first, "fault"), 0);
  EXPECT_EQ(Int(*first, "next_clock"), static_cast<std::uint32_t>(start + rest));
  auto second = b.Await("ds18b20_result", [](const Params& p) { return Int(p, "oid") == 0; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Int(*second, "next_clock"), static_cast<std::uint32_t>(start + 2 * rest));

  // An unset serial reads 25 °C; without an error limit it never shuts down.
  b.Send("query_ds18b20 oid=1 clock=" + U32(b.mcu().Clock() + b.Ticks(0.02)) + " rest_ticks=" +
         std::to_string(rest) + " min_value=0 max_value=20000");
  for (int i = 0; i < 5; ++i) {
    auto r = b.Await("ds18b20_result", [](const Params& p) { return Int(p, "oid") == 1; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Int(*r, "value"), 25000);
  }

  // A fault is reported with its code; the third failed reading in a row shuts down.
  EXPECT_EQ(b.mcu().Control("ds18b20 28-01 fault 2"), "ok");
  EXPECT_TRUE(b.Await("ds18b20_result", [](const Params& p) { return Int(p, "oid") == 0 && Int(p, "fault") == 2; }));
  EXPECT_EQ(b.AwaitShutdown(), "DS18B20 read error");

  EXPECT_EQ(b.mcu().Control("ds18b20 28-01 hot"), "error: usage: ds18b20 SERIAL TEMP, or ds18b20 SERIAL fault CODE");
  EXPECT_EQ(b.mcu().Control("ds18b20 28-01 fault -1"),
            "error: usage: ds18b20 SERIAL TEMP, or ds18b20 SERIAL fault CODE");
}

// Out of range counts as a failed reading too.
TEST_F(PeripheralsTest, Ds18b20OutOfRangeShutsDown) {
  Board b;
  b.Configure(1, {"config_ds18b20 oid=0 serial=32382d3033 max_error_count=2"});
  EXPECT_EQ(b.mcu().Control("ds18b20 28-03 130"), "ok");
  b.Send("query_ds18b20 oid=0 clock=" + U32(b.mcu().Clock() + b.Ticks(0.02)) + " rest_ticks=" +
         std::to_string(b.Ticks(0.01)) + " min_value=0 max_value=125000");
  EXPECT_EQ(b.AwaitShutdown(), "DS18B20 out of range");
  const auto reports = b.TakeAll("ds18b20_result");
  ASSERT_EQ(reports.size(), 1u) << "the first out-of-range reading is still reported";
  EXPECT_EQ(Int(reports[0], "value"), 130000);
}

TEST_F(PeripheralsTest, QueuedStepsAreExecutedAtTheirClocks) {
  Board b;
  b.Configure(1, {"config_stepper oid=0 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0"});
  const std::uint64_t c0 = b.mcu().Clock() + b.Ticks(0.03);
  b.SendAll({"reset_step_clock oid=0 clock=" + U32(c0), "set_next_step_dir oid=0 dir=1",
             "queue_step oid=0 interval=16000 count=10 add=100", "set_next_step_dir oid=0 dir=0",
             "queue_step oid=0 interval=1000 count=4 add=0", "stepper_get_position oid=0"});
  auto early = b.Await("stepper_position");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(Int(*early, "pos"), 0);  // nothing has run yet
  // Ten steps up with growing intervals, the last at c0 + 10*16000 + 100*(0+1+...+9);
  // then four down, 1000 ticks apart.
  const std::uint64_t last_up = c0 + 160000 + 4500, last = last_up + 4000;
  b.WaitClock(last);
  b.Send("stepper_get_position oid=0");
  auto pos = b.Await("stepper_position");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(Int(*pos, "pos"), 6);
  auto st = b.mcu().Stepper(0);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->last_step_clock, last);
  EXPECT_EQ(st->queued_moves, 0u);

  // After a reset to clock 0 the first interval is the absolute clock of the step.
  const std::uint64_t far = b.mcu().Clock() + b.Ticks(0.02);
  b.SendAll({"reset_step_clock oid=0 clock=0", "set_next_step_dir oid=0 dir=1",
             "queue_step oid=0 interval=" + U32(far) + " count=1 add=0"});
  b.WaitClock(far);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.mcu().Stepper(0)->last_step_clock, far);
  EXPECT_EQ(*b.mcu().StepperPosition(0), 7);

  // A slowing run: steps 1000, 600 and 200 ticks apart, the last at +1800. The
  // intervals shrink to the last one exactly; one `add` too many would make it wrap.
  const std::uint64_t c1 = b.mcu().Clock() + b.Ticks(0.02);
  b.SendAll({"reset_step_clock oid=0 clock=" + U32(c1), "queue_step oid=0 interval=1000 count=3 add=-400"});
  b.WaitClock(c1 + 1800 + b.Ticks(0.005));
  st = b.mcu().Stepper(0);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->last_step_clock, c1 + 1800);
  EXPECT_EQ(st->queued_moves, 0u);
  EXPECT_EQ(st->position, 10);
}

// An endstop that follows the stepper's position triggers its trsync, which stops the
// stepper on the board at the trigger clock; the rest of the move is dropped until the
// host resets the step clock.
TEST_F(PeripheralsTest, EndstopTriggersTrsyncAndStopsTheStepper) {
  Board b;
  b.Configure(5, {"config_stepper oid=0 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                  "config_endstop oid=1 pin=PA7 pull_up=1", "config_trsync oid=2",
                  "config_endstop oid=3 pin=PA8 pull_up=1", "config_endstop oid=4 pin=PA9 pull_up=-1"});
  // Pins nobody drives read their pull.
  for (auto [oid, level] : {std::pair{3, 1}, std::pair{4, 0}}) {
    b.Send("endstop_query_state oid=" + std::to_string(oid));
    auto idle = b.Await("endstop_state");
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(Int(*idle, "pin_value"), level) << "oid " << oid;
  }
  b.mcu().BindEndstopToStepper("PA7", 0, -50, true);
  const std::uint64_t c = b.mcu().Clock() + b.Ticks(0.03), report = b.Ticks(0.01);
  b.SendAll({"trsync_start oid=2 report_clock=" + U32(c) + " report_ticks=" + std::to_string(report) + " expire_reason=4",
             "stepper_stop_on_trigger oid=0 trsync_oid=2", "trsync_set_timeout oid=2 clock=" + U32(c + b.Ticks(1)),
             "endstop_home oid=1 clock=" + U32(c) +
                 " sample_ticks=160 sample_count=4 rest_ticks=1600 pin_value=1 trsync_oid=2 trigger_reason=1",
             "reset_step_clock oid=0 clock=" + U32(c), "set_next_step_dir oid=0 dir=0",
             "queue_step oid=0 interval=3200 count=200 add=0"});
  // Step 50 lands on a check at c + 160000; three more samples 160 ticks apart confirm.
  const std::uint64_t first_match = c + 160000, trigger = first_match + 3 * 160;
  auto fired = b.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; });
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(Int(*fired, "trigger_reason"), kReasonEndstopHit);
  EXPECT_EQ(Int(*fired, "clock"), static_cast<std::uint32_t>(trigger));
  // The reports before it came on their period.
  const auto reports = b.TakeAll("trsync_state");
  ASSERT_GE(reports.size(), 2u);
  for (size_t i = 0; i < reports.size(); i++) {
    EXPECT_EQ(Int(reports[i], "can_trigger"), 1);
    EXPECT_EQ(Int(reports[i], "clock"), static_cast<std::uint32_t>(c + i * report));
  }
  auto st = b.mcu().Stepper(0);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->position, -50);
  EXPECT_TRUE(st->stopped);
  EXPECT_EQ(st->queued_moves, 0u);

  // The host's view: the endstop is no longer homing and its next_clock less the rest
  // time is the check that saw the trigger.
  b.Send("endstop_query_state oid=1");
  auto es = b.Await("endstop_state");
  ASSERT_TRUE(es.has_value());
  EXPECT_EQ(Int(*es, "homing"), 0);
  EXPECT_EQ(Int(*es, "next_clock") - 1600, static_cast<std::int64_t>(static_cast<std::uint32_t>(first_match)));
  EXPECT_EQ(Int(*es, "pin_value"), 1);
  // The host's stop query keeps the first reason.
  b.Send("trsync_trigger oid=2 reason=2");
  auto q = b.Await("trsync_state");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Int(*q, "trigger_reason"), kReasonEndstopHit);

  // Steps still arriving for the interrupted move are dropped; after a reset they run.
  b.Send("queue_step oid=0 interval=100 count=5 add=0");
  b.Send("stepper_get_position oid=0");
  auto pos = b.Await("stepper_position");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(Int(*pos, "pos"), -50);
  const std::uint64_t c2 = b.mcu().Clock() + b.Ticks(0.02);
  b.SendAll({"reset_step_clock oid=0 clock=" + U32(c2), "set_next_step_dir oid=0 dir=1",
             "queue_step oid=0 interval=100 count=5 add=0"});
  b.WaitClock(c2 + 600);
  EXPECT_EQ(*b.mcu().StepperPosition(0), -45);
}

// A trigger report lost on the line by itself: the periodic reports before it come,
// the report of the timeout does not, and the host's query afterwards is answered.
TEST_F(PeripheralsTest, ATriggerReportIsLostWithoutTheReportsAroundIt) {
  Board b;
  b.Configure(1, {"config_trsync oid=0"});
  ASSERT_EQ(b.mcu().Control("drop-tx 1 trsync_state can_trigger=0"), "ok");
  const std::uint64_t c = b.mcu().Clock() + b.Ticks(0.02), report = b.Ticks(0.005);
  b.SendAll({"trsync_start oid=0 report_clock=" + U32(c) + " report_ticks=" + std::to_string(report) +
                 " expire_reason=4",
             "trsync_set_timeout oid=0 clock=" + U32(c + b.Ticks(0.03))});
  b.WaitClock(c + b.Ticks(0.05));
  ASSERT_EQ(b.mcu().Trsync(0)->trigger_reason, kReasonCommsTimeout);
  b.Send("trsync_trigger oid=0 reason=2");
  auto answer = b.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Int(*answer, "trigger_reason"), kReasonCommsTimeout);
  // A round trip behind the answer: everything the board sent before it is in.
  b.Send("get_clock");
  ASSERT_TRUE(b.Await("clock").has_value());
  const auto reports = b.TakeAll("trsync_state");
  EXPECT_GE(reports.size(), 4u) << "the periodic reports went out";
  for (const Params& r : reports) EXPECT_EQ(Int(r, "can_trigger"), 1) << "only the query's answer told the trigger";
  // Losses still to come are forgotten with a count of 0.
  ASSERT_EQ(b.mcu().Control("drop-tx 5 trsync_state"), "ok");
  ASSERT_EQ(b.mcu().Control("drop-tx 0 trsync_state"), "ok");
  b.Send("trsync_trigger oid=0 reason=2");
  EXPECT_TRUE(b.Await("trsync_state").has_value());
}

// A board whose thread wakes late (a stall stands for a loaded machine) counts it, with
// the worst lateness; one that keeps up counts nothing.
TEST_F(PeripheralsTest, ABoardThatFellBehindTheWallClockSaysSo) {
  Board b;
  b.Configure(1, {"config_trsync oid=0"});
  // Reports every 5 ms keep an event due all the time.
  const std::uint64_t c = b.mcu().Clock() + b.Ticks(0.01);
  b.SendAll({"trsync_start oid=0 report_clock=" + U32(c) + " report_ticks=" + std::to_string(b.Ticks(0.005)) +
                 " expire_reason=4",
             "trsync_set_timeout oid=0 clock=" + U32(c + b.Ticks(30))});
  b.WaitClock(c + b.Ticks(0.1));
  EXPECT_EQ(b.mcu().GetTiming().late_wakeups, 0u) << b.mcu().Control("query timing");
  ASSERT_EQ(b.mcu().Control("stall 300"), "ok");
  b.WaitClock(b.mcu().Clock() + b.Ticks(0.5));
  const SimMcu::Timing t = b.mcu().GetTiming();
  EXPECT_GE(t.late_wakeups, 1u);
  EXPECT_GT(t.worst_late, 0.25);
  EXPECT_THAT(b.mcu().Control("query timing"),
              ::testing::MatchesRegex("timing late_wakeups=[1-9][0-9]* worst_late_ms=[0-9]+ late_commands=0"));
}

// A trsync stops on its timeout with the expire reason, on the host's request with
// the given reason, and survives as long as its timeout is pushed forward.
TEST_F(PeripheralsTest, TrsyncTimeoutHostRequestAndExtension) {
  Board b;
  b.Configure(4, {"config_trsync oid=0", "config_trsync oid=1", "config_trsync oid=2",
                  "config_stepper oid=3 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0"});
  const std::uint64_t c = b.mcu().Clock() + b.Ticks(0.02), expire = c + b.Ticks(0.03);
  std::vector<std::string> cmds;
  for (int oid = 0; oid < 3; oid++) {
    cmds.push_back("trsync_start oid=" + std::to_string(oid) + " report_clock=" + U32(c) + " report_ticks=0 expire_reason=4");
    cmds.push_back("trsync_set_timeout oid=" + std::to_string(oid) + " clock=" + U32(expire));
  }
  cmds.push_back("stepper_stop_on_trigger oid=3 trsync_oid=0");
  cmds.push_back("reset_step_clock oid=3 clock=" + U32(c));
  cmds.push_back("set_next_step_dir oid=3 dir=1");
  cmds.push_back("queue_step oid=3 interval=16000 count=100 add=0");  // one step per millisecond
  cmds.push_back("trsync_trigger oid=1 reason=2");
  cmds.push_back("trsync_set_timeout oid=2 clock=" + U32(c + b.Ticks(5)));
  b.SendAll(cmds);

  auto host = b.Await("trsync_state", [](const Params& p) { return Int(p, "oid") == 1; });
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(Int(*host, "trigger_reason"), kReasonHostRequest);
  auto timeout = b.Await("trsync_state", [](const Params& p) { return Int(p, "oid") == 0; });
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(Int(*timeout, "can_trigger"), 0);
  EXPECT_EQ(Int(*timeout, "trigger_reason"), kReasonCommsTimeout);
  EXPECT_EQ(Int(*timeout, "clock"), static_cast<std::uint32_t>(expire));
  EXPECT_EQ(b.mcu().Trsync(0)->trigger_clock, expire);
  // The stepper stopped at the timeout: steps at c+1ms ... c+30ms ran.
  EXPECT_EQ(*b.mcu().StepperPosition(3), 30);

  b.WaitClock(expire + b.Ticks(0.05));
  auto extended = b.mcu().Trsync(2);
  ASSERT_TRUE(extended.has_value());
  EXPECT_TRUE(extended->can_trigger);
  EXPECT_TRUE(b.TakeAll("trsync_state").empty());
}

// Two boards homing together through the host's real trigger dispatch engine: while
// both report, their timeouts are pushed forward; a trigger on one reaches the other
// from the serial queue's thread; a board that goes silent times the other out.
class TwoBoardsTest : public PeripheralsTest {
 protected:
  struct Side {
    Board* board;
    int trsync_oid;
    int stepper_oid;
    chelper::command_queue* cq;
    chelper::trdispatch_mcu* tdm;
  };

  // Wide enough that a loaded test machine (or the board's tests under emulation) still
  // gets each extension through in time.
  static constexpr double kExpireTimeout = 0.25;

  void Arm(chelper::trdispatch* td, std::vector<Side>& sides) {
    const double expire_timeout = kExpireTimeout;
    for (size_t i = 0; i < sides.size(); i++) {
      Side& s = sides[i];
      Board& b = *s.board;
      chelper::serialqueue_set_clock_est(b.sq(), 16000000., chelper::get_monotonic(), b.mcu().Clock());
      const std::uint64_t clock = b.mcu().Clock() + b.Ticks(0.05);
      const std::uint64_t expire_ticks = b.Ticks(expire_timeout), report_ticks = b.Ticks(0.3 * expire_timeout);
      const std::uint64_t report_clock =
          clock + static_cast<std::uint64_t>(static_cast<double>(report_ticks) * i / sides.size() + 0.5);
      chelper::trdispatch_mcu_setup(s.tdm, clock, clock + expire_ticks, expire_ticks,
                                    static_cast<std::uint64_t>(0.8 * static_cast<double>(report_ticks) + 0.5));
      const std::string oid = std::to_string(s.trsync_oid), so = std::to_string(s.stepper_oid);
      b.SendAll({"trsync_start oid=" + oid + " report_clock=" + U32(report_clock) +
                     " report_ticks=" + std::to_string(report_ticks) + " expire_reason=4",
                 "stepper_stop_on_trigger oid=" + so + " trsync_oid=" + oid,
                 "trsync_set_timeout oid=" + oid + " clock=" + U32(clock + expire_ticks),
                 "reset_step_clock oid=" + so + " clock=" + U32(clock), "set_next_step_dir oid=" + so + " dir=1",
                 "queue_step oid=" + so + " interval=16000 count=2000 add=0"});
    }
    chelper::trdispatch_start(td, kReasonHostRequest);
  }

  std::vector<Side> MakeGroup(chelper::trdispatch* td, Board& a, Board& b) {
    std::vector<Side> sides = {{&a, 2, 0, nullptr, nullptr}, {&b, 1, 0, nullptr, nullptr}};
    for (Side& s : sides) {
      s.cq = chelper::serialqueue_alloc_commandqueue();
      s.tdm = chelper::trdispatch_mcu_alloc(
          td, s.board->sq(), s.cq, static_cast<std::uint32_t>(s.trsync_oid),
          s.board->MsgId("trsync_set_timeout oid=%c clock=%u"), s.board->MsgId("trsync_trigger oid=%c reason=%c"),
          s.board->MsgId("trsync_state oid=%c can_trigger=%c trigger_reason=%c clock=%u"));
    }
    return sides;
  }

  void ConfigureBoth(Board& a, Board& b) {
    a.Configure(3, {"config_stepper oid=0 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_endstop oid=1 pin=PA1 pull_up=0", "config_trsync oid=2"});
    b.Configure(2, {"config_stepper oid=0 step_pin=PD0 dir_pin=PD1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_trsync oid=1"});
  }
};

TEST_F(TwoBoardsTest, TriggerOnOneBoardStopsTheOther) {
  auto pa = std::make_unique<Board>(), pb = std::make_unique<Board>();
  Board &a = *pa, &b = *pb;
  ConfigureBoth(a, b);
  chelper::trdispatch* td = chelper::trdispatch_alloc();
  auto sides = MakeGroup(td, a, b);
  Arm(td, sides);
  const std::uint64_t home = a.mcu().Clock() + a.Ticks(0.05);
  a.Send("endstop_home oid=1 clock=" + U32(home) +
         " sample_ticks=160 sample_count=2 rest_ticks=1600 pin_value=1 trsync_oid=2 trigger_reason=1");
  // Three timeout windows with both boards reporting: nothing expires.
  std::this_thread::sleep_for(std::chrono::duration<double>(3 * kExpireTimeout));
  ASSERT_TRUE(a.mcu().Trsync(2)->can_trigger) << "reason " << a.mcu().Trsync(2)->trigger_reason;
  ASSERT_TRUE(b.mcu().Trsync(1)->can_trigger) << "reason " << b.mcu().Trsync(1)->trigger_reason;

  a.mcu().SetEndstop("PA1", 1);
  auto fired = b.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; });
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(Int(*fired, "trigger_reason"), kReasonHostRequest);
  EXPECT_EQ(a.mcu().Trsync(2)->trigger_reason, kReasonEndstopHit);
  const auto sa = a.mcu().Stepper(0), sb = b.mcu().Stepper(0);
  EXPECT_TRUE(sa->stopped);
  EXPECT_TRUE(sb->stopped);
  // The second board stopped on the relayed trigger, inside its timeout window: had the
  // relay come late, its own timeout would have fired first, with the timeout's reason
  // rather than the host's. The two boards' clocks are not compared: each counts from
  // when its board was made, and reading one after the other under an emulator on a
  // loaded machine set them a third of a second apart.
  EXPECT_GT(sa->position, 100);
  chelper::trdispatch_stop(td);
  chelper::trdispatch_free(td);
  // The serial queues go first: they may still hold messages of these command queues.
  pa.reset();
  pb.reset();
  for (auto& s : sides) chelper::serialqueue_free_commandqueue(s.cq);
}

TEST_F(TwoBoardsTest, SilentBoardTimesTheGroupOut) {
  auto pa = std::make_unique<Board>(), pb = std::make_unique<Board>();
  Board &a = *pa, &b = *pb;
  ConfigureBoth(a, b);
  chelper::trdispatch* td = chelper::trdispatch_alloc();
  auto sides = MakeGroup(td, a, b);
  Arm(td, sides);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(a.mcu().Trsync(2)->can_trigger);
  b.mcu().SetSilent(true);
  auto fired = a.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; });
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(Int(*fired, "trigger_reason"), kReasonCommsTimeout);
  EXPECT_TRUE(a.mcu().Stepper(0)->stopped);
  b.mcu().SetSilent(false);
  chelper::trdispatch_stop(td);
  chelper::trdispatch_free(td);
  // The serial queues go first: they may still hold messages of these command queues.
  pa.reset();
  pb.reset();
  for (auto& s : sides) chelper::serialqueue_free_commandqueue(s.cq);
}

// Commands a sound board refuses: each case shuts the board down with its reason.
TEST_F(PeripheralsTest, InvalidCommandsShutTheBoardDown) {
  struct Case {
    const char* name;
    std::vector<std::string> before_finalize;
    std::vector<std::string> after;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"config after finalize", {}, {"config_trsync oid=0"}, "Already finalized"},
      {"second finalize", {}, {"finalize_config crc=7"}, "Already finalized"},
      {"oid beyond the allocation", {"config_trsync oid=2"}, {}, "Invalid oid type"},
      {"command for another kind of object", {"config_trsync oid=0"}, {"queue_step oid=0 interval=10 count=1 add=0"},
       "Invalid oid type"},
      {"unconfigured oid", {}, {"endstop_query_state oid=1"}, "Invalid oid type"},
      {"empty step run",
       {"config_stepper oid=1 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0"},
       {"queue_step oid=1 interval=10 count=0 add=0"},
       "Invalid count parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.Send("allocate_oids count=2");
    b.SendAll(c.before_finalize);
    b.Send("finalize_config crc=7");
    b.SendAll(c.after);
    EXPECT_EQ(b.AwaitShutdown(), c.reason);
    // Once shut down, further commands are answered with the reason.
    b.Send("get_uptime");
    EXPECT_TRUE(b.Await("uptime").has_value());
    b.Send("trsync_trigger oid=0 reason=2");
    auto refused = b.Await("is_shutdown");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(Text(*refused, "static_string_id"), c.reason);
  }
}

TEST_F(PeripheralsTest, ControlLanguage) {
  Board b;
  b.Configure(4, {"config_stepper oid=0 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                  "config_trsync oid=1", "config_digital_out oid=2 pin=PB0 value=1 default_value=0 max_duration=0",
                  "config_endstop oid=3 pin=PA1 pull_up=1"});
  struct Case {
    std::string line;
    std::string reply;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"endstop PA1 0", "ok"},
      {"endstop PA1 stepper 0 <= -5", "ok"},
      {"endstop PZ1 1", "error: usage: endstop .*"},
      {"endstop PA1 stepper 0 < 3", "error: usage: endstop .*"},
      {"adc PA2 2048", "ok"},
      {"adc PA2 lots", "error: usage: adc PIN VALUE"},
      {"query stepper 0", "stepper 0 pos=0 queued=0 stopped=0"},
      {"query stepper 1", "error: no stepper 1"},
      {"query trsync 1", "trsync 1 can_trigger=0 trigger_reason=0 clock=0"},
      {"query pin PB0", "pin PB0 value=1 duty=1\\.000"},
      {"query pin PB1", "error: no output on PB1"},
      {"query clock", "clock [0-9]+"},
      {"query shutdown", "shutdown 0"},
      {"query config", "config is_config=1 crc=1 is_shutdown=0 move_count=1024"},
      {"jump x", "error: usage: jump TICKS"},
      {"drop-tx 0", "ok"},
      {"drop-tx 1 trsync_state can_trigger=0", "ok"},
      {"drop-tx 2 trsync_state", "ok"},
      {"drop-tx 1 trsync_state can_trigger", "error: usage: drop-tx N \\[RESPONSE \\[FIELD=VALUE\\]\\]"},
      {"drop-tx x trsync_state", "error: usage: drop-tx N \\[RESPONSE \\[FIELD=VALUE\\]\\]"},
      {"drop-rx -3", "error: usage: drop-rx \\[N\\]"},
      {"corrupt-tx 1 2", "error: usage: corrupt-tx \\[N\\]"},
      {"silent maybe", "error: usage: silent on\\|off"},
      {"silent off", "ok"},
      {"shutdown Out of cheese", "error: unknown shutdown reason Out of cheese"},
      {"frobnicate", "error: unknown command frobnicate"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(b.mcu().Control(c.line), ::testing::MatchesRegex(c.reply)) << c.line;
  }
  // The levels set through the language are what the board reads.
  b.mcu().Control("endstop PA1 1");
  b.Send("endstop_query_state oid=3");
  auto es = b.Await("endstop_state");
  ASSERT_TRUE(es.has_value());
  EXPECT_EQ(Int(*es, "pin_value"), 1);
  EXPECT_EQ(b.mcu().Control("shutdown"), "ok");
  EXPECT_EQ(b.mcu().Control("query shutdown"), "shutdown 1 Simulated shutdown");
}

// The program serves the same language on a Unix socket given with -control, takes
// initial readings with -adc, and ends on "quit" from the socket.
TEST(SimMcuProgramControl, SocketAnswersEveryLine) {
  char dir[] = "/tmp/sim_mcu_ctlXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/control.sock";
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<std::string> args = {SIM_MCU_PROGRAM, "-transport=pty", "-stats-interval=0", "-control=" + path,
                                   "-adc=PA2=100,PA3=4000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, SIM_MCU_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::string first;
  char ch;
  while (read(out_pipe[0], &ch, 1) == 1 && ch != '\n') first.push_back(ch);
  ASSERT_EQ(first.rfind("pty ", 0), 0u) << first;

  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  std::string buf;
  auto ask = [&](const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return reply;
      }
      char chunk[256];
      const ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) return std::string("(closed)");
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  EXPECT_THAT(ask("query clock"), ::testing::MatchesRegex("clock [0-9]+"));
  EXPECT_EQ(ask("endstop PA1 1"), "ok");
  EXPECT_EQ(ask("adc PA2"), "error: usage: adc PIN VALUE");
  EXPECT_EQ(ask("query shutdown"), "shutdown 0");
  // A query on standard input is answered on standard output.
  ASSERT_EQ(write(in_pipe[1], "query shutdown\n", 15), 15);
  std::string answer;
  while (read(out_pipe[0], &ch, 1) == 1 && ch != '\n') answer.push_back(ch);
  EXPECT_EQ(answer, "shutdown 0");
  EXPECT_EQ(ask("quit"), "ok");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";
  close(fd);
  close(in_pipe[1]);
  close(out_pipe[0]);
  rmdir(dir);
}

TEST(SimMcuProgramControl, RefusesABadInitialReading) {
  std::vector<std::string> args = {SIM_MCU_PROGRAM, "-transport=pty", "-adc=PA2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, SIM_MCU_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace sim::mcu
