// The record of the mileage module ("mileage"): the printer's lifetime filament and
// print time.
#pragma once

#include "common/json.h"

namespace varnod::modules::mileage {

inline constexpr char kModuleName[] = "mileage";

struct Mileage {
  double filament_meters = 0;
  double print_time_seconds = 0;
  JSON_RECORD(Mileage, filament_meters, print_time_seconds)
};

}  // namespace varnod::modules::mileage
