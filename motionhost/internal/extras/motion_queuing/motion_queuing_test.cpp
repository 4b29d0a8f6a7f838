/*
 * Tests the flush scheduling of PrinterMotionQueuing on a reactor with a virtual clock, so timing
 * can be checked without real waiting. Build makes a fresh printer, a FakeMcu and the queue under
 * test, and registers a recorder that appends reactor time, flush time and step-generation time to
 * calls_. RunUntil then runs a scenario as a reactor callback, which may pause, and the test
 * inspects calls_ or the marks of mq_. Build has to come before anything that touches mq_.
 */
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::motion_queuing {
namespace {

// The microcontroller at the hardware boundary: its estimated print time is the
// reactor time minus a fixed lag (0 with file output).
class FakeMcu : public configfile::PrinterObject, public McuClock {
 public:
  explicit FakeMcu(bool file_output = false) : file_output_(file_output) {}
  std::string McuName() const override { return "mcu"; }
  // With a lag of 0.02, reactor time 1.0 reads as print time 0.98. With file output the value
  // stays at 0, so the flusher has no moving machine to follow.
  double EstimatedPrintTime(double eventtime) const override { return file_output_ ? 0.0 : eventtime - lag; }
  std::pair<double, double> CalibrateClock(double, double) override {
    ++calibrations;
    return {0.5, 16e6 + 3};
  }
  bool IsFileOutput() const override { return file_output_; }
  bool IsSimulated() const override { return false; }
  double McuFreq() const override { return 16e6 + 0.75; }

  double lag = 0.0;
  int calibrations = 0;

 private:
  bool file_output_;
};

using logging::testing::CaptureLog;

// `now` is reactor time while the other two are print times, so a comparison between them must
// allow for the lag of the mcu.
struct FlushCall {
  double now, flush_time, step_gen_time;
};

class MotionQueuingTest : public ::testing::Test {
 protected:
  // The capture log goes in first so that messages logged during construction are caught too.
  // reactor_ is declared before printer_ and therefore destroyed after it, which matters because
  // the printer is given a raw reactor pointer.
  void Build(bool time_calculator = false, bool file_output = false) {
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    reactor_ = reactor::Reactor::NewTimeCalculator();
    args_ = std::make_shared<value::Map>();
    if (time_calculator) args_->Set("time_calculator", value::Value(true));
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    mcu_ = std::make_shared<FakeMcu>(file_output);
    ASSERT_TRUE(printer_->AddObject("mcu", mcu_));
    auto fc = configfile::BuildFileConfig("", "t.cfg");
    ASSERT_TRUE(fc);
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "motion_queuing");
    auto mq = New(*config_, nullptr);
    ASSERT_TRUE(mq) << mq.error().Message();
    mq_ = *mq;
    mq_->RegisterFlushFunc(
        [this](double ft, double sgt) { calls_.push_back({reactor_->Monotonic(), ft, sgt}); }, false);
  }
  // The log output is shared by the whole process; left in place, it would send the next test's
  // messages to this test's capture.
  void TearDown() override { logging::SetOutput(nullptr); }

  // Runs the reactor on its virtual clock: `scenario` as a callback at once, and a
  // driver that holds the clock moving (it jumps from one due time to the next while
  // some callback waits) until `until`.
  void RunUntil(double until, std::function<void()> scenario = {}) {
    if (scenario) {
      reactor_->RegisterCallback([scenario](double) {
        scenario();
        return value::Value();
      });
    }
    reactor_->RegisterCallback([this, until](double) {
      reactor_->Pause(until);
      reactor_->End();
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run());
  }

  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<FakeMcu> mcu_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<PrinterMotionQueuing> mq_;
  std::vector<FlushCall> calls_;
};

TEST_F(MotionQueuingTest, TimerSleepsUntilTheFirstActivity) {
  Build();
  RunUntil(5.0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(mq_->LastStepGenTime(), 0.0);
}

// The wake-up at 1.0 sees print time 0.98, so the first call generates to 1.68 and flushes to
// 1.63. The following calls reach 1.93, 2.18 and so on, until the final flush past aggr_sg, where
// just the order of the marks is checked.
TEST_F(MotionQueuingTest, StepsAreGeneratedInQuarterSecondBatchesAtMostPointSevenAhead) {
  Build();
  mcu_->lag = 0.02;
  RunUntil(8.0, [this] {
    reactor_->Pause(1.0);
    mq_->NoteMcuMovequeueActivity(6.0, true);
  });
  ASSERT_GT(calls_.size(), 10u);
  EXPECT_EQ(calls_.front().now, 1.0);  // woken at once
  const double need_sg = 6.0 + kMinKinFlushDelay;
  const double aggr_sg = need_sg - 2 * kMinKinFlushDelay;
  double prev_sg = 0.0;
  std::size_t batches = 0, catch_ups = 0;
  for (const FlushCall& c : calls_) {
    const double est = c.now - 0.02;
    if (c.step_gen_time <= aggr_sg) {
      // prev_sg starts at 0, behind print time 0.98, so the first call lands here. A second visit
      // would mean that generation fell behind the machine.
      if (prev_sg <= est) {
        // Behind the machine (the first wake-up): straight to 0.7 s ahead.
        EXPECT_DOUBLE_EQ(c.step_gen_time, est + 0.7) << c.now;
        ++catch_ups;
      } else if (c.step_gen_time < aggr_sg) {
        // Whole batches counted from the last one, never more than 0.7 s ahead.
        EXPECT_NEAR(c.step_gen_time - prev_sg, 0.25, 1e-9) << c.now;
        EXPECT_LE(c.step_gen_time - est, 0.7 + 1e-9) << c.now;
        ++batches;
      }
      EXPECT_NEAR(c.flush_time, c.step_gen_time - 0.05, 1e-9);
    }
    EXPECT_GE(c.step_gen_time, prev_sg);
    prev_sg = c.step_gen_time;
  }
  EXPECT_EQ(catch_ups, 1u);
  // From 1.68, sixteen batches of 0.25 reach 5.68, which is still short of the activity at 6.0.
  EXPECT_GE(batches, 16u);
  // Everything is generated and flushed in the end, and the timer went back to sleep.
  EXPECT_GE(mq_->LastStepGenTime(), need_sg);
  EXPECT_GE(mq_->LastFlushTime(), mq_->NeedFlushTime() + 0.25);
  EXPECT_LT(calls_.back().now, 7.0);
}

// Activity noted with `false` needs no step generation, so both marks move together without the
// 0.05 gap. Each wave ends 0.25 past its activity: 2.0 gives 2.25 and 10.5 gives 10.75.
TEST_F(MotionQueuingTest, OutputOnlyIsFlushedAtMostPointFourAheadAndWakesAgainOnActivity) {
  Build();
  RunUntil(12.0, [this] {
    mq_->NoteMcuMovequeueActivity(2.0, false);
    reactor_->Pause(10.0);
    mq_->NoteMcuMovequeueActivity(10.5, false);
  });
  ASSERT_FALSE(calls_.empty());
  std::size_t first_wave = 0;
  for (const FlushCall& c : calls_) {
    EXPECT_LE(c.flush_time - c.now, 0.4 + 1e-9) << c.now;
    EXPECT_EQ(c.flush_time, c.step_gen_time);
    // The calls are in time order, so this count is also the index of the first call of the second
    // wave.
    if (c.now < 10.0) ++first_wave;
  }
  ASSERT_GT(first_wave, 0u);
  ASSERT_LT(first_wave, calls_.size());
  EXPECT_DOUBLE_EQ(calls_[first_wave - 1].flush_time, 2.25);
  EXPECT_EQ(calls_[first_wave].now, 10.0);
  EXPECT_DOUBLE_EQ(calls_.back().flush_time, 10.75);
}

TEST_F(MotionQueuingTest, ExplicitFlushesKeepTheMarksMonotonic) {
  Build();
  RunUntil(6.0, [this] {
    mq_->NoteMcuMovequeueActivity(2.0, true);
    // Long enough for the background timer to finish the activity at 2.0, which leaves the
    // explicit flush below without work.
    reactor_->Pause(4.0);
    const double last_flush = mq_->LastFlushTime(), last_sg = mq_->LastStepGenTime();
    calls_.clear();
    // Nothing new to flush: the marks stay, but the callbacks still hear the old ones.
    ASSERT_TRUE(mq_->FlushAllSteps());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].flush_time, last_flush);
    EXPECT_EQ(calls_[0].step_gen_time, last_sg);
    EXPECT_EQ(mq_->LastFlushTime(), last_flush);
  });
}

// Asked at time 0 to flush activity at 3.0, FlushAllSteps has to pause until the machine is about
// 0.4 s away. It should therefore return near 2.6, with 0.3 s of slack.
TEST_F(MotionQueuingTest, FlushAllStepsWaitsUntilTheMachineIsClose) {
  Build();
  RunUntil(6.0, [this] {
    mq_->NoteMcuMovequeueActivity(3.0, true);
    ASSERT_TRUE(mq_->FlushAllSteps());
    EXPECT_NEAR(reactor_->Monotonic(), 3.0 + kMinKinFlushDelay - 0.4, 0.3);
    EXPECT_GE(mq_->LastFlushTime(), 3.0 + kMinKinFlushDelay);
    EXPECT_GE(mq_->LastStepGenTime(), 3.0 + kMinKinFlushDelay);
  });
}

TEST_F(MotionQueuingTest, CalculatorModeFlushesAtOnceWithoutTimerOrCompressors) {
  Build(/*time_calculator=*/true);
  chelper::SyncEmitter se = mq_->AllocateSyncEmitter(*mcu_, "stepper_x");
  ASSERT_TRUE(se);
  EXPECT_FALSE(se.GetStepCompress());
  chelper::StepperKinematics sk = chelper::CartesianStepperAlloc('x');
  chelper::Trapq tq = mq_->AllocateTrapq();
  chelper::ItersolveSetTrapq(sk, tq, 0.01);
  se.SetStepperKinematics(sk);
  chelper::TrapqAppend(tq, 1.0, 0.1, 0.0, 0.1, 0, 0, 0, 1, 0, 0, 0, 10.0, 100.0);
  RunUntil(5.0, [this] {
    mq_->NoteMcuMovequeueActivity(3.0, true);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_DOUBLE_EQ(calls_[0].flush_time, 3.0 + kMinKinFlushDelay);
    EXPECT_DOUBLE_EQ(calls_[0].step_gen_time, 3.0 + kMinKinFlushDelay);
    EXPECT_TRUE(mq_->FlushAllSteps());
    EXPECT_EQ(reactor_->Monotonic(), 0.0);  // no wait
  });
  EXPECT_EQ(calls_.size(), 2u);  // the explicit flush only; no timer
  // The position follows the motion without steps.
  EXPECT_NEAR(chelper::ItersolveGetCommandedPos(sk), 1.0, 1e-9);
  // The queue's emitter was given sk, so the queue is released before sk is freed by hand.
  mq_.reset();
  sk.Free();
}

struct DebugFlushCase {
  double need;
  std::vector<double> expected_tail;  // last step-generation times
  std::size_t expected_calls;
};

// Print time stays at 0 here, so no clock paces the batches. For 10.0, the marks 0.25 to 8.75 make
// 35 calls and the final flush is the 36th. For 100.0, call 101 reaches 25.25, the next two jump
// to 98.5 and 98.75, and the final flush is call 104.
TEST_F(MotionQueuingTest, FileOutputGeneratesInBatchesBehindTheActivity) {
  const DebugFlushCase cases[] = {
      // 0.25 .. 8.75, then everything.
      {10.0, {8.5, 8.75, 10.0 + kMinKinFlushDelay + 0.25}, 36},
      // After 100 batches in one run the flusher skips ahead in whole batches.
      {100.0, {25.25, 98.5, 98.75, 100.0 + kMinKinFlushDelay + 0.25}, 104},
  };
  for (const auto& c : cases) {
    calls_.clear();
    Build(false, /*file_output=*/true);
    EXPECT_FALSE(mq_->CanPause());
    RunUntil(1.0, [&] { mq_->NoteMcuMovequeueActivity(c.need, true); });
    ASSERT_EQ(calls_.size(), c.expected_calls) << c.need;
    for (std::size_t i = 0; i + 1 < 8 && i + 1 < calls_.size(); ++i) {
      EXPECT_DOUBLE_EQ(calls_[i].step_gen_time, 0.25 * static_cast<double>(i + 1));
    }
    for (std::size_t i = 0; i < c.expected_tail.size(); ++i) {
      EXPECT_DOUBLE_EQ(calls_[calls_.size() - c.expected_tail.size() + i].step_gen_time, c.expected_tail[i])
          << c.need << " " << i;
    }
    // Drops this case's queue before the next Build replaces the reactor and the printer it was
    // built on.
    mq_.reset();
  }
}

// A timer completes `done` at 2.5, in the middle of a drip move from 2.0 to 4.0. DripUpdateTime
// must return within 0.06 s of that, with steps generated slightly past 2.5 and not up to 4.0.
TEST_F(MotionQueuingTest, DripStopsWithinOnePieceOfTheCompletion) {
  Build();
  reactor::CompletionPtr done = reactor_->NewCompletion();
  double returned_at = 0.0, sg_at_return = 0.0;
  std::vector<std::optional<double>> drip_seen;
  RunUntil(8.0, [&] {
    reactor_->RegisterTimer(
        [&](double) {
          done->Complete(value::Value(true));
          return reactor::kNever;
        },
        2.5);
    mq_->RegisterFlushFunc([&](double, double) { drip_seen.push_back(mq_->CheckDripTiming()); }, false);
    ASSERT_TRUE(mq_->DripUpdateTime(2.0, 4.0, *done));
    returned_at = reactor_->Monotonic();
    sg_at_return = mq_->LastStepGenTime();
  });
  EXPECT_FALSE(mq_->CheckDripTiming().has_value());
  ASSERT_FALSE(drip_seen.empty());
  EXPECT_EQ(drip_seen.front(), std::optional<double>(2.0));
  EXPECT_LT(returned_at, 2.5 + 0.06);
  double prev_sg = 0.0;
  bool in_pieces = false;
  for (const FlushCall& c : calls_) {
    if (c.now > 2.5 + 0.06) break;
    // Calls that repeat an old mark are left out, since their difference of 0 would fail the check
    // for pieces of 0.05 s.
    if (in_pieces && c.step_gen_time < 4.0 && c.step_gen_time != prev_sg &&
        c.flush_time == c.step_gen_time - 0.001) {
      EXPECT_NEAR(c.step_gen_time - prev_sg, 0.05, 1e-9) << c.now;
      // Each piece is generated about 0.1 s before the machine needs it.
      EXPECT_LE(c.step_gen_time - 0.05 - c.now, 0.1 + 1e-9) << c.now;
    }
    if (c.step_gen_time == 2.0) in_pieces = true;
    prev_sg = c.step_gen_time;
  }
  // The limit adds up the completion time, the 0.1 s lead, one piece of 0.05 s and the kinematic
  // delay.
  EXPECT_LE(sg_at_return, 2.5 + 0.1 + 0.05 + kMinKinFlushDelay);
  EXPECT_GT(sg_at_return, 2.5);
}

// Follows motion from the trapq through emitter and compressor to encoded messages. At 0.01 mm per
// step, 20 mm out and 20 mm back make 2000 + 2000 = 4000 steps and a final position of 0.
TEST_F(MotionQueuingTest, GeneratesTheStepsOfQueuedMotionThroughTheSink) {
  Build();
  auto sink = std::make_unique<chelper::CapturingSink>();
  // Moving the unique_ptr hands over ownership but leaves the object where it is, so this pointer
  // is used for reading until mq_ is reset.
  chelper::CapturingSink* captured = sink.get();
  mq_->SetupMoveQueue(*mcu_, std::move(sink), 64);
  chelper::SyncEmitter se = mq_->AllocateSyncEmitter(*mcu_, "manual_stepper a_very_long_stepper_name");
  ASSERT_TRUE(se);
  EXPECT_EQ(mq_->SyncEmitterName(se), "manual_stepper a_very_long_stepper_name");
  chelper::StepCompress sc = se.GetStepCompress();
  ASSERT_TRUE(sc);
  // The values 3, 10 and 11 have to agree with those given to the StepDecoder below.
  sc.Fill(3, 160, 10, 11);
  chelper::StepperKinematics sk = chelper::CartesianStepperAlloc('x');
  chelper::Trapq tq = mq_->AllocateTrapq();
  chelper::ItersolveSetTrapq(sk, tq, 0.01);
  se.SetStepperKinematics(sk);
  mq_->CheckStepGenerationScanWindows();
  // 20 mm out, 20 mm back.
  chelper::TrapqAppend(tq, 1.0, 0.2, 0.0, 0.2, 0, 0, 0, 1, 0, 0, 0, 100.0, 500.0);
  chelper::TrapqAppend(tq, 1.4, 0.2, 0.0, 0.2, 20, 0, 0, -1, 0, 0, 0, 100.0, 500.0);
  RunUntil(4.0, [this] { mq_->NoteMcuMovequeueActivity(1.8, true); });

  chelper::testing::StepDecoder dec({10, 11, 12}, 3);
  std::size_t step_messages = 0;
  for (const chelper::CapturedMessage& m : captured->messages()) {
    ASSERT_TRUE(dec.feed(chelper::CapturingSink::decode(m))) << dec.error();
    if (m.min_clock) ++step_messages;
  }
  EXPECT_GT(step_messages, 0u);
  EXPECT_EQ(dec.steps().size(), 4000u);
  EXPECT_EQ(dec.position(), 0);
  // The first step falls at half a step distance, 0.005 mm. At an acceleration of 500 that takes
  // sqrt(2 * 0.005 / 500), about 0.00447 s after the move begins at 1.0.
  ASSERT_FALSE(dec.steps().empty());
  // Clock 0 is print time 0 at the microcontroller's whole-hertz frequency.
  EXPECT_NEAR(static_cast<double>(dec.steps().front().clock) / 16e6, 1.0 + std::sqrt(0.005 * 2 / 500.0), 1e-4);
  // The executed motion stays readable in the queue's history.
  EXPECT_TRUE(chelper::TrapqExtractOld(tq, 10, 0.0, 1.0).empty());
  // A move is kept as one entry for speeding up and one for slowing down; the cruise part has no
  // length, so two moves give four entries.
  EXPECT_EQ(chelper::TrapqExtractOld(tq, 10, 0.0, 10.0).size(), 4u);

  // The clock upkeep re-times the synchroniser and moves the history limit.
  reactor_->Advance(40.0);
  EXPECT_EQ(mq_->Stats(40.0), std::make_pair(false, std::string()));
  EXPECT_EQ(mcu_->calibrations, 1);
  EXPECT_DOUBLE_EQ(mq_->ClearHistoryTime(), 10.0);
  mq_.reset();
  sk.Free();
}

// The move begins at 1.0 but the compressor's last step clock is set to 1.2 s, so flushing its
// first steps fails. The marks must then stay where the last good batch left them, and another
// explicit flush must report the error without moving them.
TEST_F(MotionQueuingTest, CompressorFailureShutsDownAndKeepsTheMarks) {
  Build();
  mq_->SetupMoveQueue(*mcu_, std::make_unique<chelper::CapturingSink>(), 64);
  chelper::SyncEmitter se = mq_->AllocateSyncEmitter(*mcu_, "stepper_y");
  chelper::StepCompress sc = se.GetStepCompress();
  sc.Fill(1, 160, 10, 11);
  chelper::StepperKinematics sk = chelper::CartesianStepperAlloc('y');
  chelper::Trapq tq = mq_->AllocateTrapq();
  chelper::ItersolveSetTrapq(sk, tq, 0.01);
  se.SetStepperKinematics(sk);
  // Steps before the compressor's last step clock cannot be encoded.
  ASSERT_EQ(sc.Reset(static_cast<uint64_t>(1.2 * 16e6)), 0);
  chelper::TrapqAppend(tq, 1.0, 0.2, 0.0, 0.2, 0, 0, 0, 0, 1, 0, 0, 100.0, 500.0);
  RunUntil(1.0, [&] { mq_->NoteMcuMovequeueActivity(1.4, true); });
  // The background flush hit the failure first; the batches before it stand.
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_NE(printer_->GetStateMessage().first.find("Internal error in stepcompress"), std::string::npos)
      << printer_->GetStateMessage().first;
  EXPECT_NE(log_->Text().find("Exception in flush_handler: Internal error in stepcompress"), std::string::npos)
      << log_->Text();
  const double sg_before = mq_->LastStepGenTime(), flush_before = mq_->LastFlushTime();
  EXPECT_LT(sg_before, 1.4);
  auto explicit_flush = mq_->FlushAllSteps();
  ASSERT_FALSE(explicit_flush);
  EXPECT_TRUE(explicit_flush.error().Is(errors::kMCUError));
  EXPECT_EQ(explicit_flush.error().Message(), "Internal error in stepcompress");
  EXPECT_EQ(mq_->LastStepGenTime(), sg_before);
  EXPECT_EQ(mq_->LastFlushTime(), flush_before);
  mq_.reset();
  sk.Free();
}

// The flag `true` places b ahead of the callbacks registered earlier with `false`, so it runs
// first although it was added last. The exact lists also show that one flush calls a callback
// once.
TEST_F(MotionQueuingTest, FlushCallbackOrderAndUnregistration) {
  Build();
  std::vector<std::string> order;
  struct Cb : StepFlushCallback {
    std::vector<std::string>* order;
    std::string name;
    void FlushCallback(double, double) override { order->push_back(name); }
  };
  auto a = std::make_shared<Cb>();
  a->order = &order;
  a->name = "a";
  auto b = std::make_shared<Cb>();
  b->order = &order;
  b->name = "trapq";
  mq_->RegisterFlushCallback(a, false);
  const FlushFuncId f = mq_->RegisterFlushFunc([&](double, double) { order.push_back("f"); }, false);
  mq_->RegisterFlushCallback(b, true);
  RunUntil(1.0, [&] { ASSERT_TRUE(mq_->FlushAllSteps()); });
  EXPECT_EQ(order, (std::vector<std::string>{"trapq", "a", "f"}));
  order.clear();
  mq_->UnregisterFlushCallback(a);
  mq_->UnregisterFlushFunc(f);
  RunUntil(2.0, [&] { ASSERT_TRUE(mq_->FlushAllSteps()); });
  EXPECT_EQ(order, (std::vector<std::string>{"trapq"}));
}

// The part before the space is dropped and the rest is cut to 15 characters, the longest thread
// name that Linux accepts.
TEST(MotionQueuingNames, EmitterThreadNames) {
  EXPECT_EQ(EmitterThreadName("manual_stepper abcdefghijklmnopqrst"), "abcdefghijklmno");
  EXPECT_EQ(EmitterThreadName("stepper_x"), "stepper_x");
  EXPECT_EQ(EmitterThreadName("a_name_longer_than_fifteen"), "a_name_longer_t");
}

}  // namespace
}  // namespace zelto::motion_queuing
