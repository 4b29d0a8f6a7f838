// The printer's own load-cell converter ("dlc") on the simulated board, with the filter
// chain, analog trigger and tare that run on its samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// What the converter on a pin reads: `base` counts unloaded, plus `counts_per_mm` for
// every millimetre the nozzle (the probe tip of the pin, see bed_probe.h) presses into
// the bed, plus the melt's back-pressure, plus uniform noise of up to `noise` counts;
// clamped to 0..65535.
//
// The back-pressure: the extruder motor on `feed_pin` pushes filament into the nozzle
// (`feed_mm_per_step` a step), and the molten plastic pressing against the nozzle lifts
// the head by `melt` counts for every mm/s of filament fed. The pressure follows the
// feed rate with the time constant `lag` (seconds), so it lags behind every change of
// speed, which is what pressure advance makes up for.
struct SimMcu::LoadCellModel {
  double base = 8000;
  double counts_per_mm = 100000;
  double noise = 0;
  std::uint32_t rng = 12345;
  std::string feed_pin;  // empty: no back-pressure
  double feed_mm_per_step = 0;
  double melt = 0;
  double lag = 0;
  // The pressure built up so far, as the feed rate (mm/s) it stands for, and the feed
  // and clock it was last brought up to.
  double pressure = 0;
  bool fed = false;
  double last_feed_mm = 0;
  std::uint64_t last_clock = 0;
};

struct SimMcu::DlcObj {
  std::string pin;
  std::uint32_t rest_ticks = 0;  // 0: not sampling
  std::uint64_t next_clock = 0;  // the next sample
  std::vector<std::uint8_t> buffer;  // records not sent yet
  std::uint16_t sequence = 0;        // of the next bulk message
  std::uint16_t overflows = 0;       // reported as possible_overflows; a test adds them
  int trigger_oid = -1;
  // The sampling-cost profile.
  std::uint32_t wake_count = 0, sample_count = 0, total_ticks = 0, max_ticks = 0;
};

struct SimMcu::SosFilterObj {
  struct Section {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // as sent, in units of 2^-coeff_frac_bits
    double z0 = 0, z1 = 0;                          // state, in units of the input
  };
  int max_sections = 0;
  std::vector<Section> sections;
  int n_sections = 0;
  int coeff_frac_bits = 0;
  std::int32_t offset = 0;
  std::int32_t scale = 1;
  int scale_frac_bits = 0;
  bool auto_offset = false;
  bool take_offset = false;  // auto offset: the next sample becomes the offset
};

struct SimMcu::TriggerAnalogObj {
  int sos_oid = -1;
  std::int32_t raw_min = 0, raw_max = 0;
  int type = 0;  // trigger_analog_type
  std::int32_t value = 0;
  bool homing = false;
  int trsync_oid = 0;
  int trigger_reason = 0, error_reason = 0;
  std::uint64_t home_clock = 0;    // armed from this clock on
  std::uint64_t homing_clock = 0;  // reported: the arming clock, then the clock of the trigger
  std::uint32_t monitor_ticks = 0, monitor_max = 0;
  std::uint64_t last_sample_clock = 0;
  std::uint64_t sample_ticks = 0;  // between its last two readings; 0 before two came
  double peak = 0;
  std::uint32_t samples = 0, triggers = 0;
  bool tare_active = false;
  std::uint32_t tare_target = 0, tare_idx = 0;
  std::int64_t tare_sum = 0;
  std::int32_t tare_min = 0, tare_max = 0;

  // The clock by which a sample must have come while armed.
  std::optional<std::uint64_t> MonitorDeadline() const {
    if (!homing || monitor_ticks == 0 || monitor_max == 0) return std::nullopt;
    return std::max(home_clock, last_sample_clock) + static_cast<std::uint64_t>(monitor_ticks) * monitor_max;
  }
};

}  // namespace sim::mcu
