// Bed shapes of the simulated probe beyond a tilted plane: a bowl-shaped bed, and a
// gantry carried by independently driven Z motors, whose tilt is what Z tilt levelling
// corrects.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "sim/mcu/bed_probe.h"
#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {

BedSurface BedSurface::Bowl(double z, double slope_x, double slope_y, double cx, double cy, double curvature) {
  BedSurface s = Tilted(z, slope_x, slope_y);
  s.bowl = curvature;
  s.bowl_x = cx;
  s.bowl_y = cy;
  return s;
}

double GantryHeight(const std::vector<GantryPivot>& p, const std::vector<double>& h, double x, double y) {
  if (p.empty() || h.size() != p.size()) return 0;
  if (p.size() == 1) return h[0];
  if (p.size() == 2) {
    // Along the line through the two pivots, the point's projection on it.
    const double dx = p[1].x - p[0].x, dy = p[1].y - p[0].y;
    const double len2 = dx * dx + dy * dy;
    const double t = len2 == 0 ? 0 : ((x - p[0].x) * dx + (y - p[0].y) * dy) / len2;
    return h[0] + t * (h[1] - h[0]);
  }
  // z = a + b·x + c·y through the first three pivots.
  const double x1 = p[1].x - p[0].x, y1 = p[1].y - p[0].y, z1 = h[1] - h[0];
  const double x2 = p[2].x - p[0].x, y2 = p[2].y - p[0].y, z2 = h[2] - h[0];
  const double det = x1 * y2 - x2 * y1;
  if (det == 0) return h[0];
  const double b = (z1 * y2 - z2 * y1) / det;
  const double c = (x1 * z2 - x2 * z1) / det;
  return h[0] + b * (x - p[0].x) + c * (y - p[0].y);
}

bool ParseGantry(const std::vector<std::string>& words, std::vector<GantryPivot>* out) {
  if (words.empty() || words.size() > 3) return false;
  for (const std::string& w : words) {
    double v[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t colon = w.find(':', start);
      if ((i < 3) != (colon != std::string::npos)) return false;
      const std::string part = w.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      char* end = nullptr;
      errno = 0;
      v[i] = std::strtod(part.c_str(), &end);
      if (part.empty() || errno != 0 || *end != '\0' || !std::isfinite(v[i])) return false;
      start = colon + 1;
    }
    if (v[2] < 0 || v[2] != std::floor(v[2])) return false;
    out->push_back({v[0], v[1], static_cast<int>(v[2]), v[3]});
  }
  return true;
}

bool SimMcu::SetGantry(const std::string& pin, std::vector<GantryPivot> pivots) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = inputs_.find(pin);
  if (it == inputs_.end() || !it->second->probe) return false;
  it->second->probe->gantry = std::move(pivots);
  return true;
}

}  // namespace sim::mcu
