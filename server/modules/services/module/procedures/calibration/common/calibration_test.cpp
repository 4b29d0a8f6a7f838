// The calibrations' shared steps: Start's wrapping by print state, the template-print
// form's poll and adjust rules at the bounds, the start of and the wait for a template
// print against the playback's HTTP interface (scripted on the module farm), and the
// filament check before it.
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/modules/helpers/filament_control_helper/testing/recording_fc_helper.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using sim::module_farm::Reply;

const localization::Localization& Locale() { return *localization::GetCurrentLocale(); }

// ---- Start ------------------------------------------------------------------------------

class StartTest : public StepsTest {
 protected:
  StartTest() { Homed("xyz", 10, 20, 30); }
};

TEST_F(StartTest, ThePrintCheckStopsOnlyWhileThePlaybackReportsAPrint) {
  struct Case {
    const char* name;
    common::Json status;  // null: no playback at all
    bool print_check;
    bool runs;
  };
  const Case cases[] = {
      {"idle", {{"is_playing", false}}, true, true},
      {"printing", {{"is_playing", true}}, true, false},
      {"paused", {{"is_playing", true}, {"is_paused", true}}, true, false},
      {"no playback", nullptr, true, true},
      {"printing, no check", {{"is_playing", true}}, false, true},
  };
  for (const Case& c : cases) {
    if (c.status.is_null()) {
      NoPlayer();
    } else {
      SetStatus(c.status);
    }
    RunState run;
    bool ran = false;
    const bool started = RunStart(run, L(), {.print_check = c.print_check}, [&] { ran = true; });
    EXPECT_EQ(ran, c.runs) << c.name;
    EXPECT_EQ(started, c.runs) << c.name;
    EXPECT_EQ(run.Tracker(), nullptr) << c.name << ": no fresh form was asked for";
  }
}

TEST_F(StartTest, TheFreshFormComesBeforeTheBodyAndTheParkingAfterIt) {
  Idle();
  const Events parking = During([&] { commands::ServiceToolheadParking(L()); });
  ASSERT_FALSE(parking.empty());
  RunState run;
  std::shared_ptr<ServiceUiTracker> seen;
  Events during_body;
  const Events all = During([&] {
    RunStart(run, L(), {.print_check = true, .fresh_form = true, .park = true}, [&] {
      seen = run.Tracker();
      during_body = printer->Events();
    });
  });
  EXPECT_NE(seen, nullptr);
  EXPECT_NE(run.Locale(), nullptr);
  EXPECT_TRUE(during_body.empty()) << "nothing moves before the body";
  EXPECT_EQ(all, parking);

  const Events unparked = During([&] { RunStart(run, L(), {.fresh_form = true}, [] {}); });
  EXPECT_TRUE(unparked.empty());
  EXPECT_NE(run.Tracker(), seen) << "each run gets its own tracker";
}

// ---- the nozzle-press rule ---------------------------------------------------------------

// ---- heaters and fan put back ------------------------------------------------------------

class HeatRestoreTest : public StepsTest {
 protected:
  HeatRestoreTest() {
    Idle();
    printer->SetHeater("extruder tool_0", {180, 200});
    printer->SetHeater("extruder tool_1", {25, 0});
    printer->SetHeater("heater_bed", {60, 60});
    printer->SetObject("fan", {{"speed", 0.4}});
  }
  // What a procedure leaves raised.
  void Raise() {
    for (const char* heater : {"extruder tool_0", "extruder tool_1"}) printer->SetHeater(heater, {25, 240});
    printer->SetHeater("heater_bed", {25, 90});
  }
};

TEST_F(HeatRestoreTest, HeatersAndTheFanGoBackToWhatTheyWereEvenPastARefusedLine) {
  {
    HeatRestore heat(L(), "[test]");
    Raise();
    // The first nozzle's line is refused as the services queue refuses one: raised.
    printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
      if (what.find("HEATER=tool_0") != std::string_view::npos) throw common::Panic("refused");
      return std::nullopt;
    });
    printer->ClearEvents();
  }
  printer->SetFailure({});
  const std::vector<common::Error> failures = commands::TakeEndStepFailures();
  ASSERT_EQ(failures.size(), 1u) << "the refused line fails the run";
  EXPECT_EQ(failures[0].Message(), "refused");
  EXPECT_EQ(printer->Heater("extruder tool_0").Target, 240) << "the refused one";
  EXPECT_EQ(printer->Heater("extruder tool_1").Target, 0);
  EXPECT_EQ(printer->Heater("heater_bed").Target, 60);
  EXPECT_EQ(gcode_handling::recording::Matching(printer->Events(), "line: M106"), Events{"line: M106 S102"});
}

// A template print that fails leaves the intake fan at the print's share: the chamber
// fans the printer has go back as well; one it does not have gets no line.
TEST_F(HeatRestoreTest, TheChamberFansThePrinterHasGoBackToo) {
  printer->SetObject("fan_generic intake", {{"speed", 0.0}});
  {
    HeatRestore heat(L(), "[test]");
    printer->ClearEvents();
  }
  EXPECT_TRUE(commands::TakeEndStepFailures().empty());
  EXPECT_EQ(gcode_handling::recording::Matching(printer->Events(), "line: SET_FAN_SPEED"),
            Events{"line: SET_FAN_SPEED FAN=\"intake\" SPEED=0.000000"});
  EXPECT_EQ(gcode_handling::recording::Matching(printer->Events(), "line: M106"), Events{"line: M106 S102"});
}

TEST_F(HeatRestoreTest, APausedPrintKeepsItsHeatersOnlyTheFanIsPutBack) {
  SetStatus(common::Json{{"is_playing", true}, {"is_paused", true}});
  HeatRestore heat(L(), "[test]");
  EXPECT_TRUE(heat.Targets().empty());
  Raise();
  printer->ClearEvents();
  heat.Restore();
  EXPECT_EQ(printer->Events(), Events{"line: M106 S102"});
}

TEST_F(HeatRestoreTest, UnreadableHeatersAndFanCountAsOff) {
  printer->FailHeaters(common::Error("state module down"));
  printer->SetObject("fan", common::Json::object());
  HeatRestore heat(L(), "[test]");
  printer->FailHeaters(std::nullopt);
  EXPECT_EQ(heat.Targets(), (std::map<std::string, int>{{"extruder tool_0", 0}, {"extruder tool_1", 0}, {"heater_bed", 60}}))
      << "the bed's target is the one asked of the bed heat manager";
  EXPECT_EQ(heat.FanSpeed(), 0);
}

TEST(NozzlePressRule, StepsAreClampedToHalfAMillimetreWithoutDrift) {
  struct Case {
    double current, step, value, sent;
  };
  const Case cases[] = {
      {0, 0.01, 0.01, 0.01},     {0.495, 0.01, 0.5, 0.005}, {0.5, 0.01, 0.5, 0},
      {-0.5, -0.01, -0.5, 0},    {-0.495, -0.01, -0.5, -0.005}, {0.7, -0.01, 0.5, 0},
      {0.49, 0.01, 0.5, 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ClampZOffset(c.current + c.step), c.value, 1e-9) << c.current << " + " << c.step;
    EXPECT_NEAR(ClampedStep(c.current, c.step), c.sent, 1e-9) << c.current << " + " << c.step;
  }
  double z = 0;
  for (int i = 0; i < 50; ++i) z = ClampZOffset(z + 0.01);
  EXPECT_EQ(z, 0.5) << "fifty steps reach the bound exactly, so \"+0.01\" is disabled there";
  EXPECT_EQ(ClampedStep(z, 0.01), 0.0);
  EXPECT_EQ(ParseStep("-0.01"), -0.01);
  EXPECT_EQ(ParseStep("0.01"), 0.01);
  EXPECT_EQ(ParseStep("continue"), std::nullopt);
  EXPECT_EQ(ParseStep("0.01x"), std::nullopt);
  EXPECT_EQ(ParseStep(""), std::nullopt);
  EXPECT_EQ(ParseStep("nan"), std::nullopt);
}

// ---- the template-print form ----------------------------------------------------------------

// What the playback does with a live adjustment: it stores the new value (the form never
// writes "z_offset" itself).
class StoringAdjuster final : public ZOffsetAdjuster {
 public:
  explicit StoringAdjuster(storage::Storage& store) : store_(store) {}
  common::Status SendZOffsetAdjust(double delta) override {
    sent.push_back(delta);
    if (fail) return common::Fail(common::Error("playback away"));
    return store_.SaveZOffset(store_.GetZOffset() + delta);
  }
  std::vector<double> sent;
  bool fail = false;

 private:
  storage::Storage& store_;
};

class TemplateFormTest : public ::testing::Test {
 protected:
  Layout Printing() { return fixed_layouts::Make(LayoutTemperature, "Template", "Printing", "Wait"); }
  // Presses `id` on the current form and polls once with `status`.
  bool PressAndPoll(const std::string& id, gcode_player::Status status = Idle()) {
    tracker.SendInteraction(id, tracker.GetUpdateID());
    return form->Poll(status);
  }
  static gcode_player::Status Idle() {
    gcode_player::Status s;
    s.is_playing = true;
    s.reading_id = "r";
    return s;
  }
  static gcode_player::Status Busy() {
    gcode_player::Status s = Idle();
    s.is_busy = true;
    return s;
  }
  double Shown() { return tracker.GetCurrentLayout().widget_data.at("current_adjust").get<double>(); }
  std::vector<std::string> Ids() { return ButtonIds(tracker.GetFullForm()); }
  void Make(bool first_layer_only) {
    form.emplace(tracker, Locale(), Printing(), adjuster, first_layer_only, store);
  }

  storage::Storage store;
  ServiceUiTracker tracker;
  StoringAdjuster adjuster{store};
  std::optional<TemplatePrintForm> form;
};

TEST_F(TemplateFormTest, TheNozzlePressIsOfferedOnceThePlaybackIsNotBusy) {
  Make(false);
  EXPECT_EQ(tracker.GetCurrentLayout(), Printing());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "!nozzle_press"})) << "busy until the first status says not";
  const auto id = tracker.GetUpdateID();
  EXPECT_FALSE(form->Poll(Busy()));
  EXPECT_EQ(tracker.GetUpdateID(), id) << "an unchanged status keeps the page, so presses on it stay valid";
  EXPECT_FALSE(form->Poll(Idle()));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "nozzle_press"}));
  EXPECT_FALSE(form->Poll(Busy()));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "!nozzle_press"}));
  EXPECT_FALSE(PressAndPoll("nozzle_press", Busy()));
  EXPECT_EQ(tracker.GetCurrentLayout(), Printing()) << "a disabled press opens no editor";
  EXPECT_TRUE(PressAndPoll("cancel", Busy()));
}

TEST_F(TemplateFormTest, TheGapEditorStepsWithinTheBoundsAndTheBoundButtonsAreDisabled) {
  ASSERT_TRUE(store.SaveZOffset(0.495));
  Make(false);
  ASSERT_FALSE(form->Poll(Idle()));
  ASSERT_FALSE(PressAndPoll("nozzle_press"));
  const FullForm editor = tracker.GetFullForm();
  EXPECT_EQ(editor.layout.type, LayoutDistanceEditor);
  EXPECT_EQ(editor.layout.title, "Template");
  EXPECT_EQ(editor.layout.subtitle, Locale().Services.NozzlePress.Adjust.Title);
  EXPECT_EQ(editor.layout.widget_data.at("title"), Locale().Services.NozzlePress.GapTitle);
  EXPECT_EQ(editor.layout.widget_data.at("slot"), 0);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "continue", "-0.01", "0.01"}));
  EXPECT_DOUBLE_EQ(Shown(), 0.495);

  ASSERT_FALSE(PressAndPoll("0.01"));
  ASSERT_EQ(adjuster.sent.size(), 1u);
  EXPECT_NEAR(adjuster.sent[0], 0.005, 1e-9) << "the target is clamped to 0.5";
  EXPECT_NEAR(Shown(), 0.5, 1e-9);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "continue", "-0.01", "!0.01"}));
  ASSERT_FALSE(PressAndPoll("0.01"));
  EXPECT_EQ(adjuster.sent.size(), 1u) << "nothing is sent for a step that changes nothing";

  ASSERT_TRUE(store.SaveZOffset(-0.5));
  ASSERT_FALSE(PressAndPoll("-0.01"));
  EXPECT_EQ(adjuster.sent.size(), 1u);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "continue", "!-0.01", "0.01"}));
  ASSERT_FALSE(PressAndPoll("0.01"));
  ASSERT_EQ(adjuster.sent.size(), 2u);
  EXPECT_NEAR(adjuster.sent[1], 0.01, 1e-9);

  ASSERT_FALSE(PressAndPoll("continue"));
  EXPECT_EQ(tracker.GetCurrentLayout(), Printing());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "nozzle_press"}));
}

TEST_F(TemplateFormTest, AFailedAdjustmentKeepsTheStoredValueAndStrayIdsAreIgnored) {
  Make(false);
  ASSERT_FALSE(form->Poll(Idle()));
  ASSERT_FALSE(PressAndPoll("0.01")) << "a step on the printing page does nothing";
  EXPECT_TRUE(adjuster.sent.empty());
  ASSERT_FALSE(PressAndPoll("nozzle_press"));
  adjuster.fail = true;
  ASSERT_FALSE(PressAndPoll("0.01"));
  EXPECT_EQ(adjuster.sent.size(), 1u);
  EXPECT_EQ(Shown(), 0.0) << "the page shows the stored value, which did not change";
  const auto id = tracker.GetUpdateID();
  ASSERT_FALSE(PressAndPoll("what"));
  EXPECT_EQ(tracker.GetUpdateID(), id);
  tracker.SendInteraction("cancel", id - 1);
  EXPECT_FALSE(form->Poll(Idle())) << "a press on an older page is dropped";
}

TEST_F(TemplateFormTest, WithFirstLayerPressOnlyTheEditorClosesWhenThePrintLeavesLayerZero) {
  ASSERT_TRUE(store.SaveCurrentLayer(0));
  Make(true);
  ASSERT_FALSE(form->Poll(Idle()));
  ASSERT_FALSE(PressAndPoll("nozzle_press"));
  EXPECT_EQ(tracker.GetCurrentLayout().type, LayoutDistanceEditor);
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  ASSERT_FALSE(form->Poll(Idle()));
  EXPECT_EQ(tracker.GetCurrentLayout(), Printing());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "!continue"}));
  ASSERT_FALSE(PressAndPoll("nozzle_press"));
  EXPECT_EQ(tracker.GetCurrentLayout(), Printing()) << "the press is offered no more";

  ASSERT_TRUE(store.SaveCurrentLayer(3));
  Make(false);
  ASSERT_FALSE(form->Poll(Idle()));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"cancel", "nozzle_press"})) << "without the flag any layer may press";
}

// ---- the temperatures a template prints at -----------------------------------------------------

// The template heats with "M104"/"M109" from the profiles: a first-layer or printing
// temperature under 60 °C (0 °C, below the room, just under the floor) is refused on the
// procedure's page naming the nozzle, the profile and the temperature, before anything
// is printed; 60 °C is printed at. Before, the playback's wait passed at once and the
// template extruded through a cold nozzle.
TEST_F(StepsTest, ATemplateIsNotPrintedAtAProfileTemperatureTheNozzleCannotWorkAt) {
  struct Case {
    int first_layer, print;
    std::string description;  // empty: printed at
  };
  const std::string refused = "Исправьте её в профиле и запустите процедуру снова.";
  const Case cases[] = {
      {0, 240, "Сопло 2: в профиле «PETG» температура первого слоя 0 °C. Задайте её в профиле и запустите процедуру снова."},
      {10, 240, "Сопло 2: в профиле «PETG» температура первого слоя 10 °C, а сопло работает от 60 до 500 °C. " + refused},
      {245, 59, "Сопло 2: в профиле «PETG» температура печати 59 °C, а сопло работает от 60 до 500 °C. " + refused},
      {0, 0, "Сопло 2: в профиле «PETG» температура первого слоя 0 °C. Задайте её в профиле и запустите процедуру снова."},
      {60, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_layer);
    SCOPED_TRACE(c.print);
    ChangeMaterial(1, [&](auto& p) {
      p.FlExtruderTemp = c.first_layer;
      p.ExtruderTemp = c.print;
    });
    ServiceUiTracker tracker;
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, "Калибровка", "Профили"), {{"Cancel", false, "cancel"}});
    printer->ClearEvents();
    std::atomic<bool> done{false}, result{false};
    std::thread run([&] {
      result = RefusedTemplateTemperatures(L(), tracker, {0, 1}, "Калибровка", "Завершить");
      done = true;
    });
    bool shown = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !done && !shown && std::chrono::steady_clock::now() < deadline;) {
      shown = tracker.GetFullForm().layout.type == LayoutNotify;
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const FullForm page = tracker.GetFullForm();
    if (shown) tracker.SendInteraction("finish", page.id);
    run.join();
    EXPECT_EQ(printer->Events(), Events{}) << "nothing heats or moves";
    if (c.description.empty()) {
      EXPECT_FALSE(result);
      EXPECT_FALSE(shown);
      continue;
    }
    EXPECT_TRUE(result);
    ASSERT_TRUE(shown);
    EXPECT_EQ(page.layout.title, "Калибровка");
    EXPECT_EQ(page.layout.subtitle, c.first_layer == 0 ? "Температура сопла не задана" : "Температура сопла недопустима");
    EXPECT_EQ(page.layout.description, c.description);
    EXPECT_EQ(ButtonIds(page), std::vector<std::string>{"finish"});
  }
}

// ---- the template print ---------------------------------------------------------------------

class TemplatePrintTest : public StepsTest {
 protected:
  TemplatePrintTest() : client(gcode_player::GCodePlayerApiClient{farm_->PortOf("gcode-player")}) {
    farm_->SetReply("gcode-player", "PUT", "/cancel", Reply{200, common::Json::object(), {}, {}});
    farm_->SetReply("gcode-player", "PUT", "/start", Reply{200, common::Json::object(), {}, {}});
  }
  static Reply Status(bool playing, std::string reading = "r") {
    return Reply{200, common::Json{{"is_playing", playing}, {"reading_id", std::move(reading)}}, {}, {}};
  }
  static Reply Unreadable() {
    return Reply{500, common::Json{{"initial_code", 500}, {"message", "busy"}}, {}, {}};
  }
  void Script(std::vector<Reply> replies) { ASSERT_TRUE(farm_->SetReplies("gcode-player", "POST", "/", std::move(replies))); }
  std::size_t Asked(const char* method, const char* path) { return farm_->Requests("gcode-player", method, path).size(); }

  PlayerClient client;
};

TEST_F(TemplatePrintTest, EveryTemplatePrintStartsWithoutThePostPrintNotice) {
  ASSERT_TRUE(StartTemplatePrint(client, {.path = "/tmp/x/template.mrdq", .disable_min_layer_time = true}));
  const auto starts = farm_->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(starts.size(), 1u);
  const common::Json body = common::Json::parse(starts[0].body);
  EXPECT_EQ(body.at("path"), "/tmp/x/template.mrdq");
  EXPECT_EQ(body.at("disable_postprint_notify"), true);
  EXPECT_EQ(body.at("disable_min_layer_time"), true);
  EXPECT_EQ(body.at("disable_end_routinez"), false);
}

// A single unreadable status used to end the wait: the options came back and the
// results were shown while the template still printed.
TEST_F(TemplatePrintTest, AnUnreadableStatusDoesNotEndTheWait) {
  Script({Status(true), Unreadable(), Unreadable(), Status(true), Status(false, "r"), Status(false, "")});
  int polled = 0;
  const auto ended = AwaitTemplatePrint(client, [&](const gcode_player::Status&) { return ++polled, false; }, clock);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_FALSE(ended->is_playing);
  EXPECT_EQ(polled, 3) << "each readable status of the running print, the one with the job still loaded too";
  EXPECT_EQ(Asked("POST", "/"), 6u);
  EXPECT_EQ(Asked("PUT", "/cancel"), 0u);
}

TEST_F(TemplatePrintTest, AStatusUnreadableForSecondsEndsTheWaitWithItsError) {
  Script({Status(true), Unreadable()});
  const auto ended = AwaitTemplatePrint(client, [](const gcode_player::Status&) { return false; }, clock);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Message().starts_with("read the template print status: ")) << ended.error().Message();
  EXPECT_GE(Asked("POST", "/"), 2u + kStatusReadGrace / kTemplatePollPeriod - 1);
}

TEST_F(TemplatePrintTest, ACancelFromTheFormIsSentAndARefusedOneDoesNotEndTheWait) {
  farm_->SetReply("gcode-player", "PUT", "/cancel",
                  Reply{500, common::Json{{"initial_code", 500}, {"message", "no"}}, {}, {}});
  Script({Status(true), Status(true), Status(true), Status(false, "")});
  const auto ended = AwaitTemplatePrint(client, [](const gcode_player::Status&) { return true; }, clock);
  ASSERT_TRUE(ended);
  EXPECT_EQ(Asked("PUT", "/cancel"), 3u) << "every later pass sends the cancel again";

  // The form asks once: a refused cancel is sent again until the playback takes it.
  ASSERT_TRUE(farm_->SetReplies("gcode-player", "PUT", "/cancel",
                                {Reply{500, common::Json{{"initial_code", 500}, {"message", "no"}}, {}, {}},
                                 Reply{200, common::Json::object(), {}, {}}}));
  Script({Status(true), Status(true), Status(true), Status(true), Status(false, "")});
  bool asked = false;
  const std::size_t before = Asked("PUT", "/cancel");
  const auto once = AwaitTemplatePrint(client, [&](const gcode_player::Status&) { return !std::exchange(asked, true); }, clock);
  ASSERT_TRUE(once);
  EXPECT_EQ(Asked("PUT", "/cancel") - before, 2u) << "the refused cancel was not sent again, or sent once taken";
}

// ---- filament ----------------------------------------------------------------------------

class FilamentCheckTest : public StepsTest {
 protected:
  FilamentCheckTest() {
    lib->FcHelpers = [this](const hwdata::Printer&, std::shared_ptr<zelto_gcode_queue::GCodeQueue>) {
      return sensors.NewHelper();
    };
  }
  static filament_control_helper::EncoderData Sensor(bool enabled, bool filament) {
    filament_control_helper::EncoderData d;
    d.Enabled = enabled;
    d.HasFilament = filament;
    return d;
  }
  filament_control_helper::RecordingFcHelpers sensors;
};

// The check used to stop at tool 0 and read the slip flag: with tool 0's slip check off
// an empty tool 1 went to print.
TEST_F(FilamentCheckTest, EachToolIsCheckedByItsOwnPresenceControl) {
  struct Case {
    const char* name;
    bool watch0, watch1;
    filament_control_helper::EncoderData sensor0, sensor1;
    std::optional<std::uint32_t> empty;
  };
  const Case cases[] = {
      {"tool 1 watched and empty", false, true, Sensor(true, true), Sensor(true, false), 1},
      {"tool 0 empty but not watched", false, true, Sensor(true, false), Sensor(true, true), std::nullopt},
      {"tool 0 watched and empty", true, true, Sensor(true, false), Sensor(true, false), 0},
      {"sensor switched off", true, true, Sensor(false, false), Sensor(true, true), std::nullopt},
      {"all loaded", true, true, Sensor(true, true), Sensor(true, true), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SetEncoderUsedInFrsState(0, c.watch0));
    ASSERT_TRUE(store.SetEncoderUsedInFrsState(1, c.watch1));
    ASSERT_TRUE(store.SetEncoderUsedInFssState(0, false));
    ASSERT_TRUE(store.SetEncoderUsedInFssState(1, false));
    sensors.SetData(0, c.sensor0);
    sensors.SetData(1, c.sensor1);
    auto helper = sensors.NewHelper();
    EXPECT_EQ(ToolWithoutFilament(store, *helper, 2), c.empty) << c.name;
  }
}

TEST_F(FilamentCheckTest, AnEmptyToolFailsTheRunNamingItsNozzle) {
  ASSERT_TRUE(store.SetEncoderUsedInFrsState(0, false));
  ASSERT_TRUE(store.SetEncoderUsedInFrsState(1, true));
  sensors.SetData(1, Sensor(true, false));
  std::string failure;
  try {
    CheckFilament(L(), Locale());
  } catch (const common::Panic& p) {
    failure = p.text();
  }
  const std::string& text = Locale().Services.PrintOffsetTemplate.ErrorNoFilament;
  EXPECT_EQ(failure, text.find("%d") == std::string::npos ? text : common::Sprintf(text, 2));
  EXPECT_EQ(sensors.Calls().back(), "close");

  sensors.SetData(1, Sensor(true, true));
  EXPECT_NO_THROW(CheckFilament(L(), Locale()));
}

}  // namespace
}  // namespace varnod::modules::services::calibration
