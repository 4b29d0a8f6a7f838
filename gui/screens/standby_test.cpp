#include "gui/screens/standby.h"

#include <gtest/gtest.h>

#include "gui/glimra/input.h"
#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

constexpr char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                           "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
  "hw-interaction-module": {"routes": [{"method": "GET", "path": "/printer", "body": {"printer_type": 3}},
    {"method": "GET", "path": "/heaters", "body": {"heaters": {"extruder": {"temperature": 24.2, "target": 0}}}}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {}}]},
  "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[{"ID": "screensaver_enabled", "Value": false}]]}]},
  "material-profiles": {"routes": [{"method": "PUT", "path": "/get_tool_profile",
                                    "body": {"path": "/p/pla.json", "profile": {"Name": "PLA"}}}]},
  "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": true}}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/current", "body": {"current_dir": ""}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class StandbyTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      standby_ = std::make_shared<StandbyScreen>(m);
      standby_->CheckPeriod = 0ms;
      table[si::kStandby] = standby_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    standby_.reset();
  }

  std::shared_ptr<StandbyScreen> standby_;
};

TEST_F(StandbyTest, ReadsThePrinterAndLeavesWhenThePrinterBecomesBusy) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  EXPECT_TRUE(standby_->HasPrinter());
  EXPECT_EQ(standby_->LastPrinter(), 3u);
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby) << "left an idle printer's home screen";

  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", "r1"}}, {}, {}});
  Frame();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint);
}

TEST_F(StandbyTest, PrintOpensTheUsbFilesOnlyWithADrive) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  standby_->onPrint();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorPrintlists);

  farm_->SetReply("usb-mounter", "GET", "/current", Reply{200, common::Json{{"current_dir", "/media/usb0"}}, {}, {}});
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  standby_->onPrint();
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorUSB);
}

class NoInput : public g::InputPlatform {
 public:
  bool PollEvent(SDL_Event*) override { return false; }
  void ShowCursor(bool) override {}
  g::Point2D MousePosition() override { return {}; }
};

TEST_F(StandbyTest, AStillScreenDrawsOnlyWhenItsClockChanges) {
  standby_->CheckPeriod = std::chrono::hours(1);  // the home check asks the modules; not needed here
  sm_->RequestScreen(si::kStandby, {});
  // The toolkit's own loop on the recording backend, a second of toolkit time a turn
  // (the clock's and the still check's step). The temperature poll runs on real time and
  // reads the same values every time.
  g::RunEnvironment env;
  env.startUp = [this](g::Glimra&, g::RenderContext& ctx) {
    ctx.SetBackend(backend_);
    return common::Ok();
  };
  NoInput input;
  env.input = &input;
  env.windowSize = [] { return std::pair<int, int>{800, 480}; };
  constexpr int kSettle = 10;      // the first reads are in
  constexpr int kSpan = 5 * 60;    // then five minutes of a still screen
  int turn = 0;
  std::uint64_t before = 0;
  bool polled = false;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  glim_.AddLayoutUpdateCallback([&](double, g::Point2D) {
    if (!polled) {
      // Real time for the first temperature reads to arrive, whatever the machine's load.
      polled = !farm_->Requests("material-profiles", "PUT", "/get_tool_profile").empty();
      if (!polled && std::chrono::steady_clock::now() > giveUp) glim_.Quit();
      if (!polled) {
        std::this_thread::sleep_for(5ms);
        return;
      }
    }
    ++turn;
    clock_.Advance(1s);
    if (turn == kSettle) before = glim_.FramesDrawn();
    if (turn >= kSettle + kSpan) glim_.Quit();
  });
  ASSERT_TRUE(glim_.Run(env));
  ASSERT_TRUE(polled);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  // Five minutes (the screensaver, a moving picture, is off): the clock's five changes,
  // and a few frames for first poll results that a loaded machine brings late. A screen
  // that redraws every second or every few seconds draws 30 to 300.
  EXPECT_LE(glim_.FramesDrawn() - before, 15u);
}

}  // namespace
}  // namespace varnod::gui::screens
