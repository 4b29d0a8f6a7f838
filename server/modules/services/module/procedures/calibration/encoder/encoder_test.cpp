// The encoder calibration driven through its pages on the recording printer with the
// real settings store; the sensors answer through a recording helper, and the bounded
// connection is tried against a motion-host socket where nothing listens.
#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <optional>

#include "common/format.h"
#include "server/modules/helpers/filament_control_helper/testing/recording_fc_helper.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/unworkable_profiles.h"

namespace varnod::modules::services::encoder {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using filament_control_helper::EncoderData;
using gcode_handling::recording::Matching;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;

using commands::testing::InstantHeaters;

// The travel pair starts at 0, so `extruder` is the whole forward travel. Both flags are set for
// every reading, so the readings of the tests differ only in their two lengths.
EncoderData Measured(double extruder, double encoder) {
  EncoderData d;
  d.ExtruderTravel = {0, extruder};
  d.EncoderPosition = encoder;
  d.Enabled = true;
  d.HasFilament = true;
  return d;
}

// The ratio is extruder travel over encoder travel: 4.9 / 10 = 0.49 is refused, while 13.56 /
// 27.12 = 0.5 and 54.24 / 27.12 = 2.0 pass, so both bounds belong to the range. The sign does not
// count against a ratio: -5 / 10 = -0.5 is valid. An encoder travel of 0 gives 0, not a division
// by zero, and 0 is out of range.
TEST(EncoderRatio, RatiosAreStoredOnlyWithinHalfToTwice) {
  struct Case {
    double extruder, encoder, ratio;
    bool valid;
  };
  const Case cases[] = {
      {27.12, 27.12, 1.0, true},  {13.56, 27.12, 0.5, true},   {54.24, 27.12, 2.0, true},
      {4.9, 10, 0.49, false},     {20.1, 10, 2.01, false},     {27.12, 0, 0, false},
      {-27.12, 27.12, -1.0, true}, {-5, 10, -0.5, true},
  };
  for (const Case& c : cases) {
    const double ratio = EncoderRatio(Measured(c.extruder, c.encoder));
    EXPECT_DOUBLE_EQ(ratio, c.ratio) << c.extruder << " / " << c.encoder;
    EXPECT_EQ(RatioValid(ratio), c.valid) << ratio;
  }
  // NaN compares false with both bounds, so a check written as "below the minimum or above the
  // maximum" would let it through. These two lines hold RatioValid to refusing it, and infinity
  // too.
  EXPECT_FALSE(RatioValid(std::nan("")));
  EXPECT_FALSE(RatioValid(INFINITY));
}

class EncoderTest : public StepsTest {
 protected:
  // Every test starts idle with all three axes homed; a test that needs another state sets it over
  // this one.
  explicit EncoderTest(hwdata::Printer model = gcode_handling::recording::JetSwitchPrinter(12))
      : StepsTest(std::move(model)) {
    Idle();
    Homed("xyz");
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
  }
  // The factory ignores `keep_trying`, so the deadline plays no part with this service. It
  // captures the fixture and looks at `connecting` only when the run connects, so a test may set
  // that hook after making the service, but the service must not outlive the fixture.
  CalibrateEncoder Recorded() {
    return CalibrateEncoder(env::TestingEnv(), [this](const hwdata::Printer&, const std::function<bool()>&) {
      if (connecting) connecting();
      return std::shared_ptr<filament_control_helper::FcHelper>(sensors.NewHelper());
    });
  }
  // A helper on its own connection to a motion-host socket where nothing listens.
  CalibrateEncoder Unreachable(std::chrono::milliseconds deadline) {
    // With the empty factory passed below, the service makes its own helper on the socket of this
    // environment, which is why the path has to be changed here.
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoSocketPath = (std::filesystem::path(files_.env().Storage.TempPath) / "no-zelto.sock").string();
    return CalibrateEncoder(e, {}, deadline);
  }

  filament_control_helper::RecordingFcHelpers sensors;
  // Called while the recorded helper connects, the connection's page on the screen.
  std::function<void()> connecting;
};

TEST_F(EncoderTest, EachToolIsMeasuredAndTheValidRatiosStored) {
  // Without a sensor a tool is primed but gets no result line, so the two-line result expected
  // below depends on both tools having one.
  ASSERT_TRUE(printer_model.GetFilamentControlForTool(0).first && printer_model.GetFilamentControlForTool(1).first);
  // Only tool 1 has a value beforehand: tool 0 shows a first calibration being stored, tool 1 an
  // earlier one surviving a bad reading.
  ASSERT_TRUE(store.SetEncoderCalibraton(1, 1.1));
  sensors.SetData(0, Measured(13.56, 27.12));  // 0.5: stored
  sensors.SetData(1, Measured(4.9, 10));       // 0.49: the earlier value stays
  CalibrateEncoder service = Recorded();
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.title, kTitle);
  run.Press(form, "tool_all");
  form = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == "Завершение"; });
  // The page numbers the encoders from 1, the store and the button ids number the tools from 0:
  // "Энкодер 2" is tool 1. The failed line carries the ratio just measured first, then the one
  // still stored.
  EXPECT_EQ(form.layout.description, "Калибровка завершена\nПолученные значения:"
                                     "\n  Энкодер 1: успех (0.500000)"
                                     "\n  Энкодер 2: неудача (0.490000), оставлено прежнее значение (1.100000)");
  // The "!" marks a button that is shown but disabled, so "continue" is the one way off the result
  // page.
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"!cancel", "continue"}));
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  // The 0 of value_or is itself no valid ratio, so a value that was never stored cannot pass for
  // the expected one.
  EXPECT_EQ(store.GetEncoderCalibraton(0).value_or(0), 0.5);
  EXPECT_EQ(store.GetEncoderCalibraton(1).value_or(0), 1.1) << "an absurd ratio keeps the stored one";
  // Each tool gives two extrusions, the 10 mm prime and then the measured 27.12 mm. At 120 mm/min,
  // which is 2 mm/s, they take 5 s and 13.56 s.
  const Events moves = Matching(printer->Events(), "line: G1 E");
  EXPECT_EQ(moves, (Events{"line: G1 E10.000000 F120.000000", "line: G1 E27.120000 F120.000000",
                           "line: G1 E10.000000 F120.000000", "line: G1 E27.120000 F120.000000"}));
  // One helper serves both tools: two reads for each, and a single close after the last.
  EXPECT_EQ(sensors.Calls(), (std::vector<std::string>{"pop 0", "pop 0", "pop 1", "pop 1", "close"}));
  for (const auto& tool : printer_model.GetAllTools()) {
    EXPECT_EQ(printer->Heater(tool->GetSectionName()).Target, 0) << tool->GetSectionName();
  }
}

TEST_F(EncoderTest, AFailedReadFailsTheRunAndStillClosesAndCools) {
  sensors.FailPop(0, common::Error("sensor away"));
  CalibrateEncoder service = Recorded();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  // Finish gives the text the run failed with; it is empty for a run that completed or was
  // cancelled.
  EXPECT_EQ(run.Finish(), "sensor away");
  EXPECT_EQ(sensors.Calls().back(), "close");
  EXPECT_EQ(printer->Heater(printer_model.GetAllTools()[0]->GetSectionName()).Target, 0);
  EXPECT_FALSE(store.GetEncoderCalibraton(0));
}

// Absurd readings (a nozzle without filament, a sensor that saw nothing) keep what the
// tool had: its calibration when it had one, none when it had none; and a ratio the
// store refuses is listed as a failure, not as a success the printer never uses.
TEST_F(EncoderTest, AnAbsurdReadingOrARefusedStoreKeepsTheStoredCalibration) {
  // mkdtemp writes the real name over the XXXXXX in place, so it needs this writable string, and
  // `dir` names the new directory afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "encoder-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(store.Open(dir));
  // `before` is the calibration stored ahead of the run, nullopt for none, and `line` is what the
  // result page shows after "Энкодер 1: ".
  struct Case {
    const char* what;
    std::optional<double> before;
    EncoderData read;
    bool refuse;
    std::string line;
  };
  // The third row's ratio is 5 / 27.12 = 0.184366, below 0.5. The second row has nothing to keep,
  // so its line ends without the "kept" text. The last row's ratio of 1.0 is valid, so only the
  // refused write makes it a failure.
  const Case cases[] = {
      {"nothing seen, calibrated before", 1.25, Measured(27.12, 0), false,
       "неудача (0.000000), оставлено прежнее значение (1.250000)"},
      {"nothing seen, never calibrated", std::nullopt, Measured(27.12, 0), false, "неудача (0.000000)"},
      {"far too much seen", 0.9, Measured(5, 27.12), false, "неудача (0.184366), оставлено прежнее значение (0.900000)"},
      {"the store refuses", 1.25, Measured(27.12, 27.12), true, "неудача (1.000000), не удалось сохранить"},
  };
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error instead, and that is the refusal the store has to
  // report.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) {
      ASSERT_TRUE(store.SetEncoderCalibraton(0, *c.before));
    } else {
      // The cases share one store, so the 1.25 of the case before has to be removed for this one
      // to start uncalibrated.
      ASSERT_TRUE(store.DeleteEncoderCalibraton(0));
    }
    sensors.SetData(0, c.read);
    CalibrateEncoder service = Recorded();
    // From the connection on, the store's file may not grow: no value can be stored.
    connecting = [&] {
      if (!c.refuse) return;
      // Only the soft limit drops to 0. The hard limit stays as it was, so the process can raise
      // the soft one again without privileges.
      struct rlimit none = saved;
      none.rlim_cur = 0;
      // A failed ASSERT returns from this lambda only; the run itself would go on.
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    };
    ProcedureRun run(service, L());
    run.PressNext("tool_0");
    const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == "Завершение"; });
    // The limit holds for the whole process, so it is lifted as soon as the result page shows that
    // storing has been tried, before any check writes output.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(form.layout.description, "Калибровка завершена\nПолученные значения:\n  Энкодер 1: " + c.line);
    run.Press(form, "continue");
    EXPECT_EQ(run.Finish(), "");
    // Presence is compared first, then the value: in the refused case 1.25 must still be there
    // although 1.0 was measured.
    const auto stored = store.GetEncoderCalibraton(0);
    EXPECT_EQ(stored.has_value(), c.before.has_value());
    if (stored && c.before) {
      EXPECT_EQ(*stored, *c.before);
    }
  }
  // The hook refers to locals of this test, so it is dropped before they go out of scope.
  connecting = nullptr;
  ASSERT_TRUE(store.Close());
  std::filesystem::remove_all(dir);
}

// The connection used to be tried for ever without looking at the form: a motion host
// that never answered held the runner, and every procedure with it.
TEST_F(EncoderTest, AnUnreachableMotionHostEndsTheRunAfterItsDeadline) {
  // Half a second stands in for the default of ten, which keeps the test short.
  CalibrateEncoder service = Unreachable(std::chrono::milliseconds(500));
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  EXPECT_EQ(run.Finish(), kNoConnection);
  EXPECT_EQ(printer->Heater(printer_model.GetAllTools()[0]->GetSectionName()).Target, 0);
}

TEST_F(EncoderTest, TheConnectionAttemptsEndOnCancel) {
  // The deadline is far longer than the test should take, so a prompt end can only come from the
  // cancel. The empty failure checked last tells it from a deadline too, which would give
  // kNoConnection.
  CalibrateEncoder service = Unreachable(std::chrono::minutes(10));
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.description == "Подключение к датчикам подачи..."; });
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "!continue"}));
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
}

TEST_F(EncoderTest, WhileAPrintIsPausedTheHeatersAreLeftToThePrint) {
  SetStatus(common::Json{{"is_playing", true}, {"is_paused", true}});
  sensors.SetData(0, Measured(27.12, 27.12));
  CalibrateEncoder service = Recorded();
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == "Завершение"; });
  // The count is taken while the result page waits, so the slice built below holds just what the
  // run sends after the answer.
  const std::size_t before_end = printer->Events().size();
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  const Events all = printer->Events();
  const Events after(all.begin() + static_cast<std::ptrdiff_t>(before_end), all.end());
  EXPECT_TRUE(Matching(after, "line: SET_HEATER_TEMPERATURE").empty()) << ::testing::PrintToString(after);
  // This keeps the check above from passing merely because nothing at all was sent after the
  // answer.
  EXPECT_FALSE(after.empty()) << "the head is parked";
  EXPECT_EQ(store.GetEncoderCalibraton(0).value_or(0), 1.0);
}

// A run that cannot prepare fails with its reason, the homing's included: a homing that
// failed used to end the run as quietly as a cancel, with no failure for the runner to
// record.
TEST_F(EncoderTest, ARunFailsBeforeMeasuringWhenItCannotPrepare) {
  // `failure` is the beginning of the expected text, so a case need not spell out details that
  // follow it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
  };
  const Case cases[] = {
      {"no profile", [&] { mrdq->SetMaterialProfiles(NoMaterials()); }, "error getting profile: "},
      {"homed axes unreadable", [&] { printer->SetObject("toolhead", common::Json::object()); },
       "[GETHA] Homed axes slice is not ok"},
      {"homing refused",
       [&] {
         // With no axis homed the run has to home first, and the failure set next refuses just the
         // homing commands, letting all others through.
         Homed("");
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "homing/probe_xy" || what.starts_with("G28")) return common::Error("homing refused");
           return std::nullopt;
         });
       },
       "probexy: res = -1.000000;"},
  };
  for (const Case& c : cases) {
    MakeMrdq();
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
    Homed("xyz");
    // Cleared before `arrange`, which may set a failure of its own; the other order would wipe it
    // out.
    printer->SetFailure({});
    c.arrange();
    CalibrateEncoder service = Recorded();
    {
      ProcedureRun run(service, L());
      run.PressNext("tool_0");
      const std::string failure = run.Finish();
      // Every string starts with the empty one, so the second half is needed: an expected empty
      // text matches only an empty failure.
      EXPECT_TRUE(failure.starts_with(c.failure) && (c.failure.empty() == failure.empty())) << c.name << ": " << failure;
    }
    printer->SetFailure({});
    EXPECT_TRUE(sensors.Calls().empty()) << c.name << ": no sensor was asked";
    EXPECT_EQ(printer->Heater(printer_model.GetAllTools()[0]->GetSectionName()).Target, 0) << c.name;
  }
}

TEST_F(EncoderTest, CancelDuringTheHeatingEndsTheRun) {
  auto state = State();
  // At a rate of 0 the run stays on the heating page until it is cancelled, so the press cannot
  // come too late.
  state.heat_rate = 0;  // the nozzle never gets there
  WithState(std::move(state));
  Homed("xyz");
  CalibrateEncoder service = Recorded();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.description == "Нагрев, поиск нулей..."; });
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "!continue"}));
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(sensors.Calls().empty());
  EXPECT_EQ(printer->Heater(printer_model.GetAllTools()[0]->GetSectionName()).Target, 0);
}

// "Отменить" tapped on the connection's page just as the sensors answered comes too late
// to stop anything: the run measures and stores the ratio. It used to close the result
// page the moment it came up, the press kept for the next page with a "cancel".
TEST_F(EncoderTest, TheResultPageStaysAfterACancelTappedWhileConnecting) {
  sensors.SetData(0, Measured(27.12, 27.12));
  CalibrateEncoder service = Recorded();
  // The press is sent from inside the connection with the update id of the page then showing, so
  // it counts as a tap on that page.
  connecting = [&service] {
    const auto tracker = service.GetServiceUiTracker();
    tracker->SendInteraction("cancel", tracker->GetUpdateID());
  };
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == "Завершение"; });
  EXPECT_EQ(form.layout.description, "Калибровка завершена\nПолученные значения:\n  Энкодер 1: успех (1.000000)");
  EXPECT_EQ(store.GetEncoderCalibraton(0).value_or(0), 1.0);
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  // Nothing may be left unread. Had the early "cancel" closed the result page, the "continue"
  // pressed on it would still be waiting here.
  const auto left = service.GetServiceUiTracker()->PollUserInput();
  EXPECT_TRUE(!left && left.error().Is(ui_tracker::kNoInput)) << "the page was closed by the press on it, not before";
}

class OneSensorTest : public EncoderTest {
 protected:
  // The pair's second member is the sensor's index in FilamentControl, negative for none. The
  // function is static because its result is needed before the base class is constructed.
  static hwdata::Printer OnlyToolZeroSensed() {
    hwdata::Printer p = gcode_handling::recording::JetSwitchPrinter(12);
    const int sensor = p.GetFilamentControlForTool(1).second;
    if (sensor >= 0) p.FilamentControl.erase(p.FilamentControl.begin() + sensor);
    return p;
  }
  OneSensorTest() : EncoderTest(OnlyToolZeroSensed()) {}
};

TEST_F(OneSensorTest, AToolWithoutASensorIsPrimedButNotMeasured) {
  ASSERT_FALSE(printer_model.GetFilamentControlForTool(1).first);
  sensors.SetData(0, Measured(27.12, 27.12));
  CalibrateEncoder service = Recorded();
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_all");
  const FullForm form = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == "Завершение"; });
  EXPECT_EQ(form.layout.description, "Калибровка завершена\nПолученные значения:\n  Энкодер 1: успех (1.000000)");
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  // Tool 0 gives a prime and a measurement, tool 1 only a prime: 2 + 1 = 3 extrusions.
  EXPECT_EQ(Matching(printer->Events(), "line: G1 E").size(), 3u) << "two primes, one measurement";
}

// A profile temperature the nozzle cannot work at ends the run on a page that names it,
// before anything heats: the heat-up would wait for ever.
TEST_F(EncoderTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeHeating) {
  for (const auto& c : procedures::testing::kUnworkableTemperatures) {
    ChangeMaterial(0, [&](auto& p) { p.ExtruderTemp = c.temperature; });
    CalibrateEncoder service = Recorded();
    // Cleared for each temperature, so the check for heating sees this run's events alone.
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      run.PressNext("tool_0");
      procedures::testing::ExpectRefusedOnItsPage(run, gcode_handling::mrdq::testing::TestMaterial().Name,
                                                  "температура печати", c.temperature, c.name);
    }
    procedures::testing::ExpectNothingHeated(printer->Events(), c.name);
    EXPECT_TRUE(sensors.Calls().empty()) << c.name;
  }
  ChangeMaterial(0, [](auto& p) { p = gcode_handling::mrdq::testing::TestMaterial(); });
}

}  // namespace
}  // namespace varnod::modules::services::encoder
