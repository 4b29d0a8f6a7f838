/*
 * Drives the start-up screen through a running screen manager against a module farm with canned
 * replies, and checks the hue parsing on its own. The screen's background task polls the farm,
 * while the test thread calls frame() so that status texts and the requested theme change take
 * effect. Recording screens fill the other table slots and report which index was entered. The
 * resolver port and the hue shift outlive a single test, so they are put back only after the
 * background tasks are idle.
 */
#include "gui/screens/startup.h"

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

TEST(HueShiftFromSetting, OnlyANumberFromZeroBelow360) {
  struct Case {
    const char* value;
    double want;
  };
  // The upper bound is exclusive: 359.5 is kept, while 360 becomes 0 rather than being wrapped.
  // The quoted 90 is a JSON string, not a number, so it also gives 0.
  const Case cases[] = {{"120", 120}, {"0", 0}, {"359.5", 359.5}, {"360", 0}, {"-5", 0}, {"\"90\"", 0}, {"null", 0}};
  for (const auto& c : cases) {
    const common::Json v = common::Json::parse(c.value);
    EXPECT_EQ(HueShiftFromSetting(&v), c.want) << c.value;
  }
  EXPECT_EQ(HueShiftFromSetting(nullptr), 0);
}

// Records its own index when it is created. All slots share one counter, so it holds the last
// screen entered, and the initial -1 means that none has been.
class Entered : public Screen {
 public:
  explicit Entered(std::atomic<int>* id) : id_(id) {}
  g::ElementPtr Create(Point2D, const Theme&, ScreenIndex, ScreenIndex id, const std::any&) override {
    id_->store(id);
    return g::NewGridLayout({}, {-1}, {-1});
  }
  void Update(double, Point2D, const g::ElementList&) override {}

 private:
  std::atomic<int>* id_;
};

// The start-up screen against modules that come up one after the other: it waits for
// the power-loss data, then loads the hue and shows the home screen after the rebuild.
class StartupScreenTest : public g::testutil::ToolkitTest {};

TEST_F(StartupScreenTest, WaitsForTheServerThenShowsTheHomeScreenWithTheSettingsHue) {
  // Both ways out of the wait are closed at first: the empty reading_id means no print is loaded,
  // and is_ready is false.
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
    "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": false}}]},
    "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[{"ID": "gui_theme_hue_shift", "Value": 120}]]}]},
    "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})"));
  ASSERT_TRUE(farm);
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  const double hue_before = theme::HueShift();
  {
    g::Glimra glim;
    ScreenManager sm(&glim);
    std::atomic<int> entered{-1};
    std::shared_ptr<StartupScreen> startup;
    sm.TableFactory = [&](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = std::make_shared<Entered>(&entered);
      startup = std::make_shared<StartupScreen>(m);
      table[si::kStartup] = startup;
      return table;
    };
    sm.Start(800, 480);
    // Frames are pumped by hand because the screen takes a queued status text only in Update. The
    // condition is tested after each frame, and 20 seconds without success returns false.
    auto frames_until = [&](auto done) {
      for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        sm.frame(0.016, {800, 480});
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // The second text is sent only once the resolver has answered, so seeing it proves that the
    // first wait is over.
    ASSERT_TRUE(frames_until([&] { return startup->StatusText()->Value == "Подготовка данных восстановления печати"; }));
    // Spans about three 100 ms retries; the frame after it would act on a theme change requested
    // too early.
    std::this_thread::sleep_for(300ms);
    sm.frame(0.016, {800, 480});
    EXPECT_EQ(entered.load(), -1) << "left the start-up screen before the power-loss data was ready";

    (*farm)->SetReply("power-restore", "GET", "/", sim::module_farm::Reply{200, common::Json{{"is_ready", true}}, {}, {}});
    ASSERT_TRUE(frames_until([&] { return entered.load() == si::kStandby; }));
    // The first check covers the stored shift, the second that the rebuilt theme reached the
    // manager.
    EXPECT_EQ(theme::HueShift(), 120);
    EXPECT_EQ(sm.CurrentTheme(), theme::gThemeStockWithHueShift(120));
    sm.Stop();
  }
  // A task still running could set the hue or resolve a module after the values below are
  // restored.
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  theme::SetHueShift(hue_before);
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  (*farm)->Stop();
}

// A print that is already on (a restored one, when the touchscreen starts again while it
// runs) ends the wait: its screen is where it is paused or cancelled, whatever the
// power-loss data.
TEST_F(StartupScreenTest, APrintAlreadyOnEndsTheWaitForThePowerLossData) {
  // Here is_ready stays false throughout, so only the non-empty reading_id "r1" can end the wait.
  // The settings list holds no hue entry, which leaves the shift at 0.
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": "r1", "is_playing": true}}]},
    "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                             "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
    "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": false}}]},
    "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[]]}]},
    "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})"));
  ASSERT_TRUE(farm);
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  {
    g::Glimra glim;
    ScreenManager sm(&glim);
    std::atomic<int> entered{-1};
    sm.TableFactory = [&](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = std::make_shared<Entered>(&entered);
      table[si::kStartup] = std::make_shared<StartupScreen>(m);
      return table;
    };
    sm.Start(800, 480);
    bool shown = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; !shown && std::chrono::steady_clock::now() < until;) {
      sm.frame(0.016, {800, 480});
      shown = entered.load() == si::kPrint;
      std::this_thread::sleep_for(10ms);
    }
    // A non-fatal check, so the manager and the farm are still stopped after a timeout; the
    // message shows the last index entered.
    EXPECT_TRUE(shown) << "entered " << entered.load();
    sm.Stop();
  }
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  (*farm)->Stop();
}

}  // namespace
}  // namespace varnod::gui::screens
