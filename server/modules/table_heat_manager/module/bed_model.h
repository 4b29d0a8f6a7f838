// The bed's heat model, for printer types whose hardware model carries bed
// coefficients: a heat-up polynomial (seconds to reach a surface temperature from
// cold) and a target polynomial (the heater temperature that holds a surface
// temperature), both highest power first. Their inverses are found by bisection.
#pragma once

#include <vector>

namespace varnod::modules::table_heat_manager {

// The sum of c[i] * x^(n-1-i).
double resolveY(double x, const std::vector<double>& c);
// The x in [lo, hi] where the polynomial crosses y, by 100 halvings of the interval.
double resolveX(double y, const std::vector<double>& c, double lo, double hi);

// H: the modelled seconds to heat the surface to `target` (0 below 30 °C or without a
// model; targets above 150 °C take the time of 150).
double calculateInitialHeatTime(double target, const std::vector<double>& heatup);
// D: the surface temperature the model reaches after `seconds`; -1 without a model or
// for negative times.
double calculateDisplayTemperature(double seconds, const std::vector<double>& heatup);
// A: the surface temperature estimated from the heater's reading; the reading itself
// without a model.
double calculateActualTemperature(double reading, const std::vector<double>& heatup,
                                  const std::vector<double>& target);
// P: the heater target that holds the surface at `surface`; `surface` itself without
// a model.
double heaterTargetFor(double surface, const std::vector<double>& target);

}  // namespace varnod::modules::table_heat_manager
