/*
 * Runs both selector screens inside a screen manager against simulated modules whose replies are
 * fixed in kScript. SetUp puts the two screens into their table slots and keeps a second pointer
 * to each, so that a test can ask for a screen through the manager, run frames and then look at
 * the selector it built. The buttons are pressed by their label on the selector's element tree.
 * Both tests follow a screen from opening to the exit button and check which screen comes next.
 */
#include "gui/screens/profiles/profile_selectors.h"

#include <gtest/gtest.h>

#include "gui/glimra/pull_down.h"
#include "gui/screens/screen_test_util.h"
#include "gui/widgets/pull_down/pull_down.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using screentest::ButtonWithText;
using screentest::TextsOf;

// No hw-interaction-module: both screens fall back to two tools.
constexpr char kScript[] = R"({"modules": {
  "speed-profiles": {"routes": [{"method": "GET", "path": "/list", "body": []}]},
  "material-profiles": {"routes": [{"method": "GET", "path": "/list", "body": []}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/nozzles", "body": [{"tool": 0, "nozzle_type": 0}]},
                                {"method": "GET", "path": "/", "body": {}}]},
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

// Keeps its own pointers to the two screens beside those in the manager's table, because a test
// has to look at them after the manager has moved to another screen.
class ProfileSelectorsTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      speed_ = std::make_shared<SpeedProfileSelect>(m);
      nozzles_ = std::make_shared<NozzleSelectionScreen>(m);
      table[si::kSpeedProfileSelect] = speed_;
      table[si::kNozzleSelection] = nozzles_;
    });
  }
  void TearDown() override {
    // The base class is torn down first, so that both screens stay alive until it has finished
    // with them; only then are the fixture's own pointers dropped.
    ScreenFarmTest::TearDown();
    speed_.reset();
    nozzles_.reset();
  }
  // False also while no menu has been built at all, so EXPECT_FALSE on it holds both without a
  // menu and with a disabled one.
  bool PullDownEnabled() { return sm_->pdMenu && sm_->pdMenu->Menu() && sm_->pdMenu->Menu()->Enabled; }
  void Press(const g::ElementPtr& root, const std::string& label) {
    auto b = ButtonWithText(root, label);
    // A missing label fails with the texts that were found. ASSERT_TRUE leaves only this helper:
    // the calling test goes on after it.
    ASSERT_TRUE(b) << label << ": " << testing::PrintToString(TextsOf(root));
    b->OnClickEvent(*b);
  }

  std::shared_ptr<SpeedProfileSelect> speed_;
  std::shared_ptr<NozzleSelectionScreen> nozzles_;
};

TEST_F(ProfileSelectorsTest, SpeedProfilesScreen) {
  sm_->RequestScreen(si::kSpeedProfileSelect, {});
  Frame();
  ASSERT_TRUE(speed_->Selector());
  // The tools are read on a task and handed to the selector by a later frame.
  EXPECT_TRUE(FramesUntil([&] { return speed_->Selector()->getTools() == std::vector<int>{0, 1}; }));
  EXPECT_FALSE(PullDownEnabled());
  const auto texts = TextsOf(speed_->Selector()->Root());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Скоростные режимы"), texts.end());

  // A keypad left open is gone when the user comes back.
  speed_->requestIntInput({"Периметр", "мм/с", 50, 10, 300, 5, nullptr});
  ASSERT_TRUE(FramesUntil([&] { return speed_->Input() && speed_->Input()->HasStarted(); }));
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  EXPECT_FALSE(speed_->Selector());
  // Both requests are queued before another frame runs and the manager carries out one at a time,
  // so the test waits for slot 14 instead of counting frames.
  sm_->RequestScreen(si::kSettings, {});
  sm_->RequestScreen(si::kSpeedProfileSelect, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSpeedProfileSelect; }));
  EXPECT_FALSE(speed_->Input());

  Press(speed_->Selector()->Root(), "Сохранить и выйти");
  // The home screen (standby while no job is loaded and no procedure runs), not the
  // settings screen the user came from.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
}

TEST_F(ProfileSelectorsTest, NozzleDiametersScreen) {
  sm_->RequestScreen(si::kNozzleSelection, {});
  Frame();
  ASSERT_TRUE(nozzles_->Selector());
  EXPECT_EQ(nozzles_->Selector()->Tools(), (std::vector<int>{0, 1}));
  EXPECT_FALSE(PullDownEnabled());
  // Unlike the speed profiles, which lead to the home screen, saving here leads back to the
  // settings screen, and leaving frees the selector.
  Press(nozzles_->Selector()->Root(), "Сохранить и выйти");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; })) << sm_->CurrentScreenId();
  EXPECT_FALSE(nozzles_->Selector());
}

}  // namespace
}  // namespace varnod::gui::screens
