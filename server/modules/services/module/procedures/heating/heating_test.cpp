// The heating procedures driven through their trackers on the recording printer, with
// the real settings store and a scripted playback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/format.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/heating/heating.h"

namespace varnod::modules::services {
inline void PrintTo(const Button& b, std::ostream* os) { *os << "{" << b.label << ", " << b.disabled << ", " << b.id << "}"; }
}  // namespace varnod::modules::services

namespace varnod::modules::services::heating {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

std::string Cancel() { return localization::GetCurrentLocale()->Services.Common.CancelButtonLabel; }
std::string Start() { return localization::GetCurrentLocale()->Services.Common.StartButtonLabel; }
std::string Finish() { return localization::GetCurrentLocale()->Services.Common.FinishButtonLabel; }

const Events kHeatersOff = {"bed: target 0", "line: TURN_OFF_HEATERS"};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class HeatingTest : public StepsTest {
 protected:
  ~HeatingTest() override {
    if (run_.joinable()) run_.join();
  }

  // Starts the procedure on its own task, as the runner does.
  void Begin(IService& s) {
    done_ = false;
    failed_ = false;
    failure_.clear();
    run_ = std::thread([this, &s] {
      try {
        s.Start(L());
      } catch (const std::exception& e) {
        failure_ = e.what();
        failed_ = true;
      } catch (...) {
        failed_ = true;
      }
      done_ = true;
    });
  }
  bool Finished() {
    if (!WaitFor([&] { return done_.load(); })) return false;
    run_.join();
    return true;
  }
  // The form after the one with change id `seen`.
  FullForm NextForm(IService& s, std::int64_t* seen) {
    EXPECT_TRUE(WaitFor([&] {
      auto t = s.GetServiceUiTracker();
      return t && t->IsReady() && t->GetUpdateID() > *seen;
    })) << "no form after change id " << *seen;
    auto t = s.GetServiceUiTracker();
    *seen = t->GetUpdateID();
    return t->GetFullForm();
  }
  void Press(IService& s, const std::string& id) {
    auto t = s.GetServiceUiTracker();
    t->SendInteraction(id, t->GetUpdateID());
  }
  void Heater(const std::string& section, double temperature, double target) {
    printer->SetHeater(section, {temperature, target});
  }
  std::string Section(int tool) const { return printer_model.GetAllTools().at(tool)->GetSectionName(); }
  // Runs the procedure's start on this task, as the runner does: its failure text (empty
  // when none) and, in `events`, what the printer received.
  std::string StartFailing(IService& s, Events* events) {
    std::string failure;
    *events = During([&] {
      try {
        s.Start(L());
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    return failure;
  }

  std::thread run_;
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::string failure_;  // written by the run's task before done_
};

// ---- Preheat ----------------------------------------------------------------------------

// The switch-off is a list of independent steps: a line the motion host refuses (the
// services queue raises it) leaves none of the others undone, the preheat cleared above
// all (else the restore after the run heats the bed and chamber again), and fails the
// run once all were tried.
TEST_F(HeatingTest, PreheatWithABedTargetSwitchesEverythingOff) {
  const Events all = recording::Concat(
      {kHeatersOff, {"line: SET_FAN_SPEED FAN=recirculation SPEED=0", "line: SET_FAN_SPEED FAN=intake SPEED=0"}});
  for (const char* refused : {"", "TURN_OFF_HEATERS", "SET_FAN_SPEED FAN=recirculation", "SET_FAN_SPEED FAN=intake"}) {
    Idle();
    Heater("heater_bed", 58, 60);
    store.SetPreheatState(true);
    store.SetPreheatParkingAxes("xyz");
    printer->SetFailure([refused](std::string_view what) -> std::optional<common::Error> {
      if (*refused != 0 && what.starts_with(refused)) throw common::Panic("refused " + std::string(what));
      return std::nullopt;
    });
    Preheat p;
    Events events;
    const std::string failure = StartFailing(p, &events);
    printer->SetFailure({});
    EXPECT_EQ(events, all) << refused;
    EXPECT_EQ(failure.empty(), *refused == 0) << refused << ": " << failure;
    if (*refused != 0) {
      EXPECT_NE(failure.find(std::string("refused ") + refused), std::string::npos) << failure;
    }
    EXPECT_FALSE(store.GetPreheatState()) << refused;
    EXPECT_EQ(store.GetPreheatParkingAxes(), "") << refused;
    const FullForm form = p.GetServiceUiTracker()->GetFullForm();
    EXPECT_EQ(form.layout, fixed_layouts::Make(LayoutTemperature, "Преднагрев", "Отключение",
                                               "Идет отключение нагревателей..."));
    EXPECT_EQ(form.buttons, (std::vector<Button>{{Cancel(), true, "cancel"}, {Start(), true, "continue"}}));
  }
}

TEST_F(HeatingTest, PreheatSwitchesOnAndParksOnlyForAHeatedChamber) {
  Idle();
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const double f = printer_model.ServicesFeedrate;
  const std::string park = common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, f);
  struct Case {
    const char* name;
    bool chamber;
    const char* homed;
    const char* subtitle;
    const char* description;
    std::size_t homing;
    std::size_t parks;
    const char* axes;
  };
  const Case cases[] = {
      {"unheated chamber: no homing, no park", false, "xyz", "Подготовка", "Запуск нагревата...", 0, 0, ""},
      {"heated chamber, homed: parked", true, "xyz", "Подготовка", "Поиск нулей...", 0, 1, "xyz"},
      {"heated chamber, not homed: homed and parked", true, "", "Подготовка", "Поиск нулей...", 1, 1, "xyz"},
  };
  for (const Case& c : cases) {
    store.DisablePreheat();
    ASSERT_TRUE(store.SetChamberIsUsedState(c.chamber));
    Homed(c.homed);
    Heater("heater_bed", 25, 0);
    Preheat p;
    const Events events = During([&] { p.Start(L()); });
    EXPECT_EQ(recording::Count(events, "payload: {\"method\":\"homing/probe_xy\"") > 0, c.homing > 0) << c.name << ::testing::PrintToString(events);
    EXPECT_EQ(recording::Count(events, park), c.parks) << c.name << ::testing::PrintToString(events);
    EXPECT_EQ(recording::Count(events, "bed: target 85"), 1u) << c.name << ::testing::PrintToString(events);
    EXPECT_TRUE(store.GetPreheatState()) << c.name;
    EXPECT_EQ(store.GetPreheatParkingAxes(), c.axes) << c.name;
    const Layout layout = p.GetServiceUiTracker()->GetCurrentLayout();
    EXPECT_EQ(layout.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(layout.description, c.description) << c.name;
  }
}

TEST_F(HeatingTest, PreheatCancelledWhileParkingSwitchesNothingOn) {
  Idle();
  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  Preheat p;
  // The user cancels during the first homing step.
  auto state = State();
  state.objects["toolhead"] = {{"homed_axes", ""}, {"position", {0, 0, 0, 0}}};
  WithState(state, [&](const std::string& event) {
    if (event == "line: BED_MESH_CLEAR") Press(p, "cancel");
  });
  const Events events = During([&] { p.Start(L()); });
  const hwdata::Point3D s = printer_model.StandbyPosition;
  EXPECT_EQ(recording::Count(events, common::Sprintf("line: G0 X%f Y%f Z%f", s.X, s.Y, s.Z)), 0u) << ::testing::PrintToString(events);
  EXPECT_EQ(recording::Count(events, "bed: target"), 0u) << ::testing::PrintToString(events);
  EXPECT_FALSE(store.GetPreheatState());
}

// A homing that fails fails the preheat (the runner reports it) and switches nothing
// on, whether the motion host refuses a line (which the services queue raises) or the
// homing's probe answers with an error.
TEST_F(HeatingTest, PreheatFailsWhenItsHomingFails) {
  Idle();
  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  for (bool raised : {true, false}) {
    store.DisablePreheat();
    Homed("");
    Heater("heater_bed", 25, 0);
    printer->SetFailure([raised](std::string_view what) -> std::optional<common::Error> {
      if (raised && what.find("SET_HOMED") != std::string_view::npos) throw common::Panic("refused " + std::string(what));
      if (!raised && what == "homing/probe_xy") return common::Error("probe refused");
      return std::nullopt;
    });
    Preheat p;
    Events events;
    const std::string failure = StartFailing(p, &events);
    printer->SetFailure({});
    EXPECT_NE(failure.find(raised ? "refused SET_KINEMATIC_POSITION" : "probexy"), std::string::npos)
        << raised << ": " << failure;
    EXPECT_EQ(recording::Count(events, "bed: target"), 0u) << raised << ::testing::PrintToString(events);
    EXPECT_FALSE(store.GetPreheatState()) << raised;
  }
}

// A preheat whose switch-on is refused midway (the bed already heating) is off again, as
// its switch-off leaves it: the flag cleared, so that the restore after the run does not
// heat the bed once more, the heaters and the recirculation fan off. Also when the
// playback cannot be asked whether a print is paused: the shut-off then reaches what it
// can directly.
TEST_F(HeatingTest, APreheatRefusedMidwayIsSwitchedOffAgain) {
  const Events off = recording::Concat(
      {kHeatersOff, {"line: SET_FAN_SPEED FAN=recirculation SPEED=0", "line: SET_FAN_SPEED FAN=intake SPEED=0"}});
  struct Case {
    const char* name;
    bool chamber;
    bool playback;
    const char* refused;
  };
  const Case cases[] = {
      {"the recirculation line", false, true, "SET_FAN_SPEED FAN=recirculation"},
      {"the chamber target, the recirculation running", true, true, "SET_HEATER_TEMPERATURE HEATER=chamber"},
      {"the chamber target, the playback unreachable", true, false, "SET_HEATER_TEMPERATURE HEATER=chamber"},
  };
  for (const Case& c : cases) {
    if (c.playback) {
      Idle();
    } else {
      NoPlayer();
    }
    ASSERT_TRUE(store.SetChamberIsUsedState(c.chamber));
    store.DisablePreheat();
    Homed("xyz");
    Heater("heater_bed", 25, 0);
    // The refusal is used up by the first line it meets, as at the motion host.
    printer->SetFailure([refused = c.refused, used = false](std::string_view what) mutable -> std::optional<common::Error> {
      if (used || !what.starts_with(refused)) return std::nullopt;
      used = true;
      throw common::Panic("refused " + std::string(what));
    });
    Preheat p;
    Events events;
    const std::string failure = StartFailing(p, &events);
    printer->SetFailure({});
    EXPECT_TRUE(failure.starts_with(std::string("refused ") + c.refused)) << c.name << ": " << failure;
    const auto heated = std::find(events.begin(), events.end(), "bed: target 85");
    ASSERT_NE(heated, events.end()) << c.name << ::testing::PrintToString(events);
    ASSERT_GE(events.end() - heated, static_cast<std::ptrdiff_t>(off.size())) << c.name;
    EXPECT_EQ(Events(events.end() - static_cast<std::ptrdiff_t>(off.size()), events.end()), off)
        << c.name << ::testing::PrintToString(events);
    EXPECT_FALSE(store.GetPreheatState()) << c.name;
    EXPECT_EQ(printer->Heater("heater_bed").Target, 0) << c.name;
  }
}

// A motion host that cannot say what the preheat needs to know fails the run and
// switches nothing on: the heaters, or (for a heated chamber's park) the homed axes.
TEST_F(HeatingTest, PreheatFailsWhenTheHeatersOrTheHomedAxesCannotBeRead) {
  Idle();
  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  for (const bool heaters : {true, false}) {
    store.DisablePreheat();
    Heater("heater_bed", 25, 0);
    if (heaters) {
      Homed("xyz");
      printer->FailHeaters(common::Error("motion host unreachable"));
    } else {
      printer->SetObject("toolhead", {{"position", {0, 0, 0, 0}}});
    }
    Preheat p;
    Events events;
    const std::string failure = StartFailing(p, &events);
    printer->FailHeaters(std::nullopt);
    EXPECT_NE(failure.find(heaters ? "motion host unreachable" : "[GETHA]"), std::string::npos) << heaters << ": " << failure;
    EXPECT_EQ(recording::Count(events, "bed: target"), 0u) << heaters << ::testing::PrintToString(events);
    EXPECT_FALSE(store.GetPreheatState()) << heaters;
  }
}

TEST_F(HeatingTest, NothingRunsDuringAPrint) {
  PausedPrint("G1 X1\n");
  Preheat preheat;
  NozzleHeatup nozzles;
  DisableHeaters off;
  for (IService* s : std::initializer_list<IService*>{&preheat, &nozzles, &off}) {
    EXPECT_EQ(During([&] { s->Start(L()); }), Events{});
    EXPECT_EQ(s->GetServiceUiTracker(), nullptr) << "no form is set";
  }
}

// ---- NozzleHeatup -----------------------------------------------------------------------

TEST_F(HeatingTest, NozzleTemperatureAnswersAndClamping) {
  const auto ids = NozzleHeatup::nozzleTemperatureFieldIDs(2);
  EXPECT_EQ(ids, (std::map<std::string, std::uint32_t>{{"tool_0", 0}, {"tool_1", 1}}));
  struct Case {
    const char* id;
    std::optional<std::pair<std::uint32_t, int>> want;
  };
  const Case cases[] = {
      {"input_field:tool_1:215", std::pair<std::uint32_t, int>{1, 215}},
      {"input_field:tool_0:-5", std::pair<std::uint32_t, int>{0, -5}},
      {"input_field:tool_2:215", std::nullopt},
      {"input_field:tool_0:21.5", std::nullopt},
      {"input_field:tool_0:", std::nullopt},
      {"input_field:tool_0", std::nullopt},
      {"input_field:", std::nullopt},
      {"field:tool_0:215", std::nullopt},
      {"input_field:tool_0:2:1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NozzleHeatup::parseNozzleTemperatureInteraction(c.id, ids), c.want) << c.id;
  EXPECT_EQ(NozzleHeatup::clampNozzleTemperature(999, 0, 500), 500);
  EXPECT_EQ(NozzleHeatup::clampNozzleTemperature(-3, 0.5, 250.7), 1);
  EXPECT_EQ(NozzleHeatup::clampNozzleTemperature(251, 0.5, 250.7), 250);
  EXPECT_EQ(NozzleHeatup::clampNozzleTemperature(200, 0, 0), 0);
}

TEST_F(HeatingTest, NozzleHeatupStartsFromTheCurrentTargetsWithinTheSensorLimits) {
  Idle();
  struct Case {
    const char* name;
    const char* sensor;
    double target;
    std::int32_t value, max;
  };
  const Case cases[] = {
      {"a half rounds away from zero", "PT1000", 212.5, 213, 500},
      {"PT500 caps the target", "PT500", 300, 250, 250},
      {"no sensor: only 0", "NONE", 200, 0, 0},
      {"no target", "PT1000", 0, 0, 500},
  };
  for (const Case& c : cases) {
    auto state = State();
    state.sensor_types[Section(0)] = c.sensor;
    state.heaters[Section(0)] = {25, c.target};
    WithState(state);
    NozzleHeatup n;
    std::int64_t seen = 1;
    Begin(n);
    const FullForm form = NextForm(n, &seen);
    ASSERT_EQ(form.layout.type, LayoutParamSelector) << c.name;
    ASSERT_EQ(form.layout.param_fields.size(), 2u) << c.name;
    const ParamField& f = form.layout.param_fields[0];
    EXPECT_EQ(f, (ParamField{"tool_0", "Температура сопла 1", c.value, "°C", 0, c.max, 10})) << c.name;
    EXPECT_EQ(form.layout.param_fields[1].title, "Температура сопла 2");
    EXPECT_EQ(form.layout.subtitle, "Установите целевую температуру для каждого сопла.");
    EXPECT_EQ(form.buttons, (std::vector<Button>{{Cancel(), false, "cancel"}, {"Нагреть", false, "continue"}}));
    printer->ClearEvents();
    Press(n, "cancel");
    ASSERT_TRUE(Finished()) << c.name;
    EXPECT_EQ(printer->Events(), Events{}) << c.name << ": a cancelled selection heats and switches off nothing";
  }
}

TEST_F(HeatingTest, NozzleHeatupHeatsHoldsAndSwitchesOffAtTheEnd) {
  Idle();
  const std::string t0 = Section(0), t1 = Section(1);
  NozzleHeatup n;
  std::int64_t seen = 1;
  Begin(n);
  (void)NextForm(n, &seen);
  Press(n, "input_field:tool_0:999");
  FullForm form = NextForm(n, &seen);
  EXPECT_EQ(std::get<std::int32_t>(form.layout.param_fields[0].value), 500) << "clamped into PT1000's range";
  for (const char* ignored : {"input_field:tool_9:100", "input_field:tool_1:abc", "finish"}) Press(n, ignored);
  Press(n, "input_field:tool_0:220");
  form = NextForm(n, &seen);
  EXPECT_EQ(std::get<std::int32_t>(form.layout.param_fields[0].value), 220);
  EXPECT_EQ(std::get<std::int32_t>(form.layout.param_fields[1].value), 0) << "ignored answers change nothing";

  printer->ClearEvents();
  Press(n, "continue");
  form = NextForm(n, &seen);
  EXPECT_EQ(form.layout, fixed_layouts::Make(LayoutTemperature, "Нагрев сопел", "Нагрев",
                                             "Сопла нагреваются. Дождитесь завершения нагрева."));
  EXPECT_EQ(form.buttons, (std::vector<Button>{{Cancel(), false, "cancel"}, {Finish(), true, "finish"}}));
  const Events heat = printer->Events();
  ASSERT_GE(heat.size(), 2u);
  EXPECT_EQ(Events(heat.begin(), heat.begin() + 2),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=" + t0.substr(9) + " TARGET=220",
                    "line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=0"}));
  EXPECT_EQ(n.GetServiceUiTracker()->GetProgress()->current_stage, 1);

  // "finish" while heating is ignored; the page turns once tool 0 is within 5 °C (tool 1,
  // at target 0, never holds it up).
  Press(n, "finish");
  Heater(t0, 215, 220);
  form = NextForm(n, &seen);
  EXPECT_EQ(form.layout.subtitle, "Готово");
  EXPECT_EQ(form.layout.description, "Сопла нагреты до заданной температуры.");
  EXPECT_EQ(form.buttons, (std::vector<Button>{{Cancel(), true, "cancel"}, {Finish(), false, "finish"}}));
  EXPECT_FALSE(done_.load());

  // A new target while heated: sent, and back to heating.
  printer->ClearEvents();
  Press(n, "input_field:tool_1:200");
  form = NextForm(n, &seen);
  EXPECT_EQ(form.layout.subtitle, "Нагрев");
  EXPECT_EQ(recording::Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=200"});
  Heater(t1, 196, 200);
  form = NextForm(n, &seen);
  ASSERT_EQ(form.layout.subtitle, "Готово");

  printer->ClearEvents();
  Press(n, "finish");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(recording::Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=" + t0.substr(9) + " TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=0"}));
}

TEST_F(HeatingTest, NozzleHeatupSwitchesOffOnCancelAndOnARefusedLine) {
  Idle();
  const std::string t0 = Section(0), t1 = Section(1);
  const Events off = {"line: SET_HEATER_TEMPERATURE HEATER=" + t0.substr(9) + " TARGET=0",
                      "line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=0"};
  {
    NozzleHeatup n;
    std::int64_t seen = 1;
    Begin(n);
    (void)NextForm(n, &seen);
    Press(n, "input_field:tool_1:180");
    (void)NextForm(n, &seen);
    Press(n, "continue");
    (void)NextForm(n, &seen);
    printer->ClearEvents();
    Press(n, "cancel");
    ASSERT_TRUE(Finished());
    EXPECT_EQ(recording::Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"), off);
  }
  {
    // The motion host refuses tool 1's target: the run ends and tool 0 is off again.
    printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
      if (line.find("TARGET=190") != std::string_view::npos) return common::Error("refused");
      return std::nullopt;
    });
    NozzleHeatup n;
    std::int64_t seen = 1;
    Begin(n);
    (void)NextForm(n, &seen);
    Press(n, "input_field:tool_0:200");
    (void)NextForm(n, &seen);
    Press(n, "input_field:tool_1:190");
    (void)NextForm(n, &seen);
    printer->ClearEvents();
    Press(n, "continue");
    ASSERT_TRUE(Finished());
    EXPECT_EQ(recording::Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"),
              recording::Concat({{"line: SET_HEATER_TEMPERATURE HEATER=" + t0.substr(9) + " TARGET=200",
                                  "line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=190"},
                                 off}));
  }
}

// A motion host that restarted has lost the targets (they read 0), is not ready, or
// reports no nozzle for a while: the heat-up fails in the user's words instead of
// showing "heating" for ever, sends no target again, and its nozzles are switched off.
TEST_F(HeatingTest, NozzleHeatupFailsWhenItsTargetsAreLostOrItsNozzlesGoUnread) {
  Idle();
  const std::string t0 = Section(0), t1 = Section(1);
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    const char* failure;
  };
  const Case cases[] = {
      {"targets lost", [&] { Heater(t0, 30, 0); }, [] {},
       "Нагрев сопел прерван: нагрев сопла 1 отключён (задано 200 °C, сейчас 0 °C)."},
      {"host not ready", [&] { printer->SetObject("webhooks", {{"state", "startup"}}); },
       [&] { printer->SetObject("webhooks", {{"state", "ready"}}); }, "Нагрев сопел прерван: принтер не готов (startup)."},
      {"nozzles unread", [&] { printer->FailHeaters(common::Error("state module unreachable")); },
       [&] { printer->FailHeaters(std::nullopt); }, "Нагрев сопел прерван: нет связи с принтером."},
  };
  for (const Case& c : cases) {
    Heater(t0, 25, 0);
    NozzleHeatup n;
    std::int64_t seen = 1;
    Begin(n);
    (void)NextForm(n, &seen);
    Press(n, "input_field:tool_0:200");
    (void)NextForm(n, &seen);
    Press(n, "continue");
    const FullForm heating = NextForm(n, &seen);
    ASSERT_EQ(heating.layout.subtitle, "Нагрев") << c.name;
    printer->ClearEvents();
    c.fault();
    const bool ended = Finished();
    c.mend();
    if (!ended) {
      ADD_FAILURE() << c.name << ": the run still waits";
      Press(n, "cancel");
      ASSERT_TRUE(Finished());
      continue;
    }
    EXPECT_TRUE(failed_.load()) << c.name;
    EXPECT_EQ(failure_, c.failure) << c.name;
    EXPECT_EQ(recording::Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"),
              (Events{"line: SET_HEATER_TEMPERATURE HEATER=" + t0.substr(9) + " TARGET=0",
                      "line: SET_HEATER_TEMPERATURE HEATER=" + t1.substr(9) + " TARGET=0"}))
        << c.name << ": nothing sent again, the nozzles off at the end";
  }
}

// ---- DisableHeaters ---------------------------------------------------------------------

// A bed heat manager that refuses every target.
class RefusingBedManager final : public gcode_handling::services::TableHeatManagerApiClient {
 public:
  common::Result<gcode_handling::services::TableHeaterState> GetState() override {
    return common::Fail(common::Error("bed manager down"));
  }
  common::Status SetTemperature(int) override { return common::Fail(common::Error("bed manager down")); }
  common::Result<double> SetTemperatureImmediately(int) override {
    return common::Fail(common::Error("bed manager down"));
  }
};

// The notice tells what came of the shut-off: whatever was left on shows and fails the
// run (the runner records it), and the start request is still answered with the page.
TEST_F(HeatingTest, DisableHeatersShowsAndFailsWhatItCouldNotSwitchOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* subtitle;
    bool fails;
    Events sent;
  };
  const auto lib = L()->Lib();
  const auto bed_manager = lib->TableHeatManager;
  const Case cases[] = {
      {"all off", [this] { Idle(); }, "Нагреватели отключены", false, kHeatersOff},
      {"the playback cannot be asked: what is reached goes off", [this] { NoPlayer(); }, "Нагреватели отключены",
       false, kHeatersOff},
      {"the bed target refused",
       [this, lib] {
         Idle();
         lib->TableHeatManager = std::make_shared<RefusingBedManager>();
       },
       "Нагреватели не отключены", true, {"line: TURN_OFF_HEATERS"}},
      {"the shut-off line refused",
       [this] {
         Idle();
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "TURN_OFF_HEATERS") return common::Error("Printer is shutdown");
           return std::nullopt;
         });
       },
       "Нагреватели не отключены", true, kHeatersOff},
  };
  for (const Case& c : cases) {
    c.arrange();
    DisableHeaters d;
    bool failed = false;
    const Events sent = During([&] {
      try {
        d.Start(L());
      } catch (...) {
        failed = true;
      }
    });
    lib->TableHeatManager = bed_manager;
    printer->SetFailure({});
    EXPECT_EQ(failed, c.fails) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
    auto t = d.GetServiceUiTracker();
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_TRUE(t->IsReady()) << c.name << ": the start request is answered with this page";
    const Layout page = t->GetCurrentLayout();
    EXPECT_EQ(page.type, LayoutNotify) << c.name;
    EXPECT_EQ(page.title, "Нагреватели") << c.name;
    EXPECT_EQ(page.subtitle, c.subtitle) << c.name;
    if (c.fails) {
      EXPECT_FALSE(page.description.empty()) << c.name << ": the page says why";
    }
  }
}

}  // namespace
}  // namespace varnod::modules::services::heating
