/*
 * Checks the bed model against the coefficients of one real printer type, then the polynomial
 * helpers against a small quadratic whose values can be worked out by hand.
 */
#include "server/modules/table_heat_manager/module/bed_model.h"

#include <gtest/gtest.h>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::table_heat_manager {
namespace {

// Built once and kept, so references to its coefficient vectors stay valid in the tests.
const hwdata::Printer& Modelled() {
  static const hwdata::Printer p = hwdata::PrinterFactories().at(14)();
  return p;
}

TEST(BedModel, HeatUpTimesOfTheModel) {
  const auto& heatup = Modelled().BedInitialHeatupCoefficients;
  ASSERT_EQ(heatup.size(), 11u);
  struct Case {
    double target;
    double seconds;  // about
  };
  const Case cases[] = {{30, 69}, {60, 230}, {100, 448}, {150, 1561}};
  for (const Case& c : cases) EXPECT_NEAR(calculateInitialHeatTime(c.target, heatup), c.seconds, 1) << c.target;
  // The time is just under 230 s, and truncating it, as the reactor does, leaves 229.
  EXPECT_EQ(static_cast<int>(calculateInitialHeatTime(60, heatup)), 229);
  // Below 30 °C there is nothing to model; above 150 °C the time of 150.
  EXPECT_EQ(calculateInitialHeatTime(25, heatup), 0);
  EXPECT_EQ(calculateInitialHeatTime(200, heatup), calculateInitialHeatTime(150, heatup));
  EXPECT_EQ(calculateInitialHeatTime(60, {}), 0);
}

TEST(BedModel, TheModelsInversesFindTheirPoint) {
  const auto& heatup = Modelled().BedInitialHeatupCoefficients;
  const auto& target = Modelled().BedTargetCoefficients;
  EXPECT_NEAR(heaterTargetFor(60, target), 67.43, 0.01);
  EXPECT_EQ(heaterTargetFor(60, {}), 60);
  // The surface temperature estimated from a heater reading inverts the target curve.
  EXPECT_NEAR(calculateActualTemperature(heaterTargetFor(60, target), heatup, target), 60, 1e-9);
  // The target curve is the line y = 1.20673153x - 4.97737995, so its exact inverse is expected,
  // about 169.86. That lies above 150 and needs the widened search interval.
  EXPECT_NEAR(calculateActualTemperature(200, heatup, target), (200 + 4.97737995) / 1.20673153, 1e-9);
  // Either polynomial missing is enough to get the reading back unchanged.
  EXPECT_EQ(calculateActualTemperature(42.5, {}, target), 42.5);
  EXPECT_EQ(calculateActualTemperature(42.5, heatup, {}), 42.5);
  // The shown temperature after a modelled time walks back up the heat-up curve.
  EXPECT_NEAR(calculateDisplayTemperature(calculateInitialHeatTime(60, heatup), heatup), 60, 1e-6);
  EXPECT_NEAR(calculateDisplayTemperature(calculateInitialHeatTime(100, heatup), heatup), 100, 1e-6);
  EXPECT_EQ(calculateDisplayTemperature(-1, heatup), -1);
  EXPECT_EQ(calculateDisplayTemperature(100, {}), -1);
}

TEST(BedModel, PolynomialsHighestPowerFirst) {
  EXPECT_EQ(resolveY(2, {1, 0, -3}), 1);  // x² - 3
  EXPECT_EQ(resolveY(7, {}), 0);
  // The ends give -4 and 96 relative to y = 1, so they bracket the crossing at x = 2.
  EXPECT_NEAR(resolveX(1, {1, 0, -3}, 0, 10), 2, 1e-12);
}

}  // namespace
}  // namespace varnod::modules::table_heat_manager
