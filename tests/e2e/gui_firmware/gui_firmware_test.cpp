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
#include "tests/e2e/gui_firmware/firmware_world.h"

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
using namespace e2e::firmware_world;

// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kBuildMetadata = 28727;
constexpr int kUpdateManager = 28731;
constexpr std::array<int, 2> kDownloadButton{458, 415};  // "Отменить" / "Установить"

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += common::Sprintf("%02x", static_cast<int>(c));
  return out;
}

class GuiFirmware : public e2e::firmware_world::FirmwareWorld {
 protected:
  GuiFirmware() : FirmwareWorld("E2E-40") {}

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
