// The board's peripheral objects, shared by the two halves of SimMcu.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim/mcu/adc_chips_internal.h"
#include "sim/mcu/counters_internal.h"
#include "sim/mcu/deferred_probe_internal.h"
#include "sim/mcu/deferred_retract_internal.h"
#include "sim/mcu/ds18b20_internal.h"
#include "sim/mcu/eddy_sensor.h"
#include "sim/mcu/load_cell_internal.h"
#include "sim/mcu/probe_devices.h"
#include "sim/mcu/simmcu.h"
#include "sim/mcu/thermocouple_internal.h"
#include "sim/mcu/xy_stall.h"

namespace sim::mcu {

// Integer parameters of a decoded command; 0 when missing.
using zelto::msgproto::ParamInt;
inline std::uint32_t ParamU32(const zelto::msgproto::Params& p, const char* name) {
  return static_cast<std::uint32_t>(ParamInt(p, name));
}

struct SimMcu::OutPin {
  OutputState::Kind kind = OutputState::Kind::kDigital;
  std::string pin;
  std::uint32_t value = 0;
  std::uint32_t default_value = 0;
  std::uint32_t max_duration = 0;
  std::uint32_t cycle_ticks = 0;
  std::uint32_t pwm_max = 255;
  std::deque<PinChange> queue;  // scheduled changes, in clock order
  bool has_deadline = false;
  std::uint64_t deadline = 0;  // the next change must be due by then
  std::vector<PinChange> history;

  // The wire value of the shutdown level.
  std::uint32_t SafeValue() const {
    if (kind == OutputState::Kind::kSoftPwm) return default_value ? cycle_ticks : 0;
    return default_value;
  }
  bool AtDefault() const {
    if (kind == OutputState::Kind::kSoftPwm) return default_value ? value >= cycle_ticks : value == 0;
    return value == default_value;
  }
  double Duty() const {
    switch (kind) {
      case OutputState::Kind::kDigital: return value ? 1. : 0.;
      case OutputState::Kind::kSoftPwm:
        return cycle_ticks == 0 ? (value ? 1. : 0.) : std::min(1., static_cast<double>(value) / cycle_ticks);
      default: return pwm_max == 0 ? 0. : std::min(1., static_cast<double>(value) / pwm_max);
    }
  }
};

struct SimMcu::AnalogIn {
  std::string pin;
  bool active = false;
  std::uint64_t reading_clock = 0;  // first sample of the next reading
  std::uint32_t sample_ticks = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t rest_ticks = 0;
  std::uint32_t min_value = 0, max_value = 0;
  std::uint32_t range_check_count = 0;
  std::uint32_t out_of_range = 0;  // consecutive readings outside the range

  std::uint64_t ReportClock() const {
    return reading_clock + static_cast<std::uint64_t>(sample_ticks) * (sample_count ? sample_count - 1 : 0);
  }
};

struct SimMcu::TrsyncObj {
  bool can_trigger = false;
  int trigger_reason = 0;
  std::uint64_t trigger_clock = 0;
  int expire_reason = 0;
  bool has_expire = false;
  std::uint64_t expire_clock = 0;
  std::uint32_t report_ticks = 0;
  std::uint64_t report_clock = 0;
  std::vector<int> steppers;
};

struct SimMcu::Endstop {
  std::string pin;
  int pull_up = 0;
  bool homing = false;
  std::uint64_t wake_clock = 0;  // the next sample
  std::uint64_t next_clock = 0;  // reported: the check that began the last sampling + rest
  std::uint32_t sample_ticks = 0, sample_count = 0, rest_ticks = 0;
  int pin_value = 0;
  int trsync_oid = 0;
  int trigger_reason = 0;
  std::uint32_t samples_left = 0;  // confirmations still needed after a first match
  std::uint64_t check_clock = 0;   // the check that saw the first match
};

struct SimMcu::StepperObj {
  struct Move {
    std::uint64_t next_clock;  // clock of the next step of this move
    std::uint32_t interval;    // the interval that led to next_clock; the next one is `add` longer
    std::uint32_t left;
    std::int32_t add;
    bool dir;
  };
  std::string step_pin, dir_pin;
  int invert_step = 0;
  std::uint32_t step_pulse_ticks = 0;
  bool ignore_dir = false;
  bool next_dir = false;
  std::int64_t position = 0;
  std::uint64_t last_clock = 0;       // clock of the last queued step (the base of the next move)
  std::uint64_t last_step_clock = 0;  // clock of the last executed step
  std::deque<Move> moves;
  bool stopped = false;
};

struct SimMcu::Object {
  std::variant<std::monostate, OutPin, AnalogIn, TrsyncObj, Endstop, StepperObj, CounterObj, DeferredRetractObj,
               Ds18b20Obj, DlcObj, SosFilterObj, TriggerAnalogObj, ThermocoupleObj, Ldc1612Obj,
               AdcChipObj, DeferredProbeObj>
      v;
};

template <typename T>
T* SimMcu::Need(Object* obj, std::uint64_t now) {
  T* t = obj != nullptr ? std::get_if<T>(&obj->v) : nullptr;
  if (t == nullptr) EnterShutdown("Invalid oid type", now);
  return t;
}

// An input pin as the outside world drives it: a history of levels set by the test,
// or a binding to a stepper's position; and the reading of an analog pin.
struct SimMcu::PinInput {
  std::vector<std::pair<std::uint64_t, int>> levels;  // (from clock, level), in order
  bool bound = false;
  int stepper_oid = 0;
  std::int64_t position = 0;
  bool at_or_below = true;
  std::shared_ptr<BedProbe> probe;
  std::optional<TmcStallBinding> stall;  // a TMC driver's diagnostic output (tmc_spi_board.cpp)
  std::shared_ptr<BLTouchModel> bltouch;  // a BLTouch in front of the probe (probe_devices.cpp)
  std::optional<XyStallModel> xy_stall;  // a driver stalling on walls or its sensitivity (xy_stall.cpp)
  bool has_adc = false;
  std::uint32_t adc = 0;
};

}  // namespace sim::mcu
