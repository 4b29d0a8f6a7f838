// The touchscreen program against the real printer in a private world, for the suites that
// drive its screens: the stand-in bootloader, the simulated board on UDP with its thermal
// plants and the printer configuration for it, the system-manager stand-in when a suite
// wants it, the real `varnod --server`, a private Xvfb and `varnod --gui` with its test
// hook. The screen helpers read whole 800x480 RGB captures through the hook. Kept
// pictures go to OUTPUT_DIR/gui_screenshots, so a suite that includes this names OUTPUT_DIR,
// ZELTO_PATH and SIM_MCU_PATH in its compile definitions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/image_utils/image.h"
#include "sim/sysmgr/simsysmgr.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/type14_config.h"

namespace e2e {

using gallery_e2e::At;
using gallery_e2e::Bytes;
using gallery_e2e::Changed;
using gallery_e2e::Hook;

// Where the suites' printer configuration lies; the motion host is installed to read it.
inline constexpr char kGuiPrinterConfig[] = "/usr/lib/dravik/zelto/gui.cfg";

// Keeps a whole-screen capture as OUTPUT_DIR/gui_screenshots/<name>.png. The test runs in
// the world's root, so the pictures go where the build's test runs.
inline void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  gallery_e2e::KeepScreenshotIn(OUTPUT_DIR, name, rgb);
}

// The screen once it has stopped changing below row `top` (two captures 500 ms apart
// agree there), or the last capture when it still moves after the wait.
inline Bytes Settled(Hook& hook, std::chrono::seconds wait, int top) {
  using namespace std::chrono_literals;
  Bytes last = hook.Screen();
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    Bytes now = hook.Screen();
    if (Changed(now, last, 0, top) == 0) return now;
    last = std::move(now);
  }
  return last;
}

// The part of the screen a tap is expected to change, and by how many pixels at least. By
// default it leaves the header row out (its clock turns).
struct Watched {
  int x0 = 0, y0 = 56, x1 = 800, y1 = 480;
  int pixels = 500;
};

// One tap (press and release) at (x, y).
inline void Tap(Hook& hook, int x, int y) {
  EXPECT_TRUE(hook.Touch(0, x, y));
  EXPECT_TRUE(hook.Touch(2, x, y));
}

// Taps (x, y) until the watched part of the screen differs from `before` and gives the
// screen once it has settled below row `settle_top`. The press and the release travel as
// two requests, so on a loaded machine a tap can land as a long press; it is repeated then.
inline std::optional<Bytes> TapToNextScreen(Hook& hook, int x, int y, const Bytes& before, Watched watched,
                                            int settle_top) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Tap(hook, x, y);
    for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      if (Changed(hook.Screen(), before, watched.x0, watched.y0, watched.x1, watched.y1) >= watched.pixels) {
        return Settled(hook, 15s, settle_top);
      }
    }
  }
  return std::nullopt;
}

// Taps (x, y) until `done` holds, each tap given `patience` to take effect, at most three
// taps; false when it never held. A press and its release travel as two requests, so on
// a loaded machine a tap can land as a long press and be lost.
inline bool TapUntil(Hook& hook, int x, int y, const std::function<bool()>& done,
                     std::chrono::milliseconds patience = std::chrono::seconds(8)) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Tap(hook, x, y);
    if (WaitFor(done, patience)) return true;
  }
  return false;
}

// A finger's drag from (x0, y0) to (x1, y1) in `steps` moves paced `pace` apart.
inline void Drag(Hook& hook, int x0, int y0, int x1, int y1, int steps = 12,
                 std::chrono::milliseconds pace = std::chrono::milliseconds(30)) {
  EXPECT_TRUE(hook.Touch(0, x0, y0));
  for (int i = 1; i <= steps; ++i) {
    EXPECT_TRUE(hook.Touch(1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps));
    std::this_thread::sleep_for(pace);
  }
  EXPECT_TRUE(hook.Touch(2, x1, y1));
}

// The dashboard's handle pulled from the header row to the bottom in 40 px moves paced
// like a finger's.
inline void PullDashboardByHandle(Hook& hook) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(hook.Touch(0, 400, 44));
  for (int y = 60; y <= 440; y += 40) {
    EXPECT_TRUE(hook.Touch(1, 400, y));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(hook.Touch(2, 400, 440));
}

// What differs between the suites' worlds.
struct GuiWorldOptions {
  // The bootloader stand-in's boot record (the board's serial among it).
  std::string fram_boot;
  // The board's thermal plants and the configuration written for the board's port.
  std::vector<std::string> thermals = Type14Thermals();
  std::function<std::string(int board_port)> printer_config = [](int board_port) {
    return Type14Config(board_port);
  };
  // The system-manager stand-in on the world's port 7654 with these replies, when set.
  std::optional<std::vector<std::pair<std::string, std::string>>> manager_replies;
  // The start waits until the heater watchdog knows tool 0's sensor: a print takes the
  // watchdog's lock, which needs the nozzles' sensors known.
  bool wait_for_sensors = true;
  // The row below which a screen counts as settled (0: the whole screen, clock included).
  int settle_top = 56;
};

// A suite's fixture: the world is entered once for the suite, and every test starts
// from a reset world with the board, the server and the X server running; the GUI is
// started by the test (StartGuiToStandby) after it has prepared the server's state.
class GuiWorld : public ::testing::Test {
 protected:
  explicit GuiWorld(GuiWorldOptions options) : options_(std::move(options)) {}

  // Enters the private world and installs the motion host; `more` runs after that inside
  // the world (false with `why_` set leaves the suite skipped).
  static void EnterWorld(const std::function<bool(std::string* why)>& more = nullptr) {
    if (!EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = InstallMotionHost(WorldProgram(ZELTO_PATH), kGuiPrinterConfig, &why_) && (!more || more(&why_));
  }
  static void SetUpTestSuite() { EnterWorld(); }

  // Runs after the board is up and its configuration written, before the server starts:
  // files and stored state the server reads at its start.
  virtual void BeforeServer() {}

  void SetUp() override {
    using namespace std::chrono_literals;
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    ResetWorld();
    auto started = StartBoardBootloader(options_.fram_boot);
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);
    auto board = StartUdpBoard(WorldProgram(SIM_MCU_PATH), options_.thermals);
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    std::ofstream(kGuiPrinterConfig) << options_.printer_config(board_->Port());

    if (options_.manager_replies) {
      // The system manager of the printer's operating system, recording every request.
      manager_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"127.0.0.1", 7654, ""});
      ASSERT_TRUE(manager_->Start());
      for (const auto& [item, reply] : *options_.manager_replies) manager_->SetReply(item, reply);
    }
    ASSERT_NO_FATAL_FAILURE(BeforeServer());

    ASSERT_GT(Spawn({VarnodPath(), "--server"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kServerLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kServerLog) << ReadFile("/tmp/mechanic.log");
    if (options_.wait_for_sensors) {
      ASSERT_TRUE(WaitFor([] {
        constexpr int kHeaterWatchdogPort = 28721;
        const auto [status, kinds] = Call(kHeaterWatchdogPort, "GET", "/state");
        return status == 200 && kinds.is_object() && kinds.value("extruder tool_0", "") == "PT1000";
      }, 60s)) << ReadFile(kServerLog);
    }
    // The X server lives in the world: its socket is in the world's /tmp.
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
    if (ready_) ResetWorld();
  }

  // `varnod --gui` as the printer starts it, against the server's own resolver, with the
  // test hook on a free port and its log in a private folder; `screen` is the standby
  // screen once it has settled.
  void StartGuiToStandby(Bytes& screen) {
    using namespace std::chrono_literals;
    const std::string tmp = "/tmp/gui";
    std::filesystem::create_directories(tmp);
    gui_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{VarnodPath(), "--gui", "--autotest_port=0"}, std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
    // Before the first page the frame is the clear grey, and the start-up page is white
    // with a bar and a line of text; standby is a dark page under the header row, whose
    // pull-down handle is a light bar. A pull that comes before standby is lost, and
    // standby's arrival would pass for an opened dashboard.
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && IsStandbyUnderItsHeader(screen);
    }, 60s)) << GuiLog();
    screen = Settled();
  }

  static bool IsStandbyUnderItsHeader(const Bytes& screen) {
    const auto dark = [](std::array<int, 3> c) { return std::max({c[0], c[1], c[2]}) < 60; };
    const auto light = [](std::array<int, 3> c) { return std::min({c[0], c[1], c[2]}) > 100; };
    return dark(At(screen, 20, 470)) && dark(At(screen, 400, 470)) && dark(At(screen, 780, 470)) &&
           light(At(screen, 400, 44));
  }

  // The dashboard pulled down by `pull` from the screen in `screen`, tried again when the
  // loaded machine lumped the moves into one frame; `screen` is the dashboard then.
  void OpenDashboard(Bytes& screen, const std::function<void(Hook&)>& pull = PullDashboardByHandle) {
    const Bytes before = screen;
    for (int attempt = 0; attempt < 3 && Changed(before, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
      pull(*hook_);
      screen = Settled();
    }
    ASSERT_GE(Changed(before, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << GuiLog();
  }

  Bytes Settled(std::chrono::seconds wait = std::chrono::seconds(15)) {
    return e2e::Settled(*hook_, wait, options_.settle_top);
  }
  std::optional<Bytes> TapToNextScreen(int x, int y, const Bytes& before, Watched watched = {}) {
    return e2e::TapToNextScreen(*hook_, x, y, before, watched, options_.settle_top);
  }

  // Taps (x, y) on to the next screen, which `screen` holds then, kept as `keep` when
  // that is named.
  void StepTo(int x, int y, Bytes& screen, const std::string& keep = "") {
    auto next = TapToNextScreen(x, y, screen);
    if (!next) KeepScreenshot("step_failed", hook_->Screen());
    ASSERT_TRUE(next) << GuiLog();
    screen = std::move(*next);
    if (!keep.empty()) KeepScreenshot(keep, screen);
  }

  std::string GuiLog() { return ReadFile("/tmp/gui/drav-gui.log"); }

  static inline bool ready_ = false;
  static inline std::string why_;
  GuiWorldOptions options_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<SimBoard> board_;
  std::unique_ptr<sim::sysmgr::SystemManagerSim> manager_;
  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb_;
  std::unique_ptr<gallery_e2e::Process> gui_;
  std::unique_ptr<Hook> hook_;
};

}  // namespace e2e
