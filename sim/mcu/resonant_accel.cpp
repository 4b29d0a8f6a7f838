/*
 * Plays the board's ADXL345 chips: register access over SPI, and a stream of samples computed from
 * the steppers' motion. A query command starts a chip's stream, NextAccelEvent tells when its next
 * ten records are complete, and AdvanceAccel then runs the oscillators sample by sample and sends
 * them. The axis settings come from AccelControl and are shared by the chips, while each chip
 * keeps its own oscillator state. AccelControl takes the board's lock itself; the other methods
 * take none.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/resonant_accel_internal.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {
constexpr std::uint8_t kDevId = 0x00, kBwRate = 0x2C;
constexpr std::uint8_t kDevIdValue = 0xE5;
constexpr int kRecordsPerMessage = 10;  // 5-byte records in a 51-byte payload
constexpr int kSubsteps = 8;            // integration steps per sample
// mm/s² per count at full resolution, and standard gravity.
constexpr double kScaleXY = 37.0102971, kScaleZ = 38.3047749, kGravity = 9806.65;
// A stepper that has not stepped for this long is at rest until its next step.
constexpr double kMaxStepSpan = 0.01;

// Samples per second of a BW_RATE code (3200 at 0x0F, halving with each code below).
double RateOf(std::uint8_t code) {
  // Codes below 0x06 count as 0x06, which gives 3200 / 512 = 6.25 samples per second. A BW_RATE
  // register that was never written reads 0 and so gets this rate too.
  const int c = std::clamp<int>(code & 0x0F, 0x06, 0x0F);
  return 3200. / static_cast<double>(1 << (0x0F - c));
}

// The five record bytes of three 13-bit counts.
void PutRecord(Bytes& out, const int raw[3]) {
  // The mask turns negative counts into 13-bit two's complement, so -1 becomes 0x1FFF. The upper
  // five bits of z do not get a byte of their own: bits 8 to 10 go on top of x's high bits and
  // bits 11 and 12 on top of y's. Counts 0, 0, 256 give the bytes 00 00 00 20 00.
  const int x = raw[0] & 0x1FFF, y = raw[1] & 0x1FFF, z = raw[2] & 0x1FFF;
  out.push_back(static_cast<std::uint8_t>(x & 0xFF));
  out.push_back(static_cast<std::uint8_t>(y & 0xFF));
  out.push_back(static_cast<std::uint8_t>(z & 0xFF));
  out.push_back(static_cast<std::uint8_t>((x >> 8) | (((z >> 8) & 0x07) << 5)));
  out.push_back(static_cast<std::uint8_t>((y >> 8) | (((z >> 11) & 0x03) << 5)));
}
}  // namespace

// Created on first use; the methods that only advance, query or stop the streams return early
// while it does not exist.
SimMcu::AccelSim& SimMcu::Accel() {
  if (!accel_sim_) accel_sim_ = std::make_shared<AccelSim>();
  return *accel_sim_;
}

double SimMcu::StepperPositionAt(int oid, std::uint64_t clock) {
  Object* obj = Find(oid);
  auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
  if (s == nullptr) return 0.;
  // This moves the real stepper object on, so a caller has to ask for clocks in rising order.
  AdvanceStepper(*s, clock);
  double pos = static_cast<double>(s->position);
  // Between two steps the carriage moves on evenly; a long pause is rest.
  if (!s->moves.empty() && s->moves.front().left > 0) {
    const auto& m = s->moves.front();
    const double next = static_cast<double>(m.next_clock);
    // With the last step at 1000, the next at 3000 and the clock at 2500, span is 2000 and left is
    // 500, which adds 0.75 of a step. If the next step is further away than the cap, the position
    // stays put until the last 0.01 s before it and then ramps, so it meets the new count without
    // a jump.
    const double span = std::min(next - static_cast<double>(s->last_step_clock), kMaxStepSpan * options_.freq);
    const double left = next - static_cast<double>(clock);
    if (span > 0. && left < span) pos += (m.dir ? 1. : -1.) * (1. - left / span);
  }
  return pos;
}

// Runs a chip's oscillators on to `clock`, in steps of an eighth of a sample period,
// all axes at each step (the axes of a CoreXY share their steppers).
void SimMcu::AccelSim::RunOscillators(SimMcu& board, Chip& chip, std::uint64_t clock) {
  const double h_ticks = chip.ticks_per_sample / kSubsteps;
  const double target = static_cast<double>(clock);
  if (h_ticks <= 0. || chip.model_clock >= target) return;
  const double h = h_ticks / board.options_.freq;
  // The small addend keeps a quotient that rounding left just under a whole number from losing a
  // step. A remainder waits for the next call: with 312.5 ticks per sample, the call for clock 312
  // runs 7 steps and the one for 625 runs 9.
  const auto steps = static_cast<long>(std::floor((target - chip.model_clock) / h_ticks + 1e-9));
  for (long k = 1; k <= steps; ++k) {
    const auto t = static_cast<std::uint64_t>(chip.model_clock + static_cast<double>(k) * h_ticks);
    for (int axis = 0; axis < 3; ++axis) {
      const Axis& a = axes[axis];
      Oscillator& o = chip.osc[axis];
      if (a.steppers.empty()) {
        o.accel = 0.;
        continue;
      }
      double p = 0.;
      for (const auto& [oid, mm] : a.steppers) p += board.StepperPositionAt(oid, t) * mm;
      // The first step takes the carriage's present place as the origin; starting from 0 would
      // look like a huge jump to a carriage standing at 150 mm.
      if (!o.started) {
        o.started = true;
        o.q = o.last_p = p;
        o.v = 0.;
      }
      const double vp = (p - o.last_p) / h;
      o.last_p = p;
      if (a.freq <= 0.) {
        // A rigid head moves with the carriage.
        o.accel = (vp - o.v) / h;
        o.v = vp;
        // Keeping the head on the carriage lets a spring that is set later start without
        // deflection.
        o.q = p;
        continue;
      }
      // The spring and damper between carriage and head.
      const double w = 2. * std::numbers::pi * a.freq;
      // At 50 Hz, w is about 314, so a head lagging 0.01 mm at equal speed gets about 987 mm/s².
      // The velocity is updated first and the position then uses the new value; with the old one
      // the oscillation would gain energy at each step.
      o.accel = w * w * (p - o.q) + 2. * a.damping * w * (vp - o.v);
      o.v += o.accel * h;
      o.q += o.v * h;
    }
  }
  chip.model_clock += static_cast<double>(steps) * h_ticks;
}

// Returns false for a command that is not for an accelerometer, so the caller can pass it on. The
// oid names the SPI device in the two spi commands and the sensor in the others.
bool SimMcu::HandleAccelCommand(const std::string& name, const Params& p, std::uint64_t now) {
  AccelSim& sim = Accel();
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_adxl345") {
    AccelSim::Chip chip;
    chip.spi_oid = static_cast<int>(ParamInt(p, "spi_oid"));
    sim.chips[oid] = chip;
    sim.chip_of_spi[chip.spi_oid] = oid;
    return true;
  }
  if (name == "spi_transfer" || name == "spi_send") {
    auto it = sim.chip_of_spi.find(oid);
    if (it == sim.chip_of_spi.end()) return false;
    AccelSim::Chip& chip = sim.chips[it->second];
    const Bytes data = ParamBytes(p, "data");
    Bytes response(data.size(), 0);
    if (!data.empty()) {
      // The first byte holds the register in its low six bits, 0x80 for a read and 0x40 to step
      // through registers. The bytes 0x80 0x00 read the device id and are answered with 0x00 0xE5.
      const auto reg = static_cast<std::uint8_t>(data[0] & 0x3F);
      if (data[0] & 0x80) {
        for (std::size_t i = 1; i < data.size(); ++i) {
          const auto r = static_cast<std::uint8_t>(reg + ((data[0] & 0x40) ? i - 1 : 0));
          response[i] = r == kDevId ? kDevIdValue : chip.regs[r];
        }
      } else if (data.size() >= 2) {
        chip.regs[reg] = data[1];
      }
    }
    // Both commands have the same effect on the registers, but spi_send gets no answer.
    if (name == "spi_transfer") Respond("spi_transfer_response oid=%c response=%*s", {Value(oid), Value(response)});
    return true;
  }
  if (name != "query_adxl345" && name != "query_adxl345_status") return false;
  auto it = sim.chips.find(oid);
  if (it == sim.chips.end()) {
    EnterShutdown("Invalid oid type", now);
    return true;
  }
  AccelSim::Chip& chip = it->second;
  if (name == "query_adxl345") {
    // The value serves as a switch here: 0 stops the stream, anything else runs it. The pace comes
    // from BW_RATE as it stands now, so a later register write has no effect until the next query.
    chip.rest_ticks = static_cast<std::uint32_t>(ParamInt(p, "rest_ticks"));
    chip.start_clock = now;
    chip.samples_sent = 0;
    chip.sequence = 0;
    chip.ticks_per_sample = options_.freq / RateOf(chip.regs[kBwRate]);
    chip.model_clock = static_cast<double>(now);
    for (auto& o : chip.osc) o = AccelSim::Oscillator{};
    return true;
  }
  std::uint32_t buffered = 0;
  if (chip.rest_ticks != 0 && chip.ticks_per_sample > 0) {
    const auto taken = static_cast<std::uint64_t>(static_cast<double>(now - chip.start_clock) / chip.ticks_per_sample);
    // Five bytes a record: 16 samples taken and 10 sent give 30. The comparison keeps the unsigned
    // difference from wrapping.
    buffered = static_cast<std::uint32_t>((taken > chip.samples_sent ? taken - chip.samples_sent : 0) * 5);
  }
  Respond("sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u possible_overflows=%hu",
          {Value(oid), Value(static_cast<std::uint32_t>(now)), Value(std::uint32_t{20}), Value(chip.sequence),
           Value(buffered), Value(std::uint16_t{0})});
  return true;
}

std::optional<std::uint64_t> SimMcu::NextAccelEvent() const {
  if (!accel_sim_) return std::nullopt;
  std::optional<std::uint64_t> next;
  for (const auto& [oid, c] : accel_sim_->chips) {
    if (c.rest_ticks == 0 || c.ticks_per_sample <= 0) continue;
    // At 1 MHz and 3200 samples per second the first message is due 3125 ticks after the start.
    const auto due = c.start_clock + static_cast<std::uint64_t>(
                                         static_cast<double>(c.samples_sent + kRecordsPerMessage) * c.ticks_per_sample);
    if (!next || due < *next) next = due;
  }
  return next;
}

void SimMcu::AdvanceAccel(std::uint64_t now) {
  if (!accel_sim_) return;
  // Each pass sends one message, the earliest due, so several chips' messages leave in time order
  // even after a long gap.
  for (;;) {
    auto due = NextAccelEvent();
    if (!due || *due > now) return;
    for (auto& [oid, chip] : accel_sim_->chips) {
      if (chip.rest_ticks == 0 || chip.ticks_per_sample <= 0) continue;
      // This must be computed exactly as in NextAccelEvent. The two are compared for equality, and
      // if no chip matched, the loop would never end.
      const auto chip_due = chip.start_clock + static_cast<std::uint64_t>(static_cast<double>(
                                                   chip.samples_sent + kRecordsPerMessage) * chip.ticks_per_sample);
      if (chip_due != *due) continue;
      Bytes data;
      for (int i = 0; i < kRecordsPerMessage; ++i) {
        // The added 1 puts the tenth sample on the clock at which the message is due.
        const double at = static_cast<double>(chip.start_clock) +
                          static_cast<double>(chip.samples_sent + static_cast<std::uint64_t>(i) + 1) * chip.ticks_per_sample;
        accel_sim_->RunOscillators(*this, chip, static_cast<std::uint64_t>(at));
        // A head at rest reads gravity on Z, about 256 counts.
        const double accel[3] = {chip.osc[0].accel, chip.osc[1].accel, chip.osc[2].accel + kGravity};
        const double scale[3] = {kScaleXY, kScaleXY, kScaleZ};
        int raw[3];
        for (int a = 0; a < 3; ++a) {
          raw[a] = static_cast<int>(std::clamp<long>(std::lround(accel[a] / scale[a]), -4096, 4095));
        }
        PutRecord(data, raw);
      }
      Respond("sensor_bulk_data oid=%c sequence=%hu data=%*s", {Value(oid), Value(chip.sequence), Value(data)});
      chip.samples_sent += kRecordsPerMessage;
      ++chip.sequence;
      break;
    }
  }
}

void SimMcu::StopAccel(bool forget) {
  if (!accel_sim_) return;
  // Forgetting removes the chips but leaves the axis settings, so a resonance set by a test
  // outlasts a board reset. Without it, registers and configuration stay and the streams merely
  // stop.
  if (forget) {
    accel_sim_->chips.clear();
    accel_sim_->chip_of_spi.clear();
    return;
  }
  for (auto& [oid, chip] : accel_sim_->chips) chip.rest_ticks = 0;
}

// "resonance x|y|z OID:MM[,OID:MM...] FREQ [DAMPING]", "resonance off".
std::string SimMcu::AccelControl(const std::vector<std::string>& words) {
  const std::string usage = "error: usage: resonance x|y|z OID:MM[,OID:MM...] FREQ [DAMPING], or resonance off";
  std::lock_guard<std::mutex> lk(mu_);
  AccelSim& sim = Accel();
  if (words.size() == 1 && words[0] == "off") {
    for (auto& a : sim.axes) a = AccelSim::Axis{};
    return "ok";
  }
  if (words.size() != 3 && words.size() != 4) return usage;
  const std::string axes = "xyz";
  if (words[0].size() != 1 || axes.find(words[0][0]) == std::string::npos) return usage;
  // Accepts a string only if all of it is one finite number; errno is cleared first because strtod
  // sets it on overflow but does not reset it.
  auto number = [](const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(s.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*out);
  };
  AccelSim::Axis axis;
  std::size_t start = 0;
  const std::string& list = words[1];
  // The comparison includes the end of the list, so a trailing comma yields an empty item and is
  // refused.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    const std::size_t colon = item.find(':');
    double oid = 0, mm = 0;
    if (colon == std::string::npos || !number(item.substr(0, colon), &oid) || !number(item.substr(colon + 1), &mm) ||
        oid < 0) {
      return usage;
    }
    axis.steppers.emplace_back(static_cast<int>(oid), mm);
    start = comma + 1;
  }
  if (!number(words[2], &axis.freq) || axis.freq < 0) return usage;
  if (words.size() == 4 && (!number(words[3], &axis.damping) || axis.damping < 0 || axis.damping >= 1)) return usage;
  // The axis is stored after everything has parsed, so a faulty command leaves the old one in
  // force. Streams already running use the new one from their next step.
  sim.axes[axes.find(words[0][0])] = axis;
  return "ok";
}

}  // namespace sim::mcu
