// The settings screens as a user reaches them: `varnod --gui` under a private Xvfb against
// the real `varnod --server` (its settings module and the other real neighbours) and the
// real zelto on the simulated board, with the system-manager stand-in on its port, all in
// one private world. Through the remote test hook the taps go from the dashboard to the
// settings menu, the control-system groups and the brightness editor (the dragged value
// reaches the settings module and, through it, the stand-in), the theme swatches (the
// interface is redrawn in the new hue) and the time zone regions and cities (the
// stand-in's record shows the zone). During a print a pause-gated choice offers the pause
// first and is saved once paused; on a printer whose encoder is calibrated, switching off a
// nozzle's presence control asks first and switches its feed control off before it. A
// picture of every screen is kept in the test's output ("gui_screenshots"), and the frame
// times seen through the hook while the slider is dragged are printed.
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "gui/image_utils/image.h"
#include "server/core/storage/storage.h"
#include "sim/sysmgr/simsysmgr.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using gallery_e2e::Bytes;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace iu = varnod::gui::image_utils;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/gui.cfg";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kSettings = 28728;
constexpr int kZoneRowY = 370;
constexpr int kPlayer = 28715, kHeaterWatchdog = 28721;
constexpr char kJob[] = "/storage/jobs/settings-job.gcode";
// "Подтвердить", the right button of the pause question.
constexpr std::array<int, 2> kConfirmButton{600, 420};

// The heaters of the printer type the board reports; without kinematics the head needs
// no homing.
std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string nozzle = "nozzle_diameter: 0.4\nfilament_diameter: 1.75\n" + pt1000 +
                             "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n"
                             "min_temp: -273.15\nmax_temp: 400\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" + nozzle +
         "\n[extruder tool_1]\nheater_pin: PA12\nsensor_pin: PC2\n" + nozzle +
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + "min_temp: -273.15\nmax_temp: 400\n"
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n";
}

std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30s);
  const std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"   ? cli.Get(path)
           : method == "PUT" ? cli.Put(path, text, "application/json")
                             : cli.Post(path, text, "application/json");
  if (!r) return {0, Json()};
  return {r->status, r->body.empty() ? Json() : Json::parse(r->body, nullptr, false)};
}

Json PlayerStatus() {
  const auto [code, body] = Call(kPlayer, "POST", "/");
  return code == 200 && body.is_object() ? body : Json::object();
}

// The stored value of a setting, read back from the settings module's list.
Json SettingValue(const std::string& id) {
  const auto [code, list] = Call(kSettings, "GET", "/settings");
  if (code != 200 || !list.is_array()) return Json();
  for (const auto& group : list) {
    for (const auto& entry : group) {
      if (entry.value("ID", "") == id) return entry["Value"];
    }
  }
  return Json();
}

void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  iu::NRGBA img(800, 480);
  for (std::size_t i = 0; i < rgb.size() / 3 && i < 800 * 480; ++i) {
    for (int c = 0; c < 3; ++c) img.pix[i * 4 + c] = rgb[i * 3 + c];
    img.pix[i * 4 + 3] = 255;
  }
  auto png = iu::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  const fs::path out = fs::path(OUTPUT_DIR) / "gui_screenshots";
  fs::create_directories(out);
  std::ofstream(out / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

std::array<int, 3> At(const Bytes& rgb, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Changed(const Bytes& a, const Bytes& b, int x0 = 0, int y0 = 0, int x1 = 800, int y1 = 480) {
  if (a.size() != 800u * 480 * 3 || b.size() != a.size()) return 800 * 480;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += At(a, x, y) != At(b, x, y) ? 1 : 0;
  }
  return n;
}

Bytes Settled(Hook& hook, std::chrono::seconds wait = 15s) {
  Bytes last = hook.Screen();
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    Bytes now = hook.Screen();
    if (Changed(now, last, 0, 56) == 0) return now;
    last = std::move(now);
  }
  return last;
}

// Taps (x, y) until the screen below the header row changes, and gives it once settled;
// a tap that lands as a long press on a loaded machine is repeated.
std::optional<Bytes> TapToNextScreen(Hook& hook, int x, int y, const Bytes& before, int pixels = 500) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, x, y));
    EXPECT_TRUE(hook.Touch(2, x, y));
    for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      if (Changed(hook.Screen(), before, 0, 56) >= pixels) return Settled(hook);
    }
  }
  return std::nullopt;
}

// A finger's drag from (x0, y0) to (x1, y1) in `steps` moves paced `pace` apart.
void Drag(Hook& hook, int x0, int y0, int x1, int y1, int steps = 12, std::chrono::milliseconds pace = 30ms) {
  EXPECT_TRUE(hook.Touch(0, x0, y0));
  for (int i = 1; i <= steps; ++i) {
    EXPECT_TRUE(hook.Touch(1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps));
    std::this_thread::sleep_for(pace);
  }
  EXPECT_TRUE(hook.Touch(2, x1, y1));
}

class GuiSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-57","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);
    auto board = e2e::StartUdpBoard(e2e::WorldProgram(SIM_MCU_PATH),
                                    {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"});
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    std::ofstream(kPrinterConfig) << PrinterConfig(board_->Port());

    // The system manager of the printer's operating system, on its own port of the world.
    manager_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"127.0.0.1", 7654, ""});
    ASSERT_TRUE(manager_->Start());
    manager_->SetReply("timezone_list", "Europe/Moscow\nEurope/Berlin\nUTC\nAmerica/Argentina/Salta\n");
    manager_->SetReply("timezone", "Europe/Moscow");

    if (seed_) {
      fs::create_directories("/storage/dravserver/");
      ASSERT_TRUE(varnod::storage::Initialize("/storage/dravserver/"));
      seed_(varnod::storage::SharedStorage());
      ASSERT_TRUE(varnod::storage::SharedStorage().Close());
    }
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kLog);
    // A print takes the heater watchdog's lock, which needs the nozzles' sensors known.
    ASSERT_TRUE(WaitFor([] {
      const auto [status, kinds] = Call(kHeaterWatchdog, "GET", "/state");
      return status == 200 && kinds.is_object() && kinds.value("extruder tool_0", "") == "PT1000";
    }, 60s)) << ReadFile(kLog);
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
  }

  void TearDown() override {
    hook_.reset();
    gui_.reset();
    xvfb_.reset();
    if (manager_) manager_->Stop();
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  void StartGuiToStandby(Bytes& screen) {
    const std::string tmp = "/tmp/gui";
    fs::create_directories(tmp);
    gui_ = std::make_unique<Process>(std::vector<std::string>{e2e::VarnodPath(), "--gui", "--autotest_port=0"},
                                     std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
    }, 60s)) << GuiLog();
    screen = Settled(*hook_);
  }

  // The dashboard pulled down by its handle, then its "Настройки" tile.
  void OpenSettingsMenu(Bytes& screen) {
    Hook& hook = *hook_;
    const Bytes before = screen;
    for (int attempt = 0; attempt < 3 && Changed(before, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
      Drag(hook, 400, 44, 400, 440, 10, 30ms);
      screen = Settled(hook);
    }
    ASSERT_GE(Changed(before, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << GuiLog();
    KeepScreenshot("dashboard", screen);
    auto next = TapToNextScreen(hook, kSettingsTile[0], kSettingsTile[1], screen);
    ASSERT_TRUE(next) << GuiLog();
    screen = std::move(*next);
  }

  std::string GuiLog() { return ReadFile("/tmp/gui/drav-gui.log"); }

  static constexpr std::array<int, 2> kSettingsTile{144, 124};
  // What the store holds before the server starts, for the test that needs it.
  static inline std::function<void(varnod::storage::Storage&)> seed_;
  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<sim::sysmgr::SystemManagerSim> manager_;
  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb_;
  std::unique_ptr<Process> gui_;
  std::unique_ptr<Hook> hook_;
};

TEST_F(GuiSettings, BrightnessThemeAndTimeZoneThroughTheRealServer) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  KeepScreenshot("standby", screen);
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  KeepScreenshot("settings_menu", screen);

  // Settings -> "Системы и режимы" (the second row) -> "Яркость экрана" (the third group).
  auto next = TapToNextScreen(hook, 400, 282, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_systems", screen);
  next = TapToNextScreen(hook, 450, 359, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_system_editor_brightness", screen);

  // The slider (the left column's editor) dragged from its upper end down: the settings
  // module keeps the value the finger left on and hands it to the system manager. The
  // time of a one-frame pixel request through the hook, between the moves, is the frame
  // time the user sees while dragging.
  const auto before = SettingValue("screenBrightness");
  ASSERT_TRUE(before.is_number()) << before.dump();
  std::vector<double> frames_ms;
  EXPECT_TRUE(hook.Touch(0, 300, 428));
  for (int i = 1; i <= 40; ++i) {
    EXPECT_TRUE(hook.Touch(1, 300 - i * 6, 428));
    const auto t0 = std::chrono::steady_clock::now();
    (void)hook.Pixels(3, {400, 300, 1});
    frames_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(hook.Touch(2, 60, 428));
  std::sort(frames_ms.begin(), frames_ms.end());
  std::printf("brightness drag frame times through the hook: min %.1f ms, median %.1f ms, max %.1f ms (%zu frames)\n",
              frames_ms.front(), frames_ms[frames_ms.size() / 2], frames_ms.back(), frames_ms.size());
  Json after;
  ASSERT_TRUE(WaitFor([&] {
    after = SettingValue("screenBrightness");
    return after.is_number() && after.get<double>() < before.get<double>() - 10;
  }, 30s)) << before.dump() << " -> " << after.dump() << "\n" << GuiLog();
  // The last value the stand-in got is the one the module kept.
  ASSERT_TRUE(WaitFor([&] {
    after = SettingValue("screenBrightness");
    const auto sets = manager_->Requests("brightness_set");
    return after.is_number() && !sets.empty() && sets.back().request["brightness"].is_number() &&
           sets.back().request["brightness"].get<double>() == std::round(after.get<double>());
  }, 30s)) << after.dump();
  EXPECT_LT(after.get<double>(), 40) << "the finger left near the lower end";
  screen = Settled(hook);
  KeepScreenshot("control_system_editor_brightness_dragged", screen);

  // Back to the groups, down to "Тема интерфейса" (after every group) and a swatch: the
  // hue is stored and the interface is drawn again in it.
  next = TapToNextScreen(hook, 60, 108, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  for (int i = 0; i < 4; ++i) {
    Drag(hook, 450, 440, 450, 180, 10, 20ms);
    std::this_thread::sleep_for(300ms);
  }
  screen = Settled(hook);
  KeepScreenshot("control_systems_end", screen);
  next = TapToNextScreen(hook, 450, 440, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("theme_selector", screen);
  const auto back_before = At(screen, 32, 80);  // the back button's fill
  next = TapToNextScreen(hook, 490, 326, screen);  // swatch 15: 180 degrees
  ASSERT_TRUE(next) << GuiLog();
  Json hue;
  EXPECT_TRUE(WaitFor([&] {
    hue = SettingValue("gui_theme_hue_shift");
    return hue.is_number() && hue.get<double>() == 180;
  }, 30s)) << hue.dump();
  screen = Settled(hook);
  KeepScreenshot("theme_applied_control_systems", screen);
  EXPECT_NE(At(screen, 32, 80), back_before) << "the back button keeps its colour";

  // Back to the menu, down to "Часовой пояс", Europe, Berlin: the system manager is told.
  next = TapToNextScreen(hook, 60, 108, screen);
  ASSERT_TRUE(next) << GuiLog();
  for (int i = 0; i < 3; ++i) {
    Drag(hook, 450, 440, 450, 180, 10, 20ms);
    std::this_thread::sleep_for(300ms);
  }
  screen = Settled(hook);
  KeepScreenshot("settings_menu_end", screen);
  next = TapToNextScreen(hook, 450, kZoneRowY, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  // The regions come from the system manager after the loading text.
  WaitFor([&] { return Changed(hook.Screen(), screen, 116, 172) > 500; }, 10s);
  screen = Settled(hook);
  KeepScreenshot("timezone_regions", screen);
  next = TapToNextScreen(hook, 450, 282, screen);  // America, Europe, UTC
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("timezone_cities", screen);
  next = TapToNextScreen(hook, 450, 209, screen);  // Berlin, Moscow
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("timezone_set_menu", screen);
  ASSERT_TRUE(WaitFor([&] { return !manager_->Requests("timezoneset").empty(); }, 10s));
  EXPECT_EQ(manager_->Requests("timezoneset").back().request["timezone"], "Europe/Berlin");
}

TEST_F(GuiSettings, APauseGatedChoiceDuringAPrintOffersThePauseFirst) {
  // A job that dwells long enough for the taps.
  std::string job = "; slow extrusion while the settings are changed\nG90\nM83\n";
  for (int i = 0; i < 300; ++i) job += "G1 E0.5 F30\n";
  e2e::WriteFile(kJob, job);
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  const auto [started, why] = Call(kPlayer, "PUT", "/start", Json{{"path", kJob}, {"disable_end_routinez", true}});
  ASSERT_EQ(started, 200) << why.dump() << ReadFile(kLog);
  Json status;
  ASSERT_TRUE(WaitFor([&] {
    status = PlayerStatus();
    return !status.value("reading_id", "").empty() && !status.value("is_paused", true);
  }, 60s)) << status.dump() << ReadFile(kLog);
  // The interface follows the print to its home screen first.
  std::this_thread::sleep_for(3s);
  screen = Settled(hook);
  KeepScreenshot("printing_home", screen);
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  auto next = TapToNextScreen(hook, 400, 282, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  // "Режим работы" is the eighth group on this printer: a slow drag of 300 px that stops
  // before the finger leaves brings it to the fourth row's place.
  EXPECT_TRUE(hook.Touch(0, 450, 440));
  for (int y = 430; y >= 140; y -= 10) {
    EXPECT_TRUE(hook.Touch(1, 450, y));
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hook.Touch(2, 450, 140));
  screen = Settled(hook);
  KeepScreenshot("control_systems_printing", screen);
  next = TapToNextScreen(hook, 450, 434, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_system_choice_editor", screen);
  // Mark "Быстрый" (the third item), then "Выбрать": the pause is offered first.
  next = TapToNextScreen(hook, 170, 361, screen, 200);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_system_choice_editor_marked", screen);
  next = TapToNextScreen(hook, 568, 420, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("choice_pause_offer", screen);
  EXPECT_EQ(SettingValue("speedmode")["CurrentlySelectedID"], "speed_mode_std")
      << "nothing saved before the pause; the player: " << PlayerStatus().dump();
  next = TapToNextScreen(hook, kConfirmButton[0], kConfirmButton[1], screen);
  ASSERT_TRUE(next) << GuiLog();
  Json mode;
  EXPECT_TRUE(WaitFor([&] {
    mode = SettingValue("speedmode");
    return mode.is_object() && mode.value("CurrentlySelectedID", "") == "speed_mode_fast";
  }, 60s)) << mode.dump() << "\n" << PlayerStatus().dump() << "\n" << GuiLog();
  EXPECT_TRUE(PlayerStatus().value("is_paused", false));
  screen = Settled(hook);
  KeepScreenshot("control_system_choice_editor_saved", screen);
}

class GuiSettingsCalibrated : public GuiSettings {
 protected:
  void SetUp() override {
    // The first nozzle's encoder is calibrated, so its feed control may be switched on.
    seed_ = [](varnod::storage::Storage& store) { ASSERT_TRUE(store.SetEncoderCalibraton(0, 1.5)); };
    GuiSettings::SetUp();
    seed_ = nullptr;
  }
};

TEST_F(GuiSettingsCalibrated, SwitchingOffPresenceControlAsksAndSwitchesOffTheFeedControlFirst) {
  const auto [on, why] = Call(kSettings, "POST", "/apply_setting", Json{{"Key", "enc_used_0_used_in_fss"}, {"Value", true}});
  ASSERT_EQ(on, 200) << why.dump();
  ASSERT_EQ(SettingValue("enc_used_0_used_in_fss"), true);
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  auto next = TapToNextScreen(hook, 400, 282, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  next = TapToNextScreen(hook, 450, 209, screen);  // "Контроль наличия пластика"
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_system_editor_presence", screen);
  // The first nozzle's check box: locked by its feed control, so the question comes first.
  next = TapToNextScreen(hook, 450, 136, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("presence_off_question", screen);
  EXPECT_EQ(SettingValue("enc_used_0_used_in_frs"), true) << "nothing changes before the answer";
  next = TapToNextScreen(hook, 592, 404, screen);  // the right button: continue
  ASSERT_TRUE(next) << GuiLog();
  EXPECT_TRUE(WaitFor([] {
    return SettingValue("enc_used_0_used_in_fss") == false && SettingValue("enc_used_0_used_in_frs") == false;
  }, 30s)) << SettingValue("enc_used_0_used_in_fss").dump() << SettingValue("enc_used_0_used_in_frs").dump() << "\n"
           << GuiLog();
  screen = Settled(hook);
  KeepScreenshot("control_system_editor_presence_off", screen);
}

}  // namespace
