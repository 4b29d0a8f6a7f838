// The magnetic filament sensor's capture: the wheel's angle sensor outputs a PWM signal
// whose duty encodes the angle, and the firmware measures one period every `rest_ticks`
// and streams each measurement as a 12-byte record (clock, high ticks, period ticks,
// little-endian) in a bulk message of its own.
//
// The wheel is the outside world: a control line binds it to the stepper that pushes
// the filament (every step moves the filament MM_PER_STEP), and it may slip (turning
// only part of the way), stand still (runout) or lose its magnet (no signal: a period
// of 0). The wheel turns by pi * 8 mm of filament a revolution, and forward filament
// turns it towards smaller angles.
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "sim/mcu/maker_devices.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

constexpr double kWheelMmPerTurn = std::numbers::pi * 8.;
// Period of the sensor's PWM in capture ticks: 4351 steps of duty, four ticks each.
constexpr std::uint32_t kPwmScale = 4;
constexpr std::uint32_t kPwmPeriod = 4351 * kPwmScale;

void PutLE32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool ParseDouble(const std::string& s, double* out) {
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(*out);
}

}  // namespace

std::optional<MakerDevices::Replies> MakerDevices::HandleEncoder(const std::string& name, const Params& p,
                                                                 std::uint64_t now, std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_filament_sensor") {
    Encoder e;
    e.pin = ParamText(p, "rx_pin");
    encoders_[oid] = e;
    wheels_[e.pin].has_last = false;
    return Replies{};
  }
  if (name != "query_filament_sensor") return std::nullopt;
  auto it = encoders_.find(oid);
  if (it == encoders_.end()) {
    *shutdown = "Invalid oid type";
    return Replies{};
  }
  Encoder& e = it->second;
  e.rest_ticks = static_cast<std::uint32_t>(ParamInt(p, "rest_ticks"));
  e.next_clock = now + e.rest_ticks;
  e.sequence = 0;
  return Replies{};
}

MakerDevices::Reply MakerDevices::EncoderSample(int oid, Encoder& e, std::uint64_t clock) {
  Wheel& w = wheels_[e.pin];
  if (!w.step_pin.empty() && board_.stepper_position) {
    if (auto steps = board_.stepper_position(w.step_pin, clock)) {
      if (w.has_last) w.filament_mm += static_cast<double>(*steps - w.last_steps) * w.mm_per_step * (1. - w.slip);
      w.last_steps = *steps;
      w.has_last = true;
    }
  }
  std::uint32_t high = 0, period = 0;
  if (w.magnet) {
    double angle = std::fmod(-w.filament_mm / kWheelMmPerTurn * 360., 360.);
    if (angle < 0) angle += 360.;
    high = static_cast<std::uint32_t>(std::lround((angle / 360. * 4095. + 128.) * kPwmScale));
    period = kPwmPeriod;
  }
  Bytes data;
  PutLE32(data, static_cast<std::uint32_t>(clock));
  PutLE32(data, high);
  PutLE32(data, period);
  return Reply{"sensor_bulk_data oid=%c sequence=%hu data=%*s", {Value(oid), Value(e.sequence++), Value(data)}};
}

// "encoder PIN follow STEP_PIN MM_PER_STEP", "encoder PIN slip FRACTION",
// "encoder PIN runout", "encoder PIN magnet on|off".
std::string MakerDevices::ControlEncoder(const std::vector<std::string>& words) {
  const char* usage =
      "error: usage: encoder PIN follow STEP_PIN MM_PER_STEP | slip FRACTION | runout | magnet on|off";
  if (words.size() < 3) return usage;
  Wheel& w = wheels_[words[1]];
  double v = 0;
  if (words[2] == "follow" && words.size() == 5 && ParseDouble(words[4], &v)) {
    w.step_pin = words[3];
    w.mm_per_step = v;
    w.has_last = false;
    return "ok";
  }
  if (words[2] == "slip" && words.size() == 4 && ParseDouble(words[3], &v) && v >= 0 && v <= 1) {
    w.slip = v;
    return "ok";
  }
  if (words[2] == "runout" && words.size() == 3) {
    w.slip = 1;
    return "ok";
  }
  if (words[2] == "magnet" && words.size() == 4 && (words[3] == "on" || words[3] == "off")) {
    w.magnet = words[3] == "on";
    return "ok";
  }
  return usage;
}

}  // namespace sim::mcu
