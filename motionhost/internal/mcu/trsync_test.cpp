/*
 * Checks how an endstop and its trigger-sync objects drive a homing move, by letting boards write
 * their commands to a file and comparing the recorded lines with literal expected text. The homing
 * tests build the boards and the endstop, connect, and then make the homing calls inside RunTask.
 * Where a board's answer matters, hand-made trsync_state messages are fed to the handler from a
 * second thread. Expected clocks are seconds multiplied by the frequency given to Build.
 */
#include "motionhost/internal/mcu/trsync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/pinobjs_fixture.h"

namespace zelto::mcu {
namespace {

using fixture::FakeStepper;
using fixture::FileMcuTest;
using Lines = std::vector<std::string>;

// The oid is fixed at 1: on the main board the endstop takes oid 0 and its trsync the next one, as
// the first test asserts.
msgproto::Params State(int can_trigger, int reason, std::uint32_t clock) {
  return {{"#name", msgproto::Value("trsync_state")},
          {"oid", msgproto::Value(std::uint8_t{1})},
          {"can_trigger", msgproto::Value(static_cast<std::uint8_t>(can_trigger))},
          {"trigger_reason", msgproto::Value(static_cast<std::uint8_t>(reason))},
          {"clock", msgproto::Value(clock)}};
}

class TrsyncTest : public FileMcuTest {};

TEST_F(TrsyncTest, GroupOfOneHomesWithAQuarterSecondTimeout) {
  Build(400e6);
  auto e = Pin<MCUEndstop>("endstop", "!PA1");
  auto s = std::make_shared<FakeStepper>(&Mcu(), "stepper_z", 5);
  e->AddStepper(s);
  // The same stepper added twice must be held once, which also keeps stepper_stop_on_trigger to a
  // single line in the list below.
  e->AddStepper(s);
  ASSERT_EQ(e->GetSteppers().size(), 1u);
  ASSERT_TRUE(Connect().has_value());
  EXPECT_EQ(e->GetOid(), 0);
  EXPECT_EQ(e->GetTrsyncOid(), 1);
  double trigger = -1;
  int level = -1;
  RunTask([&] {
    // At 400 MHz the start at 2.0 s is clock 800000000, the 0.000015 s sample time is 6000 ticks
    // and the 0.0001 s rest time is 40000. The pin is inverted by its "!" and the wanted state is
    // true, so pin_value goes out as 0.
    auto c = e->HomeStart(2.0, 0.000015, 4, 0.0001, true);
    // A board writing to a file never answers: the move ends at its end time.
    trigger = e->HomeWait(3.0);
    EXPECT_TRUE(c->Test());
    level = e->QueryEndstop(3.5);
  });
  EXPECT_EQ(trigger, 3.0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(s->notes, 0) << "file output leaves the stepper positions alone";
  const Lines sent = Sent();
  const auto start = std::find(sent.begin(), sent.end(),
                               "trsync_start oid=1 report_clock=800000000 report_ticks=30000000 expire_reason=4");
  ASSERT_NE(start, sent.end());
  // Comparing through to the end of the output fixes the order and rules out extra commands. The
  // timeout lies 100000000 ticks after the start, 0.25 s, and reports come every 0.3 of that,
  // 30000000 ticks.
  EXPECT_EQ(Lines(start, sent.end()),
            (Lines{"trsync_start oid=1 report_clock=800000000 report_ticks=30000000 expire_reason=4",
                   "stepper_stop_on_trigger oid=5 trsync_oid=1", "trsync_set_timeout oid=1 clock=900000000",
                   "endstop_home oid=0 clock=800000000 sample_ticks=6000 sample_count=4 rest_ticks=40000 "
                   "pin_value=0 trsync_oid=1 trigger_reason=1",
                   "endstop_home oid=0 clock=0 sample_ticks=0 sample_count=0 rest_ticks=0 pin_value=0 "
                   "trsync_oid=0 trigger_reason=0"}));
}

TEST_F(TrsyncTest, GroupOfThreeSpreadsItsReports) {
  Build(16e6, {"b", "c"});
  auto e = Pin<MCUEndstop>("endstop", "PA1");
  e->AddStepper(std::make_shared<FakeStepper>(&Mcu("b"), "stepper_y", 3));
  e->AddStepper(std::make_shared<FakeStepper>(&Mcu("c"), "stepper_x", 4));
  ASSERT_EQ(e->GetDispatch().GetTrsyncs().size(), 3u);
  ASSERT_TRUE(Connect().has_value());
  RunTask([&] {
    e->HomeStart(1.0, 0.0001, 4, 0.001, false);
    e->HomeWait(1.5);
  });
  // With three boards the timeout is 400000 ticks at 16 MHz, 0.025 s, and the report interval
  // 120000 ticks. First reports are staggered by a third of the interval, 40000 ticks: 16000000,
  // 16040000, 16080000.
  EXPECT_EQ(SentMatching("trsync_"),
            (Lines{"trsync_start oid=1 report_clock=16000000 report_ticks=120000 expire_reason=4",
                   "trsync_set_timeout oid=1 clock=16400000"}));
  EXPECT_EQ(SentMatching("trsync_", "b"),
            (Lines{"trsync_start oid=0 report_clock=16040000 report_ticks=120000 expire_reason=4",
                   "trsync_set_timeout oid=0 clock=16400000"}));
  EXPECT_EQ(SentMatching("stepper_stop", "b"), (Lines{"stepper_stop_on_trigger oid=3 trsync_oid=0"}));
  EXPECT_EQ(SentMatching("trsync_", "c"),
            (Lines{"trsync_start oid=0 report_clock=16080000 report_ticks=120000 expire_reason=4",
                   "trsync_set_timeout oid=0 clock=16400000"}));
  EXPECT_EQ(Mcu("b").GetConfigHelper()->ConfigCmds().at(1), "config_trsync oid=0");
}

TEST_F(TrsyncTest, OneAxisMayNotSpanBoards) {
  Build(16e6, {"b"});
  struct Case {
    const char* first_board;
    const char* first;
    const char* second_board;
    const char* second;
    bool refused;
  };
  // stepper_z and stepper_z1 on different boards clash in either order, while the same pair on one
  // board passes. Names without the stepper_ prefix, or with nothing but a digit after it, do not
  // count as a shared axis.
  const Case cases[] = {
      {"mcu", "stepper_z", "b", "stepper_z1", true},  {"b", "stepper_z1", "mcu", "stepper_z", true},
      {"mcu", "stepper_x", "b", "stepper_y", false},  {"mcu", "stepper_z", "mcu", "stepper_z1", false},
      {"mcu", "z_motor", "b", "z_motor1", false},     {"mcu", "stepper_", "b", "stepper_1", false},
  };
  int pin = 1;
  for (const Case& c : cases) {
    // A new endstop on its own pin for each case, PB1 to PB6, keeps the steppers of one case out
    // of the next.
    auto e = Pin<MCUEndstop>("endstop", "PB" + std::to_string(pin++));
    e->AddStepper(std::make_shared<FakeStepper>(&Mcu(c.first_board), c.first));
    try {
      e->AddStepper(std::make_shared<FakeStepper>(&Mcu(c.second_board), c.second));
      EXPECT_FALSE(c.refused) << c.first << " + " << c.second;
    } catch (const common::RaisedError& err) {
      EXPECT_TRUE(c.refused) << c.first << " + " << c.second;
      EXPECT_EQ(err.error().Message(), "Multi-mcu homing not supported on multi-mcu shared axis");
      EXPECT_TRUE(err.error().Is(errors::kConfigError));
    }
  }
}

// The state handler runs on the receive task and hands the result to the reactor: a
// timeout completes with true, a normal trigger with false, later reports change
// nothing, and a shutdown releases a waiting move with false.
TEST_F(TrsyncTest, StateReportsAndShutdownCompleteTheMove) {
  Build(16e6);
  auto e = Pin<MCUEndstop>("endstop", "PA1");
  ASSERT_TRUE(Connect().has_value());
  MCUTrsync& t = *e->GetDispatch().GetTrsyncs().front();
  struct Case {
    int reason;
    bool failed;
  };
  for (const Case c : {Case{ReasonCommsTimeout, true}, Case{ReasonEndstopHit, false}, Case{5, true}}) {
    value::Value result;
    RunTask([&] {
      auto done = e->HomeStart(1.0, 0.0001, 4, 0.001, false);
      std::thread rx([&] {
        // The first report settles the result; the second must not overwrite it, so a timeout
        // stays true despite the endstop hit that follows.
        t.HandleTrsyncState(State(0, c.reason, 100));
        t.HandleTrsyncState(State(0, ReasonEndstopHit, 200));
      });
      result = done->Wait();
      rx.join();
      e->GetDispatch().Release();
    });
    EXPECT_EQ(result, value::Value(c.failed)) << "reason " << c.reason;
  }
  RunTask([&] {
    auto done = e->HomeStart(2.0, 0.0001, 4, 0.001, false);
    printer_->SendEvent("zelto:shutdown");
    ASSERT_TRUE(done->Test());
    EXPECT_EQ(done->Wait(), value::Value(false));
  });
}

TEST_F(TrsyncTest, PastTheEndOfTheMoveTriggersOnce) {
  Build(16e6);
  auto e = Pin<MCUEndstop>("endstop", "PA1");
  ASSERT_TRUE(Connect().has_value());
  MCUTrsync& t = *e->GetDispatch().GetTrsyncs().front();
  RunTask([&] {
    e->HomeStart(1.0, 0.0001, 4, 0.001, false);
    // 1.5 s at 16 MHz is clock 24000000. The report one tick earlier must send nothing, the one
    // exactly at the end sends the trigger with reason 3, and the later one must not send it
    // again.
    t.SetHomeEndTime(1.5);
    std::thread rx([&] {
      t.HandleTrsyncState(State(1, 0, 23999999));
      t.HandleTrsyncState(State(1, 0, 24000000));
      t.HandleTrsyncState(State(1, 0, 24100000));
    });
    rx.join();
    e->GetDispatch().Release();
  });
  EXPECT_EQ(SentMatching("trsync_trigger"), (Lines{"trsync_trigger oid=1 reason=3"}));
}

}  // namespace
}  // namespace zelto::mcu
