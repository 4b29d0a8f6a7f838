// Skew correction: the factors from measured diagonals, the shear on moves and its
// inverse, and the profiles, on the levelling test printer.
#include "motionhost/internal/extras/skew_correction/skew_correction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::skew_correction {
namespace {

class SkewTest : public bed_mesh::testing::LevellingFixture {
 protected:
  std::string Start(const std::string& text = "[skew_correction]\n") {
    LoadConfig(text);
    gm_ = std::dynamic_pointer_cast<gcode_move::GCodeMove>(*printer_->LoadObject(Section("skew_correction"), "gcode_move"));
    auto ps = PrinterSkew::New(Section("skew_correction"));
    if (!ps) return ps.error().Message();
    ps_ = *ps;
    EXPECT_TRUE(printer_->AddObject("skew_correction", ps_));
    return Connect();
  }
  void TearDown() override {
    ps_.reset();
    gm_.reset();
    LevellingFixture::TearDown();
  }
  std::shared_ptr<gcode_move::GCodeMove> gm_;
  std::shared_ptr<PrinterSkew> ps_;
};

TEST(SkewFactor, FromTheDiagonalsOfASquare) {
  EXPECT_NEAR(*CalcSkewFactor(141.4213562373095, 141.4213562373095, 100), 0, 1e-9);
  const double f = *CalcSkewFactor(140.4, 141.6, 99.8);
  EXPECT_NEAR(f, -0.0085, 0.001);
  EXPECT_FALSE(CalcSkewFactor(10, 10, 100).has_value());    // nothing under the root
  EXPECT_FALSE(CalcSkewFactor(100, 1, 60).has_value());     // no angle has that cosine
}

TEST_F(SkewTest, MovesAreShearedAndPositionsUnsheared) {
  ASSERT_EQ(Start(), "");
  EXPECT_EQ(gm_->GetMoveTransform(), ps_);
  auto cmd = Command("SET_SKEW");
  ASSERT_EQ(Run("SET_SKEW XY=141.4213562373095,141.4213562373095,100"), "");
  EXPECT_NEAR(ps_->XYFactor(), 0, 1e-9);
  // With xy = 0.01 a move to (100, 100, 10) reaches the tool head at (99, 100, 10).
  const double xy = 0.01;
  const double ad = 100, ac = 150;
  // The BD that gives the factor 0.01 for these AC and AD.
  double lo = 100, hi = 200;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (*CalcSkewFactor(ac, mid, ad) > xy ? lo : hi) = mid;
  }
  ASSERT_EQ(Run(common::Sprintf("SET_SKEW XY=%.17g,%.17g,%.17g", ac, lo, ad)), "");
  ASSERT_NEAR(ps_->XYFactor(), xy, 1e-9);
  ASSERT_TRUE(ps_->Move({100, 100, 10, 0}, 10));
  EXPECT_NEAR(toolhead_->position[0], 99, 1e-6);
  EXPECT_NEAR(toolhead_->position[1], 100, 1e-12);
  const std::vector<double> back = ps_->GetPosition();
  EXPECT_NEAR(back[0], 100, 1e-9);
  // With XY and YZ both set the product term makes the inverse exact.
  ASSERT_EQ(Run("SET_SKEW YZ=140.4,141.6,99.8"), "");
  ASSERT_TRUE(ps_->Move({120, 80, 30, 0}, 10));
  const std::vector<double> round = ps_->GetPosition();
  EXPECT_NEAR(round[0], 120, 1e-9);
  EXPECT_NEAR(round[1], 80, 1e-9);
  ASSERT_EQ(Run("SET_SKEW CLEAR=1 XY=140.4,141.6,99.8"), "");
  EXPECT_EQ(ps_->XYFactor(), 0);
  EXPECT_EQ(ps_->YZFactor(), 0);
}

TEST_F(SkewTest, CommandsAndTheirErrors) {
  ASSERT_EQ(Start(), "");
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"SET_SKEW XZ=140.4,141.6", "skew_correction: improperly formatted entry for plane [XZ]\nSET_SKEW XZ=140.4,141.6"},
      {"SET_SKEW XY=140.4,141.6,99.8,5", "skew_correction: improperly formatted entry for plane [XY]\nSET_SKEW XY=140.4,141.6,99.8,5"},
      {"SET_SKEW XY=10,10,100", "skew_correction: lengths AC=10 BD=10 AD=100 do not form a square"},
      {"CALC_MEASURED_SKEW AC=140.4 BD=141.6", "Error on 'CALC_MEASURED_SKEW AC=140.4 BD=141.6': missing AD"},
      {"CALC_MEASURED_SKEW AC=140.4 BD=141.6 AD=0", "Error on 'CALC_MEASURED_SKEW AC=140.4 BD=141.6 AD=0': AD must be above 0"},
      {"CALC_MEASURED_SKEW AC=140.4 BD=141.6 AD=99.8", ""},
      {"SET_SKEW XY=140.4,141.6,99.8 XZ=1,2", "skew_correction: improperly formatted entry for plane [XZ]\nSET_SKEW XY=140.4,141.6,99.8 XZ=1,2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
  EXPECT_NE(ps_->XYFactor(), 0);  // set before the failing plane
  EXPECT_NE(OutputText().find("// Calculated Skew: -0."), std::string::npos);
  EXPECT_EQ(Run("GET_CURRENT_SKEW"), "");
  EXPECT_EQ(OutputText(), common::Sprintf("// Current Printer Skew:\n// XY Skew: %.6f radians, %.2f degrees\n"
                                          "// XZ Skew: 0.000000 radians, 0.00 degrees\n// YZ Skew: 0.000000 radians, 0.00 degrees\n",
                                          ps_->XYFactor(), ps_->XYFactor() * 180 / M_PI));
}

TEST_F(SkewTest, Profiles) {
  ASSERT_EQ(Start("[skew_correction]\n\n[skew_correction mine]\nxy_skew: 0.01\nxz_skew: 0\nyz_skew: 0.002\n"), "");
  EXPECT_EQ(Run("SKEW_PROFILE LOAD=ghost SAVE=x"), "");
  EXPECT_EQ(OutputText(), "// skew_correction:  Load failed, unknown profile [ghost]\n");
  EXPECT_EQ(ps_->GetStatus(0).Find("current_profile_name")->AsText(), "ghost");
  EXPECT_EQ(Pending("skew_correction x", "xy_skew"), "<none>");
  EXPECT_EQ(Run("SKEW_PROFILE LOAD=mine"), "");
  EXPECT_EQ(ps_->XYFactor(), 0.01);
  EXPECT_EQ(ps_->YZFactor(), 0.002);
  EXPECT_EQ(Run("SKEW_PROFILE SAVE=copy"), "");
  EXPECT_EQ(Pending("skew_correction copy", "xy_skew"), "0.01");
  EXPECT_EQ(Pending("skew_correction copy", "xz_skew"), "0.0");
  EXPECT_EQ(Run("SKEW_PROFILE SAVE=a]b"),
            "Invalid profile name \"a]b\": brackets, line breaks and control characters are not allowed");
  (void)TakeOutput();
  EXPECT_EQ(Run("SKEW_PROFILE REMOVE=ghost"), "");
  EXPECT_EQ(OutputText(), "// skew_correction: No profile named [ghost] to remove\n");
  EXPECT_EQ(Run("SKEW_PROFILE REMOVE=copy"), "");
  EXPECT_TRUE(PendingSave().Find("skew_correction copy")->IsNull());
  TearDown();
  SetUp();
  EXPECT_EQ(Start("[skew_correction]\n\n[skew_correction bad]\nxy_skew: 0.01\n"),
            "Option 'xz_skew' in section 'skew_correction bad' must be specified");
}

}  // namespace
}  // namespace zelto::skew_correction
