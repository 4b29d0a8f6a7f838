// The delta printer of these tests: towers 140 mm from the centre, arms of 250 mm,
// endstops at the top (300 mm), 0.0125 mm a carriage step.
#pragma once

#include <string>

namespace e2e {

inline std::string DeltaConfig(const std::string& serial, const std::string& extra_printer = "") {
  std::string text = "[mcu]\nserial: " + serial +
                     "\n\n[printer]\nkinematics: delta\nmax_velocity: 300\nmax_accel: 3000\n"
                     "max_z_velocity: 25\nmax_z_accel: 500\ndelta_radius: 140\n" +
                     extra_printer;
  const char* towers[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    text += std::string("\n[stepper_") + towers[i] + "]\nstep_pin: PA" + std::to_string(2 * i) + "\ndir_pin: PA" +
            std::to_string(2 * i + 1) + "\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB" +
            std::to_string(i) + "\nhoming_speed: 50\n";
    if (i == 0) text += "position_endstop: 300\narm_length: 250\n";
  }
  return text;
}

}  // namespace e2e
