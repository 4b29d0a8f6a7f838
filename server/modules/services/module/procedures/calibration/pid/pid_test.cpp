// The PID calibration driven through its pages on the recording printer, with the real
// PID calibrator on a private port in front of a stand-in motion host that answers its
// auto-tuning at once.
#include "server/modules/services/module/procedures/calibration/pid/pid.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/format.h"
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"
#include "server/modules/pid_calibrator/api_client/pid_calibrator_api_client.h"
#include "server/modules/pid_calibrator/module/pid_calibrator.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::pid {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using common::Json;
using gcode_handling::recording::Matching;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;

class PidTest : public StepsTest {
 protected:
  PidTest() {
    Idle();
    Homed("xyz");
    host_.SetAnswer([](const std::string& method, const Json& params) -> std::optional<Json> {
      if (method != "pid/calibrate") return std::nullopt;
      const std::string heater = params.value("HEATER", "");
      return Json{{"message",
                   Json{{"heater", heater}, {"pid_Kp", 20.5}, {"pid_Ki", 1.5}, {"pid_Kd", 300.25}}.dump()}};
    });
  }
  ~PidTest() override { calibrator_.reset(); }

  // The calibrator with its own view of the sensors; the watchdog the procedure asks is
  // the recording printer's, with `types`.
  void Start(std::map<std::string, hwdata::HeaterType> calibrator_kinds,
             std::map<std::string, std::string> types, bool watchdog_fails = false) {
    auto state = State();
    state.sensor_types = std::move(types);
    WithState(std::move(state));
    if (watchdog_fails) printer->FailSensorTypes(common::Error("watchdog away"));
    Homed("xyz");
    pid_calibrator::PIDCalibrator::Options o;
    o.store = &store;
    o.heaters = [this] {
      hw_interaction::HeatersData d;
      for (const auto& t : printer_model.GetAllTools()) d.Heaters[t->GetSectionName()] = {25, 0};
      return common::Result<hw_interaction::HeatersData>(d);
    };
    o.sensorKinds = [calibrator_kinds] {
      return common::Result<std::map<std::string, hwdata::HeaterType>>(calibrator_kinds);
    };
    o.lockHeaterSwap = [] { return common::Ok(); };
    o.unlockHeaterSwap = [] { return common::Ok(); };
    calibrator_ = std::make_unique<pid_calibrator::PIDCalibrator>(std::move(o));
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoSocketPath = host_.path();
    e.Printer = printer_model;
    calibrator_->Start(0, e);
    ASSERT_TRUE(WaitFor([&] { return calibrator_->CalibrationsInProgress().size() == 2; }, std::chrono::seconds(30)));
    lib->PIDCalibrator = std::make_shared<pid_calibrator::PIDCalibratorApiClient>(calibrator_->Port());
  }
  std::vector<Json> Calibrations() {
    std::vector<Json> out;
    for (const Json& r : host_.Requests("pid/calibrate")) out.push_back(r.at("params"));
    return out;
  }
  static std::map<std::string, hwdata::HeaterType> Kinds(hwdata::HeaterType t0, hwdata::HeaterType t1) {
    return {{"extruder tool_0", t0}, {"extruder tool_1", t1}};
  }
  Events Fan() { return Matching(printer->Events(), "line: M106"); }

  hw_interaction::testing::MotionHostStandIn host_;
  std::unique_ptr<pid_calibrator::PIDCalibrator> calibrator_;
  PIDCalibrate service;
};

bool Titled(const FullForm& f, const std::string& subtitle) { return f.layout.subtitle == subtitle; }

TEST_F(PidTest, BothNozzlesCalibrateInTurnAtTheTargetsOfTheirSensorTypes) {
  Start(Kinds(hwdata::kHeaterPT500, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT500"}, {"extruder tool_1", "PT1000"}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.title, kSelectTitle);
  run.Press(form, "tool_all");
  form = run.NextForm();
  EXPECT_EQ(form.layout.title, kTitle);
  EXPECT_EQ(form.layout.subtitle, "Начало");
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue"}));
  ASSERT_TRUE(service.GetServiceUiTracker()->GetProgress());
  run.Press(form, "continue");
  form = run.WaitForm([](const FullForm& f) { return Titled(f, "Калибровка PID завершена"); });
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"!cancel", "continue"}));
  EXPECT_EQ(Calibrations(), (std::vector<Json>{{{"HEATER", "tool_0"}, {"TARGET", 220}},
                                               {{"HEATER", "tool_1"}, {"TARGET", 300}}}));
  // The fan ran through both calibrations and is off before the page waits.
  EXPECT_EQ(Fan(), (Events{"line: M106 S255", "line: M106 S0"}));
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(store.GetPID("tool_1")) << "the calibrator stored the gains";
  EXPECT_EQ(printer->Heater("extruder tool_1").Target, 0);
}

TEST_F(PidTest, AHeaterThatCannotBeCalibratedEndsOnTheImpossiblePageWithNothingHeated) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> types;
    bool watchdog_fails;
    const char* reason;
  };
  const Case cases[] = {
      {"no sensor", {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "NONE"}}, false, kNotCalibratable},
      {"missing", {{"extruder tool_0", "PT1000"}}, false, kUnknownType},
      {"unreadable", {{"extruder tool_0", "PT1000"}}, true, kNoTypes},
  };
  for (const Case& c : cases) {
    calibrator_.reset();
    Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), c.types, c.watchdog_fails);
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      run.PressNext("tool_all");
      run.PressNext("continue");
      const FullForm form = run.NextForm();
      EXPECT_EQ(form.layout.subtitle, kImpossible) << c.name;
      EXPECT_EQ(form.layout.description, c.reason) << c.name;
      EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"!cancel", "continue"})) << c.name;
      run.Press(form, "continue");
      EXPECT_EQ(run.Finish(), "") << c.name;
    }
    EXPECT_TRUE(Calibrations().empty()) << c.name;
    EXPECT_TRUE(Fan().empty()) << c.name << ": no fan command";
  }
}

// The heater types, read while the start page still stands, with whatever `reading` does
// first.
class ReadingTypes final : public gcode_handling::services::HeaterSensorWatchDogLocalApiClient {
 public:
  ReadingTypes(std::shared_ptr<gcode_handling::services::HeaterSensorWatchDogLocalApiClient> inner,
               std::function<void()> reading)
      : inner_(std::move(inner)), reading_(std::move(reading)) {}
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override {
    reading_();
    return inner_->GetHeatersState();
  }

 private:
  std::shared_ptr<gcode_handling::services::HeaterSensorWatchDogLocalApiClient> inner_;
  std::function<void()> reading_;
};

// "Отменить" tapped on the start page just after "Начать", while the run reads the heater
// types, used to close the page that says the heater cannot be calibrated the moment it
// came up: the run took the kept press as that page's answer.
TEST_F(PidTest, TheImpossiblePageStaysAfterACancelTappedOnTheStartPage) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "NONE"}});
  lib->HeaterSensorWD = std::make_shared<ReadingTypes>(lib->HeaterSensorWD, [this] {
    const auto tracker = service.GetServiceUiTracker();
    tracker->SendInteraction("cancel", tracker->GetUpdateID());
  });
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_all");
  run.PressNext("continue");
  const FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.subtitle, kImpossible);
  EXPECT_EQ(form.layout.description, kNotCalibratable);
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  const auto left = service.GetServiceUiTracker()->PollUserInput();
  EXPECT_TRUE(!left && left.error().Is(ui_tracker::kNoInput)) << "the page was closed by the press on it, not before";
  EXPECT_TRUE(Calibrations().empty());
  EXPECT_TRUE(Fan().empty());
}

// A refused start was not looked at: "/await" answered at once, the next tool followed
// and the done page said the calibration was complete with nothing calibrated.
TEST_F(PidTest, ARefusedCalibrationIsShownAsAFailureAndEndsTheRun) {
  // The calibrator sees no sensor on tool 1 and refuses it.
  Start({{"extruder tool_0", hwdata::kHeaterPT1000}}, {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  ProcedureRun run(service, L());
  run.PressNext("tool_1");
  run.PressNext("continue");
  const FullForm form = run.WaitForm([](const FullForm& f) { return Titled(f, kFailed); });
  EXPECT_EQ(form.layout.description,
            common::Sprintf(kNotStarted, 2, common::Sprintf(pid_calibrator::kNotAvailable, "tool_1")));
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"!cancel", "continue"}));
  EXPECT_EQ(Fan(), (Events{"line: M106 S255", "line: M106 S0"})) << "the fan stops with the failure";
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(Calibrations().empty());
}

// A calibration the motion host ended without gains (here tool 2's heater faults) was
// awaited like one that stored them, and the done page followed.
TEST_F(PidTest, ACalibrationThatEndsWithoutGainsIsShownAsAFailure) {
  host_.SetAnswer([](const std::string& method, const Json& params) -> std::optional<Json> {
    if (method != "pid/calibrate") return std::nullopt;
    const std::string heater = params.value("HEATER", "");
    if (heater == "tool_1") return Json{{"error", "Heater extruder tool_1 not heating at expected rate"}};
    return Json{{"message", Json{{"heater", heater}, {"pid_Kp", 20.5}, {"pid_Ki", 1.5}, {"pid_Kd", 300.25}}.dump()}};
  });
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_all");
  run.PressNext("continue");
  const FullForm form = run.WaitForm([](const FullForm& f) { return Titled(f, kFailed); });
  EXPECT_EQ(form.layout.description,
            common::Sprintf(kNoGains, 2, "Error occured: Heater extruder tool_1 not heating at expected rate"));
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"!cancel", "continue"}));
  EXPECT_EQ(Fan(), (Events{"line: M106 S255", "line: M106 S0"})) << "the fan stops with the failure";
  EXPECT_EQ(printer->Heater("extruder tool_1").Target, 0);
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(store.GetPID("tool_0")) << "the first tool's gains stay stored";
  EXPECT_FALSE(store.GetPID("tool_1"));
}

// A line refused after the fan went to full speed ended the run with the fan still
// blowing: only the heaters were switched off on the way out. The fan goes back to the
// speed it had before the run, the heaters to their targets.
TEST_F(PidTest, ALineRefusedAfterTheFanStartedPutsTheFanAndHeatersBack) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  printer->SetObject("fan", Json{{"speed", 0.2}});
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what.starts_with("TURN_OFF_HEATERS")) throw common::Panic("refused " + std::string(what));
    return std::nullopt;
  });
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  run.PressNext("continue");
  EXPECT_EQ(run.Finish(), "refused TURN_OFF_HEATERS");
  EXPECT_EQ(Fan(), (Events{"line: M106 S255", "line: M106 S51"})) << "the fan at its speed before the run";
  for (const char* heater : {"extruder tool_0", "extruder tool_1"}) EXPECT_EQ(printer->Heater(heater).Target, 0) << heater;
  EXPECT_TRUE(Calibrations().empty());
}

TEST_F(PidTest, CancelOnTheStartPageHeatsAndMovesNothing) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  const Events parking = During([&] { commands::ServiceToolheadParking(L()); });
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  run.PressNext("cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(printer->Events(), parking) << "only the parking after the body";
}

// After "Начать" the start page stands, "cancel" enabled, while the run reads the
// heaters, starts the fan and changes to the first tool: a press then ends the run
// before any calibration, with the fan as before.
TEST_F(PidTest, CancelAfterTheStartEndsTheRunBeforeTheFirstCalibration) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_all");
  const FullForm start = run.NextForm();
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("M106 S255")) service.GetServiceUiTracker()->SendInteraction("cancel", start.id);
    return std::nullopt;
  });
  run.Press(start, "continue");
  const bool ended = WaitFor([&] { return run.Done() || !Calibrations().empty(); });
  printer->SetFailure({});
  EXPECT_TRUE(ended);
  if (!run.Done()) {
    const FullForm last = run.WaitForm([](const FullForm& f) { return Titled(f, "Калибровка PID завершена"); });
    run.Press(last, "continue");
  }
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(Calibrations().empty()) << "a calibration ran after the cancel";
  EXPECT_EQ(Fan(), (Events{"line: M106 S255", "line: M106 S0"}));
}

TEST_F(PidTest, WhileAPrintIsPausedTheStartReturnsWithoutAForm) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  SetStatus(Json{{"is_playing", true}, {"is_paused", true}});
  printer->ClearEvents();
  service.Start(L());
  EXPECT_EQ(service.GetServiceUiTracker(), nullptr);
  EXPECT_TRUE(printer->Events().empty());
}

TEST_F(PidTest, ALibraryWithoutTheCalibratorFailsTheRunBeforeAnythingHeats) {
  Start(Kinds(hwdata::kHeaterPT1000, hwdata::kHeaterPT1000), {{"extruder tool_0", "PT1000"}, {"extruder tool_1", "PT1000"}});
  lib->PIDCalibrator = nullptr;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("tool_0");
  run.PressNext("continue");
  EXPECT_EQ(run.Finish(), "no heater watchdog or PID calibrator");
  EXPECT_TRUE(Fan().empty());
}

}  // namespace
}  // namespace varnod::modules::services::pid
