// The board's thermal model: a plant per heater. The duty cycle of the heater's output
// pin drives a first-order plant with dead time and loss to ambient,
//   dT/dt = (ambient + gain · duty(t − dead_time) − T) / tau,
// and the sensor pin reads the plant's temperature through the curve of the configured
// sensor behind its pull-up resistor. Faults: an open or shorted sensor, a heater that
// no longer heats.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::mcu {

// Temperature to the fraction of full scale that the analog pin reads.
struct SensorCurve {
  enum class Kind { kBeta, kPlatinum };
  Kind kind = Kind::kBeta;
  double t0 = 25.;       // beta: reference temperature
  double r0 = 100000.;   // resistance at t0 (beta) or at 0 °C (platinum)
  double beta = 3950.;
  double pullup = 4700.;
  double inline_resistor = 0.;
  double Fraction(double temp) const;
};

struct PlantParams {
  double ambient = 25.;   // °C
  double gain = 100.;     // °C above ambient at full duty, once settled
  double tau = 4.;        // s
  double dead_time = 0.3; // s
  double start = 25.;     // °C at the start
};

enum class ThermalFault { kNone, kSensorOpen, kSensorShort, kHeaterDead };

// One plant. Time is the board's clock; the duty history is that of the heater pin.
class ThermalPlant {
 public:
  ThermalPlant(std::string heater_pin, PlantParams params, SensorCurve curve, double freq);

  const std::string& HeaterPin() const { return heater_pin_; }
  // Moves the plant on to `clock` under the duty changes (clock, duty) of the heater,
  // in clock order; the duty before the first change is 0.
  void Advance(std::uint64_t clock, const std::vector<std::pair<std::uint64_t, double>>& duty_changes);
  double Temperature() const { return temp_; }
  // The reading of one sample, 0..adc_max, with the fault applied.
  std::uint32_t Sample(std::uint32_t adc_max) const;
  void SetFault(ThermalFault fault) { fault_ = fault; }
  ThermalFault Fault() const { return fault_; }

 private:
  std::string heater_pin_;
  PlantParams params_;
  SensorCurve curve_;
  double freq_;
  double temp_;
  std::uint64_t clock_ = 0;
  bool started_ = false;
  ThermalFault fault_ = ThermalFault::kNone;
};

}  // namespace sim::mcu
