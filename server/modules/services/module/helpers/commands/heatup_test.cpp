// The heat-up wait: how often it reads the heaters, how soon it sees "cancel", and the
// stage progress of the profile heat-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::StepsTest;
namespace gh = gcode_handling;
namespace recording = gcode_handling::recording;

// The motion-host state as the library reads it, counting the heater reads and letting
// the test act at given (fake) times. `script`, when set, says what each read gives: a
// failed read, one without any heater (the state of a motion host that restarts), or
// the printer's state.
class CountingState final : public gh::services::HwInteractionApiClient {
 public:
  enum Read { kInner, kFails, kHeaterMissing };
  CountingState(std::shared_ptr<gh::services::HwInteractionApiClient> inner, std::function<void()> on_read)
      : inner_(std::move(inner)), on_read_(std::move(on_read)) {}
  common::Result<gh::services::HeatersData> GetHeatersState() override {
    ++reads;
    on_read_();
    switch (script ? script(reads) : kInner) {
      case kFails: return common::Fail(common::kGenericError, "state module unreachable");
      case kHeaterMissing: return gh::services::HeatersData{};
      case kInner: break;
    }
    return inner_->GetHeatersState();
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return inner_->GetObjects(names);
  }
  int reads = 0;
  std::function<Read(int)> script;

 private:
  std::shared_ptr<gh::services::HwInteractionApiClient> inner_;
  std::function<void()> on_read_;
};

// The heater watchdog as the library asks it for the sensor types, counting the asks.
class CountingWatchdog final : public gh::services::HeaterSensorWatchDogLocalApiClient {
 public:
  explicit CountingWatchdog(std::shared_ptr<gh::services::HeaterSensorWatchDogLocalApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override {
    ++asks;
    if (!inner_) return std::map<std::string, hwdata::HeaterType>{};
    return inner_->GetHeatersState();
  }
  int asks = 0;

 private:
  std::shared_ptr<gh::services::HeaterSensorWatchDogLocalApiClient> inner_;
};

class HeatUpTest : public StepsTest {
 protected:
  // Installs the counter; `on_read` runs at every heater read with the fake time since
  // the start.
  CountingState& Count(std::function<void(common::Clock::Duration)> on_read) {
    const auto start = clock.Now();
    if (!original_) original_ = lib->HWInteractionAPI;
    auto state = std::make_shared<CountingState>(original_,
                                                 [this, start, on_read] { on_read(clock.Now() - start); });
    lib->HWInteractionAPI = state;
    return *state;
  }
  void Temperature(const std::string& heater, double t) {
    auto h = printer->Heater(heater);
    h.Temperature = t;
    printer->SetHeater(heater, h);
  }
  common::Clock::Duration Elapsed(common::Clock::TimePoint since) const { return clock.Now() - since; }

  ServiceUiTracker tracker;
  std::shared_ptr<gh::services::HwInteractionApiClient> original_;
};

TEST_F(HeatUpTest, TheWaitReadsTheHeatersOncePerReportNotHundredsOfTimesASecond) {
  // The nozzle reaches its target after one minute.
  CountingState& state = Count([this](common::Clock::Duration since) {
    if (since >= 60s) Temperature("extruder tool_0", 200);
  });
  const auto start = clock.Now();
  EXPECT_FALSE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, true));
  EXPECT_EQ(state.reads, 60 * 4 + 1) << "one read per 250 ms report";
  EXPECT_LT(Elapsed(start), 60s + kHeaterReportPeriod);
}

// The target within the heater's sensor range is worked out once for a wait: each ask of
// the watchdog is a request and a line in the log, and the range does not change while
// the heater heats. A target the motion host does not report yet is set, once.
TEST_F(HeatUpTest, TheSensorRangeIsAskedOncePerWait) {
  const auto original = lib->HeaterSensorWD;
  for (const bool preset : {true, false}) {
    auto h = printer->Heater("extruder tool_0");
    h.Temperature = 20;
    h.Target = preset ? 200 : 0;
    printer->SetHeater("extruder tool_0", h);
    auto watchdog = std::make_shared<CountingWatchdog>(original);
    lib->HeaterSensorWD = watchdog;
    CountingState& state = Count([this](common::Clock::Duration since) {
      if (since >= 60s) Temperature("extruder tool_0", 200);
    });
    const Events sent = During([&] { EXPECT_FALSE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, true)); });
    EXPECT_EQ(state.reads, 60 * 4 + 1) << preset;
    EXPECT_EQ(watchdog->asks, preset ? 1 : 2) << "the range for the wait" << (preset ? "" : " and for the one set");
    EXPECT_EQ(recording::Count(sent, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"), preset ? 0u : 1u)
        << ::testing::PrintToString(sent);
  }
  lib->HeaterSensorWD = original;
}

TEST_F(HeatUpTest, CancelEndsTheWaitAtOnce) {
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}, {"Go", false, "continue"}});
  common::Clock::TimePoint answered{};
  // "continue" is used up and ignored; "cancel" comes 5 s in, between two reads.
  CountingState& state = Count([&](common::Clock::Duration since) {
    if (since == 1s) tracker.SendInteraction("continue", tracker.GetUpdateID());
    if (since == 5s) {
      answered = clock.Now();
      tracker.SendInteraction("cancel", tracker.GetUpdateID());
    }
  });
  EXPECT_TRUE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, true));
  EXPECT_EQ(state.reads, 21);
  EXPECT_LE(Elapsed(answered), kAnswerPollPeriod);
  EXPECT_FALSE(tracker.PollUserInput()) << "the answers are used up";

  tracker.SendInteraction("cancel", tracker.GetUpdateID());
  EXPECT_TRUE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, true));
  EXPECT_EQ(state.reads, 21) << "a cancel waiting before the wait reads nothing";
}

TEST_F(HeatUpTest, TheUpperBoundAndTheToleranceDecideWhenATargetIsReached) {
  struct Case {
    double temperature;
    bool upper;
    bool reached;
  };
  for (const Case& c : std::vector<Case>{{195.5, true, true}, {195, true, false}, {204.5, true, true},
                                         {205, true, false}, {260, false, true}}) {
    Temperature("extruder tool_0", c.temperature);
    int reads = 0;
    Count([&](common::Clock::Duration) {
      if (++reads > 1) Temperature("extruder tool_0", 200);
    });
    EXPECT_FALSE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, c.upper));
    EXPECT_EQ(reads, c.reached ? 1 : 2) << c.temperature << (c.upper ? " with" : " without") << " upper bound";
  }
}

TEST_F(HeatUpTest, AHeaterThatCannotBeReadFailsTheRunAfterABoundedRunOfReads) {
  constexpr int kBound = kHeaterReadFailuresInARow;
  struct Case {
    const char* name;
    std::function<CountingState::Read(int)> script;
    std::optional<int> fails_at;  // the read at which the run fails; none: the target is reached
  };
  using Read = CountingState::Read;
  const std::vector<Case> cases = {
      {"every read fails", [](int) { return Read::kFails; }, kBound},
      {"the heater is missing from every read", [](int) { return Read::kHeaterMissing; }, kBound},
      // A restart's gap, one read short of the bound, then the heater reports again.
      {"a gap just short of the bound", [](int n) { return n < kBound ? Read::kFails : Read::kInner; }, std::nullopt},
      // Reads that come back in between start the count again.
      {"gaps with reads between them",
       [](int n) { return n > 3 * kBound || n % kBound == 0 ? Read::kInner : Read::kFails; }, std::nullopt},
  };
  for (const Case& c : cases) {
    Temperature("extruder tool_0", 20);
    CountingState* state = nullptr;
    state = &Count([&](common::Clock::Duration) {
      if (state->reads == 5 * kBound) Temperature("extruder tool_0", 200);
      // Without a bound the wait would go on: the user ends it long after.
      if (state->reads == 10 * kBound) tracker.SendInteraction("cancel", tracker.GetUpdateID());
    });
    state->script = c.script;
    tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
    const auto start = clock.Now();
    try {
      EXPECT_FALSE(HeatUpOrCancel(L(), tracker, "extruder tool_0", 200, true)) << c.name;
      EXPECT_FALSE(c.fails_at) << c.name << ": no failure";
    } catch (const common::RaisedError& e) {
      ASSERT_TRUE(c.fails_at) << c.name << ": " << e.error().Message();
      EXPECT_TRUE(e.error().Is(kHeaterUnreadable)) << c.name;
      EXPECT_EQ(state->reads, *c.fails_at) << c.name;
      EXPECT_EQ(clock.Now() - start, (*c.fails_at - 1) * kHeaterReportPeriod) << c.name;
      EXPECT_NE(e.error().Message().find("extruder tool_0"), std::string::npos) << e.error().Message();
    }
  }
}

TEST_F(HeatUpTest, ProfileHeatUpProgressStaysWithinTheStageAndGrows) {
  tracker.SetStagesAmount(3);
  tracker.SetStage(1);
  std::vector<double> seen;
  auto record = [&] {
    const auto p = tracker.GetProgress();
    if (p && (seen.empty() || seen.back() != p->current_stage_progress)) seen.push_back(p->current_stage_progress);
  };
  // Every heater is at the target the test expects, read after read.
  Temperature("heater_bed", 60);
  Temperature("extruder tool_0", 240);
  Temperature("extruder tool_1", 230);
  Count([&](common::Clock::Duration) { record(); });
  const ProfileMap profiles = GetAllProfiles({0}, mrdq->MaterialProfiles());
  const Events sent = During([&] { EXPECT_FALSE(HeatUpFromProfiles(profiles, 60, tracker, L(), false, true)); });
  record();
  // Bed, tool 0, tool 1: thirds of the stage, never above the whole.
  ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_DOUBLE_EQ(seen[0], 0);
  EXPECT_NEAR(seen[1], 100.0 / 3, 1e-9);
  EXPECT_NEAR(seen[2], 200.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(seen[3], 100);
  EXPECT_EQ(tracker.GetProgress()->current_stage, 1) << "the stage itself is the procedure's";
  EXPECT_EQ(recording::Matching(sent, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=230"}))
      << "both targets are set before the first wait: the other tool at its own extraction temperature";
}

TEST_F(HeatUpTest, ProfileHeatUpCancelledAtTheBedHeatsNoTool) {
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
  tracker.SendInteraction("cancel", tracker.GetUpdateID());
  const Events sent = During([&] {
    EXPECT_TRUE(HeatUpFromProfiles(GetAllProfiles({0}, mrdq->MaterialProfiles()), 60, tracker, L(), true, false));
  });
  EXPECT_EQ(recording::Count(sent, "line: SET_HEATER_TEMPERATURE"), 0u);

  // Without a bed, extraction temperature for the selected tool, 0 for the other.
  Temperature("extruder tool_0", 230);
  tracker.SetFullForm(Layout{}, {{"Cancel", false, "cancel"}});
  const Events tools = During([&] {
    EXPECT_FALSE(HeatUpFromProfiles(GetAllProfiles({0}, mrdq->MaterialProfiles()), 0, tracker, L(), true, false));
  });
  EXPECT_EQ(recording::Matching(tools, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=230",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
}

// A profile temperature the nozzle cannot work at is refused before anything heats, the
// bed included: the wait wants the nozzle within 5 °C of it and would hold the run for
// ever (0 °C, or below the room), or the heater cannot get there (above its sensor's
// range). The page names the nozzle, the profile and the temperature, and the run ends
// on its "finish".
TEST_F(HeatUpTest, ProfileTemperaturesTheNozzleCannotWorkAtAreRefusedBeforeAnythingHeats) {
  const std::string profile = gh::mrdq::testing::TestMaterial().Name;
  struct Case {
    const char* name;
    int temperature;
    bool extract;
    const char* sensor;  // tool 1's sensor type
    std::string subtitle;
    std::string description;
  };
  const Case cases[] = {
      {"printing at 0", 0, false, "PT1000", "Температура сопла не задана",
       "Сопло 2: в профиле «" + profile + "» температура печати 0 °C. Задайте её в профиле и запустите процедуру снова."},
      {"extraction missing", 0, true, "PT1000", "Температура сопла не задана",
       "Сопло 2: в профиле «" + profile +
           "» температура извлечения 0 °C. Задайте её в профиле и запустите процедуру снова."},
      {"below the room", 10, false, "PT1000", "Температура сопла недопустима",
       "Сопло 2: в профиле «" + profile +
           "» температура печати 10 °C, а сопло работает от 60 до 500 °C. Исправьте её в профиле и запустите "
           "процедуру снова."},
      {"below the floor", 59, true, "PT1000", "Температура сопла недопустима",
       "Сопло 2: в профиле «" + profile +
           "» температура извлечения 59 °C, а сопло работает от 60 до 500 °C. Исправьте её в профиле и запустите "
           "процедуру снова."},
      {"above the sensor's range", 260, false, "PT500", "Температура сопла недопустима",
       "Сопло 2: в профиле «" + profile +
           "» температура печати 260 °C, а сопло работает от 60 до 250 °C. Исправьте её в профиле и запустите "
           "процедуру снова."},
  };
  for (const Case& c : cases) {
    recording::PrinterState state = State();
    state.sensor_types["extruder tool_1"] = c.sensor;
    WithState(state);
    ChangeMaterial(1, [&](auto& p) { (c.extract ? p.ExtractMaterialTemp : p.ExtruderTemp) = c.temperature; });
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, "Процедура", "Подготовка"),
                        {{"Cancel", false, "cancel"}});
    const ProfileMap profiles = GetAllProfiles({1}, mrdq->MaterialProfiles());
    std::atomic<bool> refused{false};
    printer->ClearEvents();
    std::thread run([&] { refused = HeatUpFromProfiles(profiles, 60, tracker, L(), c.extract, true); });
    bool shown = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !shown && std::chrono::steady_clock::now() < deadline;) {
      shown = tracker.GetFullForm().layout.type == LayoutNotify;
      if (!shown) std::this_thread::sleep_for(1ms);
    }
    const FullForm page = tracker.GetFullForm();
    if (shown) tracker.SendInteraction("finish", page.id);
    run.join();
    ChangeMaterial(1, [](auto& p) { p = gh::mrdq::testing::TestMaterial(); });
    ASSERT_TRUE(shown) << c.name;
    EXPECT_TRUE(refused) << c.name;
    EXPECT_EQ(page.layout.title, "Процедура") << c.name;
    EXPECT_EQ(page.layout.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(page.layout.description, c.description) << c.name;
    ASSERT_EQ(page.buttons.size(), 1u) << c.name;
    EXPECT_EQ(page.buttons[0].id, "finish") << c.name;
    EXPECT_EQ(printer->Events(), Events{}) << c.name << ": nothing heats, the bed neither";
  }

  // The edges of the range are worked at.
  for (const int temperature : {60, 250}) {
    recording::PrinterState state = State();
    state.sensor_types["extruder tool_1"] = "PT500";
    WithState(state);
    ChangeMaterial(1, [&](auto& p) { p.ExtruderTemp = temperature; });
    EXPECT_FALSE(FindUnworkableNozzle(GetAllProfiles({1}, mrdq->MaterialProfiles()), L(), false)) << temperature;
  }
  ChangeMaterial(1, [](auto& p) { p = gh::mrdq::testing::TestMaterial(); });
}

}  // namespace
}  // namespace varnod::modules::services::commands
