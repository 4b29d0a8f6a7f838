// NTC thermistor sensor types: each [thermistor NAME] section defines the type NAME by
// three (temperature, resistance) points, from which the Steinhart-Hart coefficients
// are solved, or by one point and a beta value. A heater or sensor of that type gets an
// analog sensor whose converter is a Thermistor behind its section's pull-up (and
// optional inline) resistor.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adc_temperature/interpolate.h"
#include "motionhost/internal/extras/heaters/sensor.h"

namespace zelto::thermistor {

struct ThermistorParams {
  double T1 = 0., R1 = 0., T2 = 0., R2 = 0., T3 = 0., R3 = 0.;
  double Beta = 0.;
  bool HasBeta = false;
};

// Immutable once its coefficients are set, so readings convert without a lock.
class Thermistor final : public adc_temperature::ADCConverter {
 public:
  Thermistor(double pullup, double inline_resistor) : Pullup(pullup), InlineResistor(inline_resistor) {}
  // Falls back to the beta form (with a warning naming `name`) when the points give
  // no positive c3.
  void SetupCoefficients(double t1, double r1, double t2, double r2, double t3, double r3, const std::string& name);
  void SetupCoefficientsBeta(double t1, double r1, double beta);
  double CalcTemp(double adc) const override;
  double CalcADC(double temp) const override;

  double C1() const { return c1; }
  double C2() const { return c2; }
  double C3() const { return c3; }

 private:
  double Pullup, InlineResistor;
  double c1 = 0., c2 = 0., c3 = 0.;
};

// The definition of one [thermistor NAME] section, points sorted by temperature.
common::Result<ThermistorParams> ReadThermistorParams(const configfile::ConfigWrapper& config);
// The sensor of an owner section of a thermistor type.
common::Result<heaters::SensorPtr> PrinterThermistor(const configfile::ConfigWrapper& config,
                                                     const ThermistorParams& params);

// Registers the module "thermistor".
void Register();

}  // namespace zelto::thermistor
