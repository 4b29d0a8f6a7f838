// A fixture for tests of host objects that talk to the board: the simulated board
// program on a pseudo-terminal (its record of accepted commands and its control socket
// in the test's directory) and the in-process host built and connected on it, with the
// test's code run on the reactor once the host is connected. Waits on the reactor use
// its pause, so the board's reports keep coming in meanwhile.
//
// The test target defines SIM_MCU_PROGRAM and links e2e_toolhead_harness.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/trigger_analog/testing/capture_log.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead_objects.h"
#include "motionhost/internal/zelto/runloop.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace zelto::trigger_analog::testing {

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = logging::GetLevel();
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kInfo);
    dir_ = e2e::MakeTempDir();
    board_ = std::make_unique<e2e::SimBoard>(e2e::HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
    ASSERT_TRUE(board_->Started()) << board_->Error();
  }
  void TearDown() override {
    harness_.reset();
    board_.reset();
    logging::SetOutput(nullptr);
    logging::SetLevel(level_);
    e2e::RemoveDir(dir_);
  }

  // The host on the board with the configuration "[mcu]" + `sections` (a printer
  // without kinematics unless the sections bring their own [printer]); `fn` runs on the
  // reactor once the connect phase is over, and only when the host got ready.
  void Run(const std::string& sections, const std::function<void()>& fn) {
    std::string config = "[mcu]\nserial: " + board_->Address() + "\n\n" + sections;
    if (sections.find("[printer]") == std::string::npos) {
      config += "\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n";
    }
    harness_ = std::make_unique<e2e::ToolheadHarness>(dir_, config);
    // The program's own tool-head set-up, with the homing object and the other
    // standing objects, where the test asks for it.
    if (full_toolhead_) runloop::AddToolHeadObjects = toolhead::AddPrinterObjects;
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(&harness_->printer()).has_value());
    bool ready = false;
    harness_->Run([&] {
      ready = printer().GetStateMessage().second == "ready";
      if (!ready) return;
      auto gcode = printer().LookupAs<gcode::GCodeDispatch>("gcode");
      // The handler outlives the test's code: the host answers more as the cycle ends.
      gcode->RegisterOutputHandler([out = output_](const std::string& line) { out->push_back(line); });
      fn();
    });
    ASSERT_TRUE(ready) << printer().GetStateMessage().first << "\n" << log_->Text();
  }
  // The first line of the state message of a host that did not get ready on
  // `sections`; "" when it did.
  std::string LoadError(const std::string& sections) {
    std::string message;
    harness_.reset();
    std::string config = "[mcu]\nserial: " + board_->Address() + "\n\n" + sections;
    if (sections.find("[printer]") == std::string::npos) {
      config += "\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n";
    }
    harness_ = std::make_unique<e2e::ToolheadHarness>(dir_, config);
    if (full_toolhead_) runloop::AddToolHeadObjects = toolhead::AddPrinterObjects;
    if (!webhooks::AddEarlyPrinterObjects(&harness_->printer()).has_value()) return "no API objects";
    harness_->Run([&] {
      if (printer().GetStateMessage().second == "ready") return;
      message = printer().GetStateMessage().first;
      message = message.substr(0, message.find('\n'));
    });
    harness_.reset();
    return message;
  }

  // Runs G-code on the reactor: "" on success, else the error's text.
  std::string Gcode(const std::string& script) {
    auto st = printer().LookupAs<gcode::GCodeDispatch>("gcode")->RunScript(script);
    return st ? "" : st.error().Message();
  }
  // The G-code answers since the last call, one line each.
  std::vector<std::string> TakeOutput() { return std::exchange(*output_, {}); }

  // Set before Run: the tool head with its standing objects instead of the bare one.
  bool full_toolhead_ = false;

  printer::Printer& printer() { return harness_->printer(); }
  reactor::Reactor& reactor() { return harness_->reactor(); }
  e2e::SimBoard& board() { return *board_; }
  CaptureLog& log() { return *log_; }

  // On the reactor.
  void Sleep(double seconds) { reactor().Pause(reactor().Monotonic() + seconds); }
  bool WaitFor(const std::function<bool()>& done, double timeout = 5.) {
    const double end = reactor().Monotonic() + timeout;
    while (!done()) {
      if (reactor().Monotonic() >= end) return false;
      Sleep(0.01);
    }
    return true;
  }
  // The recorded commands that start with `prefix`, from the `from`-th record line on.
  std::vector<std::string> Recorded(const std::string& prefix, std::size_t from = 0) const {
    const auto all = board_->Recorded();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with(prefix)) out.push_back(all[i]);
    }
    return out;
  }
  std::size_t RecordSize() const { return board_->Recorded().size(); }
  // Waits (on the reactor) until the record holds `n` lines that start with `prefix`.
  bool WaitRecorded(const std::string& prefix, std::size_t n, double timeout = 5.) {
    return WaitFor([&] { return Recorded(prefix).size() >= n; }, timeout);
  }

 private:
  int level_ = logging::kInfo;
  std::shared_ptr<CaptureLog> log_;
  std::string dir_;
  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<e2e::ToolheadHarness> harness_;
  std::shared_ptr<std::vector<std::string>> output_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace zelto::trigger_analog::testing
