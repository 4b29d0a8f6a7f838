// Piecewise-linear conversion tables for analog temperature sensors: over adc values
// (LinearVoltage, for amplifier chips with a voltage output) or over resistances behind
// a pull-up resistor (LinearResistance, for platinum sensors), and the built-in tables.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"

namespace zelto::adc_temperature {

// A table that cannot be built: "need at least two samples" or "duplicate value".
inline constexpr common::ErrorKind kTableError{"adc_temperature.table"};

// Normalised adc value (0..1) <-> temperature.
class ADCConverter {
 public:
  virtual ~ADCConverter() = default;
  virtual double CalcTemp(double adc) const = 0;
  virtual double CalcADC(double temp) const = 0;
};

// (key, value) pairs.
using Samples = std::vector<std::pair<double, double>>;

struct Slope {
  double gain = 0., offset = 0.;
  bool operator==(const Slope&) const = default;
};

class LinearInterpolate {
 public:
  // Sorts the samples by key; merges runs of collinear samples into one segment.
  static common::Result<LinearInterpolate> New(Samples samples);

  // Extrapolates along the first or last segment beyond the table.
  double Interpolate(double key) const;
  double ReverseInterpolate(double value) const;

  // The segment ends, the last one the sentinel.
  const std::vector<double>& Keys() const { return keys_; }
  const std::vector<Slope>& Slopes() const { return slopes_; }

 private:
  std::vector<double> keys_;
  std::vector<Slope> slopes_;
};

class LinearVoltage final : public ADCConverter {
 public:
  // (temperature, volts) pairs; reads `adc_voltage` and `voltage_offset`.
  static common::Result<std::shared_ptr<LinearVoltage>> New(const configfile::ConfigWrapper& config,
                                                            const Samples& params);
  double CalcTemp(double adc) const override { return li_.Interpolate(adc); }
  double CalcADC(double temp) const override { return li_.ReverseInterpolate(temp); }

 private:
  explicit LinearVoltage(LinearInterpolate li) : li_(std::move(li)) {}
  LinearInterpolate li_;
};

// The table can be replaced while readings are converted on the receive thread: the
// reference to it is swapped under the write lock, and a reader keeps using the
// (immutable) table it took.
class LinearResistance final : public ADCConverter {
 public:
  // (temperature, ohms) pairs; reads `pullup_resistor`.
  static common::Result<std::shared_ptr<LinearResistance>> New(const configfile::ConfigWrapper& config,
                                                               const Samples& samples);
  explicit LinearResistance(double pullup) : pullup_(pullup) {}

  // The old table stays when the new one cannot be built.
  common::Status SetSamples(const heaters::ResistanceSamples& samples);
  std::shared_ptr<const LinearInterpolate> GetInterpolate() const;
  double CalcTemp(double adc) const override;
  double CalcADC(double temp) const override;

 private:
  double pullup_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const LinearInterpolate> li_;
};

struct DefaultSensor {
  std::string Name;
  adc_temperature::Samples Samples;  // (temperature, volts or ohms)
};

// In table order: AD595, AD597, AD8494, AD8495, AD8496, AD8497, PT100 INA826.
const std::vector<DefaultSensor>& DefaultVoltageSensors();
// PT1000, PT500.
const std::vector<DefaultSensor>& DefaultResistanceSensors();

}  // namespace zelto::adc_temperature
