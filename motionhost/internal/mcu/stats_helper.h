// The MCU's status fields (firmware version, build versions, constants, the last
// statistics line), its load figures from the periodic "stats" messages, its line of
// the host's statistics log, and the ready-time check of the clock frequency.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/value/value.h"

namespace zelto::mcu {

// The load figures of one statistics period.
struct TickStats {
  double avg = 0.;     // average task time per scheduler pass, s
  double stddev = 0.;  // its standard deviation, s
  double awake = 0.;   // total task time of the period, s
};
// From the message values (count, sum, sumsq) with the clock frequency and the
// STATS_SUMSQ_BASE constant.
TickStats ComputeTickStats(double mcu_freq, double sumsq_base, std::uint32_t count, std::uint32_t sum,
                           std::uint32_t sumsq);
// The fields "name=value" of a statistics line: integers without ".", floats with.
value::Map ParseStatsLine(const std::string& line);
// The warning text when the measured clock is off the declared one, else empty.
std::string FrequencyWarning(const std::string& name, double mcu_freq, double measured);

class MCUStatsHelper {
 public:
  explicit MCUStatsHelper(MCU& mcu);

  value::Value GetStatus(double eventtime) const;
  std::pair<bool, std::string> Stats(double eventtime);

  // "zelto:mcu_identify".
  void Identify();
  // "zelto:ready".
  void CheckFrequency();
  // "stats" handler (receive task).
  void HandleStats(const msgproto::Params& params);

  TickStats Ticks() const;

 private:
  MCU& mcu_;
  double mcu_freq_ = 0.;
  double stats_sumsq_base_ = 0.;
  value::Map status_info_;
  mutable std::mutex tick_mu_;  // ticks_ (written on the receive task)
  TickStats ticks_;
};

}  // namespace zelto::mcu
