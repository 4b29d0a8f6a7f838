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
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/support/gui_world.h"

#include <unistd.h>

namespace {

using common::Json;
using e2e::At;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::Drag;
using e2e::Hook;
using e2e::KeepScreenshot;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const auto& kLog = e2e::kServerLog;
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kSettings = 28728;
constexpr int kZoneRowY = 370;
constexpr int kPlayer = e2e::kPlayerPort;
constexpr char kJob[] = "/storage/jobs/settings-job.gcode";
// "Подтвердить", the right button of the pause question.
constexpr std::array<int, 2> kConfirmButton{600, 420};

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

class GuiSettings : public e2e::GuiWorld {
 protected:
  GuiSettings() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-57","mileage":1,"print_time":2,"hwcfg":1})";
    options.manager_replies = {{"timezone_list", "Europe/Moscow\nEurope/Berlin\nUTC\nAmerica/Argentina/Salta\n"},
                               {"timezone", "Europe/Moscow"}};
    return options;
  }

  void BeforeServer() override {
    if (seed_) {
      fs::create_directories("/storage/dravserver/");
      ASSERT_TRUE(varnod::storage::Initialize("/storage/dravserver/"));
      seed_(varnod::storage::SharedStorage());
      ASSERT_TRUE(varnod::storage::SharedStorage().Close());
    }
  }

  // The dashboard pulled down by its handle, then its "Настройки" tile.
  void OpenSettingsMenu(Bytes& screen) {
    ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](Hook& hook) { Drag(hook, 400, 44, 400, 440, 10, 30ms); }));
    KeepScreenshot("dashboard", screen);
    ASSERT_NO_FATAL_FAILURE(StepTo(kSettingsTile[0], kSettingsTile[1], screen));
  }

  static constexpr std::array<int, 2> kSettingsTile{144, 124};
  // What the store holds before the server starts, for the test that needs it.
  static inline std::function<void(varnod::storage::Storage&)> seed_;
};

// The settings editor in front of a settings module that accepts every save and never
// answers it (the module farm's stand-in on the module's port, holding the reply): the
// interface stays live, Back leaves the editor at once, and the save's failure is shown
// when its deadline passes, on the screen the user went to. The suite needs no printer, so it runs before the others enter
// their private world.
class GuiSettingsHungModule : public gallery_e2e::WithXvfb<> {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("gui_hung_settings_" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    farm_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{SIM_MODULE_FARM_PATH, std::string("--script=") + HUNG_SETTINGS_FARM});
    auto resolver = farm_->WaitLine("resolver 127.0.0.1:", 20s);
    auto manager = farm_->WaitLine("system manager ", 20s);
    auto crash_handler = farm_->WaitLine("module crash-handler ", 20s);
    ASSERT_TRUE(resolver && manager && crash_handler) << farm_->All();
    gui_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{VARNOD_PATH, "--gui", "--autotest_port=0", "--resolver_port=" + *resolver,
                                 "--system_manager=" + *manager, "--crash_handler_port=" + *crash_handler},
        std::vector<std::string>{"TMPDIR=" + tmp_.string()});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    farm_.reset();
    fs::remove_all(tmp_);
  }
  std::string Log() { return ReadFile((tmp_ / "drav-gui.log").string()); }
  // Taps and waits for the screen to change; the time it took.
  std::optional<std::chrono::milliseconds> TapUntilChanged(int x, int y, Bytes& screen, int pixels = 3000,
                                                           std::chrono::seconds within = 15s) {
    const Bytes before = screen;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(hook_->Touch(0, x, y));
    EXPECT_TRUE(hook_->Touch(2, x, y));
    while (std::chrono::steady_clock::now() - t0 < within) {
      screen = hook_->Screen();
      if (Changed(screen, before, 0, 56, 800, 480) >= pixels) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Waits for the screen to stop changing.
  Bytes Still() { return e2e::Settled(*hook_, 15s, 56); }

  fs::path tmp_;
  std::unique_ptr<gallery_e2e::Process> farm_, gui_;
  std::unique_ptr<Hook> hook_;
};

TEST_F(GuiSettingsHungModule, BackStaysLiveAndTheFailureComesAtTheDeadline) {
  Bytes screen;
  ASSERT_TRUE(WaitFor([&] {
    screen = hook_->Screen();
    return screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
  }, 60s)) << Log();
  screen = Still();
  // The dashboard, its "Настройки" tile, "Системы и режимы", the farm's one group.
  e2e::PullDashboardByHandle(*hook_);
  screen = Still();
  ASSERT_TRUE(TapUntilChanged(144, 124, screen)) << Log();
  screen = Still();
  ASSERT_TRUE(TapUntilChanged(400, 282, screen)) << Log();
  screen = Still();
  KeepScreenshot("hung_module_groups", screen);
  ASSERT_TRUE(TapUntilChanged(450, 209, screen)) << Log();
  screen = Still();
  KeepScreenshot("hung_module_editor", screen);

  // A check box: the save goes out and is held. Back leaves within a second.
  const auto tapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(TapUntilChanged(450, 136, screen, 50)) << "the check box did not answer the tap\n" << Log();
  ASSERT_TRUE(WaitFor([&] { return farm_->All().find("request: settings POST /apply_setting") != std::string::npos; }, 10s))
      << farm_->All();
  screen = hook_->Screen();
  const auto back = TapUntilChanged(60, 108, screen, 3000, 5s);
  ASSERT_TRUE(back) << "Back did not leave the editor\n" << Log();
  std::printf("Back with a save held by the module: %lld ms to the next screen\n", static_cast<long long>(back->count()));
  EXPECT_LT(back->count(), 1000);
  screen = Still();
  KeepScreenshot("hung_module_back", screen);

  // The save goes on behind the user's back: its failure comes when its 10 s are up,
  // on the screen the user went to.
  const Bytes waiting = screen;
  // The notice dims the whole screen under its card.
  ASSERT_TRUE(WaitFor([&] { return Changed(hook_->Screen(), waiting, 0, 56, 800, 480) > 100000; }, 30s)) << Log();
  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tapped);
  std::printf("the failure of the held save was shown after %lld ms\n", static_cast<long long>(shown.count()));
  EXPECT_GE(shown.count(), 9000) << "before the deadline";
  EXPECT_LT(shown.count(), 20000);
  screen = Still();
  KeepScreenshot("hung_module_failure", screen);
}

TEST_F(GuiSettings, BrightnessThemeAndTimeZoneThroughTheRealServer) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  KeepScreenshot("standby", screen);
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  KeepScreenshot("settings_menu", screen);

  // Settings -> "Системы и режимы" (the second row) -> "Яркость экрана" (the third group).
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 282, screen, "control_systems"));
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 359, screen, "control_system_editor_brightness"));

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
  // The finger left near the lower end, and the last value the stand-in got is the one
  // the module kept. Both are waited for together: on a loaded machine the release comes
  // through after a save of a value from the middle of the drag, which also agrees.
  EXPECT_TRUE(WaitFor([&] {
    after = SettingValue("screenBrightness");
    const auto sets = manager_->Requests("brightness_set");
    return after.is_number() && after.get<double>() < 40 && !sets.empty() &&
           sets.back().request["brightness"].is_number() &&
           sets.back().request["brightness"].get<double>() == std::round(after.get<double>());
  }, 30s)) << "the finger left near the lower end: " << after.dump();
  screen = Settled();
  KeepScreenshot("control_system_editor_brightness_dragged", screen);

  // Back to the groups, down to "Тема интерфейса" (after every group) and a swatch: the
  // hue is stored and the interface is drawn again in it.
  ASSERT_NO_FATAL_FAILURE(StepTo(60, 108, screen));
  for (int i = 0; i < 4; ++i) {
    Drag(hook, 450, 440, 450, 180, 10, 20ms);
    std::this_thread::sleep_for(300ms);
  }
  screen = Settled();
  KeepScreenshot("control_systems_end", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 440, screen, "theme_selector"));
  const auto back_before = At(screen, 32, 80);  // the back button's fill
  auto next = TapToNextScreen(490, 326, screen);  // swatch 15: 180 degrees
  ASSERT_TRUE(next) << GuiLog();
  Json hue;
  EXPECT_TRUE(WaitFor([&] {
    hue = SettingValue("gui_theme_hue_shift");
    return hue.is_number() && hue.get<double>() == 180;
  }, 30s)) << hue.dump();
  screen = Settled();
  KeepScreenshot("theme_applied_control_systems", screen);
  EXPECT_NE(At(screen, 32, 80), back_before) << "the back button keeps its colour";

  // Back to the menu, down to "Часовой пояс", Europe, Berlin: the system manager is told.
  next = TapToNextScreen(60, 108, screen);
  ASSERT_TRUE(next) << GuiLog();
  for (int i = 0; i < 3; ++i) {
    Drag(hook, 450, 440, 450, 180, 10, 20ms);
    std::this_thread::sleep_for(300ms);
  }
  screen = Settled();
  KeepScreenshot("settings_menu_end", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, kZoneRowY, screen));
  // The regions come from the system manager after the loading text.
  WaitFor([&] { return Changed(hook.Screen(), screen, 116, 172) > 500; }, 10s);
  screen = Settled();
  KeepScreenshot("timezone_regions", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 282, screen, "timezone_cities"));  // America, Europe, UTC
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 209, screen, "timezone_set_menu"));  // Berlin, Moscow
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
  screen = Settled();
  KeepScreenshot("printing_home", screen);
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 282, screen));
  // "Режим работы" is the eighth group on this printer: a slow drag of 300 px that stops
  // before the finger leaves brings it to the fourth row's place.
  EXPECT_TRUE(hook.Touch(0, 450, 440));
  for (int y = 430; y >= 140; y -= 10) {
    EXPECT_TRUE(hook.Touch(1, 450, y));
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hook.Touch(2, 450, 140));
  screen = Settled();
  KeepScreenshot("control_systems_printing", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 434, screen, "control_system_choice_editor"));
  // Mark "Быстрый" (the third item), then "Выбрать": the pause is offered first.
  auto next = TapToNextScreen(170, 361, screen, e2e::Watched{0, 56, 800, 480, 200});
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("control_system_choice_editor_marked", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(568, 420, screen, "choice_pause_offer"));
  EXPECT_EQ(SettingValue("speedmode")["CurrentlySelectedID"], "speed_mode_std")
      << "nothing saved before the pause; the player: " << PlayerStatus().dump();
  next = TapToNextScreen(kConfirmButton[0], kConfirmButton[1], screen);
  ASSERT_TRUE(next) << GuiLog();
  Json mode;
  EXPECT_TRUE(WaitFor([&] {
    mode = SettingValue("speedmode");
    return mode.is_object() && mode.value("CurrentlySelectedID", "") == "speed_mode_fast";
  }, 60s)) << mode.dump() << "\n" << PlayerStatus().dump() << "\n" << GuiLog();
  EXPECT_TRUE(PlayerStatus().value("is_paused", false));
  screen = Settled();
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
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 282, screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 209, screen, "control_system_editor_presence"));  // "Контроль наличия пластика"
  // The first nozzle's check box: locked by its feed control, so the question comes first.
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 136, screen, "presence_off_question"));
  EXPECT_EQ(SettingValue("enc_used_0_used_in_frs"), true) << "nothing changes before the answer";
  auto next = TapToNextScreen(592, 404, screen);  // the right button: continue
  ASSERT_TRUE(next) << GuiLog();
  EXPECT_TRUE(WaitFor([] {
    return SettingValue("enc_used_0_used_in_fss") == false && SettingValue("enc_used_0_used_in_frs") == false;
  }, 30s)) << SettingValue("enc_used_0_used_in_fss").dump() << SettingValue("enc_used_0_used_in_frs").dump() << "\n"
           << GuiLog();
  screen = Settled();
  KeepScreenshot("control_system_editor_presence_off", screen);
}

}  // namespace
