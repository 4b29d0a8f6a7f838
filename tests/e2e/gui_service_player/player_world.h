// The touchscreen's procedure player against the real printer: the services world of
// tests/e2e/services/printer_world.h (the real `varnod --server` with its own services
// module, the real zelto on the recording simulated board of printer type 14, corexy axes
// with endstops and probe on the board) with each nozzle's magnetic filament sensor and
// the status LED, a private Xvfb and `varnod --gui` with its test hook on a free port.
//
// The hook gives only touches and whole-screen captures, so the tests tap where the
// windows place their buttons on the 800 x 480 screen and check every step where it
// lands: the form of the server's services module, the heaters, the head, the board.
// Kept pictures go to OUTPUT_DIR/gui_screenshots (see gui_world.h).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/modules/services/api_client/services_client.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/gui_world.h"

namespace e2e::service_player {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The server's modules, by their index in the module list (the resolver's port plus one
// plus the index).
inline constexpr int kServerServices = 28720;
inline constexpr int kSettingsPort = 28728;
inline constexpr int kNotificationsPort = 28738;
// Tool 2's magnetic sensor and the motor that the jet switch hands to both nozzles.
inline constexpr char kTool1SensorPin[] = "PE6";
inline constexpr char kSharedExtruderStep[] = "PA6";
// The shared extruder stepper's steps per mm (rotation distance 24.5, 16 microsteps).
inline constexpr double kExtruderStepsPerMm = 3200 / 24.5;
inline constexpr char kTool1[] = "extruder tool_1";

// The services world's printer with a magnetic filament sensor on each nozzle (type 14
// reads them under these sections) and the status LED that the notification manager sets
// for every notification at the front of its queue.
inline std::string PlayerConfig(int board_port) {
  return world::PrinterConfig(board_port) +
         "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n"
         "\n[dravik_magnetic_filament_sensor enc_e1]\npin: PE6\nextruder: extruder tool_1\n"
         "\n[dravled]\nR: PG0\nG: PG1\nB: PG2\n";
}

// Screen places, from the screens' and windows' layouts. The screens fill the 800 x 424
// below the 56-px status row; the dashboard and the notification cards the whole 800 x 480.
struct Place {
  int x = 0, y = 0;
};
inline constexpr int kTop = 56;
// The dashboard's "Сервис" tile.
inline constexpr Place kServiceTile{656, 124};
// Screen 7: rows of 72 px and a 2-px gap under the 116-px header.
inline constexpr Place MenuRow(int i) { return {400, kTop + 116 + 74 * i + 36}; }
// Screen 8: a 1-px rule, then rows of 72 px and 3 px between, right of the 116-px strip.
inline constexpr Place GroupRow(int i) { return {458, kTop + 116 + 1 + 75 * i + 36}; }
// A list window (type 1): the row of form button k (k >= 1) in the left column, under
// the 104-px header and a 1-px rule, 73 px a row.
inline constexpr Place ListRow(int k) { return {168, kTop + 104 + 1 + 73 * (k - 1) + 36}; }
// The windows with the shared frame (types 0, 2, 8, 11): the bottom buttons, and the two
// action buttons of the adjust or choice panel.
inline constexpr Place kBottomLeft{203, 412};
inline constexpr Place kBottomRight{597, 412};
inline constexpr Place kPanelLeft{501, 299};
inline constexpr Place kPanelRight{692, 299};
// The parameter window (type 6): field row i (72 px under the 116-px header), and the one
// bottom button of a form of two (the material selector's too).
inline constexpr Place ParamRow(int i) { return {458, kTop + 116 + 36 + 72 * i}; }
inline constexpr Place kParamBottom{458, 420};
// The numeric keypad under its 116-px header: digit d, "C" and the accept key.
inline constexpr Place KeypadDigit(int d) {
  if (d == 0) return {174, 425};
  const int row = (d - 1) / 3, col = (d - 1) % 3;
  return {73 + 101 * col, 207 + 72 * row};
}
inline constexpr Place kKeypadClear{376, 279};
inline constexpr Place kKeypadAccept{552, 425};
// A notification card's only button.
inline constexpr Place kNoticeButton{400, 404};

// The touchscreen of a private world that runs the printer server: the X server and
// `varnod --gui` with its test hook, the steps a user takes on them, and the server's
// services module (port `services_.port`) to check each step against. The X server and
// the GUI live in the world: start them once inside it.
class Touchscreen {
 public:
  Touchscreen() { services_.port = kServerServices; }

  // The X server; its socket lies in the world's /tmp.
  void StartX() {
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
  }

  // Stops the GUI and the X server; after a failure (`failed`) it says first how the GUI
  // ended, or what it and its test hook wrote (connections, drops) while it lived.
  void StopTouchscreen(bool failed) {
    if (failed && gui_) {
      const int status = gui_->Wait(1s);
      if (status >= 0) {
        ADD_FAILURE() << "varnod --gui ended with " << status << "\n" << gui_->All();
      } else {
        std::cerr << "varnod --gui's output:\n" << gui_->All();
      }
    }
    hook_.reset();
    gui_.reset();
    xvfb_.reset();
  }

  // `varnod --gui` against the server, its test hook on a free port, its log in a
  // private folder; `screen` is the standby screen once it has settled.
  void StartGui(Bytes& screen) {
    const std::string tmp = "/tmp/gui";
    std::filesystem::create_directories(tmp);
    gui_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{VarnodPath(), "--gui", "--autotest_port=0"}, std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hookPort_ = std::stoi(*port);
    hook_ = std::make_unique<Hook>(hookPort_);
    hookUsed_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(hook_->ok());
    // The start-up page is white; standby is a page of its own under the header row.
    ASSERT_TRUE(WaitFor([&] {
      screen = Gui().Screen();
      return screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
    }, 60s)) << GuiLog();
    screen = Settled();
  }

  // From standby through the dashboard's "Сервис" tile to screen 7, kept as "screen_7".
  void OpenServiceMenu(Bytes& screen) {
    const Bytes before = screen;
    for (int attempt = 0; attempt < 3 && Changed(before, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
      Drag(Gui(), 400, 44, 400, 440, 10, 30ms);
      screen = Settled();
    }
    ASSERT_GE(Changed(before, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << GuiLog();
    ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile, screen));
    // The rows come from the services module after the placeholder.
    screen = Settled();
    KeepScreenshot("screen_7", screen);
  }

  // Screen 7 -> screen 8 of the group on menu row `row`, kept as `keep`.
  void OpenGroup(int row, Bytes& screen, const std::string& keep) {
    ASSERT_NO_FATAL_FAILURE(StepTo(MenuRow(row), screen));
    screen = Settled();
    if (!keep.empty()) KeepScreenshot(keep, screen);
  }

  // Taps `at` until the screen below the header changes, then waits for it to settle.
  void StepTo(Place at, Bytes& screen, const std::string& keep = "") {
    auto next = e2e::TapToNextScreen(Gui(), at.x, at.y, screen, Watched{}, 56);
    ASSERT_TRUE(next) << "nothing changed after the tap at " << at.x << "," << at.y << "\n" << GuiLog();
    screen = std::move(*next);
    if (!keep.empty()) KeepScreenshot(keep, screen);
  }

  // One tap at `at`, and taps until `done` holds (see e2e::TapUntil).
  void Tap(Place at) { e2e::Tap(Gui(), at.x, at.y); }
  bool TapUntil(Place at, const std::function<bool()>& done, std::chrono::milliseconds patience = 8s) {
    return e2e::TapUntil(Gui(), at.x, at.y, done, patience);
  }

  // A finger's slow drag up by `by` px from row `y`, held before the release so that
  // the list does not fling on.
  void ScrollUp(int y, int by) {
    EXPECT_TRUE(Gui().Touch(0, 400, y));
    for (int at = y - 6; at >= y - by; at -= 6) {
      EXPECT_TRUE(Gui().Touch(1, 400, at));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(Gui().Touch(1, 400, y - by));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Gui().Touch(2, 400, y - by));
  }

  // The running procedure's form, or none while no procedure runs.
  std::optional<svc::FullForm> Form() {
    auto form = services_.GetFullForm();
    if (!form || !Running()) return std::nullopt;
    return *form;
  }
  // Waits for a form of the running procedure for which `wanted` holds.
  std::optional<svc::FullForm> WaitForm(const std::function<bool(const svc::FullForm&)>& wanted,
                                        std::chrono::milliseconds within = 60s) {
    std::optional<svc::FullForm> got;
    if (!WaitFor([&] {
          got = Form();
          return got && wanted(*got);
        }, within)) {
      return std::nullopt;
    }
    return got;
  }
  // The screen once the player shows a form that `wanted` holds for, kept as `keep`.
  svc::FullForm ShownForm(const std::function<bool(const svc::FullForm&)>& wanted, Bytes& screen,
                          const std::string& keep, std::chrono::milliseconds within = 60s) {
    auto form = WaitForm(wanted, within);
    if (!form) {
      ADD_FAILURE() << "no such form for " << keep << "; the last: "
                    << Json(services_.GetFullForm().value_or(svc::FullForm{})).dump() << "\n" << ServerLogTail();
      return {};
    }
    screen = Settled();
    if (!keep.empty()) KeepScreenshot(keep, screen);
    return *form;
  }

  bool Running() { return services_.GetStatus() == std::uint8_t{2}; }
  bool Idle() { return services_.GetStatus() == std::uint8_t{1}; }

  // Presses `id` on whichever form is current until no procedure runs (the test's own
  // clean-up when a step failed half-way).
  void EndProcedure(const std::string& id = "cancel") {
    WaitFor([&] {
      if (Idle()) return true;
      if (auto change = services_.GetCurrentChangeId(); change) {
        (void)services_.SendInteraction(id, static_cast<std::int32_t>(*change));
      }
      return Idle();
    }, 60s);
  }

  // The end of the server's log, for the failure texts.
  static std::string ServerLogTail(std::size_t bytes = 6000) { return LogTail(world::kLog, bytes); }

  // The test hook. It drops a client that has sent nothing for 30 s, and a request on the
  // dropped connection gets no reply, while the waits on the heaters or on a feed can be
  // longer than that without a look at the screen: the hook is connected afresh when its
  // last use is further back than `kHookIdle`. The time is taken when a use begins, so it
  // errs towards a fresh connection, which costs only a connect.
  static constexpr auto kHookIdle = 20s;
  Hook& Gui() {
    const auto now = std::chrono::steady_clock::now();
    if (hook_ && now - hookUsed_ > kHookIdle) {
      hook_.reset();  // the hook serves one client at a time: the old one leaves first
      hook_ = std::make_unique<Hook>(hookPort_);
      EXPECT_TRUE(hook_->ok()) << "the test hook on port " << hookPort_ << " takes no connection";
    }
    hookUsed_ = now;
    return *hook_;
  }

  Bytes Settled(std::chrono::seconds wait = 15s) { return e2e::Settled(Gui(), wait, 56); }
  std::string GuiLog() { return ReadFile("/tmp/gui/drav-gui.log"); }

  svc::ServicesApiClient services_;
  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb_;
  std::unique_ptr<gallery_e2e::Process> gui_;
  std::unique_ptr<Hook> hook_;
  int hookPort_ = 0;
  std::chrono::steady_clock::time_point hookUsed_;
};


class PlayerWorld : public ::testing::Test, public Touchscreen {
 protected:
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    inWorld_ = true;
    auto started = world_.Start("gain=250 tau=4 dead=0.2", PlayerConfig);
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(WaitFor([this] { return Idle(); }, 30s)) << ReadFile(world::kLog);
    ASSERT_NO_FATAL_FAILURE(StartX());
  }

  void TearDown() override {
    // Outside the private world (its entry refused, the test skipped) the world's reset
    // would kill this process's children and empty the machine's own /tmp.
    if (!inWorld_) return;
    StopTouchscreen(HasFailure());
    world_.Stop();
  }

  // The axes counted as homed where the head stands, the bed well below the nozzle:
  // the procedures home only what is not (the simulated load cell of type 14 cannot
  // home Z).
  void DeclareHomed() {
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=50"}})
                    .contains("result"));
  }

  bool inWorld_ = false;
  world::PrinterWorld world_;
};

}  // namespace e2e::service_player
