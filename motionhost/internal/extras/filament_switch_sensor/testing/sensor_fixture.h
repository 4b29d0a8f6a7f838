// A printer for the tests of the filament sensors, on the macro test printer (virtual
// clock): a simulated board "mcu" for the pins, stand-ins for the idle timeout (whose
// state the test sets) and the pause request (which records when it came), and
// recorders for the commands the sensors' scripts run, each logged with its time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/buttons/testing/simulated_board.h"
#include "motionhost/internal/extras/filament_switch_sensor/runout_helper.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::filament_switch_sensor::testing {

// Runs one G-code line inside a reactor callback and lets the reactor stop after it;
// the error text, or "ok".
inline std::string RunGcodeOnReactor(reactor::Reactor& r, gcode::GCodeDispatch& gcode, const std::string& line) {
  std::string result;
  r.RegisterCallback([&](double) {
    auto st = gcode.RunScript(line);
    result = st ? "ok" : st.error().Message();
    r.End();
    return value::Value();
  });
  EXPECT_TRUE(r.Run().has_value());
  return result;
}

class FakeIdleTimeout final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  value::Value GetStatus(double) override { return value::Map{{"state", state}}; }
  std::string state = "Idle";
};

class FakePause final : public configfile::PrinterObject, public PauseRequester {
 public:
  explicit FakePause(reactor::Reactor* r) : reactor(r) {}
  void SendPauseCommand() override { requests.push_back(reactor->Monotonic()); }
  reactor::Reactor* reactor;
  std::vector<double> requests;
};

class SensorFixture : public gcode_macro::testing::PrinterFixture {
 protected:
  using Lines = std::vector<std::string>;

  // `modules` register the modules under test.
  void Init(std::vector<std::function<void()>> modules) {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    registrations_ = {query_adc::Register, buttons::Register, buttons::testing::RegisterSimulatedBoard, [this] {
                        printer::RegisterModule("idle_timeout", printer::Module{[this](const configfile::ConfigWrapper&)
                                                                                    -> common::Result<configfile::ObjectPtr> {
                                                                  return configfile::ObjectPtr(idle_);
                                                                },
                                                                nullptr});
                        printer::RegisterModule(
                            "pause_resume",
                            printer::Module{[this](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                                              pause_ = std::make_shared<FakePause>(c.GetPrinter()->GetReactor());
                                              return configfile::ObjectPtr(pause_);
                                            },
                                            nullptr});
                      }};
    registrations_.insert(registrations_.end(), modules.begin(), modules.end());
  }
  void TearDown() override {
    PrinterFixture::TearDown();
    logging::SetLevel(old_level_);
  }
  // Builds the printer with the board and the idle timeout in front of `sections`,
  // registers the recorders of `commands` and makes the printer ready (at time 0).
  common::Status Setup(const std::string& sections, const std::vector<std::string>& commands = {"PAUSE", "M400", "REC"}) {
    printer_.reset();
    RETURN_IF_ERROR(Build("[test_board]\n[idle_timeout]\n" + sections));
    for (const std::string& cmd : commands) {
      RETURN_IF_ERROR(gcode_->RegisterCommand(cmd, [this](gcode::GCodeCommand& g) -> common::Status {
        ran_.push_back(common::Sprintf("%.2f %s", reactor_->Monotonic(), g.GetCommandline()));
        if (g.GetOptional("FAIL")) return common::Fail(errors::NewCommandError("REC failed"));
        return common::Ok();
      }));
    }
    return Start();
  }
  // Runs `fn` on the reactor at `when` and lets the reactor run until `until`.
  void At(double when, const std::function<void()>& fn, double until) {
    RunUntil(when);
    reactor::Reactor* r = reactor_.get();
    r->RegisterCallback([fn, r, until](double) {
      fn();
      r->Pause(until);
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
  }
  // Runs one G-code line inside a reactor callback, so that its pauses let time pass;
  // the error text, or "ok".
  std::string Gcode(const std::string& line) { return RunGcodeOnReactor(*reactor_, *gcode_, line); }
  // Runs one line; what it answered, joined, or "error: MESSAGE".
  std::string Query(const std::string& line) {
    (void)TakeOutput();
    auto st = Run(line);
    if (!st) return "error: " + st.error().Message();
    std::string out;
    for (const auto& l : TakeOutput()) out += l;
    return out;
  }
  // A state report of the board's button group holding the pins as read.
  void PinStates(int state) {
    auto group = Object<buttons::PrinterButtons>("buttons")->Group("mcu");
    ASSERT_TRUE(group);
    group->HandleButtonsState(
        msgproto::Params{{"ack_count", msgproto::Value(static_cast<std::uint8_t>(group->AckCount()))},
                         {"state", msgproto::Value(msgproto::Bytes{static_cast<std::uint8_t>(state)})},
                         {"#receive_time", msgproto::Value(reactor_->Monotonic())}});
  }

  int old_level_ = 0;
  std::shared_ptr<FakeIdleTimeout> idle_ = std::make_shared<FakeIdleTimeout>();
  std::shared_ptr<FakePause> pause_;
  Lines ran_;
};

}  // namespace zelto::extras::filament_switch_sensor::testing
