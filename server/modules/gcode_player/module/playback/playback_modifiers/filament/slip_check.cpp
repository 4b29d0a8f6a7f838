/*
 * Turns encoder and extruder travel into a good or bad sample and keeps the recent samples as
 * bits. MeasureSlip takes the calibrated travel from Calibrate and compares it with the commanded
 * travel; its verdict fits SampleHistory::Record, which reports a slip. SampleHistory locks its
 * mutex in each method, so one thread can record while another reads.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/slip_check.h"

#include <bit>
#include <cmath>
#include <utility>

#include "common/format.h"

namespace varnod::modules::gcode_player::playback::filament {

CalibratedTravel Calibrate(const EncoderData& data, double calibration) {
  CalibratedTravel t{data.EncoderTravel[0], data.EncoderTravel[1]};
  // The swap comes first, so the absolute factor then scales both directions alike.
  if (calibration < 0) std::swap(t.back, t.fwd);
  t.back *= std::fabs(calibration);
  t.fwd *= std::fabs(calibration);
  return t;
}

SlipMeasurement MeasureSlip(const EncoderData& data, double calibration, double tolerance) {
  const CalibratedTravel t = Calibrate(data, calibration);
  SlipMeasurement m;
  m.back = t.back;
  m.fwd = t.fwd;
  m.eb = data.ExtruderTravel[0];
  m.ef = data.ExtruderTravel[1];
  // At 0.4 % and 10 mm this is 9.96; with the 0.05 noise allowance 9.92 passes and 9.90 is short.
  m.expected = (1 - tolerance / 100) * m.ef;
  const double pulled = m.back - m.eb;
  // The pull-back must exceed what the extruder itself retracted, by at least three quarters of
  // the push.
  m.click = m.ef > m.eb && m.back > m.fwd && 0.75 * m.ef > kTravelNoise && pulled > kTravelNoise &&
            pulled >= 0.75 * m.ef;
  m.under = m.expected > m.fwd + kTravelNoise;
  m.good = !m.click && !m.under;
  return m;
}

std::string SlipMeasurement::Trace() const {
  return SpacedLine("{", "\"enc+\":", fwd, ", \"enc-\":", back, ", \"extr+\":", ef,
                                      ", \"extr-\":", eb, ", \"linDev\":", expected, ", \"isUnderextrusion\":",
                                      under, ", \"isClick\":", click, "}");
}

bool FeedMatches(double fwd, double ef, double tolerance) {
  const double l = tolerance / 100 * ef;
  // A negative ef with a positive tolerance gives an empty range, hence false.
  return ef - l <= fwd && fwd <= ef + l && fwd != 0 && ef != 0;
}

bool SampleHistory::Record(bool good) {
  std::lock_guard lock(mu_);
  // The cast to eight bits drops the oldest sample.
  states_ = static_cast<std::uint8_t>((states_ << 1) | (good ? 1 : 0));
  return std::popcount(static_cast<unsigned>(states_ & 0x1f)) < 4;
}

void SampleHistory::Reset() {
  std::lock_guard lock(mu_);
  states_ = 255;
  click_ = false;
}

std::uint8_t SampleHistory::States() const {
  std::lock_guard lock(mu_);
  return states_;
}

void SampleHistory::SetClick() {
  std::lock_guard lock(mu_);
  click_ = true;
}

bool SampleHistory::Click() const {
  std::lock_guard lock(mu_);
  return click_;
}

}  // namespace varnod::modules::gcode_player::playback::filament
