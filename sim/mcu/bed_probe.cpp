// The simulated bed probe and its control lines:
//   probe PIN x ORIGIN OID:MM[,OID:MM...] y ORIGIN ... z ORIGIN ...
//   bed PIN flat Z | bed PIN tilt Z SLOPE_X SLOPE_Y | bed PIN bowl Z SLOPE_X SLOPE_Y CX CY K |
//   bed PIN map X0 Y0 DX DY NX NY H...
//   gantry PIN X:Y:OID:MM X:Y:OID:MM [X:Y:OID:MM]
#include "sim/mcu/bed_probe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {

BedSurface BedSurface::Flat(double z) {
  BedSurface s;
  s.z = z;
  return s;
}

BedSurface BedSurface::Tilted(double z, double slope_x, double slope_y) {
  BedSurface s;
  s.z = z;
  s.slope_x = slope_x;
  s.slope_y = slope_y;
  return s;
}

// Z, slopes and bowl stay 0, so the heights are the whole surface. Nothing is checked here:
// HeightAt divides by dx and dy, so they must not be 0, and ControlProbe refuses spacings that are
// not positive.
BedSurface BedSurface::Map(double x0, double y0, double dx, double dy, int nx, int ny, std::vector<double> heights) {
  BedSurface s;
  s.x0 = x0;
  s.y0 = y0;
  s.dx = dx;
  s.dy = dy;
  s.nx = nx;
  s.ny = ny;
  s.heights = std::move(heights);
  return s;
}

double BedSurface::HeightAt(double x, double y) const {
  double h = z + slope_x * x + slope_y * y + bowl * ((x - bowl_x) * (x - bowl_x) + (y - bowl_y) * (y - bowl_y));
  // A grid whose height count is not nx × ny is ignored as a whole, which keeps the indexing below
  // inside the vector.
  if (nx <= 0 || ny <= 0 || heights.size() != static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) return h;
  // Grid coordinates, held inside the grid.
  const double gx = std::clamp((x - x0) / dx, 0.0, static_cast<double>(nx - 1));
  const double gy = std::clamp((y - y0) / dy, 0.0, static_cast<double>(ny - 1));
  // The cell index stops one short of the last node, so the far edge is the end of the last cell.
  // With nx = 3, a point past the grid clamps to gx = 2, giving ix = 1 and fx = 1, which is node 2
  // exactly.
  const int ix = std::min(static_cast<int>(gx), std::max(nx - 2, 0));
  const int iy = std::min(static_cast<int>(gy), std::max(ny - 2, 0));
  const double fx = nx > 1 ? gx - ix : 0.0, fy = ny > 1 ? gy - iy : 0.0;
  // A grid of one row or column still asks for its neighbour at index 1; the clamp returns the
  // same node, and its weight is 0.
  auto at = [&](int i, int j) {
    i = std::min(i, nx - 1);
    j = std::min(j, ny - 1);
    return heights[static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(i)];
  };
  const double low = at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx;
  const double high = at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx;
  return h + low * (1 - fy) + high * fy;
}

// Takes no lock itself, though it moves the steppers' state forward to `clock`. Touching the bed
// already reads 1.
int SimMcu::ProbeInputLevel(const BedProbe& probe, std::uint64_t clock) {
  auto axis = [&](const ProbeAxis& a) {
    double v = a.origin;
    for (const auto& [oid, mm] : a.terms) {
      Object* obj = Find(oid);
      auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
      // An oid that is no stepper adds nothing, so the axis rests on its origin and remaining
      // terms.
      if (s == nullptr) continue;
      AdvanceStepper(*s, clock);
      v += mm * static_cast<double>(s->position);
    }
    return v;
  };
  const double x = axis(probe.x), y = axis(probe.y);
  double z = 0;
  if (probe.gantry.empty()) {
    z = axis(probe.z);
  } else {
    std::vector<double> heights;
    // Each pivot is read as an axis with origin 0, in pivot order so that heights[i] belongs to
    // pivot i. The Z origin is added once, below.
    for (const GantryPivot& p : probe.gantry) heights.push_back(axis(ProbeAxis{0, {{p.oid, p.mm_per_step}}}));
    z = probe.z.origin + GantryHeight(probe.gantry, heights, x, y);
  }
  return z <= probe.bed.HeightAt(x, y) ? 1 : 0;
}

// Replaces the pin's whole probe, bed and gantry included, so those must be set after it. The
// probe is copied.
void SimMcu::SetProbe(const std::string& pin, const BedProbe& probe) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[pin];
  if (!in) in = std::make_unique<PinInput>();
  in->bound = false;
  in->probe = std::make_shared<BedProbe>(probe);
}

bool SimMcu::SetBedSurface(const std::string& pin, const BedSurface& bed) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = inputs_.find(pin);
  // A pin can have an input without a probe, so both are checked.
  if (it == inputs_.end() || !it->second->probe) return false;
  it->second->probe->bed = bed;
  return true;
}

namespace {

bool Number(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  *out = std::strtod(s.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*out);
}

// "ORIGIN OID:MM[,OID:MM...]"
bool ParseAxis(const std::string& origin, const std::string& terms, ProbeAxis* out) {
  if (!Number(origin, &out->origin)) return false;
  std::istringstream in(terms);
  // An empty term between two commas has no colon and fails.
  for (std::string term; std::getline(in, term, ',');) {
    const auto colon = term.find(':');
    double oid = 0, mm = 0;
    if (colon == std::string::npos || !Number(term.substr(0, colon), &oid) || !Number(term.substr(colon + 1), &mm) ||
        oid < 0 || oid != std::floor(oid)) {
      return false;
    }
    // An oid may repeat; its terms add up.
    out->terms.emplace_back(static_cast<int>(oid), mm);
  }
  return !out->terms.empty();
}

}  // namespace

// Any command other than "gantry" and "probe" is taken as "bed". The caller must not hold mu_,
// since SetProbe and SetBedSurface lock it.
std::string SimMcu::ControlProbe(const std::string& cmd, const std::vector<std::string>& words) {
  if (cmd == "gantry") {
    // gantry PIN X:Y:OID:MM X:Y:OID:MM [X:Y:OID:MM]
    std::vector<GantryPivot> pivots;
    if (words.size() < 2 || !ParseGantry({words.begin() + 1, words.end()}, &pivots)) {
      return "error: usage: gantry PIN X:Y:OID:MM X:Y:OID:MM [X:Y:OID:MM]";
    }
    return SetGantry(words[0], std::move(pivots)) ? "ok" : "error: no probe on " + words[0];
  }
  if (cmd == "probe") {
    // probe PIN x ORIGIN TERMS y ORIGIN TERMS z ORIGIN TERMS
    BedProbe probe;
    if (words.size() != 10 || words[1] != "x" || words[4] != "y" || words[7] != "z" ||
        !ParseAxis(words[2], words[3], &probe.x) || !ParseAxis(words[5], words[6], &probe.y) ||
        !ParseAxis(words[8], words[9], &probe.z)) {
      return "error: usage: probe PIN x ORIGIN OID:MM[,OID:MM] y ORIGIN OID:MM[,...] z ORIGIN OID:MM[,...]";
    }
    SetProbe(words[0], probe);
    return "ok";
  }
  // bed PIN flat Z | tilt Z SX SY | map X0 Y0 DX DY NX NY H...
  const char* usage =
      "error: usage: bed PIN flat Z | bed PIN tilt Z SLOPE_X SLOPE_Y | bed PIN bowl Z SLOPE_X SLOPE_Y CX CY K | "
      "bed PIN map X0 Y0 DX DY NX NY H...";
  if (words.size() < 3) return usage;
  std::vector<double> v;
  for (std::size_t i = 2; i < words.size(); ++i) {
    double d = 0;
    if (!Number(words[i], &d)) return usage;
    v.push_back(d);
  }
  // Starts from defaults, so a tilt sent after a map drops the map.
  BedSurface bed;
  if (words[1] == "flat" && v.size() == 1) {
    bed = BedSurface::Flat(v[0]);
  } else if (words[1] == "tilt" && v.size() == 3) {
    bed = BedSurface::Tilted(v[0], v[1], v[2]);
  } else if (words[1] == "bowl" && v.size() == 6) {
    bed = BedSurface::Bowl(v[0], v[1], v[2], v[3], v[4], v[5]);
  } else if (words[1] == "map" && v.size() >= 6) {
    // The counts arrive as doubles and must be whole. A 3 × 2 map needs 6 + 6 = 12 numbers after
    // the word "map".
    const double nx = v[4], ny = v[5];
    if (nx < 1 || ny < 1 || nx != std::floor(nx) || ny != std::floor(ny) || v[2] <= 0 || v[3] <= 0 ||
        v.size() != 6 + static_cast<std::size_t>(nx * ny)) {
      return usage;
    }
    bed = BedSurface::Map(v[0], v[1], v[2], v[3], static_cast<int>(nx), static_cast<int>(ny),
                          std::vector<double>(v.begin() + 6, v.end()));
  } else {
    return usage;
  }
  // The shape is checked first, so malformed text gets the usage reply even on a pin without a
  // probe.
  if (!SetBedSurface(words[0], bed)) return "error: no probe on " + words[0];
  return "ok";
}

}  // namespace sim::mcu
