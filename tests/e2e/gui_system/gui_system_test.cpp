// The system screens as a user reaches them: `varnod --gui` under a private Xvfb against the
// real `varnod --server` (its backup manager, LED manager, mileage, settings and USB
// mounter) and the real zelto on the simulated board, with the system-manager stand-in,
// all in one private world whose USB stick is a small file system mounted below /media as
// the automounter would, on a block device the kernel's links call USB. Through the
// remote test hook the taps go from the settings menu to the about screen, save a backup
// onto the stick, restore it after a setting changed, and hold the data reset for two
// seconds and confirm it, while the status LED's board state shows the hold's dimming and
// the white that follows. A second world puts a backup manager that takes every request
// and never answers in the module's place: the backup and reset screens let the user
// out at once and say so when their wait is over (a reset, which the module may still
// complete, is not given up after 30 s), and a reset question that another notice
// replaced leaves the reset screen usable. A third world's backup manager holds a reset
// until the user has left its screen: the outcome is shown where the user is, the reset
// settings' stock colours are taken there, and a server notification that the outcome's
// notice took away comes back once that notice is closed. A picture of every screen is kept in
// the test's output ("gui_screenshots").
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/support/gui_world.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::Drag;
using e2e::Hook;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::Tap;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kSettings = 28728;
constexpr char kStick[] = "/media/stick";
constexpr int kMileage = 28710 + 1 + 5;
constexpr int kBackupManager = 28710 + 1 + 19;
constexpr int kNotifications = 28710 + 1 + 27;
constexpr char kSettingKey[] = "merconn_always_ready";
// The notification's single "Ок" and the left (first) of its two buttons.
constexpr std::array<int, 2> kOk{400, 404};
constexpr std::array<int, 2> kLeftButton{200, 404};
// The reset's hold button, the screens' back button and the settings menu's rows of the
// backup and the reset once the menu is scrolled down.
constexpr std::array<int, 2> kHoldButton{458, 420};
constexpr std::array<int, 2> kBack{60, 108};
constexpr std::array<int, 2> kBackupRow{400, 238};
constexpr std::array<int, 2> kResetRow{400, 312};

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

bool ApplySetting(const std::string& key, const Json& value) {
  return Call(kSettings, "POST", "/apply_setting", Json{{"Key", key}, {"Value", value}}).first == 200;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class GuiSystem : public e2e::GuiWorld {
 protected:
  GuiSystem() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-SYS-9","mileage":1,"print_time":2,"hwcfg":1})";
    options.printer_config = [](int port) { return e2e::Type14Config(port, "", "\n[dravled]\nR: PG0\nG: PG1\nB: PG2\n"); };
    options.manager_replies = std::vector<std::pair<std::string, std::string>>{};
    return options;
  }

  // The world's block devices: /dev/sda1 a partition of a USB disk, as the kernel's
  // links lay it out, on a tmpfs over /sys/class/block; and /media on a tmpfs of its own.
  static void SetUpTestSuite() {
    EnterWorld(e2e::FakeUsbStick);
  }

  void BeforeServer() override {
    fs::create_directories(kStick);
    ASSERT_EQ(::mount("/dev/sda1", kStick, "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  }
  void TearDown() override {
    GuiWorld::TearDown();
    ::umount(kStick);
  }

  // The dashboard pulled down by its handle, then its "Настройки" tile.
  void OpenSettingsMenu(Bytes& screen) {
    ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](Hook& hook) { Drag(hook, 400, 44, 400, 440, 10, 30ms); }));
    ASSERT_NO_FATAL_FAILURE(StepTo(144, 124, screen, "settings_menu"));
  }

  std::string Leds() { return board_->Control("query dravled"); }

  // A notification's card covers the grey strip at the left of the screen frames: the
  // screen once it is up and has settled.
  void WaitForNotice(Bytes& screen, const std::string& keep) {
    ASSERT_TRUE(WaitFor([&] { return e2e::At(hook_->Screen(), 50, 300) == (std::array<int, 3>{255, 255, 255}); }, 60s))
        << GuiLog();
    screen = Settled();
    KeepScreenshot(keep, screen);
  }

  // The settings menu scrolled to its end, where the backup and reset rows are.
  void ScrollMenuDown(Bytes& screen) {
    Drag(*hook_, 400, 440, 400, 60, 20, 40ms);
    screen = Settled();
  }
  // The hold button held for 2.5 s, then the question once it is up.
  void HoldForTheQuestion(Bytes& screen, const std::string& keep) {
    ASSERT_TRUE(hook_->Touch(0, kHoldButton[0], kHoldButton[1]));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(hook_->Touch(2, kHoldButton[0], kHoldButton[1]));
    ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, keep));
  }
  // A card covers the grey strip at the left of the screen frames.
  static bool CardUp(const Bytes& screen) {
    return screen.size() == 800u * 480 * 3 && e2e::At(screen, 50, 300) == (std::array<int, 3>{255, 255, 255});
  }
  // The lines of the interface's log that name `text`.
  bool LogHas(const std::string& text) { return GuiLog().find(text) != std::string::npos; }
};

TEST_F(GuiSystem, AboutBackupRestoreAndResetThroughTheRealServer) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));

  // About: the cells come from the hardware model (type 14, the boot record's serial), the
  // build metadata and the mileage module (the boot record's 1 m and 2 s).
  const auto [mileage_code, mileage] = Call(kMileage, "GET", "/");
  ASSERT_EQ(mileage_code, 200);
  EXPECT_EQ(mileage, Json({{"filament_meters", 1.0}, {"print_time_seconds", 2.0}}));
  const Bytes menu = screen;
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen));
  ASSERT_TRUE(WaitFor([&] {
    screen = Settled();
    return Changed(menu, screen, 150, 180, 800, 380) > 2000;
  }, 30s)) << GuiLog();
  KeepScreenshot("about", screen);
  // The code check finds no code: back to the settings menu.
  ASSERT_NO_FATAL_FAILURE(StepTo(60, 108, screen));

  // Backup: the menu's rows 6 and 7 are below the fold.
  ASSERT_NO_FATAL_FAILURE(ScrollMenuDown(screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 238, screen));
  screen = Settled();
  KeepScreenshot("backup", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 420, screen, "drive_picker"));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen));
  ASSERT_TRUE(WaitFor([] { return Entries(kStick).size() == 3; }, 60s)) << GuiLog();
  const auto files = Entries(kStick);
  for (const auto& [prefix, name] : {std::pair{"materials-", files[0]}, {"printlists-", files[1]}, {"storage-", files[2]}}) {
    EXPECT_TRUE(name.starts_with(prefix)) << ::testing::PrintToString(files);
  }
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "backup_saved"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen));

  // A setting changed after the backup ...
  const Json before = SettingValue(kSettingKey);
  ASSERT_TRUE(before.is_boolean()) << before.dump();
  ASSERT_TRUE(ApplySetting(kSettingKey, !before.get<bool>()));
  ASSERT_EQ(SettingValue(kSettingKey), Json(!before.get<bool>()));

  // ... is as before once the backup is loaded: "Загрузить", the drive, the one backup,
  // the question's "Загрузить".
  ASSERT_NO_FATAL_FAILURE(StepTo(692, 111, screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen, "backup_selector"));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen, "restore_question"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kLeftButton[0], kLeftButton[1], screen));
  ASSERT_TRUE(WaitFor([&] { return SettingValue(kSettingKey) == before; }, 60s))
      << SettingValue(kSettingKey).dump() << "\n" << GuiLog();
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "backup_restored"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen));

  // Reset: the setting changed again, then the default groups (all settings among them)
  // reset by a two-second hold and "Сбросить".
  ASSERT_TRUE(ApplySetting(kSettingKey, true));
  ASSERT_NO_FATAL_FAILURE(StepTo(60, 108, screen));
  ASSERT_NO_FATAL_FAILURE(ScrollMenuDown(screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 312, screen, "reset"));
  const std::string idle_leds = Leds();
  ASSERT_TRUE(hook_->Touch(0, kHoldButton[0], kHoldButton[1]));
  std::set<std::string> while_held;
  for (const auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    while_held.insert(Leds());
    std::this_thread::sleep_for(100ms);
  }
  KeepScreenshot("reset_held", hook_->Screen());
  const std::string dimmed = Leds();
  ASSERT_TRUE(hook_->Touch(2, kHoldButton[0], kHoldButton[1]));
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "reset_question"));
  // The hold dimmed the LEDs (another effect than before the press) ...
  while_held.erase(idle_leds);
  EXPECT_FALSE(while_held.empty()) << idle_leds;
  ASSERT_NO_FATAL_FAILURE(StepTo(kLeftButton[0], kLeftButton[1], screen));
  ASSERT_TRUE(WaitFor([&] { return SettingValue(kSettingKey) == Json(false); }, 60s))
      << SettingValue(kSettingKey).dump() << "\n" << GuiLog() << ReadFile(e2e::kServerLog);
  // ... and once nothing renews the lease, the white effect follows by itself.
  EXPECT_NE(dimmed, idle_leds);
  EXPECT_TRUE(WaitFor([&] { return Leds() != dimmed; }, 10s)) << dimmed;
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "reset_done"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen, "standby_after_reset"));
}

// A module that takes every connection and never answers one: the kernel completes the
// connections to a socket that listens, and nothing ever reads them.
class SilentPort {
 public:
  explicit SilentPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class GuiSystemSilentBackupManager : public GuiSystem {
 protected:
  // The stand-in takes the module's port before the server starts; the real module then
  // finds it taken.
  void BeforeServer() override {
    ASSERT_NO_FATAL_FAILURE(GuiSystem::BeforeServer());
    silent_ = std::make_unique<SilentPort>(kBackupManager);
    ASSERT_TRUE(silent_->ok()) << std::strerror(errno);
  }
  void TearDown() override {
    GuiSystem::TearDown();
    silent_.reset();
  }

  // Taps Back and measures until the screen has left the one in `from`; then `screen` is
  // the settings menu once it has settled.
  void BackWithinASecond(const Bytes& from, Bytes& screen, const std::string& keep) {
    Tap(*hook_, kBack[0], kBack[1]);
    const auto tapped = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return Changed(from, hook_->Screen(), 0, 56) > 20000; }, 10s)) << GuiLog();
    EXPECT_LT(std::chrono::steady_clock::now() - tapped, 1s) << "Back waited for the module";
    screen = Settled();
    KeepScreenshot(keep, screen);
  }
  // The settings menu scrolled down, then the row at `row`; `screen` is its screen.
  void OpenFromMenu(const std::array<int, 2>& row, Bytes& screen, const std::string& keep) {
    ASSERT_NO_FATAL_FAILURE(ScrollMenuDown(screen));
    ASSERT_NO_FATAL_FAILURE(StepTo(row[0], row[1], screen, keep));
  }
  std::unique_ptr<SilentPort> silent_;
};

TEST_F(GuiSystemSilentBackupManager, BackWorksAtOnceAndTheFailureIsShownWhenTheWaitIsOver) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));

  // The backup screen waits for the sizes from its start; Back leaves at once.
  ASSERT_NO_FATAL_FAILURE(OpenFromMenu(kBackupRow, screen, "silent_backup_waiting"));
  ASSERT_NO_FATAL_FAILURE(BackWithinASecond(screen, screen, "silent_backup_left"));
  // Staying, the failure is shown when the size count's 15 s are over.
  ASSERT_NO_FATAL_FAILURE(OpenFromMenu(kBackupRow, screen, ""));
  const auto entered = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "silent_backup_failed"));
  EXPECT_GT(std::chrono::steady_clock::now() - entered, 10s) << "the failure came before the wait was over";
  EXPECT_TRUE(LogHas("backup space failed: Сервер принтера не ответил за 15 с.")) << GuiLog();
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(kBack[0], kBack[1], screen));

  // The reset question replaced by another notice: the screen is usable at once, and the
  // LEDs are no longer held dim.
  ASSERT_NO_FATAL_FAILURE(OpenFromMenu(kResetRow, screen, "silent_reset"));
  ASSERT_NO_FATAL_FAILURE(HoldForTheQuestion(screen, "silent_reset_question"));
  const Bytes question = screen;
  // The server's notice keeps the LEDs dark itself; only the lease's white, which comes
  // once nothing renews it, changes them.
  const Json notice = {{"id", "e2e-other"},
                       {"title", "Уведомление"},
                       {"sub_title", "Другое уведомление"},
                       {"description", "Заменяет вопрос о сбросе."},
                       {"led_fx", {{"fx", "solid"}, {"fx_data", {{"solid_color", {0, 0, 0}}}}, {"fx_transition_duration", 0}, {"fx_start_pos", 0}}},
                       {"resolve_options", nullptr}};
  const auto [queued, why] = Call(kNotifications, "POST", "/", notice);
  ASSERT_EQ(queued, 200) << why.dump();
  const std::string dark = Leds();
  ASSERT_TRUE(WaitFor([&] { return Changed(question, hook_->Screen(), 0, 56) > 2000; }, 30s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("silent_reset_question_replaced", screen);
  EXPECT_TRUE(WaitFor([&] { return Leds() != dark; }, 10s)) << "the LEDs are still held dim: " << dark;
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen, "silent_reset_usable"));
  ASSERT_NO_FATAL_FAILURE(BackWithinASecond(screen, screen, "silent_reset_left"));

  // The reset sent: staying, the screen waits with it past 30 s and does not take it for
  // a failure, since the module may still complete it ...
  ASSERT_NO_FATAL_FAILURE(OpenFromMenu(kResetRow, screen, ""));
  ASSERT_NO_FATAL_FAILURE(HoldForTheQuestion(screen, ""));
  ASSERT_NO_FATAL_FAILURE(StepTo(kLeftButton[0], kLeftButton[1], screen, "silent_reset_waiting"));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([&] { return CardUp(hook_->Screen()) || LogHas("data reset failed"); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(sent + 40s - std::chrono::steady_clock::now())))
      << "a reset still under way was shown as failed\n" << GuiLog();
  KeepScreenshot("silent_reset_after_40s", hook_->Screen());
  // ... Back leaves at once while the module keeps it, and the screen entered again still
  // waits with it.
  ASSERT_NO_FATAL_FAILURE(BackWithinASecond(hook_->Screen(), screen, ""));
  ASSERT_NO_FATAL_FAILURE(OpenFromMenu(kResetRow, screen, "silent_reset_still_waiting"));
  EXPECT_FALSE(CardUp(screen));
  ASSERT_NO_FATAL_FAILURE(BackWithinASecond(screen, screen, ""));
}

// The backup manager's port taken by the test's own, which holds each reset until the
// test lets it answer as a reset of the settings does.
class HeldResets {
 public:
  HeldResets() {
    server_.Post("/reset", [this](const httplib::Request&, httplib::Response& r) {
      std::unique_lock lock(mu_);
      ++received_;
      changed_.notify_all();
      changed_.wait_for(lock, 120s, [&] { return released_; });
      r.set_content(R"({"completed": ["settings"], "restartRequired": true})", "application/json");
    });
    // Only this socket may listen on the port (the library would share it otherwise).
    server_.set_socket_options([](int sock) {
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    ok_ = server_.bind_to_port("0.0.0.0", kBackupManager);
    if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldResets() {
    Release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  bool WaitReceived(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return received_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  int received_ = 0;
  bool released_ = false;
};

class GuiSystemHeldReset : public GuiSystem {
 protected:
  // The interface starts in a turned hue; the stand-in takes the module's port first.
  void BeforeServer() override {
    ASSERT_NO_FATAL_FAILURE(GuiSystem::BeforeServer());
    fs::create_directories("/storage/dravserver");
    varnod::storage::Storage store;
    ASSERT_TRUE(store.Open("/storage/dravserver/"));
    ASSERT_TRUE(store.SetGUIThemeHueShift(180));
    ASSERT_TRUE(store.Close());
    held_ = std::make_unique<HeldResets>();
    ASSERT_TRUE(held_->ok()) << std::strerror(errno);
  }
  void TearDown() override {
    GuiSystem::TearDown();
    held_.reset();
  }
  std::unique_ptr<HeldResets> held_;
};

TEST_F(GuiSystemHeldReset, AResetThatEndsAfterTheUserLeftIsToldWhereTheUserIs) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  ASSERT_NO_FATAL_FAILURE(ScrollMenuDown(screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(kResetRow[0], kResetRow[1], screen, "held_reset"));
  ASSERT_NO_FATAL_FAILURE(HoldForTheQuestion(screen, "held_reset_question"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kLeftButton[0], kLeftButton[1], screen));
  ASSERT_TRUE(held_->WaitReceived(60s)) << GuiLog();
  // The user goes back to the settings menu while the reset runs.
  ASSERT_NO_FATAL_FAILURE(StepTo(kBack[0], kBack[1], screen, "held_reset_menu_turned_hue"));
  const Bytes menu = screen;

  // A server notification is up when the reset ends ...
  const Json notice = {{"id", "e2e-waiting"},
                       {"title", "Уведомление"},
                       {"sub_title", "Принтер ждёт решения"},
                       {"description", "Уведомление сервера с выбором."},
                       {"led_fx", {{"fx", "solid"}, {"fx_data", {{"solid_color", {1, 1, 1}}}}, {"fx_transition_duration", 0}, {"fx_start_pos", 0}}},
                       {"resolve_options", {{{"title", "Понятно"}, {"action", "dismiss"}}}}};
  const auto [queued, why] = Call(kNotifications, "POST", "/", notice);
  ASSERT_EQ(queued, 200) << why.dump();
  ASSERT_NO_FATAL_FAILURE(WaitForNotice(screen, "held_reset_server_notice"));
  const Bytes server_notice = screen;

  // ... and the reset's outcome takes its card: told where the user is, the interface in
  // the stock colours.
  held_->Release();
  ASSERT_TRUE(WaitFor([&] { return Changed(server_notice, hook_->Screen(), 0, 56) > 2000; }, 30s))
      << "the outcome of a reset whose screen was left was never told\n" << GuiLog();
  const Bytes outcome = Settled();
  KeepScreenshot("held_reset_outcome", outcome);
  ASSERT_TRUE(CardUp(outcome));

  // Closed by its "Ок", the outcome's notice gives the server's notification its place back.
  ASSERT_TRUE(e2e::TapUntil(*hook_, kOk[0], kOk[1], [&] { return Changed(outcome, hook_->Screen(), 0, 56) > 2000; }));
  ASSERT_TRUE(WaitFor([&] { return CardUp(Settled(5s)); }, 20s))
      << "the server's notification did not come back\n" << GuiLog();
  screen = Settled();
  KeepScreenshot("held_reset_server_notice_again", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(kOk[0], kOk[1], screen, "held_reset_menu_stock"));
  EXPECT_TRUE(WaitFor([] { return Call(kNotifications, "GET", "/").second == Json::array(); }, 10s))
      << Call(kNotifications, "GET", "/").second.dump();
  // The settings menu, where the user was, now in the stock colours.
  EXPECT_FALSE(IsStandbyUnderItsHeader(screen));
  EXPECT_GT(Changed(menu, screen, 0, 56), 1000) << "the menu kept its turned hue";
}

}  // namespace
