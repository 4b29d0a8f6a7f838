/*
 * Turns lists of calibration points into piecewise-linear tables and wraps them so that a
 * normalised adc reading becomes a temperature and back. LinearInterpolate does the arithmetic,
 * and the two converters put their input into its key order first: adc fraction or resistance as
 * key, temperature as value. Tables are checked when they are built, so a lookup has no error
 * path. A config section that yields no usable table fails in New with the section's name in the
 * message. The built-in tables at the end supply the (temperature, volts or ohms) pairs that the
 * converters take.
 */
#include "motionhost/internal/extras/adc_temperature/interpolate.h"

#include <algorithm>
#include <mutex>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::adc_temperature {

namespace {

// Closes each key list, far above the adc fractions and sensor resistances used as keys, so a key
// past the last real sample still finds a segment.
constexpr double kSentinelKey = 9999999999999.0;

// The text is a fragment, not a sentence: both converters' New functions place it between
// "adc_temperature" and "in heater NAME".
common::Error TableError(const char* text) { return common::Error(kTableError, text); }

// Callendar-Van Dusen for temperatures at or above 0 °C, IEC 60751 coefficients.
constexpr double kCvdA = 3.9083e-3;
constexpr double kCvdB = -5.775e-7;
// For r0 = 1000 and t = 100 this is 1000 * (1 + 0.39083 - 0.005775) = 1385.055 ohms.
double PlatinumResistance(double r0, double t) { return r0 * (1. + kCvdA * t + kCvdB * t * t); }

// Makes 50 rows, from 0 to 490 in steps of 10. With ina826 the second column is a voltage instead
// of a resistance: for r0 = 100 at 100 degrees, r = 138.5055 gives 50 * 138.5055 / 4538.5055 =
// 1.5259.
Samples PlatinumTable(double r0, bool ina826) {
  Samples out;
  for (int t = 0; t < 500; t += 10) {
    const double r = PlatinumResistance(r0, t);
    out.emplace_back(t, ina826 ? 50. * r / (4400. + r) : r);
  }
  return out;
}

}  // namespace

common::Result<LinearInterpolate> LinearInterpolate::New(Samples samples) {
  std::stable_sort(samples.begin(), samples.end());
  LinearInterpolate li;
  // Must come before front(), which is undefined on an empty vector. A single sample passes here
  // and is refused after the loop, which then has made no segment.
  if (samples.empty()) return common::Fail(TableError("need at least two samples"));
  auto [last_key, last_value] = samples.front();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const auto [key, value] = samples[i];
    // Equal keys would divide by zero in the gain. After the sort they are neighbours, so
    // comparing with the previous key finds them all.
    if (last_key >= key) return common::Fail(TableError("duplicate value"));
    Slope slope;
    slope.gain = (value - last_value) / (key - last_key);
    slope.offset = last_value - last_key * slope.gain;
    // The comparison is exact on both doubles, so nearly collinear samples keep separate segments;
    // that costs an entry but does not change the result.
    if (!li.slopes_.empty() && li.slopes_.back() == slope) {
      // A sample on the line of the previous segment extends that segment to it.
      li.keys_.back() = key;
    } else {
      li.keys_.push_back(key);
      li.slopes_.push_back(slope);
    }
    last_key = key;
    last_value = value;
  }
  if (li.keys_.empty()) return common::Fail(TableError("need at least two samples"));
  // The sentinel repeats the last line, which makes keys beyond the table extrapolate.
  // ReverseInterpolate counts on this extra entry being there.
  li.keys_.push_back(kSentinelKey);
  li.slopes_.push_back(li.slopes_.back());
  return li;
}

// Finds the segment by binary search over the end keys, then evaluates its line. With the samples
// {0,0}, {1,5}, {2,20}, key 1.5 lands in the second segment: 15 * 1.5 - 10 = 12.5. Keys below the
// first sample use the first line.
double LinearInterpolate::Interpolate(double key) const {
  // A key equal to a segment end belongs to the next segment.
  std::size_t pos = static_cast<std::size_t>(std::upper_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
  // A key at or above the sentinel makes upper_bound return the end, one past the last slope.
  pos = std::min(pos, slopes_.size() - 1);
  return slopes_[pos].gain * key + slopes_[pos].offset;
}

// Inverts the table by computing the value at each segment end and taking the first segment whose
// end reaches the wanted value. This needs values that run in one direction. For {0,100}, {10,50},
// {20,40} the ends are 50 and 40, so 45 picks the second line, -k + 60, and returns 15.
double LinearInterpolate::ReverseInterpolate(double value) const {
  const std::size_t n = keys_.size();
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = keys_[i] * slopes_[i].gain + slopes_[i].offset;
  // Index n - 2 is the last real segment end, since n - 1 is the sentinel. With a single segment
  // both sides are the same element and rising is false, which does no harm because both entries
  // hold the same line.
  const bool rising = values[0] < values[n - 2];
  // Used when no segment end reaches the value.
  std::size_t pos = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (rising ? values[i] >= value : values[i] <= value) {
      pos = i;
      break;
    }
  }
  return (value - slopes_[pos].offset) / slopes_[pos].gain;
}

// Swaps the pairs to (adc fraction, temperature), the direction in which readings are converted.
common::Result<std::shared_ptr<LinearVoltage>> LinearVoltage::New(const configfile::ConfigWrapper& config,
                                                                  const Samples& params) {
  const double adc_voltage = TRY(config.GetFloat("adc_voltage", configfile::Default(5.), configfile::Above(0.)));
  const double voltage_offset = TRY(config.GetFloat("voltage_offset", configfile::Default(0.)));
  Samples samples;
  for (const auto& [temp, volt] : params) {
    const double adc = (volt - voltage_offset) / adc_voltage;
    // Volts the adc cannot represent are dropped with a warning, not an error. At the default 5 V,
    // the AD597 row of 5.066 V gives 1.0132 and is skipped, while AD595's 4.896 V gives 0.9792 and
    // stays. Temperatures past the last kept row are then extrapolated. If fewer than two rows
    // remain, the table below is refused.
    if (adc < 0. || adc > 1.) {
      logging::Warningf("Ignoring adc sample %.3f/%.3f in heater %s", temp, volt, config.GetName());
      continue;
    }
    samples.emplace_back(adc, temp);
  }
  auto li = LinearInterpolate::New(std::move(samples));
  if (!li) {
    return common::Fail(errors::NewConfigError("adc_temperature %s in heater %s", li.error().Message(), config.GetName()));
  }
  return std::shared_ptr<LinearVoltage>(new LinearVoltage(std::move(*li)));
}

common::Result<std::shared_ptr<LinearResistance>> LinearResistance::New(const configfile::ConfigWrapper& config,
                                                                        const Samples& samples) {
  const double pullup = TRY(config.GetFloat("pullup_resistor", configfile::Default(4700.), configfile::Above(0.)));
  // The constructor leaves li_ null, and CalcTemp and CalcADC dereference it unchecked, so
  // SetSamples has to succeed before the object is handed out.
  auto lr = std::make_shared<LinearResistance>(pullup);
  if (auto st = lr->SetSamples(samples); !st) {
    return common::Fail(errors::NewConfigError("adc_temperature %s in heater %s", st.error().Message(), config.GetName()));
  }
  return lr;
}

common::Status LinearResistance::SetSamples(const heaters::ResistanceSamples& samples) {
  Samples by_resistance;
  for (const auto& [temp, resistance] : samples) by_resistance.emplace_back(resistance, temp);
  // The table is built before the lock is taken: a failure returns with li_ untouched, and readers
  // wait only for the pointer swap.
  auto li = std::make_shared<const LinearInterpolate>(TRY(LinearInterpolate::New(std::move(by_resistance))));
  std::unique_lock lock(mu_);
  li_ = std::move(li);
  return common::Ok();
}

// Returns a counted reference, which keeps the table alive for the caller after the lock is
// released, even if SetSamples replaces it meanwhile.
std::shared_ptr<const LinearInterpolate> LinearResistance::GetInterpolate() const {
  std::shared_lock lock(mu_);
  return li_;
}

// Solves the voltage divider for the sensor's resistance. With a 4700 ohm pull-up and PT1000, adc
// 0.2276 gives about 1385 ohms, which the table maps to 100 degrees.
double LinearResistance::CalcTemp(double adc) const {
  // Keeps 1 - a above zero for a full-scale reading. With 4700 ohms, the limits correspond to
  // 0.047 ohms and about 470 megohms.
  const double a = std::max(0.00001, std::min(0.99999, adc));
  const double r = a * pullup_ / (1. - a);
  return GetInterpolate()->Interpolate(r);
}

// The divider equation the other way round, without the clamp of CalcTemp: 100 degrees on PT1000
// is 1385.055 ohms, and 1385.055 / 6085.055 = 0.2276.
double LinearResistance::CalcADC(double temp) const {
  const double r = GetInterpolate()->ReverseInterpolate(temp);
  return r / (pullup_ + r);
}

// Built once on first use, and thread-safe as a function-local static. Callers may keep references
// into the list, since it is not changed afterwards.
const std::vector<DefaultSensor>& DefaultVoltageSensors() {
  static const std::vector<DefaultSensor> tables = [] {
    std::vector<DefaultSensor> t = {
    {"AD595",
     {{0, 0.0027}, {10, 0.101}, {20, 0.2}, {25, 0.25}, {30, 0.3}, {40, 0.401}, {50, 0.503}, {60, 0.605}, {80, 0.81}, {100, 1.015}, {120, 1.219}, {140, 1.42}, {160, 1.62}, {180, 1.817}, {200, 2.015}, {220, 2.213}, {240, 2.413}, {260, 2.614}, {280, 2.817}, {300, 3.022}, {320, 3.227}, {340, 3.434}, {360, 3.641}, {380, 3.849}, {400, 4.057}, {420, 4.266}, {440, 4.476}, {460, 4.686}, {480, 4.896}}},
    {"AD597",
     {{0, 0}, {10, 0.097}, {20, 0.196}, {25, 0.245}, {30, 0.295}, {40, 0.395}, {50, 0.496}, {60, 0.598}, {80, 0.802}, {100, 1.005}, {120, 1.207}, {140, 1.407}, {160, 1.605}, {180, 1.801}, {200, 1.997}, {220, 2.194}, {240, 2.392}, {260, 2.592}, {280, 2.794}, {300, 2.996}, {320, 3.201}, {340, 3.406}, {360, 3.611}, {380, 3.817}, {400, 4.024}, {420, 4.232}, {440, 4.44}, {460, 4.649}, {480, 4.857}, {500, 5.066}}},
    {"AD8494",
     {{-180, -0.714}, {-160, -0.658}, {-140, -0.594}, {-120, -0.523}, {-100, -0.446}, {-80, -0.365}, {-60, -0.278}, {-40, -0.188}, {-20, -0.095}, {0, 0.002}, {20, 0.1}, {25, 0.125}, {40, 0.201}, {60, 0.303}, {80, 0.406}, {100, 0.511}, {120, 0.617}, {140, 0.723}, {160, 0.829}, {180, 0.937}, {200, 1.044}, {220, 1.151}, {240, 1.259}, {260, 1.366}, {280, 1.473}, {300, 1.58}, {320, 1.687}, {340, 1.794}, {360, 1.901}, {380, 2.008}, {400, 2.114}, {420, 2.221}, {440, 2.328}, {460, 2.435}, {480, 2.542}, {500, 2.65}, {520, 2.759}, {540, 2.868}, {560, 2.979}, {580, 3.09}, {600, 3.203}, {620, 3.316}, {640, 3.431}, {660, 3.548}, {680, 3.666}, {700, 3.786}, {720, 3.906}, {740, 4.029}, {760, 4.152}, {780, 4.276}, {800, 4.401}, {820, 4.526}, {840, 4.65}, {860, 4.774}, {880, 4.897}, {900, 5.018}, {920, 5.138}, {940, 5.257}, {960, 5.374}, {980, 5.49}, {1000, 5.606}, {1020, 5.72}, {1040, 5.833}, {1060, 5.946}, {1080, 6.058}, {1100, 6.17}, {1120, 6.282}, {1140, 6.394}, {1160, 6.505}, {1180, 6.616}, {1200, 6.727}}},
    {"AD8495",
     {{-260, -0.786}, {-240, -0.774}, {-220, -0.751}, {-200, -0.719}, {-180, -0.677}, {-160, -0.627}, {-140, -0.569}, {-120, -0.504}, {-100, -0.432}, {-80, -0.355}, {-60, -0.272}, {-40, -0.184}, {-20, -0.093}, {0, 0.003}, {20, 0.1}, {25, 0.125}, {40, 0.2}, {60, 0.301}, {80, 0.402}, {100, 0.504}, {120, 0.605}, {140, 0.705}, {160, 0.803}, {180, 0.901}, {200, 0.999}, {220, 1.097}, {240, 1.196}, {260, 1.295}, {280, 1.396}, {300, 1.497}, {320, 1.599}, {340, 1.701}, {360, 1.803}, {380, 1.906}, {400, 2.01}, {420, 2.113}, {440, 2.217}, {460, 2.321}, {480, 2.425}, {500, 2.529}, {520, 2.634}, {540, 2.738}, {560, 2.843}, {580, 2.947}, {600, 3.051}, {620, 3.155}, {640, 3.259}, {660, 3.362}, {680, 3.465}, {700, 3.568}, {720, 3.67}, {740, 3.772}, {760, 3.874}, {780, 3.975}, {800, 4.076}, {820, 4.176}, {840, 4.275}, {860, 4.374}, {880, 4.473}, {900, 4.571}, {920, 4.669}, {940, 4.766}, {960, 4.863}, {980, 4.959}, {1000, 5.055}, {1020, 5.15}, {1040, 5.245}, {1060, 5.339}, {1080, 5.432}, {1100, 5.525}, {1120, 5.617}, {1140, 5.709}, {1160, 5.8}, {1180, 5.891}, {1200, 5.98}, {1220, 6.069}, {1240, 6.158}, {1260, 6.245}, {1280, 6.332}, {1300, 6.418}, {1320, 6.503}, {1340, 6.587}, {1360, 6.671}, {1380, 6.754}}},
    {"AD8496",
     {{-180, -0.642}, {-160, -0.59}, {-140, -0.53}, {-120, -0.464}, {-100, -0.392}, {-80, -0.315}, {-60, -0.235}, {-40, -0.15}, {-20, -0.063}, {0, 0.027}, {20, 0.119}, {25, 0.142}, {40, 0.213}, {60, 0.308}, {80, 0.405}, {100, 0.503}, {120, 0.601}, {140, 0.701}, {160, 0.8}, {180, 0.9}, {200, 1.001}, {220, 1.101}, {240, 1.201}, {260, 1.302}, {280, 1.402}, {300, 1.502}, {320, 1.602}, {340, 1.702}, {360, 1.801}, {380, 1.901}, {400, 2.001}, {420, 2.1}, {440, 2.2}, {460, 2.3}, {480, 2.401}, {500, 2.502}, {520, 2.603}, {540, 2.705}, {560, 2.808}, {580, 2.912}, {600, 3.017}, {620, 3.124}, {640, 3.231}, {660, 3.34}, {680, 3.451}, {700, 3.562}, {720, 3.675}, {740, 3.789}, {760, 3.904}, {780, 4.02}, {800, 4.137}, {820, 4.254}, {840, 4.37}, {860, 4.486}, {880, 4.6}, {900, 4.714}, {920, 4.826}, {940, 4.937}, {960, 5.047}, {980, 5.155}, {1000, 5.263}, {1020, 5.369}, {1040, 5.475}, {1060, 5.581}, {1080, 5.686}, {1100, 5.79}, {1120, 5.895}, {1140, 5.999}, {1160, 6.103}, {1180, 6.207}, {1200, 6.311}}},
    {"AD8497",
     {{-260, -0.785}, {-240, -0.773}, {-220, -0.751}, {-200, -0.718}, {-180, -0.676}, {-160, -0.626}, {-140, -0.568}, {-120, -0.503}, {-100, -0.432}, {-80, -0.354}, {-60, -0.271}, {-40, -0.184}, {-20, -0.092}, {0, 0.003}, {20, 0.101}, {25, 0.126}, {40, 0.2}, {60, 0.301}, {80, 0.403}, {100, 0.505}, {120, 0.605}, {140, 0.705}, {160, 0.804}, {180, 0.902}, {200, 0.999}, {220, 1.097}, {240, 1.196}, {260, 1.296}, {280, 1.396}, {300, 1.498}, {320, 1.599}, {340, 1.701}, {360, 1.804}, {380, 1.907}, {400, 2.01}, {420, 2.114}, {440, 2.218}, {460, 2.322}, {480, 2.426}, {500, 2.53}, {520, 2.634}, {540, 2.739}, {560, 2.843}, {580, 2.948}, {600, 3.052}, {620, 3.156}, {640, 3.259}, {660, 3.363}, {680, 3.466}, {700, 3.569}, {720, 3.671}, {740, 3.773}, {760, 3.874}, {780, 3.976}, {800, 4.076}, {820, 4.176}, {840, 4.276}, {860, 4.375}, {880, 4.474}, {900, 4.572}, {920, 4.67}, {940, 4.767}, {960, 4.863}, {980, 4.96}, {1000, 5.055}, {1020, 5.151}, {1040, 5.245}, {1060, 5.339}, {1080, 5.433}, {1100, 5.526}, {1120, 5.618}, {1140, 5.71}, {1160, 5.801}, {1180, 5.891}, {1200, 5.981}, {1220, 6.07}, {1240, 6.158}, {1260, 6.246}, {1280, 6.332}, {1300, 6.418}, {1320, 6.503}, {1340, 6.588}, {1360, 6.671}, {1380, 6.754}}},
    };
    // Computed rather than listed, so it is appended after the literal tables; it holds volts like
    // the others.
    t.push_back({"PT100 INA826", PlatinumTable(100., true)});
    return t;
  }();
  return tables;
}

const std::vector<DefaultSensor>& DefaultResistanceSensors() {
  static const std::vector<DefaultSensor> tables = {{"PT1000", PlatinumTable(1000., false)},
                                                    {"PT500", PlatinumTable(500., false)}};
  return tables;
}

}  // namespace zelto::adc_temperature
