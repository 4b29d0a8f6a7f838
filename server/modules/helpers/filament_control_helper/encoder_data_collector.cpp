/*
 * Sums raw samples into travels and keeps at most one tool's collection active at a time. Reset
 * and Pop lock the mutex, let selectTool end the old collection before starting the new one, then
 * flush. Pop passes the flushed samples to SumSamples with last_, the reference that links one
 * flush to the next. The lower-case stop and selectTool rely on their caller holding the mutex,
 * which is not recursive.
 */
#include "server/modules/helpers/filament_control_helper/encoder_data_collector.h"

#include <cmath>

namespace varnod::modules::filament_control_helper {
namespace {

bool IsAngle(const EncoderSample& s) { return s.ValueUnit != "mm"; }

// Both entries hold magnitudes: a step of -0.5 adds 0.5 to index 0.
void AddSplit(std::array<double, 2>& travel, double step) {
  if (step < 0) {
    travel[0] += -step;
  } else {
    travel[1] += step;
  }
}

}  // namespace

bool SumSamples(const EncoderSamples& samples, std::optional<EncoderSample>& last, EncoderData& data) {
  bool fresh = false;
  for (const EncoderSample& s : samples) {
    if (!std::isfinite(s.Timestamp) || !std::isfinite(s.Value) || !std::isfinite(s.ExtruderPosition)) {
      last.reset();
      continue;
    }
    // The sensor may repeat a sample in two flushes; time never runs back.
    if (last && s.Timestamp <= last->Timestamp) continue;
    data.Eventtime = s.Timestamp;
    if (s.HasFilament) data.HasFilament = *s.HasFilament;
    if (IsAngle(s) && (s.Value == -2 || s.Value == -1)) {
      data.HasFilament = false;
      data.IsBrokenWire = s.Value == -2;
      last.reset();
      fresh = true;
      continue;
    }
    // Degrees and millimetres cannot be subtracted, so this sample only becomes the new reference.
    if (last && last->ValueUnit != s.ValueUnit) last.reset();
    if (last) {
      double d = s.Value - last->Value;
      if (IsAngle(s)) {
        // The wheel turns through 0/360; a step of more than half a turn went the
        // short way round. A falling angle is forward travel.
        if (std::fabs(d) > 180) d += d > 0 ? -360 : 360;
        // From 10 to 350 degrees, d is 340, wraps to -20 and becomes about +1.396 mm forward.
        d = -d * kWheelCircumference / 360;
      }
      AddSplit(data.EncoderTravel, d);
      AddSplit(data.ExtruderTravel, s.ExtruderPosition - last->ExtruderPosition);
      data.EncoderPosition += d;
      fresh = true;
    }
    last = s;
  }
  return fresh;
}

common::Status EncoderDataCollector::stop() {
  // A failed end returns before active_ and last_ change, so the old tool can continue from its
  // reference.
  if (active_) {
    auto ended = source_.EndSampleCollection(toolID_);
    if (!ended) return common::Fail(ended.error());
  }
  active_ = false;
  last_.reset();
  return common::Ok();
}

common::Status EncoderDataCollector::selectTool(int tool) {
  if (active_ && toolID_ == tool) return common::Ok();
  if (auto st = stop(); !st) return st;
  // stop() has already cleared active_, so after a failed start the next call tries again.
  if (auto st = source_.StartSampleCollection(tool); !st) return st;
  toolID_ = tool;
  active_ = true;
  return common::Ok();
}

common::Status EncoderDataCollector::Reset(int tool) {
  std::lock_guard lock(mu_);
  if (auto st = selectTool(tool); !st) return st;
  last_.reset();
  auto dropped = source_.FlushSampleCollection(tool);
  if (!dropped) return common::Fail(dropped.error());
  return common::Ok();
}

common::Result<std::pair<EncoderData, bool>> EncoderDataCollector::Pop(int tool) {
  std::lock_guard lock(mu_);
  if (auto st = selectTool(tool); !st) return common::Fail(st.error());
  auto samples = source_.FlushSampleCollection(tool);
  if (!samples) {
    last_.reset();
    return common::Fail(samples.error());
  }
  EncoderData data;
  data.HasFilament = true;
  data.Enabled = true;
  const bool fresh = SumSamples(*samples, last_, data);
  return std::pair{data, fresh};
}

common::Status EncoderDataCollector::Stop() {
  std::lock_guard lock(mu_);
  return stop();
}

}  // namespace varnod::modules::filament_control_helper
