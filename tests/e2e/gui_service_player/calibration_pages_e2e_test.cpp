// The page that follows the pressure-advance calibration's template print, on the
// touchscreen: `varnod --gui` under a private Xvfb against the real printer server and
// zelto on the simulated board (player_world.h). From screen 7 the user starts the
// calibration and answers its start and profile pages; the template's print is ended at
// the server's playback once it plays, which hands over to the corner page as the
// print's end does. (A full print runs for minutes by the template's own times, and in
// this world its start routine stops it after about 14 s: the head has no load cell for
// the routine's calibration.) The user picks corner 3 with the page's arrows, confirms
// and finishes; the value lands in tool 1's material profile, through a named copy when
// the profile is a built-in one.
//
// The resonance calibration's measurement pages follow only a print that ran to its end
// (one that the playback ended shows the print's error page), and its template prints
// for over half an hour in the fast speed mode that the run forces: it has no case here.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/gui_service_player/player_world.h"
#include "tests/e2e/support/module_http.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::KeepScreenshot;
using e2e::WaitFor;
using namespace std::chrono_literals;
using namespace e2e::service_player;
namespace svc = varnod::modules::services;
using Clock = std::chrono::steady_clock;

// Screen 7 scrolled to its end: the pressure-advance row above the last (resonance) one.
constexpr Place kPressureAdvanceRow{400, 366};

// A notice window's buttons (type 9): the right one of two and the only one.
constexpr Place kNoticeRight{592, 420};
constexpr Place kNoticeOnly{400, 420};
// The string editor's "Сохранить".
constexpr Place kKeyboardSave{692, 108};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class CalibrationPages : public PlayerWorld {
 protected:
  // A template print heats the bed towards 180 °C first: this bed reaches 275 °C at full
  // power (the world's own stops at 125 °C, under the motion host's heating check).
  void HotBed() {
    const std::string bed = "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=250 tau=6";
    ASSERT_EQ(world_.Board().Control(bed), "ok");
  }

  // From standby to the last rows of screen 7.
  void OpenMenuEnd(Bytes& screen) {
    ASSERT_NO_FATAL_FAILURE(StartGui(screen));
    ASSERT_NO_FATAL_FAILURE(OpenServiceMenu(screen));
    for (int i = 0; i < 3; ++i) {
      ScrollUp(456, 296);
      screen = Settled();
    }
    KeepScreenshot("screen_7_end", screen);
  }

  // Starts the calibration on `row` and answers its start page ("Начать") and profile
  // page ("Продолжить"), up to the printing page titled `printing`.
  void StartTemplatePrint(Place row, const std::string& start, const std::string& printing, Bytes& screen,
                          const std::string& name) {
    ASSERT_TRUE(TapUntil(row, [&] { return Running(); })) << GuiLog();
    ShownForm([&](const svc::FullForm& f) { return f.layout.subtitle == start; }, screen, "window_0_" + name + "_start");
    ASSERT_TRUE(TapUntil(kBottomRight, [&] {
      const auto f = Form();
      return f && f->layout.type == svc::LayoutFilamentSelector;
    })) << GuiLog();
    screen = Settled();
    KeepScreenshot("window_3_" + name + "_profiles", screen);
    ASSERT_TRUE(TapUntil(kParamBottom, [&] {
      const auto f = Form();
      return f && f->layout.subtitle == printing;
    })) << Json(services_.GetFullForm().value_or(svc::FullForm{})).dump() << GuiLog();
    screen = Settled();
    KeepScreenshot("window_0_" + name + "_printing", screen);
  }

  // Ends the template print at the playback once it plays, and waits for the page that
  // follows it (`after`), which `screen` then shows. The print times that the template
  // `job` (in the services' temporary folder) names for the four speed modes are shown.
  svc::FullForm EndPrint(const std::string& job, const std::function<bool(const svc::FullForm&)>& after,
                         Bytes& screen, const std::string& keep) {
    // Prepared and playing: a cancel while the job is still being prepared ends the print
    // with the preparation's error instead.
    EXPECT_TRUE(WaitFor([] {
      const Json s = e2e::PlayerStatus();
      return s.value("is_playing", false) && !s.value("reading_id", "").empty();
    }, 120s)) << e2e::PlayerStatus().dump() << ServerLogTail();
    const auto playing = Clock::now();
    std::istringstream header(e2e::ReadFile("/tmp/dravserver/services/" + job));
    std::cout << "[ figures ] " << job << ":";
    for (std::string line; std::getline(header, line) && line.starts_with(";");) {
      if (line.starts_with(";TASK_TIME_MERIDAN_")) std::cout << " " << line.substr(19);
    }
    std::cout << " s" << std::endl;
    EXPECT_EQ(e2e::Call(e2e::kPlayerPort, "PUT", "/cancel").first, 200);
    const svc::FullForm next = ShownForm(after, screen, keep, 120s);
    std::cout << "[ figures ] the page after the print " << Since(playing) << " s after the print began; the player: "
              << e2e::PlayerStatus().dump() << std::endl;
    return next;
  }
};

// The material profiles module of the printer server.
constexpr int kMaterialProfilesPort = 28724;

TEST_F(CalibrationPages, TheCornerPickedOnThePressureAdvancePageLandsInTheToolsMaterialProfile) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.PressureAdvanceCompensation;
  const varnod::modules::material_profiles::MaterialProfilesApiClient profiles{kMaterialProfilesPort};
  ASSERT_NO_FATAL_FAILURE(HotBed());
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenMenuEnd(screen));
  ASSERT_TRUE(WaitFor([&] { return profiles.GetToolProfile(0).has_value(); }, 60s)) << "tool 1 has no profile";
  ASSERT_NO_FATAL_FAILURE(
      StartTemplatePrint(kPressureAdvanceRow, text.StartPrompt.Title, text.Printing.Title, screen, "pa"));

  // The corner page starts at corner 1; ">>" twice picks corner 3 (k = 0.015).
  const svc::FullForm corners =
      EndPrint("paCalibrationTemplate.mrdq",
               [](const svc::FullForm& f) { return f.layout.type == svc::LayoutTemperatureWithImage; }, screen,
               "window_8_pa_corners");
  ASSERT_EQ(corners.layout.type, svc::LayoutTemperatureWithImage);
  EXPECT_EQ(corners.layout.widget_data.value("selected", 0), 1) << Json(corners).dump();
  for (int n = 2; n <= 3; ++n) {
    ASSERT_TRUE(TapUntil(kPanelRight, [&] {
      const auto f = Form();
      return f && f->layout.widget_data.value("selected", 0) == n;
    })) << "corner " << n << "\n" << GuiLog();
  }
  KeepScreenshot("window_8_pa_corner_3", Settled());

  // "Подтвердить", then "Завершить" on the completion page.
  ASSERT_TRUE(TapUntil(kBottomRight, [&] {
    const auto f = Form();
    return f && f->layout.subtitle == text.Completion.Title;
  })) << GuiLog();
  const svc::FullForm done = ShownForm([&](const svc::FullForm& f) { return f.layout.subtitle == text.Completion.Title; },
                                       screen, "window_0_pa_completion");
  EXPECT_NE(done.layout.description.find("0.015"), std::string::npos) << done.layout.description;
  const bool built_in = done.layout.description.starts_with(text.CompletionBuiltIn);
  ASSERT_TRUE(TapUntil(kBottomRight, [&] {
    const auto f = Form();
    return !f || f->layout.type == svc::LayoutNotify;
  })) << GuiLog();
  if (built_in) {
    // A built-in profile is copied: "Скопировать", the proposed name saved as it is
    // typed, and the closing notice's one button.
    ShownForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, screen,
              "window_9_pa_built_in");
    ASSERT_TRUE(TapUntil(kNoticeRight, [&] {
      const auto f = Form();
      return f && f->layout.type == svc::LayoutInputString;
    })) << GuiLog();
    screen = Settled(3s);
    KeepScreenshot("window_10_pa_copy_name", screen);
    ASSERT_TRUE(TapUntil(kKeyboardSave, [&] {
      const auto f = Form();
      return f && f->layout.type == svc::LayoutNotify && f->layout.title == text.CopyDoneTitle;
    })) << Json(services_.GetFullForm().value_or(svc::FullForm{})).dump() << GuiLog();
    ShownForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, screen, "window_9_pa_copied");
    ASSERT_TRUE(TapUntil(kNoticeOnly, [&] { return Idle(); })) << GuiLog();
  }
  ASSERT_TRUE(WaitFor([&] { return Idle(); }, 30s));
  const auto profile = profiles.GetToolProfile(0);
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_DOUBLE_EQ(profile->profile.PressureAdvance, 0.015) << profile->path;
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ServerLogTail();
}

}  // namespace

