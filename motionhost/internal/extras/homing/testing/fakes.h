// Fakes at the hardware boundary for the homing and probe tests: a printer with its
// reactor, G-code dispatcher and configuration, a tool head that records what it is
// told, kinematics whose steppers have scripted step counters, and endstops whose
// triggers the test decides.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::homing::testing {

// A stepper whose microcontroller counter the test sets: `position` now, `trigger` at
// any past print time.
class FakeStepper final : public mcu::Stepper, public HomingStepper {
 public:
  FakeStepper(std::string name, int axis, double step_dist) : name_(std::move(name)), axis_(axis), step_(step_dist) {}
  // mcu::Stepper
  mcu::MCU* GetMcu() const override { return nullptr; }
  std::string GetName() const override { return name_; }
  int GetOid() const override { return 0; }
  // HomingStepper
  double GetStepDist() const override { return step_; }
  double GetCommandedPosition() const override { return commanded; }
  double CalcPositionFromCoord(const std::array<double, 4>& c) const override { return c[static_cast<std::size_t>(axis_)]; }
  std::int64_t GetMcuPosition() const override { return position; }
  std::int64_t GetMcuPosition(double cmd) const override { return std::llround(cmd / step_); }
  std::int64_t GetPastMcuPosition(double) const override { return trigger; }
  double McuToCommandedPosition(std::int64_t mcu_pos) const override { return static_cast<double>(mcu_pos) * step_; }
  void NoteHomingEnd() override { ++homing_ends; }

  double commanded = 0;
  std::int64_t position = 0;
  std::int64_t trigger = 0;
  int homing_ends = 0;

 private:
  std::string name_;
  int axis_;
  double step_;
};

// Cartesian kinematics over fake steppers: each axis is its stepper's position.
class FakeKinematics final : public HomingKinematics {
 public:
  std::vector<HomingStepperPtr> GetSteppers() override { return {steppers.begin(), steppers.end()}; }
  std::vector<double> CalcPosition(const std::map<std::string, double>& spos) override {
    std::vector<double> out(3, NAN);
    for (std::size_t i = 0; i < steppers.size() && i < 3; ++i) {
      auto it = spos.find(steppers[i]->GetName());
      if (it != spos.end()) out[i] = it->second;
    }
    return out;
  }
  std::vector<std::shared_ptr<FakeStepper>> steppers;
};

// A tool head that moves instantly and records every position it is set to.
class FakeToolhead final : public configfile::PrinterObject,
                           public configfile::StatusProvider,
                           public HomingToolHead,
                           public Homer,
                           public manual_probe::ManualProbeToolHead {
 public:
  // HomingToolHead
  void DripMove(const std::vector<double>& pos, double, reactor::DripCompletion&) override {
    ++drips;
    if (on_drip) on_drip();
    for (std::size_t i = 0; i < 3 && i < pos.size(); ++i) position[i] = pos[i];
  }
  common::Status Dwell(double) override { return common::Ok(); }
  void FlushStepGeneration() override {}
  std::shared_ptr<HomingKinematics> GetKinematics() override { return kin; }
  double GetLastMoveTime() override { return 1.0; }
  std::vector<double> GetPosition() override { return position; }
  common::Status Move(const std::vector<double>& pos, double speed) override {
    moves.push_back({pos, speed});
    position = pos;
    return common::Ok();
  }
  common::Status SetPosition(const std::vector<double>& pos, std::string_view axes) override {
    position = pos;
    set_positions.push_back(pos);
    homed += std::string(axes);
    // The kinematic steppers follow, as the real tool head's kinematics do.
    for (std::size_t i = 0; i < kin->steppers.size() && i < pos.size(); ++i) kin->steppers[i]->commanded = pos[i];
    return common::Ok();
  }
  // Homer
  common::Status Home(kinematics::HomingState& state, bool diagonal) override {
    homed_axes_asked = state.GetAxes();
    homed_diagonal = diagonal;
    return home_result;
  }
  // ManualProbeToolHead
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    std::vector<double> pos = position;
    for (std::size_t i = 0; i < coord.size() && i < pos.size(); ++i) {
      if (coord[i]) pos[i] = *coord[i];
    }
    return Move(pos, speed);
  }
  // The steppers' resolution, when the test gives one.
  std::vector<double> KinematicPosition() override {
    std::vector<double> out = position;
    if (resolution > 0) {
      for (double& v : out) v = std::round(v / resolution) * resolution;
    }
    return out;
  }
  // StatusProvider
  value::Value GetStatus(double) override { return value::Map{{"homed_axes", homed_axes}}; }

  std::vector<double> position{0, 0, 0, 0};
  std::vector<std::vector<double>> set_positions;
  std::vector<std::pair<std::vector<double>, double>> moves;
  std::string homed;
  std::string homed_axes = "xyz";
  int drips = 0;
  double resolution = 0;
  // Runs while the drip move "moves": where a test's steppers change their counters.
  std::function<void()> on_drip;
  std::vector<int> homed_axes_asked;
  bool homed_diagonal = false;
  common::Status home_result = common::Ok();
  std::shared_ptr<FakeKinematics> kin = std::make_shared<FakeKinematics>();
};

// An endstop whose trigger the test scripts: the print time HomeWait answers (0: no
// trigger) or the error it raises.
class FakeEndstop final : public mcu::Endstop {
 public:
  FakeEndstop(reactor::Reactor* r, std::vector<mcu::StepperPtr> steppers) : reactor_(r), steppers_(std::move(steppers)) {}
  mcu::MCU* GetMcu() const override { return nullptr; }
  void AddStepper(const mcu::StepperPtr& s) override { steppers_.push_back(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return steppers_; }
  void SetDeferredRetract(bool enabled) override { deferred = enabled; }
  reactor::CompletionPtr HomeStart(double, double, int, double rest, bool) override {
    rest_time = rest;
    auto c = reactor_->NewCompletion();
    c->Complete(value::Value(true));
    return c;
  }
  double HomeWait(double) override {
    if (wait_error) common::Raise(*wait_error);
    return trigger_time;
  }
  int QueryEndstop(double) override { return query_state; }

  double trigger_time = 0.5;
  std::optional<common::Error> wait_error;
  int query_state = 0;
  bool deferred = false;
  double rest_time = -1;

 private:
  reactor::Reactor* reactor_;
  std::vector<mcu::StepperPtr> steppers_;
};

// A printer with a reactor, the G-code dispatcher (its output collected) and a
// configuration; objects are added by the test.
class PrinterFixture : public ::testing::Test {
 protected:
  virtual value::Map StartArgs() { return {}; }
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>(StartArgs()));
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
    toolhead_ = std::make_shared<FakeToolhead>();
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
  }
  void TearDown() override {
    toolhead_.reset();
    gcode_.reset();
    printer_.reset();
    reactor_->Finalize();
    reactor_.reset();
  }

  // A view of `section` in a configuration of the given text.
  configfile::ConfigWrapper Config(const std::string& text, const std::string& section) {
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    EXPECT_TRUE(fc.has_value());
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    return configfile::ConfigWrapper(printer_.get(), fileconfig_, nullptr, section);
  }
  gcode::GCodeCommand Command(const std::string& line) {
    gcode::ParsedLine p = gcode::ParseLine(line);
    gcode::GCodeCommand g(gcode_.get(), p.command, p.commandline, p.params, false);
    if (!gcode::IsTraditionalGcode(p.command)) {
      auto st = g.ReadExtendedParams();
      EXPECT_TRUE(st.has_value());
    }
    return g;
  }
  std::string Output() {
    std::string out;
    for (const auto& l : output_) out += (out.empty() ? "" : "\n") + l;
    output_.clear();
    return out;
  }
  std::shared_ptr<FakeStepper> AddStepper(const std::string& name, int axis, double step_dist) {
    auto s = std::make_shared<FakeStepper>(name, axis, step_dist);
    toolhead_->kin->steppers.push_back(s);
    return s;
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<FakeToolhead> toolhead_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::vector<std::string> output_;
};

}  // namespace zelto::homing::testing
