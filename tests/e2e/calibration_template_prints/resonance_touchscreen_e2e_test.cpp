// The resonance compensation on the touchscreen, from screen 7 to the shaper at the
// motion host: `varnod --gui` under a private Xvfb against the printer server of the
// template prints' world (template_world.h), whose playback prints the 250-layer sweep to
// its end on the real zelto and the simulated board. The measurement pages come only
// after that print; on each the user opens the number editor with the page's input
// button, types the height and goes on, and the typed heights become the shaper the
// server stores and the motion host runs. A picture of every window met is kept in the
// test's output ("gui_screenshots").
//
// The sweep prints for over an hour here, beyond what a run of the suite may take: the
// case runs only when asked for (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/calibration_template_prints/template_world.h"
#include "tests/e2e/gui_service_player/player_world.h"

namespace e2e::template_prints {
namespace {

using e2e::Bytes;
using e2e::KeepScreenshot;
using e2e::service_player::Place;
namespace sp = e2e::service_player;

// Screen 7 scrolled to its end: the resonance row is the last.
constexpr Place kResonanceRow{400, 440};

class ResonanceOnTheTouchscreen : public TemplatePrints {
 protected:
  void SetUp() override {
    TemplatePrints::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(screen_.StartX());
  }
  void TearDown() override {
    screen_.StopTouchscreen(HasFailure());
    TemplatePrints::TearDown();
  }

  // Types `digits` into the number editor that the measurement page's input button opens
  // and accepts them, until the page shows `value`; `keep` names the editor's picture.
  void TypeHeight(const std::vector<int>& digits, double value, Bytes& screen, const std::string& keep) {
    ASSERT_NO_FATAL_FAILURE(screen_.StepTo(sp::kPanelLeft, screen, keep));
    screen_.Tap(sp::kKeypadClear);
    for (const int d : digits) {
      // Paced like a finger: each key's press and release land before the next.
      std::this_thread::sleep_for(300ms);
      screen_.Tap(sp::KeypadDigit(d));
    }
    ASSERT_TRUE(screen_.TapUntil(sp::kKeypadAccept, [&] {
      const auto f = screen_.Form();
      return f && f->layout.type == svc::LayoutMeasurement &&
             f->layout.widget_data.value("current_adjust", -1.0) == value;
    })) << Json(client_.GetFullForm().value_or(svc::FullForm{})).dump() << "\n" << screen_.GuiLog();
    screen = screen_.Settled();
  }

  sp::Touchscreen screen_;
};

TEST_F(ResonanceOnTheTouchscreen, DISABLED_TheHeightsTypedOnTheMeasurementPagesBecomeTheShaper) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.ResonanceCompensation;
  ASSERT_EQ(ApplySetting("speedmode", 0), "");
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(screen_.StartGui(screen));
  ASSERT_NO_FATAL_FAILURE(screen_.OpenServiceMenu(screen));
  for (int i = 0; i < 3; ++i) {
    screen_.ScrollUp(456, 296);
    screen = screen_.Settled();
  }
  KeepScreenshot("screen_7_end", screen);

  // The start page ("Начать"), the profile page ("Продолжить"), then the printing page.
  const auto started = Clock::now();
  ASSERT_TRUE(screen_.TapUntil(kResonanceRow, [&] { return screen_.Running(); })) << screen_.GuiLog();
  screen_.ShownForm([&](const svc::FullForm& f) { return f.layout.subtitle == text.StartPrompt.Title; }, screen,
                    "window_0_resonance_start");
  ASSERT_TRUE(screen_.TapUntil(sp::kBottomRight, [&] {
    const auto f = screen_.Form();
    return f && f->layout.type == svc::LayoutFilamentSelector;
  })) << screen_.GuiLog();
  KeepScreenshot("window_3_resonance_profiles", screen = screen_.Settled());
  ASSERT_TRUE(screen_.TapUntil(sp::kParamBottom, [&] {
    const auto f = screen_.Form();
    return f && f->layout.subtitle == text.Printing.Title;
  })) << Json(client_.GetFullForm().value_or(svc::FullForm{})).dump() << screen_.GuiLog();
  KeepScreenshot("window_0_resonance_printing", screen = screen_.Settled());
  ASSERT_TRUE(WaitFor([] { return Playing(); }, 120s)) << e2e::PlayerStatus().dump() << Diagnosis();
  EXPECT_EQ(StoredSpeedMode(), 2) << "the sweep prints in the fast mode";

  // The X page once the print has played to its end, and only then.
  const AfterThePrint after = WaitPageAfterThePrint(svc::LayoutMeasurement, 9000s);
  ASSERT_TRUE(after.shown) << Json(after.form).dump() << Diagnosis();
  std::printf("[ figures ] resonance sweep on the touchscreen: start to print end %.0f s\n",
              std::chrono::duration<double>(after.print_end - started).count());
  EXPECT_FALSE(after.during) << "a measurement page during the print";
  EXPECT_EQ(e2e::PlayerStatus().value("last_exit_reason", -1), 0) << e2e::PlayerStatus().dump();
  EXPECT_EQ(StoredSpeedMode(), 0) << "the speed mode is back after the print";
  screen = screen_.Settled();
  KeepScreenshot("window_11_resonance_x", screen);

  ASSERT_NO_FATAL_FAILURE(TypeHeight({2, 0}, kHeightX, screen, "numeric_editor_resonance_x"));
  KeepScreenshot("window_11_resonance_x_typed", screen);
  ASSERT_TRUE(screen_.TapUntil(sp::kBottomRight, [&] {
    const auto f = screen_.Form();
    return f && f->layout.type == svc::LayoutMeasurement && f->layout.subtitle.find('Y') != std::string::npos;
  })) << screen_.GuiLog();
  screen = screen_.Settled();
  KeepScreenshot("window_11_resonance_y", screen);
  ASSERT_NO_FATAL_FAILURE(TypeHeight({3, 0}, kHeightY, screen, "numeric_editor_resonance_y"));

  // "Продолжить" to the completion page, then "Завершить".
  ASSERT_TRUE(screen_.TapUntil(sp::kBottomRight, [&] {
    const auto f = screen_.Form();
    return f && f->layout.subtitle == text.Completion.Title;
  })) << screen_.GuiLog();
  KeepScreenshot("window_0_resonance_completion", screen = screen_.Settled());
  ASSERT_TRUE(screen_.TapUntil(sp::kBottomRight, [&] { return screen_.Idle(); })) << screen_.GuiLog();

  ExpectTheMeasuredShaper();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Diagnosis();
}

}  // namespace
}  // namespace e2e::template_prints
