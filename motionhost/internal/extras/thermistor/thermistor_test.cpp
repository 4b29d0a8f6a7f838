/*
 * Checks the thermistor conversion against divider ratios computed by hand and against its own
 * inverse, then the parsing of a section. The conversion tests set coefficients directly, while
 * the parsing test builds a config from text and needs no printer.
 */
#include "motionhost/internal/extras/thermistor/thermistor.h"

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/fileconfig.h"

namespace zelto::thermistor {
namespace {

TEST(Thermistor, BetaFormAtItsReferencePoint) {
  Thermistor t(4640., 0.);
  t.SetupCoefficientsBeta(25., 100000., 4100.);
  // At the reference point the resistance is 100000 ohms, so the ratio is 100000 / (4640 +
  // 100000), about 0.956.
  EXPECT_NEAR(t.CalcADC(25.), 100000. / 104640., 1e-12);
  EXPECT_NEAR(t.CalcTemp(100000. / 104640.), 25., 1e-9);
  EXPECT_EQ(t.CalcADC(-273.15), 1.);
  // Readings at the rails are clamped before the logarithm.
  EXPECT_EQ(t.CalcTemp(0.), t.CalcTemp(0.00001));
  EXPECT_EQ(t.CalcTemp(1.), t.CalcTemp(0.99999));
}

TEST(Thermistor, ThreePointFormIsInverseWithAnInlineResistor) {
  Thermistor t(4700., 150.);
  t.SetupCoefficients(25., 100000., 150., 1641.9, 250., 226.15, "extruder");
  EXPECT_GT(t.C3(), 0.);
  // 20 and 280 lie outside the fitted points, so the inverse is checked beyond them too.
  for (double temp : {20., 100., 200., 280.}) EXPECT_NEAR(t.CalcTemp(t.CalcADC(temp)), temp, 1e-6) << temp;
  // The inline resistor is part of the measured resistance.
  Thermistor bare(4700., 0.);
  bare.SetupCoefficients(25., 100000., 150., 1641.9, 250., 226.15, "extruder");
  // Recovers the total resistance from the ratio; taking off the 150 ohms must leave what the bare
  // thermistor shows.
  const double r = 4700. * t.CalcADC(200.) / (1. - t.CalcADC(200.));
  EXPECT_NEAR(bare.CalcADC(200.), (r - 150.) / (4700. + r - 150.), 1e-9);
}

TEST(ThermistorParams, PointsAreSortedAndBetaSkipsTheOthers) {
  auto read = [](const std::string& text) {
    auto file = std::make_shared<configfile::FileConfig>(*configfile::BuildFileConfig(text, "t.cfg"));
    return ReadThermistorParams(configfile::ConfigWrapper(nullptr, file, nullptr, "thermistor x"));
  };
  auto sorted = read("[thermistor x]\ntemperature1: 250\nresistance1: 226.15\ntemperature2: 25\nresistance2: 100000\n"
                     "temperature3: 150\nresistance3: 1641.9\n");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->T1, 25.);
  EXPECT_EQ(sorted->R2, 1641.9);
  EXPECT_EQ(sorted->T3, 250.);
  // The unparsable temperature2 proves that a section with beta stops before the second point.
  auto beta = read("[thermistor x]\ntemperature1: 25\nresistance1: 100000\nbeta: 3950\ntemperature2: oops\n");
  ASSERT_TRUE(beta.has_value());
  EXPECT_TRUE(beta->HasBeta);
  // Beta must be strictly above 0, since the coefficients divide by it.
  EXPECT_FALSE(read("[thermistor x]\ntemperature1: 25\nresistance1: 100000\nbeta: 0\n").has_value());
}

}  // namespace
}  // namespace zelto::thermistor
