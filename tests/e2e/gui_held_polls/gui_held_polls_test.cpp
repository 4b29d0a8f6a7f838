// The standby screen's live parts while one module takes every request and never answers
// (held_world.h, the held module alone): the pull-down strip and the temperature monitor
// poll the server once a second, one poll at a time, and a call that never came back
// held that one poll for good, so what they showed froze. Each case holds one module,
// changes what another module answers, and looks for the change on the screen. Pictures
// of the screens are kept in the test's output ("gui_screenshots").
#include "tests/e2e/gui_deadlines/held_world.h"

namespace gui_deadlines {
namespace {

// The strip's right end, where the USB drive's icon is (the rightmost of the icons).
constexpr int kUsbIcon[4] = {700, 0, 780, 56};

class GuiHeldPolls : public HeldWorld {
 protected:
  // From now on the farm answers the route with `body` at once.
  void Answer(const std::string& module, const std::string& method, const std::string& path, common::Json body) {
    const common::Json change{{"module", module}, {"method", method}, {"path", path}, {"status", 200},
                              {"body", std::move(body)}};
    httplib::Client farm("127.0.0.1", farmResolver_);
    auto r = farm.Put("/farm/reply", change.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << change.dump();
  }
  // Whether `cond` holds within `limit`, looked at every 200 ms.
  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return cond();
  }
  // A request of the held module that came after the hold (and is held).
  void WaitHeld(const std::string& request) {
    ASSERT_TRUE(farm_->WaitLine("request: " + request + " ", 20s, heldFrom_)) << farm_->All();
  }
};

// The dashboard's poll asks the hardware module for the tools and the heaters before it
// reads the USB drive: with the hardware module silent, a drive mounted now still lights
// the strip's USB icon.
TEST_F(GuiHeldPolls, TheStripFollowsTheUsbDriveWhileTheHardwareModuleNeverAnswers) {
  const Bytes before = screen_;
  KeepScreenshot("held_polls_strip_before", before);
  ASSERT_NO_FATAL_FAILURE(Hold({"hw-interaction-module"}, false));
  ASSERT_NO_FATAL_FAILURE(WaitHeld("hw-interaction-module GET /tools"));
  ASSERT_NO_FATAL_FAILURE(Answer("usb-mounter", "GET", "/current", {{"current_dir", "/media/usb0"}}));
  const bool lit = Eventually([&] {
    return Changed(hook_->Screen(), before, kUsbIcon[0], kUsbIcon[1], kUsbIcon[2], kUsbIcon[3]) > 30;
  });
  KeepScreenshot("held_polls_strip_after", hook_->Screen());
  EXPECT_TRUE(lit) << "the strip froze with the hardware module's call\n" << Log();
  EXPECT_TRUE(Live());
}

// The temperature monitor asks the bed heat manager after the heaters: with the manager
// silent, the nozzle's new temperature still shows.
TEST_F(GuiHeldPolls, TheTemperaturesFollowTheHeatersWhileTheBedManagerNeverAnswers) {
  const Bytes before = screen_;
  KeepScreenshot("held_polls_temperatures_before", before);
  ASSERT_NO_FATAL_FAILURE(Hold({"table-heat-manager"}, false));
  ASSERT_NO_FATAL_FAILURE(WaitHeld("table-heat-manager GET /"));
  ASSERT_NO_FATAL_FAILURE(Answer("hw-interaction-module", "GET", "/heaters",
                                 {{"heaters",
                                   {{"extruder", {{"temperature", 215}, {"target", 220}}},
                                    {"heater_bed", {{"temperature", 30}, {"target", 0}}}}}}));
  const bool shown = Eventually([&] { return Changed(hook_->Screen(), before, 0, 56) > 100; });
  KeepScreenshot("held_polls_temperatures_after", hook_->Screen());
  EXPECT_TRUE(shown) << "the temperatures froze with the bed manager's call\n" << Log();
  EXPECT_TRUE(Live());
}

}  // namespace
}  // namespace gui_deadlines
