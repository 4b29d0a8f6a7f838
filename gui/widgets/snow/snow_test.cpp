/*
 * Drives the overlay through Update with chosen frame times and checks its state through the
 * accessors, and in the last test the drawn pixels. A seeded random source replaces the
 * process-wide one for the length of each test, so the flakes repeat from run to run. Tests that
 * set the bank or the excavator by hand first run one short Update, because the first enabled
 * frame resets everything.
 */
#include "gui/widgets/snow/snow.h"

#include <gtest/gtest.h>

#include <random>

#include "gui/glimra/random.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::widgets::snow {
namespace {

namespace g = glimra;

// GoogleTest builds a new fixture for each test, so every test starts at the beginning of the same
// sequence, whatever ran before it.
class Seeded : public g::RandomSource {
 public:
  std::uint64_t Uint64() override { return rng_(); }

 private:
  std::mt19937_64 rng_{42};
};

class SnowTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    g::SetProcessRandom(&random_);
  }
  void TearDown() override {
    // The process-wide source points at random_, a member of this fixture, so it must be taken
    // back before the fixture is destroyed.
    g::SetProcessRandom(nullptr);
    ToolkitTest::TearDown();
  }
  static std::shared_ptr<g::Button> Button(double x, double y, double w, double h) {
    auto b = std::make_shared<g::Button>();
    b->SetPosition({x, y});
    b->SetSize({w, h});
    return b;
  }
  Seeded random_;
};

TEST_F(SnowTest, FlakesAppearAtARateThatFollowsTheWidth) {
  // The formula gives 40, 20, 100 and 5; the last two are held to 70 and 20. The tolerance of 1
  // allows for the fraction still waiting in the accumulator.
  for (auto [width, per_second] : {std::pair{800.0, 40}, {400.0, 20}, {2000.0, 70}, {100.0, 20}}) {
    SnowOverlay snow({width, 2000});  // tall: nothing reaches the bottom in a second
    snow.SetEnabled(true);
    for (int i = 0; i < 50; ++i) snow.Update(0.02, {width, 2000});  // at most 4 a frame
    EXPECT_NEAR(static_cast<double>(snow.Flakes().size()), per_second, 1) << width;
  }
}

TEST_F(SnowTest, FrameTimesAndResets) {
  SnowOverlay snow({800, 480});
  snow.SetEnabled(true);
  snow.Update(0.5, {800, 480});
  EXPECT_DOUBLE_EQ(snow.Time(), 0.1);  // at most 0.1 s a frame
  const auto flakes = snow.Flakes().size();
  snow.Update(0, {800, 480});
  EXPECT_DOUBLE_EQ(snow.Time(), 0.1);
  EXPECT_EQ(snow.Flakes().size(), flakes);
  snow.SetEnabled(false);
  snow.Update(0, {800, 480});  // the reset happens at once, whatever the frame time
  EXPECT_TRUE(snow.Flakes().empty());
  snow.SetEnabled(true);
  snow.Update(0.05, {800, 480});
  EXPECT_DOUBLE_EQ(snow.Time(), 0.05);  // re-enabled: started from an empty screen
}

TEST_F(SnowTest, BankColumns) {
  SnowOverlay one({1, 100});
  EXPECT_EQ(one.Bottom().size(), 1u);
  SnowOverlay wide({801, 100});
  EXPECT_EQ(wide.Bottom().size(), 101u);
}

TEST_F(SnowTest, FlakesRestOnButtonsThatCountAndFallWhenTheyGo) {
  std::vector<std::shared_ptr<g::Button>> buttons = {Button(300, 200, 200, 60)};
  SnowOverlay snow({800, 480}, [&] { return buttons; });
  snow.SetEnabled(true);
  for (int i = 0; i < 60; ++i) snow.Update(0.1, {800, 480});
  int resting = 0;
  for (const auto& f : snow.Flakes()) resting += f.stuck;
  // Without at least one resting flake the loop below would check nothing and still pass.
  ASSERT_GT(resting, 0);
  for (const auto& f : snow.Flakes()) {
    if (f.stuck) {
      EXPECT_NEAR(f.y + f.size, 200, 1e-9);  // on the top edge
    }
  }
  // The provider captures the vector by reference, so the next Update already sees it empty.
  buttons.clear();  // the screen changed
  snow.Update(0.01, {800, 480});
  for (const auto& f : snow.Flakes()) EXPECT_FALSE(f.stuck);
  // Buttons too low (15 px) or too high (top at 30) never hold a flake.
  buttons = {Button(300, 200, 200, 15), Button(100, 30, 200, 60)};
  SnowOverlay other({800, 480}, [&] { return buttons; });
  other.SetEnabled(true);
  for (int i = 0; i < 80; ++i) other.Update(0.1, {800, 480});
  for (const auto& f : other.Flakes()) {
    EXPECT_FALSE(f.stuck);
    // No target is ever set, because pickButton turns both buttons down: one is under 16 px high,
    // the other has its top above 40.
    EXPECT_EQ(f.target, nullptr);
  }
}

TEST_F(SnowTest, TheExcavatorClearsAHighBankAndRests) {
  SnowOverlay snow({800, 480});
  snow.SetEnabled(true);
  snow.Update(0.001, {800, 480});
  auto fill = [&](double h) { std::fill(snow.Bottom().begin(), snow.Bottom().end(), h); };
  fill(29.9);  // the highest column under 30: no run, whatever the mean
  snow.Update(0.001, {800, 480});
  EXPECT_FALSE(snow.Excavator().active);
  // An even bank isn't changed by smoothing, so the highest column and the mean are both 31 and
  // pass their limits of 30 and 18.
  fill(31);
  snow.Update(0.001, {800, 480});
  ASSERT_TRUE(snow.Excavator().active);
  // The run covers 966 px at 170 px/s, just under 6 s. The 200 steps allow 10 s and keep a stuck
  // excavator from looping for ever.
  for (int i = 0; i < 200 && snow.Excavator().active; ++i) snow.Update(0.05, {800, 480});
  EXPECT_FALSE(snow.Excavator().active);
  // Exact, because the frame that ends the run sets the cooldown after the subtraction at the top
  // of updateExcavator.
  EXPECT_DOUBLE_EQ(snow.Excavator().cooldown, 2.2);
  for (double h : snow.Bottom()) EXPECT_EQ(h, 0);
  fill(40);
  snow.Update(0.1, {800, 480});
  EXPECT_FALSE(snow.Excavator().active);  // cooling down
}

TEST_F(SnowTest, ATouchSweepsTheBankAroundTheFingerAndIsNotConsumed) {
  SnowOverlay snow({800, 480});
  snow.SetEnabled(true);
  snow.Update(0.001, {800, 480});
  std::fill(snow.Bottom().begin(), snow.Bottom().end(), 20.0);
  auto press = Event(g::EventPress, 400, 470);
  snow.ProcessInputEvent(press);
  EXPECT_FALSE(press.Consumed);
  for (std::size_t k = 0; k < snow.Bottom().size(); ++k) {
    const double centre = 8 * (k + 0.5);
    // Only the columns centred at 388, 396, 404 and 412 lie within 14 px; the next ones are 20 px
    // away.
    EXPECT_EQ(snow.Bottom()[k] == 0, std::abs(centre - 400) <= 14) << k;
  }
  EXPECT_TRUE(snow.TouchBallShown());
  auto& bank = snow.Bottom();
  std::fill(bank.begin(), bank.end(), 0.0);
  snow.MutableFlakes().clear();
  // The press at 0.001 shows the mark until 0.181. This step brings the time to 0.101 and the next
  // to 0.201, past the end.
  snow.Update(0.17, {800, 480});  // 0.1 of it counts
  EXPECT_TRUE(snow.TouchBallShown());
  snow.Update(0.1, {800, 480});
  EXPECT_FALSE(snow.TouchBallShown());
}

TEST_F(SnowTest, TheExcavatorIsDrawnAboveTheBottomOrAsRectangles) {
  SnowOverlay snow({800, 480});
  snow.SetEnabled(true);
  snow.Update(0.001, {800, 480});
  snow.MutableFlakes().clear();
  auto& e = snow.MutableExcavator();
  e.active = true;
  e.x = 100;
  e.time = 0;
  // The overlay lives on the stack, so the shared pointer gets a deleter that does nothing.
  Draw(std::shared_ptr<g::Element>(&snow, [](g::Element*) {}));
  EXPECT_FALSE(snow.ExcavatorTextureFailed());
  // 86 px above the bottom edge: the track's outline at (7, 60) of the sprite.
  EXPECT_GT(At(100 + 50, 480 - 86 + 70)[0], 0);
  EXPECT_EQ(At(100 + 50, 480 - 86 - 3), (g::testutil::Px{0, 0, 0, 255}));
  // A backend too small for the texture: the fallback, and no second try there.
  g::RecordingBackend::Options o;
  // The sprite is 148 px wide, so a limit of 64 makes the texture creation fail.
  o.max_texture_size = 64;
  o.output = {800, 480};
  auto small = g::RecordingBackend::Create(o);
  ctx_.SetBackend(small);
  backend_ = small;
  Draw(std::shared_ptr<g::Element>(&snow, [](g::Element*) {}));
  EXPECT_TRUE(snow.ExcavatorTextureFailed());
  // Sprite point (60, 30) lies in the yellow body, just left of the window that begins at 64.
  EXPECT_EQ(At(100 + 60, 480 - 86 + 30), (g::testutil::Px{242, 194, 51, 255}));  // the body rectangle
  EXPECT_TRUE(Logged("snow: create excavator texture: "));
}

}  // namespace
}  // namespace varnod::gui::widgets::snow
