/*
 * Simulates heaters with their temperature sensors, so that an analog pin reads what a heated part
 * would give. A control line creates a plant under its sensor pin and can set a fault on it or
 * query it. Each reading rebuilds the heater pin's duty history, brings the plant's temperature up
 * to the requested clock and turns it into an ADC count. The plants are shared state under the
 * board's mutex, and a plant's clock only moves forward.
 */
#include "sim/mcu/thermal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {

namespace {
constexpr double kKelvin = 273.15;
// Callendar-Van Dusen above 0 °C.
constexpr double kCvdA = 3.9083e-3;
constexpr double kCvdB = -5.775e-7;
}  // namespace

// The sensor is the lower leg of a divider with the pull-up above it, so the result rises with
// resistance. A thermistor equal to its pull-up, with no inline resistor, gives 0.5.
double SensorCurve::Fraction(double temp) const {
  double r;
  if (kind == Kind::kPlatinum) {
    r = r0 * (1. + kCvdA * temp + kCvdB * temp * temp);
  } else {
    // The beta equation needs absolute temperatures, hence the shift of both Celsius values; at
    // `t0` the exponent is 0 and the resistance is exactly `r0`.
    r = r0 * std::exp(beta * (1. / (temp + kKelvin) - 1. / (t0 + kKelvin)));
  }
  r += inline_resistor;
  return r / (pullup + r);
}

ThermalPlant::ThermalPlant(std::string heater_pin, PlantParams params, SensorCurve curve, double freq)
    : heater_pin_(std::move(heater_pin)), params_(params), curve_(curve), freq_(freq), temp_(params.start) {}

void ThermalPlant::Advance(std::uint64_t clock, const std::vector<std::pair<std::uint64_t, double>>& duty_changes) {
  // The first call only fixes the starting clock: the plant keeps its start temperature however
  // long the board has already run.
  if (!started_) {
    started_ = true;
    clock_ = clock;
    return;
  }
  if (clock <= clock_) return;
  const auto dead = static_cast<std::uint64_t>(params_.dead_time * freq_);
  // The duty that acts at board time t is the one the pin had at t - dead.
  auto duty_at = [&](std::uint64_t t) {
    // The clocks are unsigned, so `t - dead` would wrap to a huge value without the second test.
    if (fault_ == ThermalFault::kHeaterDead || t < dead) return 0.;
    const std::uint64_t at = t - dead;
    double d = 0.;
    for (const auto& [c, v] : duty_changes) {
      // Stopping here relies on the changes being in clock order; the last one at or before `at`
      // wins.
      if (c > at) break;
      d = v;
    }
    return d;
  };
  // Exact steps between the moments at which the delayed duty changes.
  std::vector<std::uint64_t> edges;
  for (const auto& [c, v] : duty_changes) {
    const std::uint64_t t = c + dead;
    // A change due exactly at `clock_` needs no edge, as `duty_at(from)` already includes it; one
    // due exactly at `clock` acts from the next call on.
    if (t > clock_ && t < clock) edges.push_back(t);
  }
  edges.push_back(clock);
  std::uint64_t from = clock_;
  for (std::uint64_t to : edges) {
    const double dt = static_cast<double>(to - from) / freq_;
    const double settled = params_.ambient + params_.gain * duty_at(from);
    // Exact first-order solution for constant duty, so the result does not depend on how often the
    // plant is sampled. With ambient 25, gain 200 and duty 0.5 it settles at 125; starting from
    // 25, one `tau` brings it to about 88.2.
    temp_ = settled + (temp_ - settled) * std::exp(-dt / params_.tau);
    from = to;
  }
  clock_ = clock;
}

std::uint32_t ThermalPlant::Sample(std::uint32_t adc_max) const {
  double fraction;
  switch (fault_) {
    // An open sensor leaves the pull-up alone on the pin, which reads full scale; a short reads 0.
    // The temperature itself goes on changing underneath.
    case ThermalFault::kSensorOpen: fraction = 1.; break;
    case ThermalFault::kSensorShort: fraction = 0.; break;
    default: fraction = curve_.Fraction(temp_); break;
  }
  const double raw = std::round(std::clamp(fraction, 0., 1.) * adc_max);
  return static_cast<std::uint32_t>(raw);
}

// ---- The board's side ------------------------------------------------------------------

std::optional<std::uint32_t> SimMcu::ThermalSample(const std::string& pin, std::uint64_t clock) {
  auto it = plants_.find(pin);
  if (it == plants_.end()) return std::nullopt;
  ThermalPlant& plant = *it->second;
  std::vector<std::pair<std::uint64_t, double>> changes;
  // Without an output configured on the heater pin the list stays empty, which counts as duty 0,
  // and the plant drifts to ambient.
  if (const Object* obj = FindOutputPin(plant.HeaterPin())) {
    // Works on a copy, so that putting each past value through `Duty()` leaves the live pin's
    // value alone.
    OutPin o = std::get<OutPin>(obj->v);
    for (const PinChange& c : std::get<OutPin>(obj->v).history) {
      o.value = c.value;
      changes.emplace_back(c.clock, o.Duty());
    }
  }
  plant.Advance(clock, changes);
  std::uint32_t max = 4095;
  if (auto m = parser_.GetConstantFloat("ADC_MAX")) max = static_cast<std::uint32_t>(*m);
  return plant.Sample(max);
}

std::string SimMcu::ThermalControl(const std::vector<std::string>& words) {
  auto number = [](const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(s.c_str(), &end);
    // The whole string must be a number: "25C", "inf" and "nan" are refused.
    return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*out);
  };
  const std::string usage =
      "error: usage: thermal add SENSOR_PIN HEATER_PIN beta=T0:R0:BETA|pt=R0 [pullup=OHM] [inline=OHM] "
      "[ambient=C] [gain=C] [tau=S] [dead=S] [start=C], thermal fault SENSOR_PIN open|short|dead|none, "
      "thermal query SENSOR_PIN";
  if (words.empty()) return usage;
  if (words[0] == "add" && words.size() >= 4) {
    PlantParams params;
    SensorCurve curve;
    bool has_curve = false;
    for (std::size_t i = 3; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      if (eq == std::string::npos) return usage;
      const std::string key = words[i].substr(0, eq), val = words[i].substr(eq + 1);
      double v = 0.;
      if (key == "beta") {
        double t0 = 0., r0 = 0., b = 0.;
        const auto c1 = val.find(':'), c2 = val.rfind(':');
        // "25:100000:3950" gives t0=25, r0=100000 and beta=3950. A single colon makes `c1 == c2`;
        // an extra one ends up in the middle piece, which `number` refuses.
        if (c1 == std::string::npos || c1 == c2 || !number(val.substr(0, c1), &t0) ||
            !number(val.substr(c1 + 1, c2 - c1 - 1), &r0) || !number(val.substr(c2 + 1), &b) || r0 <= 0. || b <= 0.) {
          return usage;
        }
        curve.kind = SensorCurve::Kind::kBeta;
        curve.t0 = t0, curve.r0 = r0, curve.beta = b;
        has_curve = true;
        continue;
      }
      if (!number(val, &v)) return usage;
      if (key == "pt" && v > 0.) {
        curve.kind = SensorCurve::Kind::kPlatinum;
        curve.r0 = v;
        has_curve = true;
      } else if (key == "pullup" && v > 0.) {
        curve.pullup = v;
      } else if (key == "inline" && v >= 0.) {
        curve.inline_resistor = v;
      } else if (key == "ambient") {
        params.ambient = v;
        // Ambient also sets the start temperature, so a `start=` only counts when it comes after
        // `ambient=`.
        params.start = v;
      } else if (key == "start") {
        params.start = v;
      } else if (key == "gain" && v >= 0.) {
        params.gain = v;
      } else if (key == "tau" && v > 0.) {
        params.tau = v;
      } else if (key == "dead" && v >= 0.) {
        params.dead_time = v;
      } else {
        // Values out of range land here too, since each key's test includes its limit.
        return usage;
      }
    }
    if (!has_curve) return usage;
    std::lock_guard<std::mutex> lk(mu_);
    // Adding to a pin that already has a plant replaces it, so temperature and fault start afresh.
    plants_[words[1]] = std::make_shared<ThermalPlant>(words[2], params, curve, options_.freq);
    return "ok";
  }
  if (words.size() != 3 && !(words.size() == 2 && words[0] == "query")) return usage;
  // Held through the query below as well: `mu_` is not recursive, so `ThermalSample` must not lock
  // it itself.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = plants_.find(words[1]);
  if (it == plants_.end()) return "error: no thermal plant on " + words[1];
  if (words[0] == "fault" && words.size() == 3) {
    static const std::map<std::string, ThermalFault> kFaults = {{"none", ThermalFault::kNone},
                                                                {"open", ThermalFault::kSensorOpen},
                                                                {"short", ThermalFault::kSensorShort},
                                                                {"dead", ThermalFault::kHeaterDead}};
    auto f = kFaults.find(words[2]);
    if (f == kFaults.end()) return usage;
    it->second->SetFault(f->second);
    return "ok";
  }
  if (words[0] == "query" && words.size() == 2) {
    // Brought up to now so that the answer does not lag the last reading.
    (void)ThermalSample(words[1], NowClock());
    return common::Sprintf("thermal %s temp=%.3f", words[1], it->second->Temperature());
  }
  return usage;
}

}  // namespace sim::mcu
