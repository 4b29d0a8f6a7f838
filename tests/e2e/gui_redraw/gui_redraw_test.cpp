// The partial redraw of the touchscreen's main screens: `varnod --gui` under a private
// Xvfb against the real printer (the real `varnod --server` and its neighbours, the real
// zelto on the simulated board, the system-manager stand-in, the firmware service
// stand-in and a USB drive holding firmware 7.2.3 and an overlay), all in one private
// world. The GUI's backend draws every frame whole beside the partial redraw and compares
// the two on the device (DRAV_GL_CHECK_REDRAW=1), writing each frame that differs to the
// GUI log. The walk goes from standby through the dashboard, the settings menu, the
// control systems and the theme screen (a swatch redraws everything in the new hue), then
// the printer information and the firmware update screen, whose subtitle takes the place
// of a longer one; there a question card is opened and closed, and the firmware file's
// question card is answered and replaced by the installing card, whose text has no
// descender where the question's had one. Pictures of the screens are kept in the test's
// output ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/gui_firmware/firmware_world.h"

namespace {

using e2e::Bytes;
using e2e::Drag;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
using namespace e2e::firmware_world;

// Where the screens' controls are on the 800x480 screen, beside the firmware world's.
constexpr std::array<int, 2> kSettingsTile{144, 124};

// The lines of a log that contain `part`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

class GuiRedraw : public e2e::firmware_world::FirmwareWorld {
 protected:
  GuiRedraw() : FirmwareWorld("E2E-72") {}

  // The GUI started later takes the check from the environment.
  void BeforeServer() override {
    FirmwareWorld::BeforeServer();
    ::setenv("DRAV_GL_CHECK_REDRAW", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("DRAV_GL_CHECK_REDRAW");
    FirmwareWorld::TearDown();
  }

  // What the check wrote to the GUI log so far: no frame may differ.
  void ExpectNoFrameDiffered(const std::string& where) {
    const std::string log = GuiLog();
    const auto differing = LinesWith(log, "partial redraw differs: ");
    std::string first;
    for (std::size_t i = 0; i < differing.size() && i < 5; ++i) first += differing[i] + "\n";
    EXPECT_TRUE(differing.empty()) << where << ": " << differing.size() << " frames differ from the frame drawn whole\n"
                                   << first;
    EXPECT_TRUE(LinesWith(log, "partial redraw check failed").empty()) << where << "\n" << log;
  }
};

TEST_F(GuiRedraw, EveryFrameOfTheMainScreensIsTheFrameDrawnWhole) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  ASSERT_TRUE(WaitFor([&] { return GuiLog().find("gles: every partial redraw is compared with the frame drawn whole") !=
                                   std::string::npos; }, 10s))
      << GuiLog();
  KeepScreenshot("redraw_standby", screen);

  // The dashboard pulled open, its "Настройки" tile, "Системы и режимы", down to the end
  // of the groups and "Тема интерфейса"; a swatch redraws the interface in its hue.
  ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](e2e::Hook& hook) { Drag(hook, 400, 44, 400, 440, 10, 30ms); }));
  ASSERT_NO_FATAL_FAILURE(StepTo(kSettingsTile[0], kSettingsTile[1], screen, "redraw_settings"));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, kRowY[1], screen, "redraw_control_systems"));
  for (int i = 0; i < 4; ++i) {
    Drag(*hook_, 450, 440, 450, 180, 10, 20ms);
    std::this_thread::sleep_for(300ms);
  }
  screen = Settled();
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 440, screen, "redraw_theme"));
  ASSERT_NO_FATAL_FAILURE(StepTo(490, 326, screen, "redraw_theme_applied"));
  ExpectNoFrameDiffered("settings and theme");

  // Back to the menu, "О принтере", "Обновить ПО": the firmware screen's subtitle in the
  // place of the printer information's longer one.
  ASSERT_NO_FATAL_FAILURE(StepTo(kBack[0], kBack[1], screen, "redraw_settings_again"));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, kRowY[0], screen, "redraw_about"));
  auto next = TapToNextScreen(kHeaderOption[0], kHeaderOption[1], screen);
  ASSERT_TRUE(next) << "no firmware screen\n" << GuiLog();
  ASSERT_TRUE(WaitFor([&] { return ThirdRowDrawn(hook_->Screen()); }, 20s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("redraw_firmware", screen);
  ExpectNoFrameDiffered("the firmware screen");

  // The overlay's question opened and declined; the firmware file's question ("Версия
  // 7.2.3") answered, and replaced by the installing card ("Установка 7.2.3").
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[0], screen, "redraw_overlay_question"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kCardLeft[0], kCardLeft[1], screen, "redraw_overlay_declined"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[2], screen, "redraw_usb_question"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kCardRight[0], kCardRight[1], screen, "redraw_usb_installing"));
  ASSERT_TRUE(WaitFor([&] { return !manager_->Requests("update software").empty(); }, 60s))
      << GuiLog() << ReadFile(e2e::kServerLog);
  screen = Settled();
  KeepScreenshot("redraw_end", screen);
  ExpectNoFrameDiffered("the firmware cards");

  // The check ran all along: it tells its count every 256 frames compared.
  const auto counts = LinesWith(GuiLog(), "partial redraw check: ");
  ASSERT_FALSE(counts.empty()) << "no count from the check\n" << GuiLog();
  std::printf("%s\n", counts.back().c_str());
}

}  // namespace
