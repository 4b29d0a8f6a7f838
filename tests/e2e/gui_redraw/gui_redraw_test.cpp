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
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "server/modules/update_manager/module/test_support.h"
#include "sim/firmware_service/firmware_service.h"
#include "tests/e2e/support/gui_world.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

namespace fs = std::filesystem;
namespace files = varnod::modules::update_manager::test_files;
using e2e::Bytes;
using e2e::Drag;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr char kDrive[] = "/media/UPDATE";

// Where the screens' controls are on the 800x480 screen.
constexpr std::array<int, 2> kSettingsTile{144, 124};
constexpr int kRowX = 450;
constexpr int kRowY[] = {209, 284, 359};  // the first three list rows
constexpr std::array<int, 2> kBack{60, 108};
constexpr std::array<int, 2> kHeaderOption{692, 111};  // "Обновить ПО"
// A notification's two buttons.
constexpr std::array<int, 2> kCardLeft{207, 404};
constexpr std::array<int, 2> kCardRight{592, 404};

// One nozzle, the bed and the status LED that an installation sets first; without
// kinematics the head needs no homing.
std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\nmin_temp: -273.15\n"
                  "max_temp: 400\n"
                  "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
                  "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
                  "\n[dravled]\nR: PB5\nG: PB6\nB: PB7\n";
}

// Whether the list's third row is drawn: its part of the screen is not all the colour of
// the empty panel below the list.
bool ThirdRowDrawn(const Bytes& rgb) {
  if (rgb.size() != 800u * 480 * 3) return false;
  const auto blank = e2e::At(rgb, 790, 470);
  int inked = 0;
  for (int y = kRowY[2] - 30; y < kRowY[2] + 30; ++y) {
    for (int x = 150; x < 700; ++x) inked += e2e::At(rgb, x, y) != blank ? 1 : 0;
  }
  return inked > 300;
}

// The lines of a log that contain `part`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

class GuiRedraw : public e2e::GuiWorld {
 protected:
  GuiRedraw() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-72","mileage":1,"print_time":2,"hwcfg":1})";
    options.thermals = {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                        "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"};
    options.printer_config = PrinterConfig;
    options.manager_replies = std::vector<std::pair<std::string, std::string>>{};
    options.wait_for_sensors = false;
    return options;
  }
  static void SetUpTestSuite() { EnterWorld(e2e::FakeUsbStick); }

  // The drive with firmware 7.2.3 and an overlay, mounted as the automounter would; the
  // firmware service, which the server finds through its environment; the GUI started
  // later takes the check from the environment too.
  void BeforeServer() override {
    fs::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    files::WriteBytes(std::string(kDrive) + "/kplatform.bin", files::FirmwareFile(7, 2, 3));
    files::WriteBytes(std::string(kDrive) + "/koverlay-fix.bin", files::FirmwareFile(7, 2, 1));
    fs::create_directories("/tmp/fwservice");
    service_ = std::make_unique<sim::firmware_service::FirmwareServiceSim>("/tmp/fwservice");
    ASSERT_TRUE(service_->Start());
    ::setenv("VARNOD_FIRMWARE_URL", service_->BaseUrl().c_str(), 1);
    ::setenv("VARNOD_FIRMWARE_CA_FILE", service_->CaFile().c_str(), 1);
    ::setenv("DRAV_GL_CHECK_REDRAW", "1", 1);
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    ::unsetenv("DRAV_GL_CHECK_REDRAW");
    if (service_) service_->Stop();
    ::umount(kDrive);
    GuiWorld::TearDown();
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

  std::unique_ptr<sim::firmware_service::FirmwareServiceSim> service_;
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
