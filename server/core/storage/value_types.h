// Small value types that belong to keys of the settings store.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnod::storage {

// The printer's speed mode: 0 is the normal mode, anything else the fast mode.
struct SpeedMode {
  std::uint8_t value = 0;

  // The speed limit in percent that the mode allows.
  int SpeedLimit() const { return value != 0 ? 500 : 100; }
  friend bool operator==(SpeedMode, SpeedMode) = default;
};

// The input shaper chosen for both axes, by number.
struct InputShaperType {
  std::uint8_t value = 0;

  // The shaper's name; unknown numbers fall back to "mzv", the firmware's default.
  std::string_view ToString() const;
  friend bool operator==(InputShaperType, InputShaperType) = default;
};

// The nozzle size of a tool as the maker's slicer numbers it.
struct MeridanNozzleType {
  std::int64_t value = 0;

  // The nozzle diameter in millimetres, or "??" for a number the slicer does not know.
  std::string_view ToString() const;
  friend bool operator==(MeridanNozzleType, MeridanNozzleType) = default;
};

// Filament and print time counted but not yet handed on.
// JSON: {"filament_meters": ..., "print_time_seconds": ...}.
struct Mileage {
  double FilamentMeters = 0;
  double PrintTimeSeconds = 0;
  friend bool operator==(const Mileage&, const Mileage&) = default;
};

// A hand-over of pending mileage to the board's lifetime counters that was begun and is
// not yet known to be complete: the amounts taken off the pending mileage, and the
// board's counters before they were added, by which the next start tells whether the
// board has them. Kept in the pending mileage's record, as its member "handover":
// {"filament_meters": ..., "print_time_seconds": ..., "board_mileage": ...,
// "board_print_time": ...}.
struct MileageHandover {
  double FilamentMeters = 0;
  double PrintTimeSeconds = 0;
  double BoardMileage = 0;
  double BoardPrintTime = 0;
  friend bool operator==(const MileageHandover&, const MileageHandover&) = default;
};

// PID coefficients of one heater.
struct PidCoefficients {
  double Kp = 0;
  double Ki = 0;
  double Kd = 0;
  friend bool operator==(const PidCoefficients&, const PidCoefficients&) = default;
};

// Which groups of keys a configuration reset returns to their factory defaults.
struct ResetSelection {
  bool Settings = false;
  bool NozzleAlignment = false;
  bool CleanerPositions = false;
  bool SystemStates = false;
};

}  // namespace varnod::storage
