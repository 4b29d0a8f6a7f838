// The printer server on a board whose bootloader holds no working firmware application:
// the real server and the real motion host against the bootloader stand-in answering
// "no_app" to the start. The server must come up at once and stay up, with the
// firmware-down notice for the touchscreen and the USB update that can put a firmware
// back.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/modules/update_manager/module/test_support.h"
#include "sim/bootloader/simboot.h"
#include "sim/sysmgr/simsysmgr.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

using e2e::Call;
using e2e::ReadFile;
using e2e::WaitFor;
using Json = common::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kMotionHostLog[] = "/tmp/mechanic.log";
constexpr char kMotionHost[] = "/usr/lib/dravik/zelto/zelto";
constexpr char kPingArgs[] = "/e2e-board-ping.args";
constexpr char kDrive[] = "/media/usb";
constexpr int kUpdate = 28731, kNotifications = 28738;
// The mechanic watchdog's period while it watches.
constexpr auto kWatchPeriod = 100ms;

std::string LogEnds() {
  return "\n--- the server's log:\n" + e2e::LogTail(kLog, 4000) + "\n--- the motion host's log:\n" +
         e2e::LogTail(kMotionHostLog, 2000);
}

class FirmwareDown : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why, {ZELTO_PATH})) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    static bool world_ready =
        e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why) && e2e::AddLoopbackAddress("lo:3", "203.0.113.5", &why) &&
        e2e::MakeUsrWritable(&why) && e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kMotionHost, &why) &&
        // Nothing answers at the firmware application's address: every ping fails, and
        // says it was asked.
        e2e::InstallExecutable("/e2e-bin/ping", std::string("#!/bin/sh\necho \"$@\" >> ") + kPingArgs + "\nexit 1\n",
                               &why) &&
        e2e::FakeUsbStick(&why);
    if (!world_ready) GTEST_SKIP() << "no board world: " << why;
    ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
    std::error_code ec;
    fs::remove(kPingArgs, ec);

    auto board = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-9","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    // The bootloader holds no application it can start.
    e2e::PutBoardFile("start.txt", R"({"state":"no_app"})");

    manager_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"127.0.0.1", 7654, ""});
    ASSERT_TRUE(manager_->Start());
    fs::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  }
  void TearDown() override {
    e2e::ResetWorld();
    ::umount(kDrive);
    if (manager_) manager_->Stop();
    if (board_) board_->Stop();
  }

  std::unique_ptr<sim::bootloader::BootloaderSim> board_;
  std::unique_ptr<sim::sysmgr::SystemManagerSim> manager_;
};

// Up within seconds, with no ping waited for; still up once the motion host has given up
// on the board ("Unable to connect"), which used to end the server a minute after its
// start, and for fifty of the watchdog's periods after that; the firmware-down notice in
// the queue the touchscreen shows; and the USB firmware installed through the system
// manager with no motion host. (Five minutes would prove no more: past the motion host's
// error nothing else comes that the server would end over, and the watchdog, which did,
// looks every 100 ms.)
TEST_F(FirmwareDown, TheServerStaysUpWithTheNoticeAndTheUpdate) {
  const std::string firmware = varnod::modules::update_manager::test_files::FirmwareFile(7, 3, 1, 100'000);
  varnod::modules::update_manager::test_files::WriteBytes(std::string(kDrive) + "/kplatform.bin", firmware);

  const auto started = std::chrono::steady_clock::now();
  const pid_t server = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 30s))
      << "not up within 30 s" << LogEnds();
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "the server was up " << up.count() << " ms after its start\n";
  const std::string log = ReadFile(kLog);
  EXPECT_NE(log.find("bootloader startup: the board has no working firmware application"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(kPingArgs)) << "pinged: " << ReadFile(kPingArgs);

  // The notice, in the queue the touchscreen shows.
  std::string notices;
  EXPECT_TRUE(WaitFor([&] {
    const auto [status, list] = Call(kNotifications, "GET", "/");
    notices = list.dump();
    return status == 200 && notices.find("install the firmware again with the update") != std::string::npos;
  }, 60s)) << notices << LogEnds();

  // The motion host gives up on the board; the server stays.
  ASSERT_TRUE(WaitFor([] { return ReadFile(kMotionHostLog).find("Unable to connect") != std::string::npos; }, 150s))
      << LogEnds();
  const auto gave_up = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([server] { return e2e::WaitExit(server, 0) != -1; }, 50 * kWatchPeriod))
      << "the server ended" << LogEnds();
  std::cout << "still up " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s after its start, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gave_up).count()
            << " ms after the motion host's error\n";

  // The update, the notice's advice.
  const auto [found_status, found] = Call(kUpdate, "GET", "/firmware");
  ASSERT_EQ(found_status, 200) << found << LogEnds();
  EXPECT_EQ(found["path"], std::string(kDrive) + "/kplatform.bin");
  const auto [installed, reply] = Call(kUpdate, "POST", "/update", found);
  EXPECT_EQ(installed, 200) << reply << LogEnds();
  EXPECT_EQ(manager_->Requests("update software").size(), 1u) << "handed to the system manager";
  EXPECT_EQ(e2e::WaitExit(server, 0), -1) << "the server ended" << LogEnds();
}

}  // namespace
