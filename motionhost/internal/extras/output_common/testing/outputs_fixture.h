// A printer for the tests of the pin and output modules, on top of the stepper
// fixture (real registry, configuration, pin registry, G-code dispatch and
// microcontroller objects writing to files): a chip "rec" whose PWM and digital pins
// record what they are told, a tool head whose look-ahead the test releases, and a
// motion-queuing stand-in whose flushes the test drives (or the real motion queuing).
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::testing {

// One output change: its print time and value.
struct Change {
  double time;
  double value;
  bool operator==(const Change&) const = default;
};
using Changes = std::vector<Change>;

inline void PrintTo(const Change& c, std::ostream* os) { *os << "{" << c.time << ", " << c.value << "}"; }

// Equal lists of changes, times and values within 1e-9 (sums of print times round).
inline ::testing::AssertionResult SameChanges(const Changes& got, const Changes& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = std::abs(got[i].time - want[i].time) < 1e-9 && std::abs(got[i].value - want[i].value) < 1e-9;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << ::testing::PrintToString(got) << ", want "
                                       << ::testing::PrintToString(want);
}

class RecordingPwm final : public mcu::PWMPin {
 public:
  explicit RecordingPwm(mcu::MCU* m) : mcu(m) {}
  mcu::MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double d) override { max_duration = d; }
  void SetupCycleTime(double c, bool hw) override {
    cycle_time = c;
    hardware = hw;
  }
  void SetupStartValue(double s, double sd) override {
    start = s;
    shutdown = sd;
  }
  void SetPWM(double t, double v) override { changes.push_back({t, v}); }

  mcu::MCU* mcu;
  double max_duration = -1, cycle_time = -1, start = -1, shutdown = -1;
  bool hardware = false;
  Changes changes;
};

class RecordingDigital final : public mcu::DigitalOutPin {
 public:
  explicit RecordingDigital(mcu::MCU* m) : mcu(m) {}
  mcu::MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double d) override { max_duration = d; }
  void SetupStartValue(bool s, bool sd) override {
    start = s;
    shutdown = sd;
  }
  void SetDigital(double t, bool v) override { changes.push_back({t, v ? 1. : 0.}); }

  mcu::MCU* mcu;
  double max_duration = -1;
  bool start = false, shutdown = false;
  Changes changes;
};

// Pins "rec:NAME" of types "pwm" and "digital_out", timed by the given microcontroller.
class RecordingChip final : public pins::Chip {
 public:
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override {
    inverted[params.Pin] = params.Invert != 0;
    if (pin_type == "pwm") {
      auto p = std::make_shared<RecordingPwm>(mcu);
      pwm[params.Pin] = p;
      return pins::PinObjectPtr(p);
    }
    if (pin_type == "digital_out") {
      auto d = std::make_shared<RecordingDigital>(mcu);
      digital[params.Pin] = d;
      return pins::PinObjectPtr(d);
    }
    return common::Fail(pins::NewPinError("pin type %s not supported on rec", pin_type));
  }
  mcu::MCU* mcu = nullptr;
  std::map<std::string, std::shared_ptr<RecordingPwm>> pwm;
  std::map<std::string, std::shared_ptr<RecordingDigital>> digital;
  std::map<std::string, bool> inverted;
};

// A tool head whose look-ahead callbacks run at once with the last move time, or, with
// `hold`, wait until the test releases them with the end time of "the move".
class LookaheadFake final : public configfile::PrinterObject, public output_pin::LookaheadToolhead {
 public:
  double GetLastMoveTime() override { return last_move_time; }
  void RegisterLookaheadCallback(std::function<void(double)> cb) override {
    if (hold) {
      held.push_back(std::move(cb));
    } else {
      cb(last_move_time);
    }
  }
  void Release(double print_time) {
    auto cbs = std::move(held);
    held.clear();
    for (auto& cb : cbs) cb(print_time);
  }
  double last_move_time = 1.0;
  bool hold = false;
  std::vector<std::function<void(double)>> held;
};

// Motion queuing as the request queues see it: noted activity is recorded, and the
// test flushes by calling Flush.
class FakeMotionQueuing final : public configfile::PrinterObject,
                                public motion_queuing::MotionQueuing,
                                public mcu::McuMoveQueueSetup {
 public:
  chelper::Trapq AllocateTrapq() override { return {}; }
  double CalcStepGenRestart(double t) override { return t; }
  common::Status DripUpdateTime(double, double, reactor::DripCompletion&) override { return common::Ok(); }
  common::Status FlushAllSteps() override { return common::Ok(); }
  double GetKinFlushDelay() const override { return 0.; }
  motion_queuing::TrapqAppendFn LookupTrapqAppend() const override { return nullptr; }
  void NoteMcuMovequeueActivity(double t, bool) override {
    noted.push_back(t);
    if (flush_at_once) Flush(t);
  }
  motion_queuing::FlushFuncId RegisterFlushFunc(motion_queuing::FlushFunc fn, bool) override {
    funcs.push_back(std::move(fn));
    return funcs.size();
  }
  void WipeTrapq(chelper::Trapq) override {}
  void SetupMcuMoveQueue(mcu::MCU&, serialhdl::SerialReader*, int) override {}

  void Flush(double t) {
    for (auto& fn : std::vector<motion_queuing::FlushFunc>(funcs)) fn(t, t);
  }
  std::vector<double> noted;
  std::vector<motion_queuing::FlushFunc> funcs;
  // As in calculator mode: every noted activity flushes at once.
  bool flush_at_once = false;
};

class OutputsFixture : public stepper::testing::StepperFixture {
 protected:
  // The printer with the stand-ins in place; with `real_motion_queuing` the module is
  // loaded on demand as in the program.
  bool BuildOutputs(const std::string& sections, bool real_motion_queuing = false, value::Map extra_args = {}) {
    if (!Build(sections, std::move(extra_args))) return false;
    rec_.mcu = Object<mcu::MCU>("mcu").get();
    EXPECT_TRUE(Pins().RegisterChip("rec", &rec_).has_value());
    if (!real_motion_queuing) {
      mq_ = std::make_shared<FakeMotionQueuing>();
      EXPECT_TRUE(printer_->AddObject("motion_queuing", mq_).has_value());
    }
    toolhead_ = std::make_shared<LookaheadFake>();
    EXPECT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    return true;
  }
  // Loads a section through its module, as the configuration reader does.
  common::Result<configfile::ObjectPtr> Load(const std::string& section) {
    return printer_->LoadObject(*config_, section);
  }
  // Loads and expects success.
  template <typename T>
  std::shared_ptr<T> LoadAs(const std::string& section) {
    auto obj = Load(section);
    EXPECT_TRUE(obj.has_value()) << section << ": " << obj.error().Message();
    return obj ? std::dynamic_pointer_cast<T>(*obj) : nullptr;
  }
  // The first error of the identify and connect phases.
  common::Status TryConnect() {
    try {
      for (const char* event : {"zelto:mcu_identify", "zelto:connect"}) {
        for (auto& r : printer_->SendEvent(event)) {
          if (!r) return common::Fail(r.error());
        }
      }
    } catch (const common::RaisedError& e) {
      return common::Fail(e.error());
    }
    return common::Ok();
  }
  // The error message of a failed result ("" on success).
  template <typename R>
  static std::string ErrorText(const R& r) {
    return r ? std::string() : r.error().Message();
  }

  RecordingChip rec_;
  std::shared_ptr<FakeMotionQueuing> mq_;
  std::shared_ptr<LookaheadFake> toolhead_;
};

}  // namespace zelto::extras::testing
