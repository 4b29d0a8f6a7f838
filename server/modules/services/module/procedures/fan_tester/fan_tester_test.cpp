// The fan tester driven through its page on the recording printer, with the real
// notification manager.
#include "server/modules/services/module/procedures/fan_tester/fan_tester.h"

#include <gtest/gtest.h>

#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"

#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/procedure_world.h"

namespace varnod::modules::services::fan_tester {
namespace {

using commands::testing::Events;
namespace recording = gcode_handling::recording;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::ProcedureTest;

constexpr char kRadiator[] = "heater_fan extruder_fan";
constexpr char kRecirculation[] = "fan_generic recirculation";
constexpr char kIntake[] = "fan_generic intake";
constexpr char kModel[] = "fan";

const Events kRadiatorBack = {"line: DRAV_WAIT_MOVES", "sleep: 100 ms",
                              R"(payload: {"method":"heater_fan/extruder_fan/restore"})"};

class FanTesterTest : public ProcedureTest {
 protected:
  void Speeds(double radiator, double recirculation, double intake, double model) {
    printer->SetObject(kRadiator, {{"speed", radiator}});
    printer->SetObject(kRecirculation, {{"speed", recirculation}});
    printer->SetObject(kIntake, {{"speed", intake}});
    printer->SetObject(kModel, {{"speed", model}});
  }
  static std::vector<std::string> Selected(const FullForm& form) {
    return form.layout.widget_data.at("selected").get<std::vector<std::string>>();
  }
  // The restore of a run whose fans started at these speeds.
  static Events RestoreOf(const std::string& recirculation, const std::string& intake, const std::string& model) {
    Events e = kRadiatorBack;
    e.push_back("line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=" + recirculation);
    e.push_back("line: SET_FAN_SPEED FAN=\"intake\" SPEED=" + intake);
    e.push_back("line: M106 S" + model);
    return e;
  }
  static Events Tail(const Events& events, std::size_t n) {
    return n > events.size() ? events : Events(events.end() - static_cast<std::ptrdiff_t>(n), events.end());
  }
  // From now on the lookups go to a resolver that names every neighbour but the
  // notification manager.
  void NoNotifications() {
    no_notifications_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_port_},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"led-manager", leds_->PortOf("led-manager")}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = no_notifications_.bind_to_any_port("127.0.0.1");
    no_notifications_serving_ = std::thread([this] { no_notifications_.listen_after_bind(); });
    ASSERT_TRUE(procedures::testing::WaitFor([this] { return no_notifications_.is_running(); }));
    modframe::SetResolverPortForTesting(port);
  }
  ~FanTesterTest() override {
    if (!no_notifications_serving_.joinable()) return;
    no_notifications_.stop();
    no_notifications_serving_.join();
  }

  httplib::Server no_notifications_;
  std::thread no_notifications_serving_;
};

TEST_F(FanTesterTest, ThePageTogglesFansAndLeavingPutsThemBack) {
  Speeds(0, 0, 0, 0.4);
  FanTester service;
  ClearLedRequests();
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm first = run.NextForm();
  EXPECT_EQ(first.layout.type, LayoutList);
  EXPECT_EQ(first.layout.title, "Проверка вентиляторов");
  EXPECT_EQ(first.layout.subtitle, "-");
  EXPECT_EQ(first.layout.description, "-");
  EXPECT_EQ(ButtonIds(first), (std::vector<std::string>{"cancel", kRadiator, kRecirculation, kIntake, kModel}));
  std::vector<std::string> labels;
  for (const Button& b : first.buttons) labels.push_back(b.label);
  EXPECT_EQ(labels, (std::vector<std::string>{localization::GetCurrentLocale()->Services.Common.CancelButtonLabel, "Радиатор", "Циркуляции камеры", "Охлаждение камеры",
                                              "Охлаждение модели"}));
  EXPECT_EQ(Selected(first), std::vector<std::string>{kModel}) << "a fan running at any speed is shown on";
  EXPECT_EQ(LedRequests(), (std::vector<std::string>{
                               R"(PUT /effect {"fx":"solid","fx_data":{"solid_color":[1,1,1]},)"
                               R"("fx_transition_duration":100,"fx_start_pos":0})"}));

  struct Step {
    const char* press;
    Events sent;
    std::vector<std::string> selected;
  };
  const std::vector<Step> steps = {
      {kIntake, {"line: SET_FAN_SPEED FAN=\"intake\" SPEED=1.000000"}, {kModel, kIntake}},
      {kModel, {"line: M106 S0"}, {kIntake}},
      {kModel, {"line: M106 S255"}, {kIntake, kModel}},
      {kRadiator, {R"(payload: {"method":"heater_fan/extruder_fan/override","params":{"speed":1.0}})"},
       {kIntake, kModel, kRadiator}},
      {kRadiator, {R"(payload: {"method":"heater_fan/extruder_fan/override","params":{"speed":0.0}})"},
       {kIntake, kModel}},
  };
  FullForm form = first;
  for (const Step& s : steps) {
    printer->ClearEvents();
    run.Press(form, s.press);
    form = run.NextForm();
    EXPECT_EQ(printer->Events(), s.sent) << s.press;
    EXPECT_EQ(Selected(form), s.selected) << s.press;
  }
  printer->ClearEvents();
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(printer->Events(), RestoreOf("0.000000", "0.000000", "102"))
      << "the radiator fan back to the motion host, the others at their start speeds";
}

TEST_F(FanTesterTest, RecirculationOffWhileTheChamberHeatsStaysOffAndIsNotified) {
  struct Case {
    const char* name;
    double chamber_target;
    std::size_t notifications;
    const char* recirculation_at_end;
  };
  const std::vector<Case> cases = {
      {"chamber heating", 60, 1, "0.000000"},
      {"chamber cold", 0, 0, "0.500000"},
  };
  for (const Case& c : cases) {
    Speeds(0, 0.5, 0, 0);
    printer->SetHeater("heater_generic chamber", {25, c.chamber_target});
    const std::size_t before = notifications_->GetNotifyList().size();
    FanTester service;
    ProcedureRun run(service, L());
    FullForm form = run.NextForm();
    EXPECT_EQ(Selected(form), std::vector<std::string>{kRecirculation}) << c.name;
    run.Press(form, kRecirculation);
    form = run.NextForm();
    EXPECT_TRUE(Selected(form).empty()) << c.name;
    const auto list = notifications_->GetNotifyList();
    ASSERT_EQ(list.size(), before + c.notifications) << c.name;
    if (c.notifications) {
      const notification_manager::Notify& n = list.back();
      EXPECT_EQ(n.Title, "Преднагрев будет отключен");
      EXPECT_EQ(n.SubTitle, "Проверка вентиляторов");
      EXPECT_EQ(n.Description,
                "Преднагрев будет отключен из-за выключения вентилятора циркуляции камеры. Нагреватели камеры не "
                "должны работать без обдува.");
      ASSERT_TRUE(n.ResolveOptions);
      EXPECT_EQ(*n.ResolveOptions, (std::vector<notification_manager::ResolveOption>{{"Закрыть", "dismiss"}}));
      EXPECT_EQ(n.Id.size(), 36u);
      EXPECT_EQ(printer->Heater("heater_generic chamber").Target, 0) << "the chamber heater went off first";
    }
    // Switching it on again does not undo the decision to keep it off at the end.
    run.Press(form, kRecirculation);
    form = run.NextForm();
    EXPECT_EQ(Selected(form), std::vector<std::string>{kRecirculation}) << c.name;
    printer->ClearEvents();
    run.Press(form, "cancel");
    EXPECT_EQ(run.Finish(), "") << c.name;
    EXPECT_EQ(printer->Events(), RestoreOf(c.recirculation_at_end, "0.000000", "0")) << c.name;
  }
}

// The notice says the preheat is switched off: switching the recirculation fan off while
// the chamber heats drops the stored preheat, so the restore after the run heats nothing
// again. With the chamber cold the preheat is left as it was.
TEST_F(FanTesterTest, RecirculationOffWhileTheChamberHeatsDropsTheStoredPreheat) {
  struct Case {
    const char* name;
    double chamber_target;
    bool preheat_after;
  };
  const Case cases[] = {{"chamber heating", 40, false}, {"chamber cold", 0, true}};
  for (const Case& c : cases) {
    Speeds(0, 0.5, 0, 0);
    printer->SetHeater("heater_generic chamber", {25, c.chamber_target});
    store.SetPreheatState(true);
    store.SetPreheatParkingAxes("xyz");
    FanTester service;
    ProcedureRun run(service, L());
    FullForm form = run.NextForm();
    run.Press(form, kRecirculation);
    form = run.NextForm();
    run.Press(form, "cancel");
    EXPECT_EQ(run.Finish(), "") << c.name;
    EXPECT_EQ(store.GetPreheatState(), c.preheat_after) << c.name;
    EXPECT_EQ(store.GetPreheatParkingAxes(), c.preheat_after ? "xyz" : "") << c.name;
    if (!c.preheat_after) {
      // What the run's end does after every procedure.
      const Events restored = During([&] { commands::RestorePreheat(L()); });
      for (const std::string& e : restored) {
        EXPECT_FALSE(e.starts_with("bed: target") && e != "bed: target 0") << c.name << ": " << e;
        EXPECT_FALSE(e.starts_with("line: SET_HEATER_TEMPERATURE") && !e.ends_with("TARGET=0")) << c.name << ": " << e;
      }
      EXPECT_EQ(printer->Heater("heater_bed").Target, 0) << c.name;
      EXPECT_EQ(printer->Heater("heater_generic chamber").Target, 0) << c.name;
    }
    store.DisablePreheat();
  }
}

TEST_F(FanTesterTest, AFanThatCannotBeSwitchedOrReadKeepsItsState) {
  Speeds(0, 0, 0, 0);
  printer->SetObject(kModel, {{"speed", "fast"}});
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what.find("intake") != std::string_view::npos) return common::Error("refused");
    return std::nullopt;
  });
  FanTester service;
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_TRUE(Selected(form).empty()) << "an unreadable speed counts as off";
  run.Press(form, kIntake);
  form = run.NextForm();
  EXPECT_TRUE(Selected(form).empty()) << "the switch failed";
  printer->SetFailure({});
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
}

// A line the motion host refuses ends the run through the queue's raise; the
// radiator fan must not stay forced while a nozzle may be hot.
TEST_F(FanTesterTest, AFailedRunStillHandsTheRadiatorFanBack) {
  Speeds(0, 0, 0.25, 0);
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == "M106 S255") throw common::Panic("refused M106 S255");
    return std::nullopt;
  });
  FanTester service;
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  run.Press(form, kRadiator);
  form = run.NextForm();
  printer->ClearEvents();
  run.Press(form, kModel);
  EXPECT_EQ(run.Finish(), "refused M106 S255");
  printer->SetFailure({});
  EXPECT_EQ(Tail(printer->Events(), 6), RestoreOf("0.000000", "0.250000", "0"));
}

// The motion host's object reply without the "status" object that holds the fans.
class StatuslessObjects final : public gcode_handling::services::HwInteractionApiClient {
 public:
  explicit StatuslessObjects(std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<gcode_handling::services::HeatersData> GetHeatersState() override { return inner_->GetHeatersState(); }
  common::Result<common::Json> GetObjects(const std::vector<std::string>&) override {
    return common::Json{{"eventtime", 0}};
  }

 private:
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner_;
};

// What goes wrong on the way is logged and the run goes on: an unreadable fan state,
// a radiator fan or another fan that cannot be put back (the others still are), and a
// notice the notification manager does not take.
TEST_F(FanTesterTest, WhatFailsOnTheWayIsLoggedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* press;  // pressed before the cancel; null for none
    std::vector<std::string> logged;
    std::vector<std::string> restored;  // lines of the restore that must still be sent
  };
  const auto refuse = [this](std::string what_fails, bool raise) {
    printer->SetFailure([what_fails, raise](std::string_view what) -> std::optional<common::Error> {
      if (what.find(what_fails) == std::string_view::npos) return std::nullopt;
      if (raise) throw common::Panic("refused");
      return common::Error("refused");
    });
  };
  const std::vector<Case> cases = {
      {"fan state without status",
       [this] { lib->HWInteractionAPI = std::make_shared<StatuslessObjects>(lib->HWInteractionAPI); },
       nullptr,
       {"unable to fetch fanstate heater_fan extruder_fan", "unable to fetch fanstate fan_generic recirculation",
        "unable to fetch fanstate fan_generic intake", "unable to fetch fanstate fan"},
       {"line: M106 S0"}},
      {"radiator fan not restored", [=] { refuse("heater_fan/extruder_fan/restore", false); }, nullptr,
       {"cannot restore radiator fan speed"},
       {"line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=0.500000", "line: M106 S0"}},
      {"recirculation fan not restored", [=] { refuse("FAN=\"recirculation\"", true); }, nullptr,
       {"cannot restore fan fan_generic recirculation: refused"},
       {"line: SET_FAN_SPEED FAN=\"intake\" SPEED=0.000000", "line: M106 S0"}},
      {"notice not taken",
       [this] {
         printer->SetHeater("heater_generic chamber", {25, 60});
         NoNotifications();
       },
       kRecirculation,
       {"cannot queue preheat shutdown notification: "},
       {"line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=0.000000"}},
  };
  const auto saved = lib->HWInteractionAPI;
  for (const Case& c : cases) {
    Speeds(0, 0.5, 0, 0);
    lib->HWInteractionAPI = saved;
    printer->SetHeater("heater_generic chamber", {25, 0});
    c.arrange();
    modframe::testing::LogCapture log;
    FanTester service;
    ProcedureRun run(service, L());
    FullForm form = run.NextForm();
    if (c.press) {
      run.Press(form, c.press);
      form = run.NextForm();
    }
    printer->ClearEvents();
    run.Press(form, "cancel");
    EXPECT_EQ(run.Finish(), "") << c.name;
    printer->SetFailure({});
    for (const std::string& line : c.logged) EXPECT_TRUE(log.Has(line)) << c.name << ": " << line << "\n" << log.Text();
    const Events events = printer->Events();
    for (const std::string& line : c.restored) {
      EXPECT_EQ(recording::Count(events, line), 1u) << c.name << ": " << line << ::testing::PrintToString(events);
    }
  }
  lib->HWInteractionAPI = saved;
}

TEST_F(FanTesterTest, StartedDuringAPausedPrintItReturnsWithoutAForm) {
  PausedPrint("G1 X1\n");
  FanTester service;
  ClearLedRequests();
  printer->ClearEvents();
  service.Start(L());
  EXPECT_EQ(service.GetServiceUiTracker(), nullptr);
  EXPECT_EQ(printer->Events(), Events{});
  EXPECT_TRUE(LedRequests().empty());
}

}  // namespace
}  // namespace varnod::modules::services::fan_tester
