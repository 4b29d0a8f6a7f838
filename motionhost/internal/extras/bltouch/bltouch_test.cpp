/*
 * Runs the probe driver on a fake printer whose control pin and sensor write into one shared log,
 * so a test can compare the order of pulses, state checks and descents as a list of strings.
 * Pulses are named by matching their duty against Commands(), and their times are kept separately
 * for the timing checks. The sensor answers waits from a script that a test can fill to make
 * chosen checks fail. Load builds a fresh printer for each case after a test's first, so no state
 * carries over.
 */
#include "motionhost/internal/extras/bltouch/bltouch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::bltouch {
namespace {

using Log = std::vector<std::string>;

// The control pin: each pulse is logged by its command's name, and its start and end
// kept.
class FakePwm final : public mcu::PWMPin {
 public:
  explicit FakePwm(Log* log) : log_(log) {}
  // Without an MCU, SyncMcuPrintTime leaves the timeline as it is and SendCmd adds up pulse ends
  // in seconds, so pulse times depend only on the tool head and earlier commands.
  mcu::MCU* GetMcu() const override { return nullptr; }
  void SetupMaxDuration(double d) override { max_duration = d; }
  void SetupCycleTime(double c, bool) override { cycle_time = c; }
  void SetupStartValue(double, double) override {}
  // A zero value closes the latest pulse, and a zero with no pulse open before it is ignored.
  // Other values are matched back to a command: 0.07375 is 0.001475 / 0.020, so it is logged as
  // pin_up. An end of -1 marks a pulse not yet closed.
  void SetPWM(double print_time, double value) override {
    if (value == 0.) {
      if (!pulses.empty()) pulses.back().second = print_time;
      return;
    }
    std::string name = "?";
    for (const auto& [cmd, width] : Commands()) {
      if (std::abs(width / 0.020 - value) < 1e-9) name = cmd;
    }
    log_->push_back(name);
    pulses.push_back({print_time, -1});
  }
  // These start at -1 because the driver is expected to set the maximum duration to 0, which must
  // differ from never having been set.
  double max_duration = -1, cycle_time = -1;
  std::vector<std::pair<double, double>> pulses;

 private:
  Log* log_;
};

// The sensor: answers each wait from a script (then with `otherwise`), logging it as a
// state check ("check+" expects triggered, "check-" not) or, when the tool head moved
// meanwhile, as a descent; a wait answered 0 is logged as failed.
class ScriptedSensor final : public mcu::Endstop {
 public:
  ScriptedSensor(reactor::Reactor* r, Log* log, const int* drips) : reactor_(r), log_(log), drips_(drips) {}
  mcu::MCU* GetMcu() const override { return nullptr; }
  void AddStepper(const mcu::StepperPtr& s) override { steppers_.push_back(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return steppers_; }
  void SetDeferredRetract(bool) override {}
  // The completion is already done when returned, so the driver's WaitTrigger can go straight on
  // to raise the pin. The drip count kept here lets HomeWait tell a descent from a plain check.
  reactor::CompletionPtr HomeStart(double, double, int, double rest, bool triggered) override {
    rest_times.push_back(rest);
    triggered_ = triggered;
    drips_at_start_ = *drips_;
    auto c = reactor_->NewCompletion();
    c->Complete(value::Value(true));
    return c;
  }
  // Script entries are used up one per wait, in order, by checks and descents alike. After the
  // last one, waits answer with otherwise, whose 0.5 counts as success in VerifyState.
  double HomeWait(double) override {
    double answer = otherwise;
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    std::string line = *drips_ != drips_at_start_ ? "descend" : triggered_ ? "check+" : "check-";
    log_->push_back(answer > 0 ? line : line + " fail");
    return answer;
  }
  int QueryEndstop(double) override { return 0; }

  std::deque<double> script;
  double otherwise = 0.5;
  std::vector<double> rest_times;

 private:
  reactor::Reactor* reactor_;
  Log* log_;
  const int* drips_;
  std::vector<mcu::StepperPtr> steppers_;
  bool triggered_ = false;
  int drips_at_start_ = 0;
};

class FakeChip final : public pins::Chip {
 public:
  FakeChip(std::shared_ptr<FakePwm> pwm, std::shared_ptr<ScriptedSensor> sensor)
      : pwm_(std::move(pwm)), sensor_(std::move(sensor)) {}
  // Any type other than pwm gets the sensor, which serves the driver's endstop request.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& type, const pins::PinParams&) override {
    if (type == "pwm") return pins::PinObjectPtr(pwm_);
    return pins::PinObjectPtr(sensor_);
  }

 private:
  std::shared_ptr<FakePwm> pwm_;
  std::shared_ptr<ScriptedSensor> sensor_;
};

class BLTouchTest : public homing::testing::PrinterFixture {
 protected:
  value::Map StartArgs() override { return {{"apiserver", ::testing::TempDir() + "/bltouch_api.sock"}}; }
  void SetUp() override {
    PrinterFixture::SetUp();
    deferred_retract::Register();
    webhooks_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks_).has_value());
    auto h = homing::PrinterHoming::New(Config("[printer]\n", "homing"));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    ASSERT_TRUE(printer_->AddObject("homing", *h).has_value());
    pins_ = std::make_shared<pins::PrinterPins>();
    ASSERT_TRUE(printer_->AddObject("pins", pins_).has_value());
    pwm_ = std::make_shared<FakePwm>(&log_);
    sensor_ = std::make_shared<ScriptedSensor>(reactor_.get(), &log_, &toolhead_->drips);
    chip_ = std::make_unique<FakeChip>(pwm_, sensor_);
    ASSERT_TRUE(pins_->RegisterChip("bl", chip_.get()).has_value());
    z_ = AddStepper("stepper_z", 2, 0.01);
    sensor_->AddStepper(z_);
    // Each descent triggers 1 mm lower than the one before.
    toolhead_->on_drip = [this] {
      // The stepper was added with a step distance of 0.01 mm, so 100 steps make the 1 mm.
      z_->position -= 100;
      z_->trigger = z_->position;
    };
    gcode_->HandleReady();
  }
  // The driver goes first, as it holds raw pointers to the printer and the dispatcher, which the
  // base class takes down.
  void TearDown() override {
    bl_.reset();
    if (webhooks_) webhooks_->Close();
    webhooks_.reset();
    PrinterFixture::TearDown();
  }
  // A new printer for every section.
  common::Status Load(const std::string& options = "") {
    // The framework's own SetUp has built the printer for the first call, so only later calls
    // rebuild it. A rebuild also makes a new sensor with an empty script, so a test must set the
    // script after Load.
    if (loaded_) {
      BLTouchTest::TearDown();
      log_.clear();
      BLTouchTest::SetUp();
    }
    loaded_ = true;
    Output();
    auto b = PrinterBLTouch::New(
        Config("[bltouch]\ncontrol_pin: bl:ctl\nsensor_pin: bl:sensor\nz_offset: 1\n" + options, "bltouch"));
    if (!b) return common::Fail(b.error());
    bl_ = *b;
    return common::Ok();
  }
  // Runs `fn` as a reactor callback, where waits may suspend.
  void InReactor(const std::function<void()>& fn) {
    reactor::Reactor* r = reactor_.get();
    // The callback ends the loop itself, so Run returns once fn is through, and the reference to
    // fn stays valid for as long as the callback uses it.
    r->RegisterCallback([r, &fn](double) {
      fn();
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
  }
  std::string RunGcode(const std::string& line) {
    std::string result;
    InReactor([&] {
      auto st = gcode_->RunScript(line);
      result = st ? "" : st.error().Message();
    });
    return result;
  }
  // One probe session of `samples` samples on the driver; the first error, or "".
  std::string Probe(int samples) {
    std::string result;
    InReactor([&] {
      // Samples lie 1 mm apart because of on_drip, so three of them spread over 2 mm; the wide
      // tolerance of 10 keeps that from being rejected.
      auto cmd = Command("PROBE SAMPLES=" + std::to_string(samples) + " SAMPLES_TOLERANCE=10");
      toolhead_->position = {0, 0, 10, 0};
      // 1000 steps of 0.01 mm match the tool head's Z of 10.
      z_->position = 1000;
      auto session = bl_->StartProbeSession(cmd);
      if (!session) {
        result = session.error().Message();
        return;
      }
      // One call covers all samples: the session repeats the driver's run as SAMPLES asks, which
      // shows as several descents in the log.
      auto st = (*session)->RunProbe(cmd);
      // The session is ended even after a failed run, so that the pin is put away; the run's error
      // still takes precedence in the result.
      auto end = (*session)->EndProbeSession();
      result = !st ? st.error().Message() : !end ? end.error().Message() : "";
    });
    return result;
  }
  Log Take() { return std::exchange(log_, {}); }

  Log log_;
  std::shared_ptr<webhooks::WebHooks> webhooks_;
  std::shared_ptr<pins::PrinterPins> pins_;
  std::shared_ptr<FakePwm> pwm_;
  std::shared_ptr<ScriptedSensor> sensor_;
  std::unique_ptr<FakeChip> chip_;
  std::shared_ptr<homing::testing::FakeStepper> z_;
  std::shared_ptr<PrinterBLTouch> bl_;
  bool loaded_ = false;
};

// The lines of the probe's own replies.
std::string BLTouchLines(const std::string& output) {
  std::string out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // Replies without the probe's name are dropped, and the kept lines are joined without a final
    // newline, to match the expected texts.
    if (line.find("BLTouch") != std::string::npos) out += (out.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  return out;
}

TEST(BLTouchPulses, AnyCommandLastsWholeSignalPeriodsAndAtLeastTheMinimumTime) {
  const std::pair<double, double> cases[] = {{0.1, 0.1}, {0.68, 0.58}, {1.0, 0.9}, {0.05, 0.1}, {0.139, 0.1},
                                             {0.25, 0.14}};
  // 0.139 s leaves 0.039 s after the minimum time, which is one whole period of 0.02 s and is
  // lifted to 0.1. 0.05 s goes negative and ends at the same bound.
  for (const auto& [duration, want] : cases) EXPECT_NEAR(PulseLength(duration), want, 1e-9) << duration;
}

TEST_F(BLTouchTest, DebugAndStoreCommandsCheckTheirNamesAndScheduleTheirPulses) {
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(pwm_->max_duration, 0.);
  EXPECT_EQ(pwm_->cycle_time, 0.020);
  struct Case {
    std::string line;
    std::string reply;
    Log pulses;
  };
  const Case cases[] = {
      {"BLTOUCH_DEBUG",
       "// BLTouch commands: output_mode_store, pin_down, pin_up, reset, self_test, set_5V_output_mode, "
       "set_OD_output_mode, touch_mode",
       {}},
      {"BLTOUCH_DEBUG COMMAND=pin_sideways", "", {}},
      {"BLTOUCH_DEBUG COMMAND=self_test", "// Sending BLTOUCH_DEBUG COMMAND=self_test", {"self_test"}},
      {"BLTOUCH_STORE", "// BLTouch output modes: 5V, OD", {}},
      {"BLTOUCH_STORE MODE=5v", "// BLTouch output modes: 5V, OD", {}},
      {"BLTOUCH_STORE MODE=OD", "// Storing BLTouch output mode: OD",
       {"pin_down", "set_OD_output_mode", "output_mode_store", "set_OD_output_mode", "pin_up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each case, so that after the loop only the pulses of the last case, the store,
    // are left.
    pwm_->pulses.clear();
    EXPECT_EQ(RunGcode(c.line), "");
    const std::string out = Output();
    // An empty reply marks a case whose output isn't compared; the unknown name is answered with
    // the same list as the bare command.
    if (!c.reply.empty()) {
      EXPECT_EQ(out, c.reply);
    }
    EXPECT_EQ(Take(), c.pulses);
  }
  // The store's five pulses: 0.1 s each, 0.1 s apart.
  ASSERT_EQ(pwm_->pulses.size(), 5u);
  // The store uses the default duration, so pulse and gap both come out at the minimum command
  // time.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(pwm_->pulses[i].second - pwm_->pulses[i].first, 0.1, 1e-9);
    if (i > 0) {
      EXPECT_NEAR(pwm_->pulses[i].first - pwm_->pulses[i - 1].second, 0.1, 1e-9);
    }
  }
  // A debug command is given the pin's move time: 0.58 s on, and the next one starts
  // once the move time has passed.
  pwm_->pulses.clear();
  EXPECT_EQ(RunGcode("BLTOUCH_DEBUG COMMAND=pin_down"), "");
  EXPECT_EQ(RunGcode("BLTOUCH_DEBUG COMMAND=pin_up"), "");
  ASSERT_EQ(pwm_->pulses.size(), 2u);
  EXPECT_NEAR(pwm_->pulses[0].second - pwm_->pulses[0].first, 0.58, 1e-9);
  // Measured from start to start: 0.58 s of pulse plus the 0.1 s gap.
  EXPECT_NEAR(pwm_->pulses[1].first - pwm_->pulses[0].first, 0.68, 1e-9);
}

TEST_F(BLTouchTest, TheRaiseAtConnectIsVerifiedWithRetriesAndNeverFails) {
  struct Case {
    std::string options;
    std::deque<double> waits;
    Log want;
    int retries;
  };
  const Case cases[] = {
      {"", {}, {"pin_up", "check-"}, 0},
      {"set_output_mode: 5V\n", {}, {"set_5V_output_mode", "pin_up", "check-"}, 0},
      // Without a pin-up reading to check, the raise is a reset first and nothing is
      // verified.
      {"pin_up_reports_not_triggered: false\n", {}, {"reset", "pin_up"}, 0},
      {"", {0, 0.5}, {"pin_up", "check- fail", "reset", "pin_up", "check-"}, 1},
      // Three failed checks: only logged.
      {"", {0, 0, 0}, {"pin_up", "check- fail", "reset", "pin_up", "check- fail", "reset", "pin_up", "check- fail"}, 2},
  };
  // An empty script lets each check pass on the sensor's default answer. In the last case the
  // zeros use up all three checks, which makes two retry replies, and the connect handler still
  // returns no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + std::to_string(c.waits.size()));
    ASSERT_TRUE(Load(c.options).has_value());
    sensor_->script = c.waits;
    Take();
    Output();
    std::string error;
    InReactor([&] {
      for (auto& r : printer_->SendEvent("zelto:connect")) {
        if (!r) error = r.error().Message();
      }
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(Take(), c.want);
    std::string want_replies;
    for (int i = 0; i < c.retries; ++i) {
      want_replies += (i ? "\n" : "") + std::string("// Failed to verify BLTouch probe is raised; retrying.");
    }
    EXPECT_EQ(Output(), want_replies);
  }
}

TEST_F(BLTouchTest, SessionsLowerOnceOrPerSampleAndTheSelfCheckRunsOncePerPeriod) {
  struct Case {
    std::string options;
    int samples;
    Log want;
  };
  // In the second case the pin goes down once for three descents and comes up only at the
  // session's end. In the third the pin-up option turns the self-check off, so the touch_mode in
  // its log belongs to the lowering.
  const Case cases[] = {
      // The first lowering checks the sensor in touch mode; the trigger raises the pin at
      // once, and each raise is verified.
      {"", 2,
       {"pin_up", "touch_mode", "check+", "pin_down", "descend", "pin_up", "check-", "pin_down", "descend", "pin_up",
        "check-"}},
      {"stow_on_each_sample: false\n", 3,
       {"pin_up", "touch_mode", "check+", "pin_down", "descend", "descend", "descend", "pin_up", "check-"}},
      {"probe_with_touch_mode: true\npin_up_touch_mode_reports_triggered: false\n", 1,
       {"pin_down", "touch_mode", "descend", "pin_up", "check-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_TRUE(Load(c.options).has_value());
    Take();
    EXPECT_EQ(Probe(c.samples), "");
    EXPECT_EQ(Take(), c.want);
    // The same tool-head time, well within the check period: no second self-check.
    EXPECT_EQ(Probe(1), "");
    const Log again = Take();
    // The one touch_mode allowed here is sent after pin_down when probe_with_touch_mode is set. In
    // the first two cases a repeated self-check would add one, so they expect none.
    EXPECT_EQ(std::count(again.begin(), again.end(), "touch_mode"), c.options.find("probe_with") == 0 ? 1 : 0);
  }
  // The clamped rest time of every wait.
  for (double rest : sensor_->rest_times) EXPECT_LE(rest, 0.001);
}

TEST_F(BLTouchTest, FailedChecksRetryThenEndTheCommand) {
  struct Case {
    std::deque<double> waits;
    std::string error;
    std::string replies;
  };
  // The first waits go to the self-check. Three zeros end the command there, before the pin is
  // lowered. In the last case 0.5 passes the self-check, the next 0 fails the descent and the
  // remaining three fail the checks of the raise.
  const Case cases[] = {
      {{0, 0, 0}, "BLTouch failed to verify sensor state",
       "// BLTouch failed to verify sensor state; retrying.\n// BLTouch failed to verify sensor state; retrying."},
      {{0, 0.5}, "", "// BLTouch failed to verify sensor state; retrying."},
      // A descent without a trigger whose raise then fails too: the raise's error.
      {{0.5, 0, 0, 0, 0}, "BLTouch failed to raise probe",
       "// Failed to verify BLTouch probe is raised; retrying.\n// Failed to verify BLTouch probe is raised; retrying."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(Load().has_value());
    sensor_->script = c.waits;
    Output();
    EXPECT_EQ(Probe(1), c.error);
    EXPECT_EQ(BLTouchLines(Output()), c.replies);
  }
}

TEST_F(BLTouchTest, BadSectionsFailToLoad) {
  struct Case {
    std::string options;
    std::string want;
  };
  // The choice must match a key of the map, and the limit on the move time excludes 0 itself.
  const Case cases[] = {
      {"set_output_mode: 3V\n", "Choice '3V' for option 'set_output_mode' in section 'bltouch' is not a valid choice"},
      {"pin_move_time: 0\n", "Option 'pin_move_time' in section 'bltouch' must be above 0.0"},
  };
  for (const Case& c : cases) {
    auto st = Load(c.options);
    EXPECT_EQ(st ? "loaded" : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zelto::extras::bltouch
