// Quad gantry levelling on the levelling test printer with a four-motor gantry.
#include "motionhost/internal/extras/quad_gantry_level/quad_gantry_level.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/z_tilt/testing/gantry.h"

namespace zelto::quad_gantry_level {
namespace {

// Probe points at the gantry corners, front-left, rear-left, rear-right, front-right.
constexpr const char* kSection =
    "[quad_gantry_level]\ngantry_corners:\n  0, 0\n  300, 300\npoints:\n  0, 0\n  0, 300\n  300, 300\n  300, 0\n";

// Adds four motors at the corners of a 300 mm square to the shared gantry fixture. They stand in
// the same order as the points in kSection, so index i means the same corner in both.
class QuadGantryLevelTest : public z_tilt::testing::GantryFixture {
 protected:
  void SetUp() override {
    GantryFixture::SetUp();
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {0, 300}, {300, 300}, {300, 0}}) {
      gantry_->AddMotor(x, y, 0);
    }
  }
  void TearDown() override {
    // Drops the test's own reference before the fixture is taken down, since the module keeps a
    // plain pointer to the printer.
    qgl_.reset();
    GantryFixture::TearDown();
  }
  std::string Start(const std::string& text = kSection) {
    // This is the fixture's LoadConfig, found before the namespace function of the same name.
    LoadConfig(text);
    auto q = QuadGantryLevel::New(Section("quad_gantry_level"));
    if (!q) return q.error().Message();
    qgl_ = *q;
    // The module is created directly rather than through its registered loader, so it must be
    // added to the printer by hand before connecting.
    EXPECT_TRUE(printer_->AddObject("quad_gantry_level", qgl_));
    return Connect();
  }
  bool Applied() { return qgl_->GetStatus(0).Find("applied")->AsBool(); }

  std::shared_ptr<QuadGantryLevel> qgl_;
};

TEST_F(QuadGantryLevelTest, LevelsTheCornersAndStopsWhenTheRangeIsWithinTolerance) {
  // A twisted gantry: no plane fits its four corners.
  const double dev[4] = {0.2, -0.1, 0.4, 0.05};
  for (int i = 0; i < 4; ++i) gantry_->motors[static_cast<std::size_t>(i)]->deviation = dev[i];
  ASSERT_EQ(Start(), "");
  // Motors and probe points use the same exact coordinates, so comparing with == is enough. The
  // sign is turned because ProbeFinalize subtracts the probed height: a deviation of 0.2 is probed
  // as -0.2 and reported as 5.2.
  AddProbe([this](double x, double y) {
    for (const auto& m : gantry_->motors) {
      if (m->x == x && m->y == y) return -m->deviation;
    }
    return 0.0;
  }, [this] { return gantry_->position; });
  EXPECT_EQ(Run("QUAD_GANTRY_LEVEL RETRIES=2 RETRY_TOLERANCE=0.01"), "");
  EXPECT_LT(gantry_->Spread(), 1e-9);
  EXPECT_TRUE(Applied());
  const std::vector<std::string> out = TakeOutput();
  ASSERT_GE(out.size(), 4u);
  // The corners coincide with the probe points, so the motor positions in the next reply repeat
  // these four numbers. Their sum is 20.55, which gives the average 5.1375.
  EXPECT_EQ(out[0], "// Gantry-relative probe points:\n// 0: 5.200000 1: 4.900000 2: 5.400000 3: 5.050000");
  EXPECT_EQ(out[1], "// Actuator Positions:\n// z: 5.200000 z1: 4.900000 z2: 5.400000 z3: 5.050000");
  EXPECT_EQ(out[2], "// Average: 5.137500");
}

TEST_F(QuadGantryLevelTest, TheLimitIsOnTheLargestMagnitude) {
  struct Case {
    std::string options;
    double z[4];  // probed heights at the corners
    std::string want;
  };
  // With the default move height of 5, heights 2, 6, 6, 6 become 3, -1, -1, -1 with average 0. The
  // largest adjustment is then 3, refused by a limit of 2 and accepted by a limit of exactly 3. In
  // the second case 9.5 becomes -4.5, above the default limit of 4.
  const Case cases[] = {
      // Adjustments (-3, 1, 1, 1): the largest signed value is below the limit, its
      // magnitude is not.
      {"max_adjust: 2\n", {2, 6, 6, 6}, "Aborting quad_gantry_level required adjustment 3.000000 is greater than max_adjust 2.000000"},
      {"", {9.5, 3.5, 3.5, 3.5}, "Aborting quad_gantry_level required adjustment 4.500000 is greater than max_adjust 4.000000"},
      {"max_adjust: 3\n", {2, 6, 6, 6}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Start(std::string(kSection) + c.options), "");
    const Case* cc = &c;
    AddProbe([cc](double x, double y) {
      // Maps a position to its index in point order: (0, 0) is 0, (0, 300) is 1, (300, 300) is 2
      // and (300, 0) is 3.
      const int i = x == 0 ? (y == 0 ? 0 : 1) : (y == 0 ? 3 : 2);
      return cc->z[i];
    }, [this] { return gantry_->position; });
    EXPECT_EQ(Run("QUAD_GANTRY_LEVEL"), c.want);
    if (!c.want.empty()) {
      // The limit is checked before the steppers are touched, so a refused run leaves no moves
      // behind.
      EXPECT_TRUE(gantry_->z_moves.empty());
    } else {
      // The motors move by 0, 4, 4, 4: the three raised ones together.
      ASSERT_EQ(gantry_->z_moves.size(), 3u);
      EXPECT_NEAR(gantry_->z_moves[0].first, 0, 1e-9);
      EXPECT_NEAR(gantry_->z_moves[2].first, 4, 1e-9);
      EXPECT_EQ(gantry_->z_moves[2].second.size(), 3u);
    }
    // Start adds the module to the printer and the moves pile up in the gantry, so each case gets
    // a new fixture. The closing SetUp also gives the framework's own TearDown something to take
    // down.
    TearDown();
    SetUp();
  }
}

TEST_F(QuadGantryLevelTest, EqualHeightsMoveNothingAndAFixedTiltRunsOutOfRetries) {
  ASSERT_EQ(Start(), "");
  AddProbe([](double, double) { return 0.3; }, [this] { return gantry_->position; });
  EXPECT_EQ(Run("QUAD_GANTRY_LEVEL RETRIES=1"), "");
  // One pass makes three moves, even when each is 0. A count of three therefore also shows that
  // the allowed retry was not used.
  ASSERT_EQ(gantry_->z_moves.size(), 3u);
  for (const auto& [dz, attached] : gantry_->z_moves) EXPECT_EQ(dz, 0);
  EXPECT_TRUE(Applied());
  // A probe that never sees the adjustment: every pass measures the same range.
  probe_->surface = [](double x, double) { return x / 1000; };
  (void)TakeOutput();
  EXPECT_EQ(Run("QUAD_GANTRY_LEVEL RETRIES=2 RETRY_TOLERANCE=0.01"), "Too many retries");
  // Two retries after the first pass make three passes.
  EXPECT_EQ(Passes(), 3);
  // The earlier run had set this to true, so the failed run must have cleared it.
  EXPECT_FALSE(Applied());
}

TEST_F(QuadGantryLevelTest, ConfigurationErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[quad_gantry_level]\ngantry_corners:\n  0, 0\n  300, 300\npoints:\n  0, 0\n  0, 300\n  300, 300\n",
       "Need exactly 4 probe points for quad_gantry_level"},
      {"[quad_gantry_level]\ngantry_corners: 0, 0\npoints:\n  0, 0\n  0, 300\n  300, 300\n  300, 0\n",
       "quad_gantry_level requires at least two gantry_corners"},
      {std::string(kSection) + "max_adjust: 0\n", "Option 'max_adjust' in section 'quad_gantry_level' must be above 0.0"},
  };
  // The first two texts miss a point or a corner; the third sets max_adjust to 0, which is outside
  // its range because the bound is exclusive.
  for (const Case& c : cases) {
    EXPECT_EQ(Start(c.text), c.want);
    TearDown();
    SetUp();
  }
  // Leaves three motors for a module that asks for four, so an otherwise good section must fail to
  // start.
  gantry_->motors.pop_back();
  EXPECT_EQ(Start(), "quad_gantry_level z_positions needs exactly 3 items");
}

}  // namespace
}  // namespace zelto::quad_gantry_level
