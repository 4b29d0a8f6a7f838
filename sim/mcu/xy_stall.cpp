/*
 * Decides when a stall line reads 1, from the position and direction of the head, the walls set
 * for the pin, and the driver's threshold register. XyStallControl takes the lock and has
 * XyStallCommand parse a line into the pin's model, where the head must be set before walls or
 * sensitivity. XyStallLevel then evaluates that model at a clock: it brings the steppers up to
 * date, asks MeetsWall, and only if no wall is met asks SpuriousStall.
 */
#include "sim/mcu/xy_stall.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>

#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {
namespace {

// strtod sets errno only on failure, so it is cleared first. "inf" and "nan" parse without an
// error and are turned away by isfinite.
bool Number(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(s.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*out);
}

bool Whole(const std::string& s, long long min, long long max, long long* out) {
  double d = 0;
  // Parsed as a double, so "1e2" counts as 100 and "2.5" is refused. The range is checked before
  // the cast, which is undefined for values that long long cannot hold.
  if (!Number(s, &d) || d != std::floor(d) || d < static_cast<double>(min) || d > static_cast<double>(max)) return false;
  *out = static_cast<long long>(d);
  return true;
}

// "ORIGIN OID:MM[,OID:MM...]"
bool Axis(const std::string& origin, const std::string& terms, ProbeAxis* out) {
  // Filled locally and moved out at the end, so a bad term leaves `out` untouched.
  ProbeAxis a;
  if (!Number(origin, &a.origin)) return false;
  std::istringstream in(terms);
  for (std::string term; std::getline(in, term, ',');) {
    const auto colon = term.find(':');
    long long oid = 0;
    double mm = 0;
    // Each term is a stepper's oid and its millimetres per step, which may be negative: CoreXY's Y
    // could be "0:0.01,1:-0.01".
    if (colon == std::string::npos || !Whole(term.substr(0, colon), 0, 255, &oid) ||
        !Number(term.substr(colon + 1), &mm)) {
      return false;
    }
    a.terms.emplace_back(static_cast<int>(oid), mm);
  }
  // An empty list never enters the loop, and an axis without a motor could not move.
  if (a.terms.empty()) return false;
  *out = std::move(a);
  return true;
}

// An angle in degrees brought into [0, 360).
double Turn(double degrees) { return std::fmod(std::fmod(degrees, 360) + 360, 360); }

}  // namespace

bool MeetsWall(const std::vector<StallCircle>& walls, double x, double y, double dx, double dy) {
  for (const StallCircle& c : walls) {
    const double d = std::hypot(x - c.x, y - c.y);
    // The dot product of the direction and the vector to the centre is positive only when closing
    // in. For a circle of radius 10 about the origin and a head at (9, 0), moving by -1 in X gives
    // 9, a hit; +1 gives -9, and standing still gives 0.
    if (d > c.radius || dx * (c.x - x) + dy * (c.y - y) <= 0) continue;
    if (!c.arc) return true;
    // Further in than the arc's thickness there is nothing to hit: with radius 10, only distances
    // from 9 to 10 count.
    if (d < c.radius - kArcWall) continue;
    // Where the head stands seen from the centre, counted from the arc's start.
    const double at = std::atan2(y - c.y, x - c.x) * 180 / std::numbers::pi;
    // Both angles are taken relative to the start, so arcs across 0° work. From 350 to 10 the span
    // is 20; a head at 5° is 15 along and hits, one at 20° is 30 along and passes.
    if (Turn(at - c.arc->first) <= Turn(c.arc->second - c.arc->first)) return true;
  }
  return false;
}

bool SpuriousStall(const StallSensitivity& s, std::uint32_t threshold, bool motor_running) {
  // The limit itself still runs free: with a limit of 80, 80 does not stall and 81 does.
  return motor_running && threshold > s.limit;
}

// Each branch checks all its words before it changes the model, so a line answered with an error
// leaves the model as it was.
std::string XyStallCommand(const std::vector<std::string>& words, std::optional<XyStallModel>* model) {
  const std::string usage =
      "error: usage: xystall PIN x ORIGIN OID:MM[,OID:MM] y ORIGIN OID:MM[,OID:MM] | "
      "xystall PIN circle CX CY RADIUS [FROM TO] | xystall PIN sensitivity UART_PIN ADDRESS OID LIMIT | "
      "xystall PIN clear | xystall PIN off";
  if (words.size() < 2) return usage;
  const std::string& what = words[1];
  if (what == "x") {
    XyStallModel m;
    if (words.size() != 7 || words[4] != "y" || !Axis(words[2], words[3], &m.x) || !Axis(words[5], words[6], &m.y)) {
      return usage;
    }
    // A new head keeps the walls and the sensitivity already set.
    if (model->has_value()) {
      // Moving out of the old model is fine because it is replaced just below.
      m.circles = std::move((*model)->circles);
      m.sensitivity = std::move((*model)->sensitivity);
    }
    *model = std::move(m);
    return "ok";
  }
  if (!model->has_value()) return "error: no xystall head on " + words[0];
  if (what == "circle") {
    StallCircle c;
    if ((words.size() != 5 && words.size() != 7) || !Number(words[2], &c.x) || !Number(words[3], &c.y) ||
        !Number(words[4], &c.radius) || c.radius <= 0) {
      return usage;
    }
    // Five words give a solid circle; seven add the arc's two angles.
    if (words.size() == 7) {
      double from = 0, to = 0;
      if (!Number(words[5], &from) || !Number(words[6], &to)) return usage;
      c.arc = std::pair{from, to};
    }
    (*model)->circles.push_back(c);
    return "ok";
  }
  if (what == "sensitivity") {
    long long address = 0, oid = 0, limit = 0;
    if (words.size() != 6 || !Whole(words[3], 0, 3, &address) || !Whole(words[4], 0, 255, &oid) ||
        !Whole(words[5], 0, 255, &limit)) {
      return usage;
    }
    (*model)->sensitivity =
        StallSensitivity{words[2], static_cast<int>(address), static_cast<int>(oid), static_cast<std::uint32_t>(limit)};
    return "ok";
  }
  // Keeps the head, so new walls can follow without another "x" line.
  if (what == "clear" && words.size() == 2) {
    (*model)->circles.clear();
    (*model)->sensitivity.reset();
    return "ok";
  }
  return usage;
}

int SimMcu::XyStallLevel(const XyStallModel& m, std::uint64_t clock) {
  // Only X and Y are described, as the walls have no height; the tip's Z is dropped.
  BedProbe head;
  head.x = m.x;
  head.y = m.y;
  const auto [x, y, z] = ProbeTip(head, clock);
  (void)z;
  // The head's direction: each motor with steps still to run, in the direction of its
  // current move (ProbeTip has brought every motor up to `clock`).
  const auto direction = [&](const ProbeAxis& a) {
    double v = 0;
    for (const auto& [oid, mm] : a.terms) {
      Object* obj = Find(oid);
      auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
      // A motor without queued moves adds nothing. With CoreXY terms of 0.01 and 0.01 for X, and
      // 0.01 and -0.01 for Y, two motors running forward give (0.02, 0), a move along X.
      if (s != nullptr && !s->moves.empty()) v += s->moves.front().dir ? mm : -mm;
    }
    return v;
  };
  if (MeetsWall(m.circles, x, y, direction(m.x), direction(m.y))) return 1;
  if (m.sensitivity) {
    Object* obj = Find(m.sensitivity->stepper_oid);
    auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
    bool running = false;
    if (s != nullptr) {
      // This motor need not belong to either axis, so ProbeTip may not have advanced it; without
      // this, moves already finished by `clock` could still count as running.
      AdvanceStepper(*s, clock);
      running = !s->moves.empty();
    }
    const std::uint32_t threshold =
        bus_.Tmc(m.sensitivity->uart_pin, m.sensitivity->address).Read(kStallThresholdRegister) & 0xFF;
    if (SpuriousStall(*m.sensitivity, threshold, running)) return 1;
  }
  return 0;
}

std::string SimMcu::XyStallControl(const std::vector<std::string>& words) {
  // There may be no pin name to look up, so an empty model serves to get the usage text.
  if (words.size() < 2) {
    std::optional<XyStallModel> none;
    return XyStallCommand(words, &none);
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[words[0]];
  if (!in) in = std::make_unique<PinInput>();
  // Handled here because the model cannot remove itself. The bindings dropped when it was set up
  // do not come back.
  if (words.size() == 2 && words[1] == "off") {
    // The pin reads what the test sets again (an endstop binding must be made anew).
    in->xy_stall.reset();
    return "ok";
  }
  const std::string reply = XyStallCommand(words, &in->xy_stall);
  // The pin now reads the driver's stall line only.
  if (reply == "ok") {
    // Other bindings are dropped only after success, so a mistyped line does not disconnect what
    // the pin was reading.
    in->bound = false;
    in->probe.reset();
    in->bltouch.reset();
    in->stall.reset();
  }
  return reply;
}

}  // namespace sim::mcu
