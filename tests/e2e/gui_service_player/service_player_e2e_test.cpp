// The touchscreen's service procedures as a user runs them: `varnod --gui` under a private
// Xvfb against the real `varnod --server` (its services module with the real procedures,
// its material profiles, settings and notification manager) and the real zelto on the
// simulated board of printer type 14, all in one private world (player_world.h). Through
// the remote test hook the taps go from the dashboard to the service menu (screen 7), a
// group (screen 8) and the procedure player (screen 9) with the window of each form:
// - the material load of nozzle 2 with its PLA profile: the nozzle heats to the
//   profile's temperature, the player waits for the filament until the board's sensor
//   sees it, feeds 100 mm (counted in steps of the extruder motor on the board) and ends
//   back on screen 8;
// - a preheat opened from a server notification;
// - the cleaner setup's distance editor, whose steps move the head;
// - the nozzle heat-up's parameter editor, whose typed value becomes the heater target.
// A picture of screens 7 and 8 and of every window met is kept in the test's output
// ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/led_manager/models/led_models.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/notification_manager/models/notify.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/gui_service_player/player_world.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Changed;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
using namespace e2e::service_player;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// Menu rows of screen 7 on type 14 (the root procedures and the groups in the menu's
// order) and rows of screen 8.
constexpr int kMaterialGroupRow = 1;
constexpr int kDiagnosticsGroupRow = 3;
constexpr int kLoadRow = 0;
constexpr int kNozzleHeatupRow = 1;

// The index of the form button with `id`; -1 when there is none.
int ButtonIndex(const svc::FullForm& f, const std::string& id) {
  for (std::size_t i = 0; i < f.buttons.size(); ++i) {
    if (f.buttons[i].id == id) return static_cast<int>(i);
  }
  return -1;
}
bool Enabled(const svc::FullForm& f, const std::string& id) {
  const int i = ButtonIndex(f, id);
  return i >= 0 && !f.buttons[static_cast<std::size_t>(i)].disabled;
}

double TargetOf(const std::string& heater) { return world::Target(heater); }

class ServicePlayer : public PlayerWorld {};

// The load takes longer than a minute on one form stream, so the player must keep its
// session to the last page. The feed is waited for without a look at the screen, longer
// than the test hook keeps an idle client: Gui() connects afresh after such a wait.
TEST_F(ServicePlayer, LoadingPlaIntoNozzleTwoHeatsWaitsForTheSensorAndFeeds) {
  const auto locale = varnod::modules::localization::GetCurrentLocale();
  const auto& load = locale->Services.LoadFilament;
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  // Nozzle 2's presence control is on and its sensor sees no filament yet.
  const auto [set, why] = e2e::Call(kSettingsPort, "POST", "/apply_setting",
                                    Json{{"Key", "enc_used_1_used_in_frs"}, {"Value", true}});
  ASSERT_EQ(set, 200) << why.dump();
  ASSERT_EQ(world_.Board().Control(std::string("encoder ") + kTool1SensorPin + " magnet off"), "ok");
  // Its wheel turns with the filament that the shared extruder motor drives.
  ASSERT_EQ(world_.Board().Control(std::string("encoder ") + kTool1SensorPin + " follow " + kSharedExtruderStep + " " +
                                   std::to_string(1 / kExtruderStepsPerMm)),
            "ok");

  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGui(screen));
  KeepScreenshot("standby", screen);
  ASSERT_NO_FATAL_FAILURE(OpenServiceMenu(screen));
  ASSERT_NO_FATAL_FAILURE(OpenGroup(kMaterialGroupRow, screen, "screen_8_material"));
  const Bytes group_page = screen;

  // "Заправка материала" opens the player with the nozzle choice.
  ASSERT_TRUE(TapUntil(GroupRow(kLoadRow), [&] { return Running(); })) << GuiLog();
  const svc::FullForm choice = ShownForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutList; },
                                         screen, "window_1_list_nozzle_choice");
  EXPECT_EQ(choice.layout.title, "Выберите сопла для заправки материала") << "the material load runs";
  const int tool2 = ButtonIndex(choice, "tool_1");
  ASSERT_GE(tool2, 1) << Json(choice).dump();
  ASSERT_TRUE(TapUntil(ListRow(tool2), [&] {
    const auto f = Form();
    return f && f->layout.type == svc::LayoutFilamentSelector;
  })) << GuiLog();

  // The profile page names nozzle 2 alone; its profile is the starter PLA.
  const svc::FullForm profiles = ShownForm(
      [](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }, screen,
      "window_3_filament_selector");
  EXPECT_EQ(profiles.layout.widget_data.value("tools", Json()), Json::array({1})) << Json(profiles).dump();
  ASSERT_TRUE(TapUntil(kParamBottom, [&] {
    const auto f = Form();
    return f && f->layout.type == svc::LayoutTemperature;
  })) << GuiLog();

  // The nozzle heats to PLA's printing temperature while the temperature window shows it.
  ASSERT_TRUE(WaitFor([] { return TargetOf(kTool1) == 210; }, 60s)) << world::Heaters().dump();
  ASSERT_TRUE(WaitFor([] { return world::Heaters()[kTool1].value("temperature", 0.0) > 120; }, 120s))
      << world::Heaters().dump();
  screen = Settled();
  KeepScreenshot("window_0_temperature_heating", screen);

  // The insert page waits for the filament; the sensor seeing it turns the page.
  const std::string insert_title = common::Sprintf(load.InsertFilamentInPrintHead.Title, 2);
  const svc::FullForm insert = ShownForm([&](const svc::FullForm& f) { return f.layout.subtitle == insert_title; },
                                         screen, "window_0_temperature_insert_filament", 240s);
  ASSERT_EQ(insert.layout.type, svc::LayoutTemperature);
  EXPECT_GT(world::Heaters()[kTool1].value("temperature", 0.0), 200) << world::Heaters().dump();
  ASSERT_FALSE(WaitFor([&] {
    const auto f = Form();
    return !f || f->id != insert.id;
  }, 2s)) << "the page waits while the sensor is empty";
  const long from = world_.StepperPosition(kSharedExtruderStep).value_or(0);
  ASSERT_EQ(world_.Board().Control(std::string("encoder ") + kTool1SensorPin + " magnet on"), "ok");
  ShownForm([&](const svc::FullForm& f) { return f.id != insert.id && f.layout.subtitle != insert_title; }, screen,
            "window_0_temperature_feeding", 30s);

  // 100 mm of filament through the shared extruder motor, a millimetre a step (a loaded
  // machine takes minutes).
  const long feed = std::lround(100 * kExtruderStepsPerMm);
  long now = from;
  EXPECT_TRUE(WaitFor([&] {
    now = world_.StepperPosition(kSharedExtruderStep).value_or(from);
    return std::abs(std::abs(now - from) - feed) <= feed / 100;
  }, 600s)) << now - from << " steps of " << feed << "\n" << ServerLogTail();

  // The last page: "Завершить" ends the run and the player goes back to the group.
  const svc::FullForm last =
      ShownForm([](const svc::FullForm& f) { return Enabled(f, "finish"); }, screen, "window_0_temperature_done", 240s);
  ASSERT_EQ(ButtonIndex(last, "finish"), 1) << Json(last).dump();
  // The player is still up: it leaves only when its form stream ends, and says why.
  ASSERT_EQ(GuiLog().find("service player: leaving"), std::string::npos) << GuiLog();
  ASSERT_TRUE(TapUntil(kBottomRight, [&] { return Idle(); })) << GuiLog();
  EXPECT_TRUE(WaitFor([&] { return Changed(Settled(), group_page, 0, 56) < 2000; }, 30s))
      << "screen 8 of the material group again\n" << GuiLog();
  KeepScreenshot("screen_8_after_load", Settled());
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

TEST_F(ServicePlayer, APreheatOpenedFromAServerNotificationHeatsTheBed) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGui(screen));
  const Bytes standby = screen;

  // A producer's notification whose one button starts the preheat.
  varnod::modules::notification_manager::Notify note;
  note.Id = "e2e-preheat";
  note.Title = "Преднагрев";
  note.SubTitle = "Камера остыла";
  note.Description = "Включить преднагрев стола и камеры?";
  note.LedFX = varnod::modules::led_manager::SolidEffect({1.0, 1.0, 1.0}, 500);
  note.ResolveOptions = std::vector<varnod::modules::notification_manager::ResolveOption>{
      {"Включить", "services:preheat"}};
  const auto [queued, why] = e2e::Call(kNotificationsPort, "POST", "/", Json(note));
  ASSERT_EQ(queued, 200) << why.dump() << ReadFile(world::kLog);
  ASSERT_TRUE(WaitFor([&] { return Changed(Gui().Screen(), standby, 0, 56) > 20000; }, 30s))
      << "no notification card\n" << GuiLog();
  screen = Settled();
  KeepScreenshot("notification_preheat", screen);

  // The button resolves the notification and starts the preheat by its id; the player
  // shows its pages until it has switched the heaters on.
  bool kept = false;
  const auto started = [&] {
    if (!kept && Running()) {
      KeepScreenshot("window_0_temperature_preheat", Gui().Screen());
      kept = true;
    }
    return kept || TargetOf("heater_bed") > 0;
  };
  ASSERT_TRUE(TapUntil(kNoticeButton, started)) << GuiLog();
  EXPECT_TRUE(WaitFor([] { return TargetOf("heater_bed") > 0; }, 90s)) << world::Heaters().dump() << "\n" << GuiLog();
  EXPECT_TRUE(WaitFor([] {
    const auto [code, list] = e2e::Call(kNotificationsPort, "GET", "/");
    return code == 200 && list.is_array() && list.empty();
  }, 30s)) << "the notification is resolved";
  ASSERT_TRUE(WaitFor([&] { return Idle(); }, 60s));
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
  // The player leaves for the screen it came from.
  EXPECT_TRUE(WaitFor([&] { return Changed(Settled(), standby, 0, 56) < 20000; }, 30s)) << GuiLog();
  KeepScreenshot("after_preheat", Settled());
}

TEST_F(ServicePlayer, TheCleanerSetupsDistanceEditorStepsTheNozzleAlongX) {
  const auto locale = varnod::modules::localization::GetCurrentLocale();
  const varnod::hwdata::Printer printer = varnod::hwdata::PrinterFactories().at(14)();
  const varnod::hwdata::Point2D nominal = printer.Cleaners.at(0).Position;
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGui(screen));
  ASSERT_NO_FATAL_FAILURE(OpenServiceMenu(screen));
  // The cleaner group is the seventh row: four rows (296 px) up with a slow drag that
  // stops before the finger leaves (no fling), then on the third row's place.
  EXPECT_TRUE(Gui().Touch(0, 400, 456));
  for (int y = 450; y >= 160; y -= 6) {
    EXPECT_TRUE(Gui().Touch(1, 400, y));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(Gui().Touch(1, 400, 160));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Gui().Touch(2, 400, 160));
  screen = Settled();
  KeepScreenshot("screen_7_scrolled", screen);
  ASSERT_NO_FATAL_FAILURE(OpenGroup(2, screen, "screen_8_cleaner"));

  ASSERT_TRUE(TapUntil(GroupRow(0), [&] { return Running(); })) << GuiLog();
  const svc::FullForm choice = ShownForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutList; },
                                         screen, "window_1_list_cleaner_choice");
  EXPECT_EQ(choice.layout.title, locale->Services.CleanerPosition.SelectCleanerTitle) << "the cleaner setup runs";
  const int cleaner = ButtonIndex(choice, "cleaner_0");
  ASSERT_GE(cleaner, 1) << Json(choice).dump();
  ASSERT_TRUE(TapUntil(ListRow(cleaner), [&] {
    const auto f = Form();
    return f && f->layout.type == svc::LayoutDistanceEditor;
  })) << GuiLog();

  // "+0.1" (the right step button) three times: each step is a new page with the new
  // adjustment, and the head follows.
  for (int step = 1; step <= 3; ++step) {
    svc::FullForm page = ShownForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; },
                                   screen, step == 1 ? "window_2_distance_editor" : "");
    ASSERT_EQ(ButtonIndex(page, "0.1"), 3) << Json(page).dump();
    const double before = page.layout.widget_data.value("current_adjust", 0.0);
    ASSERT_TRUE(TapUntil(kPanelRight, [&] {
      const auto f = Form();
      return f && f->id != page.id && f->layout.widget_data.value("current_adjust", 0.0) > before + 0.05;
    })) << "step " << step << "\n" << GuiLog();
  }
  const svc::FullForm x_done = ShownForm(
      [](const svc::FullForm& f) {
        return f.layout.type == svc::LayoutDistanceEditor &&
               std::abs(f.layout.widget_data.value("current_adjust", 0.0) - 0.3) < 1e-6;
      },
      screen, "window_2_distance_editor_stepped");
  EXPECT_TRUE(WaitFor([&] {
    const Json head = world::Toolhead();
    return head.contains("position") && std::abs(head["position"][0].get<double>() - (nominal.X + 0.3)) < 1e-3;
  }, 60s)) << world::Toolhead().dump();

  // "Завершить" (bottom left on the X page) stores the offset and ends the run.
  ASSERT_EQ(ButtonIndex(x_done, "finish"), 0) << Json(x_done).dump();
  ASSERT_TRUE(TapUntil(kBottomLeft, [&] { return Idle(); })) << GuiLog();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

TEST_F(ServicePlayer, TheNozzleHeatupTakesTheTypedTemperatureFromTheParameterEditor) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGui(screen));
  ASSERT_NO_FATAL_FAILURE(OpenServiceMenu(screen));
  ASSERT_NO_FATAL_FAILURE(OpenGroup(kDiagnosticsGroupRow, screen, "screen_8_diagnostics"));
  ASSERT_TRUE(TapUntil(GroupRow(kNozzleHeatupRow), [&] { return Running(); })) << GuiLog();
  const svc::FullForm fields = ShownForm(
      [](const svc::FullForm& f) { return f.layout.type == svc::LayoutParamSelector; }, screen,
      "window_6_param_selector");
  ASSERT_EQ(fields.layout.title, "Нагрев сопел");
  ASSERT_GE(fields.layout.param_fields.size(), 2u);
  ASSERT_EQ(fields.layout.param_fields[0].id, "tool_0");

  // The first nozzle's row opens the numeric editor: "C", 6, 0 and the accept key send
  // the value, and the next page shows it.
  ASSERT_NO_FATAL_FAILURE(StepTo(ParamRow(0), screen, "numeric_editor_nozzle_1"));
  for (const Place key : {kKeypadClear, KeypadDigit(6), KeypadDigit(0)}) {
    Tap(key);
    std::this_thread::sleep_for(300ms);
  }
  KeepScreenshot("numeric_editor_nozzle_1_typed", Settled());
  const auto typed = [&] {
    const auto f = Form();
    return f && f->layout.type == svc::LayoutParamSelector && !f->layout.param_fields.empty() &&
           f->layout.param_fields[0].value == svc::ParamValue(std::int32_t{60});
  };
  ASSERT_TRUE(TapUntil(kKeypadAccept, typed)) << Json(services_.GetFullForm().value_or(svc::FullForm{})).dump()
                                              << "\n" << GuiLog();
  screen = Settled();
  KeepScreenshot("window_6_param_selector_typed", screen);

  // "Нагреть": the nozzle heats to 60 °C and the heated page lets the user finish.
  ASSERT_TRUE(TapUntil(kParamBottom, [&] {
    const auto f = Form();
    return f && f->layout.type == svc::LayoutTemperature;
  })) << GuiLog();
  EXPECT_TRUE(WaitFor([] { return TargetOf(world::kTool0) == 60; }, 30s)) << world::Heaters().dump();
  ShownForm([](const svc::FullForm& f) { return Enabled(f, "finish"); }, screen, "window_0_temperature_heated", 120s);
  ASSERT_TRUE(TapUntil(kBottomRight, [&] { return Idle(); })) << GuiLog();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

}  // namespace
