/*
 * Converts between the ratio an analog input reads and a temperature, for a thermistor in a
 * divider with a pull-up resistor. Loading a thermistor section parses its points and registers a
 * sensor factory under the section's name. When a heater or sensor uses that type, the factory
 * reads the resistors from the owner's section, solves the coefficients and hands the converter to
 * an analog sensor. Coefficients must be set before the first conversion.
 */
#include "motionhost/internal/extras/thermistor/thermistor.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "motionhost/internal/extras/adc_temperature/adc_temperature.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::thermistor {

namespace {
// Subtracting this negative constant turns Celsius into kelvin, and adding it turns kelvin back
// into Celsius.
constexpr double kKelvinToCelsius = -273.15;
}  // namespace

// Solves 1/T = c1 + c2 ln R + c3 (ln R)^3 through three points. Subtracting the equations of
// points 2 and 3 from that of point 1 removes c1, and combining the two differences removes c2,
// which leaves c3 alone.
void Thermistor::SetupCoefficients(double t1, double r1, double t2, double r2, double t3, double r3,
                                   const std::string& name) {
  const double inv_t1 = 1. / (t1 - kKelvinToCelsius);
  const double inv_t2 = 1. / (t2 - kKelvinToCelsius);
  const double inv_t3 = 1. / (t3 - kKelvinToCelsius);
  const double ln_r1 = std::log(r1), ln_r2 = std::log(r2), ln_r3 = std::log(r3);
  const double ln3_r1 = std::pow(ln_r1, 3), ln3_r2 = std::pow(ln_r2, 3), ln3_r3 = std::pow(ln_r3, 3);
  const double inv_t12 = inv_t1 - inv_t2, inv_t13 = inv_t1 - inv_t3;
  const double ln_r12 = ln_r1 - ln_r2, ln_r13 = ln_r1 - ln_r3;
  const double ln3_r12 = ln3_r1 - ln3_r2, ln3_r13 = ln3_r1 - ln3_r3;
  c3 = (inv_t12 - inv_t13 * ln_r12 / ln_r13) / (ln3_r12 - ln3_r13 * ln_r12 / ln_r13);
  // Written as a negation so that NaN, for example from coinciding points, also takes the beta
  // path. Beta then comes from points 1 and 3, the outermost ones once the points are sorted.
  if (!(c3 > 0.)) {
    const double beta = ln_r13 / inv_t13;
    logging::Warningf("Using thermistor beta %.3f in heater %s", beta, name);
    SetupCoefficientsBeta(t1, r1, beta);
    return;
  }
  // Back substitution: c2 needs c3, and c1 needs both.
  c2 = (inv_t12 - c3 * ln3_r12) / ln_r12;
  c1 = inv_t1 - c2 * ln_r1 - c3 * ln3_r1;
}

// The beta equation 1/T = 1/T1 + ln(R/R1)/beta is the same polynomial with c3 = 0, so CalcTemp
// needs no separate branch for it.
void Thermistor::SetupCoefficientsBeta(double t1, double r1, double beta) {
  const double inv_t1 = 1. / (t1 - kKelvinToCelsius);
  c3 = 0.;
  c2 = 1. / beta;
  c1 = inv_t1 - c2 * std::log(r1);
}

double Thermistor::CalcTemp(double adc) const {
  // Keeps 1 - a away from zero at a full-scale reading. With a 4700 ohm pull-up the upper limit
  // caps the resistance near 470 megohms.
  const double a = std::max(0.00001, std::min(0.99999, adc));
  // Inverts the divider ratio a = r / (Pullup + r); a = 0.5 gives r equal to the pull-up.
  const double r = Pullup * a / (1. - a);
  const double ln_r = std::log(r - InlineResistor);
  const double inv_t = c1 + c2 * ln_r + c3 * std::pow(ln_r, 3);
  return 1. / inv_t + kKelvinToCelsius;
}

double Thermistor::CalcADC(double temp) const {
  // At or below absolute zero the reciprocal is infinite or negative; 1 is the ratio of an
  // unlimited resistance.
  if (temp <= kKelvinToCelsius) return 1.;
  const double inv_t = 1. / (temp - kKelvinToCelsius);
  double ln_r;
  if (c3 != 0.) {
    // Cardano's formula for the real root of c3 L^3 + c2 L + (c1 - inv_t) = 0, with L = ln R. A
    // positive c2 makes x larger than the magnitude of y, so both cube roots have a positive base;
    // pow returns NaN for a negative one.
    const double y = (c1 - inv_t) / (2. * c3);
    const double x = std::sqrt(std::pow(c2 / (3. * c3), 3) + y * y);
    ln_r = std::pow(x - y, 1. / 3.) - std::pow(x + y, 1. / 3.);
  } else {
    // The beta form is linear in ln R, and the cubic solution would divide by its zero c3.
    ln_r = (inv_t - c1) / c2;
  }
  const double r = std::exp(ln_r) + InlineResistor;
  return r / (Pullup + r);
}

common::Result<ThermistorParams> ReadThermistorParams(const configfile::ConfigWrapper& config) {
  using configfile::Above;
  using configfile::Min;
  ThermistorParams p;
  p.T1 = TRY(config.GetFloat("temperature1", Min(kKelvinToCelsius)));
  p.R1 = TRY(config.GetFloat("resistance1", Min(0.)));
  // With beta present the other two points are not even read, so bad values there go unnoticed.
  if (config.GetFileConfig().HasOption(config.GetName(), "beta")) {
    p.Beta = TRY(config.GetFloat("beta", Above(0.)));
    p.HasBeta = true;
    return p;
  }
  p.T2 = TRY(config.GetFloat("temperature2", Min(kKelvinToCelsius)));
  p.R2 = TRY(config.GetFloat("resistance2", Min(0.)));
  p.T3 = TRY(config.GetFloat("temperature3", Min(kKelvinToCelsius)));
  p.R3 = TRY(config.GetFloat("resistance3", Min(0.)));
  std::array<std::pair<double, double>, 3> pts = {{{p.T1, p.R1}, {p.T2, p.R2}, {p.T3, p.R3}}};
  // Pairs compare by temperature first, so input order does not matter: 250, 25, 150 becomes 25,
  // 150, 250.
  std::stable_sort(pts.begin(), pts.end());
  p.T1 = pts[0].first, p.R1 = pts[0].second;
  p.T2 = pts[1].first, p.R2 = pts[1].second;
  p.T3 = pts[2].first, p.R3 = pts[2].second;
  return p;
}

// Here `config` is the section that uses the type, so two heaters sharing a thermistor type can
// have different pull-up resistors.
common::Result<heaters::SensorPtr> PrinterThermistor(const configfile::ConfigWrapper& config,
                                                     const ThermistorParams& params) {
  const double pullup = TRY(config.GetFloat("pullup_resistor", configfile::Default(4700.), configfile::Above(0.)));
  const double inline_resistor =
      TRY(config.GetFloat("inline_resistor", configfile::Default(0.), configfile::Min(0.)));
  auto thermistor = std::make_shared<Thermistor>(pullup, inline_resistor);
  if (params.HasBeta) {
    thermistor->SetupCoefficientsBeta(params.T1, params.R1, params.Beta);
  } else {
    thermistor->SetupCoefficients(params.T1, params.R1, params.T2, params.R2, params.T3, params.R3, config.GetName());
  }
  return TRY(adc_temperature::PrinterADCtoTemperature::New(config, std::move(thermistor)));
}

namespace {

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  const std::string name = heaters::JoinName(config.GetName());
  const ThermistorParams params = TRY(ReadThermistorParams(config));
  auto heaters = TRY(heaters::LoadHeaters(config));
  // The factory runs after this function has returned, so it keeps its own copy of the parameters.
  // Parsing them beforehand makes a bad section fail at load even if nothing uses the type.
  heaters->AddSensorFactory(name, [params](const configfile::ConfigWrapper& owner) {
    return PrinterThermistor(owner, params);
  });
  // The section only defines a type, so there is no object to hand back.
  return configfile::ObjectPtr();
}

}  // namespace

void Register() { printer::RegisterModule("thermistor", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::thermistor
