// The firmware update screen of the touchscreen against the real printer: `varnod --gui`
// under a private Xvfb, the real `varnod --server` (its update manager, USB mounter, LED
// manager and slicer link) and the real zelto on the simulated board, all in one private
// world, with the system-manager stand-in on the world's port 7654 and the firmware
// service stand-in over TLS. A USB drive is a small file system mounted below /media as
// the automounter mounts one, with block-device links laid out as the kernel lays them
// out for USB storage, so the USB mounter reports it. The remote test hook taps from
// standby through the settings menu and the printer information to screen 40. What was
// installed is read back from the system-manager stand-in's record (with the digest of
// the file it was handed); a picture of every state of the screen is kept in the test's
// output ("gui_screenshots").
#include <sys/mount.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>

#include "common/format.h"
#include "common/json.h"
#include "server/modules/update_manager/module/test_support.h"
#include "sim/firmware_service/firmware_service.h"
#include "tests/e2e/support/gui_world.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

namespace fs = std::filesystem;
namespace files = varnod::modules::update_manager::test_files;
using common::Json;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::WaitFor;
using e2e::Watched;
using namespace std::chrono_literals;

// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kBuildMetadata = 28727;
constexpr int kUpdateManager = 28731;
constexpr char kDrive[] = "/media/UPDATE";

// Where the screen's controls are on the 800x480 screen.
constexpr int kRowX = 450;
constexpr int kRowY[] = {209, 284, 359};  // the first three list rows
constexpr std::array<int, 2> kBack{60, 108};
constexpr std::array<int, 2> kHeaderOption{692, 111};  // "Обновить ПО", "Повторить"
constexpr std::array<int, 2> kDownloadButton{458, 415};  // "Отменить" / "Установить"
// A notification's two buttons.
constexpr std::array<int, 2> kCardLeft{207, 404};
constexpr std::array<int, 2> kCardRight{592, 404};

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += common::Sprintf("%02x", static_cast<int>(c));
  return out;
}

// The heaters of a printer with one nozzle and the bed, and the status LED that an
// installation sets first; without kinematics the head needs no homing.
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

class GuiFirmware : public e2e::GuiWorld {
 protected:
  GuiFirmware() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-40","mileage":1,"print_time":2,"hwcfg":1})";
    options.thermals = {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                        "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"};
    options.printer_config = PrinterConfig;
    // The system manager answers "header_data" from the files and records installations.
    options.manager_replies = std::vector<std::pair<std::string, std::string>>{};
    options.wait_for_sensors = false;
    return options;
  }
  static void SetUpTestSuite() { EnterWorld(e2e::FakeUsbStick); }

  // The drive with the firmware file and an overlay, mounted as the automounter would
  // (the device named in the mount table); the firmware service, which the server finds
  // through its environment.
  void BeforeServer() override {
    fs::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    usbImage_ = files::FirmwareFile(7, 2, 3);
    files::WriteBytes(std::string(kDrive) + "/kplatform.bin", usbImage_);
    files::WriteBytes(std::string(kDrive) + "/koverlay-fix.bin", files::FirmwareFile(7, 2, 1));
    fs::create_directories("/tmp/fwservice");
    service_ = std::make_unique<sim::firmware_service::FirmwareServiceSim>("/tmp/fwservice");
    ASSERT_TRUE(service_->Start());
    ::setenv("VARNOD_FIRMWARE_URL", service_->BaseUrl().c_str(), 1);
    ::setenv("VARNOD_FIRMWARE_CA_FILE", service_->CaFile().c_str(), 1);
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    if (service_) service_->Stop();
    ::umount(kDrive);
    GuiWorld::TearDown();
  }

  // Standby -> dashboard -> "Настройки" -> "О принтере" -> "Обновить ПО": the options
  // once the overlay scan has shown the drive's overlay.
  void OpenFirmwareScreen(Bytes& screen, const std::string& keep_prefix) {
    ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
    ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](e2e::Hook& hook) { e2e::Drag(hook, 400, 44, 400, 440, 10, 30ms); }));
    ASSERT_NO_FATAL_FAILURE(StepTo(144, 124, screen));
    ASSERT_NO_FATAL_FAILURE(StepTo(400, kRowY[0], screen, keep_prefix.empty() ? "" : "18_about"));
    auto next = TapToNextScreen(kHeaderOption[0], kHeaderOption[1], screen);
    ASSERT_TRUE(next) << "no firmware screen\n" << GuiLog();
    // Three rows once the scan found the overlay (two before).
    ASSERT_TRUE(WaitFor([&] { return ThirdRowDrawn(hook_->Screen()); }, 20s)) << GuiLog();
    screen = Settled();
    if (!keep_prefix.empty()) KeepScreenshot(keep_prefix + "options", screen);
  }

  // A tap on a notification's button, the card sliding away or being replaced.
  void TapCard(std::array<int, 2> at, Bytes& screen, const std::string& keep = "") {
    ASSERT_NO_FATAL_FAILURE(StepTo(at[0], at[1], screen, keep));
  }

  std::vector<sim::sysmgr::Recorded> Sent(const std::string& name, std::size_t n = 1, std::chrono::seconds within = 60s) {
    std::vector<sim::sysmgr::Recorded> got;
    WaitFor([&] { return (got = manager_->Requests(name)).size() >= n; }, within);
    return got;
  }

  std::string usbImage_;
  std::unique_ptr<sim::firmware_service::FirmwareServiceSim> service_;
};

// The drive's overlay: declined first (nothing goes out), then confirmed and handed to
// the system manager. Its notice stays until the system restarts the interface.
TEST_F(GuiFirmware, TheDrivesOverlayIsInstalled) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenFirmwareScreen(screen, "40_"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[0], screen, "40_overlay_question"));
  ASSERT_NO_FATAL_FAILURE(TapCard(kCardLeft, screen));
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[0], screen));
  EXPECT_TRUE(manager_->Requests("install overlay").empty()) << "a declined question installs nothing";
  ASSERT_NO_FATAL_FAILURE(TapCard(kCardRight, screen));
  auto overlays = Sent("install overlay");
  ASSERT_EQ(overlays.size(), 1u) << GuiLog() << ReadFile(e2e::kServerLog);
  EXPECT_EQ(overlays[0].request.value("filepath", ""), std::string(kDrive) + "/koverlay-fix.bin");
  screen = Settled();
  KeepScreenshot("40_overlay_installing", screen);
}

// The drive's firmware file, asked about and installed: the system manager is handed a
// copy with the drive file's bytes.
TEST_F(GuiFirmware, TheDrivesFirmwareFileIsInstalled) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenFirmwareScreen(screen, ""));
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[2], screen, "40_usb_question"));  // "Использовать файл на USB-накопителе"
  ASSERT_NO_FATAL_FAILURE(TapCard(kCardRight, screen));
  auto installs = Sent("update software");
  ASSERT_EQ(installs.size(), 1u) << GuiLog() << ReadFile(e2e::kServerLog);
  EXPECT_EQ(installs[0].file_sha256, Sha256Hex(usbImage_)) << "the drive's bytes are what is installed";
  screen = Settled();
  KeepScreenshot("40_usb_installing", screen);
}

// The online road: the version list, a download followed on the download view (held by
// the stand-in), cancelled and started again, and the installation asked when the file
// is there. The module offers only versions of the running major version, and only
// majors from 7; the running version is the one the program was built with (the build
// metadata), so a build whose version is below 7.0.0, or not three numbers, is offered
// nothing: the list's failure text is checked then, and the rest of the road skipped.
TEST_F(GuiFirmware, AnOnlineDownloadShowsItsProgressAndCanBeCancelled) {
  const auto [code, meta] = Call(kBuildMetadata, "GET", "/");
  ASSERT_EQ(code, 200);
  const std::string running = meta.value("Version", "");
  int parts[3] = {0, 0, 0};
  const bool numbered = std::sscanf(running.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) == 3 && parts[0] >= 7;
  const int major = numbered ? parts[0] : 7;
  const std::string image = files::FirmwareFile(major, 9, 1, 512 * 1024);
  service_->Offer({"new", common::Sprintf("%d.9.1", major), "Stable", image, std::nullopt});
  service_->Offer({"old", common::Sprintf("%d.9.0", major), "beta", files::FirmwareFile(major, 9, 0), std::nullopt});
  service_->SetStall(true);

  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenFirmwareScreen(screen, ""));
  auto next = TapToNextScreen(kRowX, kRowY[1], screen);  // "Скачать через интернет"
  ASSERT_TRUE(next) << GuiLog();
  screen = Settled();
  if (!numbered) {
    // No list the module can offer: "Нет доступных прошивок 7.x для этого принтера." or,
    // when the module cannot read the version, "Не удалось получить обновление." under
    // the notice, and "Повторить" either way.
    KeepScreenshot("40_versions_unavailable", screen);
    const auto [listed, list] = Call(kUpdateManager, "GET", "/online/firmwares");
    EXPECT_TRUE(listed != 200 || (list.is_array() && list.empty())) << list.dump();
    GTEST_SKIP() << "the build's version \"" << running << "\" names no major version from 7: no download can be offered";
  }
  KeepScreenshot("40_versions", screen);

  // The first version: the download view, held by the stand-in after 64 KiB.
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[0], screen));
  ASSERT_TRUE(WaitFor([] {
    const auto [c, state] = Call(kUpdateManager, "GET", "/online/download");
    return c == 200 && state.value("busy", false) && state.value("total", 0) > 0;
  }, 30s));
  screen = Settled();
  KeepScreenshot("40_download_progress", screen);

  // "Отменить": the list again, the download cancelled on the printer.
  ASSERT_NO_FATAL_FAILURE(StepTo(kDownloadButton[0], kDownloadButton[1], screen, "40_versions_after_cancel"));
  EXPECT_TRUE(WaitFor([] { return !Call(kUpdateManager, "GET", "/online/download").second.value("busy", true); }, 20s));

  // Again, to its end: the installation is asked at once.
  service_->SetStall(false);
  service_->Release();
  ASSERT_NO_FATAL_FAILURE(StepTo(kRowX, kRowY[0], screen));
  ASSERT_TRUE(WaitFor([] {
    const auto [c, state] = Call(kUpdateManager, "GET", "/online/download");
    return c == 200 && !state.value("busy", true) && state.contains("firmware");
  }, 60s)) << ReadFile(e2e::kServerLog);
  screen = Settled();
  KeepScreenshot("40_download_ready_question", screen);
  ASSERT_NO_FATAL_FAILURE(TapCard(kCardLeft, screen, "40_download_ready"));
  // "Установить" asks again; "Продолжить" installs the downloaded file.
  ASSERT_NO_FATAL_FAILURE(StepTo(kDownloadButton[0], kDownloadButton[1], screen));
  ASSERT_NO_FATAL_FAILURE(TapCard(kCardRight, screen));
  auto installs = Sent("update software");
  ASSERT_EQ(installs.size(), 1u) << GuiLog() << ReadFile(e2e::kServerLog);
  EXPECT_EQ(installs[0].file_sha256, Sha256Hex(image));
  screen = Settled();
  KeepScreenshot("40_download_installing", screen);
}

}  // namespace
