// Bed tilt: the plane on moves and positions, and its calibration, on the levelling
// test printer.
#include "motionhost/internal/extras/bed_tilt/bed_tilt.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::bed_tilt {
namespace {

class BedTiltTest : public bed_mesh::testing::LevellingFixture {
 protected:
  // Returns the first error message, from building the module or from connecting, or an empty
  // string on success. The module joins the printer before Connect, so it is present when the
  // connect step runs.
  std::string Start(const std::string& text) {
    LoadConfig(text);
    auto bt = BedTilt::New(Section("bed_tilt"));
    if (!bt) return bt.error().Message();
    bt_ = *bt;
    EXPECT_TRUE(printer_->AddObject("bed_tilt", bt_));
    return Connect();
  }
  // The module holds a raw pointer to the printer, so it is let go before the base class takes the
  // printer down.
  void TearDown() override {
    bt_.reset();
    LevellingFixture::TearDown();
  }
  std::shared_ptr<BedTilt> bt_;
};

TEST_F(BedTiltTest, ThePlaneRaisesMovesAndComesOffThePosition) {
  ASSERT_EQ(Start("[bed_tilt]\n"), "");
  ASSERT_TRUE(bt_->Move({100, 50, 0.2, 1}, 10));
  EXPECT_EQ(toolhead_->position, (std::vector<double>{100, 50, 0.2, 1}));
  TearDown();
  SetUp();
  // At x = 100 the plane is 0.1 + 100 * 0.001 = 0.2, so a move to Z 0.2 reaches the tool head as
  // 0.4 and reads back as 0.2.
  ASSERT_EQ(Start("[bed_tilt]\nx_adjust: 0.001\ny_adjust: 0\nz_adjust: 0.1\n"), "");
  ASSERT_TRUE(bt_->Move({100, 0, 0.2, 0}, 10));
  EXPECT_NEAR(toolhead_->position[2], 0.4, 1e-12);
  EXPECT_NEAR(bt_->GetPosition()[2], 0.2, 1e-12);
  auto st = bt_->Move({1, 2}, 10);
  EXPECT_EQ(st.error().Message(), "Internal error: move position has less than three axes");
  EXPECT_FALSE(gcode_->GetCommandHelp().contains("BED_TILT_CALIBRATE"));  // no points: no command
}

TEST_F(BedTiltTest, CalibrationFitsAPlaneAndStagesIt) {
  // The three probed heights are 0.1, 0.2 and 0.3, which fix the plane exactly. The starting
  // z_adjust of 0.5 shows that the fit replaces the old plane: adding to it would give 0.6.
  ASSERT_EQ(Start("[bed_tilt]\nz_adjust: 0.5\npoints:\n  0, 0\n  100, 0\n  0, 100\n"), "");
  EXPECT_TRUE(gcode_->GetCommandHelp().contains("BED_TILT_CALIBRATE"));
  AddProbe([](double x, double y) { return 0.1 + 0.001 * x + 0.002 * y; });
  EXPECT_EQ(Run("BED_TILT_CALIBRATE"), "");
  EXPECT_NEAR(bt_->XAdjust(), 0.001, 1e-12);
  EXPECT_NEAR(bt_->YAdjust(), 0.002, 1e-12);
  EXPECT_NEAR(bt_->ZAdjust(), 0.1, 1e-12);
  const std::vector<std::string> out = TakeOutput();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "// x_adjust: 0.001000 y_adjust: 0.002000 z_adjust: 0.100000\n// The above parameters have been "
                        "applied to the current\n// session. The SAVE_CONFIG command will update the printer\n// config "
                        "file and restart the printer.");
  EXPECT_EQ(Pending("bed_tilt", "x_adjust"), "0.001000");
  EXPECT_EQ(Pending("bed_tilt", "z_adjust"), "0.100000");
  // Points on one line give no plane, and the plane stays.
  TearDown();
  SetUp();
  ASSERT_EQ(Start("[bed_tilt]\nx_adjust: 0.01\npoints:\n  0, 0\n  50, 50\n  100, 100\n"), "");
  // With x equal to y at each point, heights 0, 0.5 and 1 fit a slope in x as well as one in y, so
  // no single plane follows.
  AddProbe([](double x, double) { return x / 100; });
  EXPECT_EQ(Run("BED_TILT_CALIBRATE"), "Unable to calculate tilt");
  EXPECT_EQ(bt_->XAdjust(), 0.01);
  EXPECT_EQ(Pending("bed_tilt", "x_adjust"), "<none>");
}

TEST_F(BedTiltTest, ConfigurationErrors) {
  EXPECT_EQ(Start("[bed_tilt]\npoints:\n  0, 0\n  100, 0\n"), "Need at least 3 probe points for bed_tilt");
  TearDown();
  SetUp();
  // Bed mesh and bed tilt both want to be the move transform.
  LoadConfig("[bed_mesh]\nmesh_min: 0, 0\nmesh_max: 100, 100\n\n[bed_tilt]\n");
  // The mesh is built first and takes the single transform slot, so the tilt is the one refused.
  auto bm = bed_mesh::BedMesh::New(Section("bed_mesh"));
  ASSERT_TRUE(bm.has_value());
  auto bt = BedTilt::New(Section("bed_tilt"));
  ASSERT_FALSE(bt.has_value());
  EXPECT_EQ(bt.error().Message(), "G-Code move transform already specified");
}

}  // namespace
}  // namespace zelto::bed_tilt
