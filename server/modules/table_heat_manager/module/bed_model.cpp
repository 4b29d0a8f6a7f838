/*
 * Evaluates the bed's polynomials forwards with resolveY and backwards with resolveX; the
 * temperature functions pick the curve, the search interval and the answer for a missing model.
 */
#include "server/modules/table_heat_manager/module/bed_model.h"

#include <algorithm>
#include <cmath>

#include "server/core/modframe/log.h"

namespace varnod::modules::table_heat_manager {

double resolveY(double x, const std::vector<double>& c) {
  const std::size_t n = c.size();
  double y = 0;
  for (std::size_t i = 0; i < n; ++i) y += c[i] * std::pow(x, static_cast<double>(n - 1 - i));
  return y;
}

double resolveX(double y, const std::vector<double>& c, double lo, double hi) {
  // Without a sign change in the interval the lower end moves up each time and the result is `hi`,
  // even for a y below the whole curve.
  for (int i = 0; i < 100; ++i) {
    const double m = (lo + hi) / 2;
    // A product that is not a number takes the upper half, as a positive one does.
    if ((resolveY(lo, c) - y) * (resolveY(m, c) - y) <= 0) {
      hi = m;
    } else {
      lo = m;
    }
  }
  return (lo + hi) / 2;
}

double calculateInitialHeatTime(double target, const std::vector<double>& heatup) {
  if (heatup.empty() || target < 30) return 0;
  return resolveY(std::min(target, 150.0), heatup);
}

double calculateDisplayTemperature(double seconds, const std::vector<double>& heatup) {
  if (heatup.empty()) {
    modframe::LogLine("[calc] coeffs are empty");
    return -1;
  }
  if (seconds < 0) {
    modframe::LogLine("[calc] time is negative");
    return -1;
  }
  return resolveX(seconds, heatup, 20, 150);
}

double calculateActualTemperature(double reading, const std::vector<double>& heatup,
                                  const std::vector<double>& target) {
  if (heatup.empty() || target.empty()) return reading;
  // The upper bound grows with the reading: 200 is searched for in [0, 200], not cut off at 150.
  return resolveX(reading, target, 0, std::max(150.0, reading));
}

double heaterTargetFor(double surface, const std::vector<double>& target) {
  return target.empty() ? surface : resolveY(surface, target);
}

}  // namespace varnod::modules::table_heat_manager
