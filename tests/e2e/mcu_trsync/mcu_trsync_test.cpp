// Two boards homing together over the real link: a host built from the printer
// registry and MCU objects the way the run loop builds them, against two simulated
// firmware programs on UDP. An endstop on the first board and a stepper on each; a
// trigger on the first board must stop the second through trigger synchronisation
// while the host's reactor is blocked, and a board that falls silent must end the move
// with "Communication timeout during homing". A second endstop homes on the first
// board alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/trsync.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "tests/e2e/support/sim_board.h"

namespace {

namespace mcu = zelto::mcu;
namespace value = zelto::value;
using namespace std::chrono_literals;

void Quiet(const char*) {}

// Print times go to board clocks by truncation: a trigger at the first check of a move
// may read as one board tick (well below a microsecond) before the move's start.
constexpr double kClockSlack = 1e-6;

// One simulated firmware program on UDP, driven through its control socket.
e2e::SimBoardOptions BoardOptions(const std::string& dir, const std::string& name) {
  e2e::SimBoardOptions o;
  o.program = SIM_MCU_PROGRAM;
  o.transport = "udp";
  o.args = {"-stats-interval=0"};
  o.control_path = dir + "/" + name + ".ctl";
  return o;
}

// A stepper configured on its board, so that the board can stop it on a trigger.
class BoardStepper : public mcu::Stepper {
 public:
  BoardStepper(mcu::MCU& m, std::string name, const std::string& step_pin, const std::string& dir_pin)
      : mcu_(&m), name_(std::move(name)), oid_(m.CreateOid()) {
    m.AddConfigCmd("config_stepper oid=" + std::to_string(oid_) + " step_pin=" + step_pin + " dir_pin=" + dir_pin +
                   " invert_step=0 step_pulse_ticks=32 ignore_dir=0");
  }
  mcu::MCU* GetMcu() const override { return mcu_; }
  std::string GetName() const override { return name_; }
  int GetOid() const override { return oid_; }
  void NoteHomingEnd() override { notes++; }
  int notes = 0;

 private:
  mcu::MCU* mcu_;
  std::string name_;
  int oid_;
};

class FakeMotionQueuing : public zelto::configfile::PrinterObject, public mcu::McuMoveQueueSetup {
 public:
  void SetupMcuMoveQueue(mcu::MCU&, zelto::serialhdl::SerialReader*, int) override {}
};

class TwoBoardHomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelto::chelper::set_log_callback(Quiet);
    char tmpl[] = "/tmp/mcu_trsync_XXXXXX";
    dir_ = mkdtemp(tmpl);
    a_ = std::make_unique<e2e::SimBoard>(BoardOptions(dir_, "a"));
    b_ = std::make_unique<e2e::SimBoard>(BoardOptions(dir_, "b"));
    ASSERT_GT(a_->Port(), 0);
    ASSERT_GT(b_->Port(), 0);

    auto dummy = [](const zelto::configfile::ConfigWrapper&) -> common::Result<zelto::configfile::ObjectPtr> {
      return std::make_shared<zelto::configfile::PrinterObject>();
    };
    zelto::printer::RegisterModule("error_mcu", zelto::printer::Module{dummy, nullptr});
    zelto::printer::RegisterModule("ethernet_stats", zelto::printer::Module{nullptr, dummy});

    reactor_ = zelto::reactor::Reactor::New();
    printer_ = std::make_unique<zelto::printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    const std::string cfg = "[mcu]\nserial: udp://127.0.0.1:" + std::to_string(a_->Port()) +
                            "\n[mcu b]\nserial: udp://127.0.0.1:" + std::to_string(b_->Port()) + "\n";
    auto fc = zelto::configfile::BuildFileConfig(cfg, "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    config_ = std::make_unique<zelto::configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<zelto::configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    ASSERT_TRUE(zelto::pins::AddPrinterObjects(*config_).has_value());
    auto st = mcu::AddPrinterObjects(*config_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(printer_->AddObject("motion_queuing", std::make_shared<FakeMotionQueuing>()).has_value());

    // Board a: endstop oid 0, its trsync 1, stepper 2. Board b: stepper 0, trsync 1.
    auto pin = printer_->LookupAs<zelto::pins::PrinterPins>("pins")->SetupPin("endstop", "PA1");
    ASSERT_TRUE(pin.has_value()) << pin.error().Message();
    endstop_ = std::dynamic_pointer_cast<mcu::MCUEndstop>(*pin);
    ASSERT_NE(endstop_, nullptr);
    sx_ = std::make_shared<BoardStepper>(Mcu("mcu"), "stepper_x", "PC0", "PC1");
    sy_ = std::make_shared<BoardStepper>(Mcu("mcu b"), "stepper_y", "PC0", "PC1");
    endstop_->AddStepper(sx_);
    endstop_->AddStepper(sy_);
    // A second endstop on board a whose group stays on that board.
    auto solo = printer_->LookupAs<zelto::pins::PrinterPins>("pins")->SetupPin("endstop", "PA2");
    ASSERT_TRUE(solo.has_value()) << solo.error().Message();
    solo_ = std::dynamic_pointer_cast<mcu::MCUEndstop>(*solo);
    ASSERT_NE(solo_, nullptr);
    solo_->AddStepper(sx_);

    RunTask([&] {
      try {
        for (const char* ev : {"zelto:mcu_identify", "zelto:connect"}) {
          for (auto& r : printer_->SendEvent(ev)) ASSERT_TRUE(r.has_value()) << ev << ": " << r.error().Message();
        }
      } catch (const common::RaisedError& e) {
        FAIL() << e.error().Message();
      }
      // Let the clock synchronisation settle.
      reactor_->Pause(reactor_->Monotonic() + 1.0);
    });
  }
  void TearDown() override {
    if (printer_) {
      RunTask([&] { printer_->SendEvent("zelto:disconnect"); });
    }
    endstop_.reset();
    solo_.reset();
    printer_.reset();
    reactor_.reset();
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(dir_);
    zelto::chelper::set_log_callback(nullptr);
  }

  mcu::MCU& Mcu(const std::string& name) { return *printer_->LookupAs<mcu::MCU>(name); }
  void RunTask(const std::function<void()>& fn) {
    reactor_->RegisterCallback([&](double) {
      fn();
      reactor_->End();
      return value::Value();
    });
    auto st = reactor_->Run();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // A homing move that starts 50 ms from now.
  double StartTime() { return Mcu("mcu").EstimatedPrintTime(reactor_->Monotonic()) + 0.05; }
  bool HasEngine() { return mcu::RawSerialQueue(Mcu("mcu")) != nullptr; }

  std::string dir_;
  std::unique_ptr<e2e::SimBoard> a_, b_;
  std::unique_ptr<zelto::reactor::Reactor> reactor_;
  std::unique_ptr<zelto::printer::Printer> printer_;
  std::unique_ptr<zelto::configfile::ConfigWrapper> config_;
  std::shared_ptr<mcu::MCUEndstop> endstop_, solo_;
  std::shared_ptr<BoardStepper> sx_, sy_;
};

TEST_F(TwoBoardHomingTest, TriggerReachesTheOtherBoardWithoutTheReactor) {
  if (!HasEngine()) GTEST_SKIP() << "the link does not hand its serial queue to the trigger dispatch engine";
  double t0 = 0, trigger = -1;
  std::string on_b, on_a;
  RunTask([&] {
    t0 = StartTime();
    auto done = endstop_->HomeStart(t0, 0.000025, 4, 0.0005, true);
    ASSERT_EQ(a_->Control("endstop PA1 1"), "ok");
    // The reactor stays blocked here: only the serial queues' threads can pass the
    // trigger on.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      on_b = b_->Control("query trsync 1");
      if (on_b.find("can_trigger=0") != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
    on_a = a_->Control("query trsync 1");
    trigger = endstop_->HomeWait(t0 + 2.0);
    EXPECT_TRUE(done->Test());
  });
  EXPECT_NE(on_b.find("can_trigger=0 trigger_reason=2"), std::string::npos) << on_b;
  EXPECT_NE(on_a.find("can_trigger=0 trigger_reason=1"), std::string::npos) << on_a;
  EXPECT_GE(trigger, t0 - kClockSlack);
  EXPECT_LT(trigger, t0 + 0.5);
  EXPECT_EQ(sx_->notes, 1);
  EXPECT_EQ(sy_->notes, 1);
  EXPECT_NE(b_->Control("query stepper 0").find("stopped=1"), std::string::npos);
}

TEST_F(TwoBoardHomingTest, MoveWithoutTriggerEndsAtItsEndTime) {
  if (!HasEngine()) GTEST_SKIP() << "without the engine nobody extends the timeouts of a group";
  // The group's windows are 25 ms of real time, extended by each board's reports: on a
  // loaded test machine an extension can come late and the group times out, which is
  // the system working as designed. Such an attempt is repeated; any other outcome counts.
  double trigger = -1;
  for (int attempt = 0;; ++attempt) {
    trigger = -1;
    reactor_->RegisterCallback([&](double) {
      const double t0 = StartTime();
      endstop_->HomeStart(t0, 0.000025, 4, 0.0005, true);
      trigger = endstop_->HomeWait(t0 + 0.3);
      reactor_->End();
      return value::Value();
    });
    auto st = reactor_->Run();
    if (st || attempt == 2 || st.error().Message() != "Communication timeout during homing") {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      break;
    }
  }
  EXPECT_EQ(trigger, 0.);
  EXPECT_NE(a_->Control("query trsync 1").find("trigger_reason=3"), std::string::npos);
  EXPECT_NE(b_->Control("query trsync 1").find("trigger_reason=2"), std::string::npos);
}

// A group on one board needs no dispatch engine: the board's own reports reach the
// host, which ends a move without a trigger once a report passes the end time.
TEST_F(TwoBoardHomingTest, SingleBoardGroupEndsOnTriggerOrAtTheEnd) {
  struct Case {
    const char* name;
    bool trigger;
    const char* reason;
  };
  for (const Case c : {Case{"trigger", true, "trigger_reason=1"}, Case{"end of move", false, "trigger_reason=3"}}) {
    double t0 = 0, result = -1;
    const int notes = sx_->notes;
    RunTask([&] {
      t0 = StartTime();
      solo_->HomeStart(t0, 0.000025, 4, 0.0005, true);
      if (c.trigger) {
        ASSERT_EQ(a_->Control("endstop PA2 1"), "ok");
      }
      // Well inside the board's own quarter-second timeout, which nothing extends
      // where the link has no dispatch engine.
      result = solo_->HomeWait(t0 + 0.05);
    });
    if (c.trigger) {
      EXPECT_GE(result, t0 - kClockSlack) << c.name;
      EXPECT_LT(result, t0 + 0.05) << c.name;
    } else {
      EXPECT_EQ(result, 0.) << c.name;
    }
    EXPECT_NE(a_->Control("query trsync " + std::to_string(solo_->GetTrsyncOid())).find(c.reason), std::string::npos)
        << c.name;
    EXPECT_EQ(sx_->notes, notes + 1) << c.name;
    ASSERT_EQ(a_->Control("endstop PA2 0"), "ok");
  }
}

// A board sends its trigger report once. Lost on the line, it costs the host a query
// once the move's end has passed on the board, never the move: an endstop hit is still
// found with its time, and a board that timed out (its reports lost too, so nothing
// pushed its timeout on) still fails the move with the timeout error.
TEST_F(TwoBoardHomingTest, ALostTriggerReportCostsAQueryNotTheMove) {
  struct Case {
    const char* name;
    bool hit;
  };
  for (const Case c : {Case{"endstop hit", true}, Case{"the board's own timeout", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(a_->Control("drop-tx 1 trsync_state can_trigger=0"), "ok");
    if (!c.hit) {
      ASSERT_EQ(a_->Control("drop-tx 1000 trsync_state can_trigger=1"), "ok");
    }
    double t0 = 0, result = -1, returned = 0;
    bool hung = false;
    std::string error;
    RunTask([&] {
      // A move held by the lost report is let go by a shutdown far beyond any bound.
      auto watchdog = reactor_->RegisterTimer(
          [&](double) {
            hung = true;
            printer_->SendEvent("zelto:shutdown");
            return zelto::reactor::kNever;
          },
          reactor_->Monotonic() + 30.);
      t0 = StartTime();
      solo_->HomeStart(t0, 0.000025, 4, 0.0005, true);
      if (c.hit) {
        ASSERT_EQ(a_->Control("endstop PA2 1"), "ok");
      }
      try {
        result = solo_->HomeWait(t0 + 1.0);
      } catch (const common::RaisedError& e) {
        error = e.error().Message();
      }
      returned = Mcu("mcu").EstimatedPrintTime(reactor_->Monotonic());
      reactor_->UnregisterTimer(watchdog);
    });
    ASSERT_EQ(a_->Control("drop-tx 0 trsync_state"), "ok");
    ASSERT_EQ(a_->Control("endstop PA2 0"), "ok");
    EXPECT_FALSE(hung);
    // The end of the move, the margin for reports in flight and the stop query's own
    // retries, at most.
    EXPECT_LT(returned, t0 + 1.0 + 0.5 + 5.0);
    if (c.hit) {
      EXPECT_EQ(error, "");
      EXPECT_GE(result, t0 - kClockSlack);
      EXPECT_LT(result, t0 + 0.05);
    } else {
      EXPECT_EQ(error, "Communication timeout during homing");
      EXPECT_GE(returned, t0 + 1.0) << "no query before the move's end";
    }
  }
}

// A board that fell behind the wall clock (a stall stands for a loaded machine) says so
// in its timing report, which a failing real-time case prints.
TEST_F(TwoBoardHomingTest, ABoardThatStalledReportsThatItFellBehind) {
  RunTask([&] {
    const double t0 = StartTime();
    solo_->HomeStart(t0, 0.000025, 4, 0.0005, true);
    ASSERT_EQ(a_->Control("stall 300"), "ok");
    try {
      solo_->HomeWait(t0 + 0.5);
    } catch (const common::RaisedError&) {
      // A stall longer than the board's own timeout may time the move out.
    }
  });
  EXPECT_THAT(a_->TimingReport(), ::testing::StartsWith("the board fell behind the wall clock: "));
}

// The silent board never acknowledges the host's final trigger either: the move must
// still end, with the timeout error, rather than wait for it.
TEST_F(TwoBoardHomingTest, SilentBoardTimesTheMoveOut) {
  std::string error;
  RunTask([&] {
    const double t0 = StartTime();
    endstop_->HomeStart(t0, 0.000025, 4, 0.0005, true);
    ASSERT_EQ(b_->Control("silent on"), "ok");
    try {
      endstop_->HomeWait(t0 + 5.0);
    } catch (const common::RaisedError& e) {
      error = e.error().Message();
      EXPECT_TRUE(e.error().Is(zelto::errors::kCommandError));
    }
  });
  EXPECT_EQ(error, "Communication timeout during homing");
  EXPECT_NE(a_->Control("query trsync 1").find("trigger_reason=4"), std::string::npos);
}

}  // namespace
