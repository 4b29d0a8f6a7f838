// The analysis behind resonance testing and shaper calibration: accelerometer samples
// of one test run become power spectral densities (Welch's method with a Kaiser
// window, transforms by FFTW), shapers of every kind are fitted to those spectra, and
// the result is put into force (SET_INPUT_SHAPER), staged for SAVE_CONFIG and written
// as CSV.
//
// A library, not a printer object: the resonance tester makes one ShaperCalibrate per
// command. Everything runs on the caller's thread (the reactor, inside a G-code
// command); nothing is shared between calls.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/shaper_defs/shaper_defs.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::shaper_calibrate {

// Time (s) and the accelerations along x, y and z (mm/s²).
using AccelSample = std::array<double, 4>;

// Where the samples of one run come from.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::vector<AccelSample> GetSamples() const = 0;
  // How the source reads in an error message.
  virtual std::string Describe() const = 0;
};

// The spectra of one test run, or of several gathered into one record.
class CalibrationData {
 public:
  CalibrationData(std::string name, std::vector<double> freq_bins, std::vector<double> psd_sum,
                  std::vector<double> psd_x, std::vector<double> psd_y, std::vector<double> psd_z);

  std::string Name;
  std::vector<double> FreqBins;  // Hz, rising from 0
  std::vector<double> PSDSum;    // x + y + z
  std::vector<double> PSDX, PSDY, PSDZ;

  // This record first, then the runs gathered into it.
  std::vector<const CalibrationData*> GetDatasets() const;
  // `other` and everything gathered in it become further runs of this record.
  void AddData(std::shared_ptr<CalibrationData> other);
  // "x", "y", "z" or "all" (the sum); null for any other key.
  const std::vector<double>* GetPSD(std::string_view axis) const;
  // Divides each bin by its frequency + 0.1 and damps the bins below 10 Hz; each
  // record is normalised at most once, the gathered runs included.
  void NormalizeToFrequencies();
  bool Normalized() const { return normalized_; }

 private:
  bool normalized_ = false;
  std::vector<std::shared_ptr<CalibrationData>> data_sets_;
};

// One evaluated shaper.
struct CalibrationResult {
  std::string Name;  // the shaper kind as tried ("mzv", "ei", ...)
  double Freq = 0;   // Hz
  // The 0.2 Hz grid of `Vals`, shared by every result of one fit.
  std::shared_ptr<const std::vector<double>> FreqBins;
  // The residual response per grid frequency (the largest over the test damping ratios
  // and data sets). Only the results a fit chooses carry it; the others of a scan
  // leave it empty, which keeps a scan of several hundred frequencies small.
  std::vector<double> Vals;
  double Vibrs = 0;      // remaining fraction of the vibration above threshold
  double Smoothing = 0;  // mm at 5000 mm/s²
  double Score = 0;      // lower is better
  double MaxAccel = 0;   // highest acceleration within 0.12 mm of smoothing
  shaper_defs::Pulses Pulses;  // the shaper's pulses, to recompute `Vals` from
};

struct FitOptions {
  std::vector<std::string> Shapers;  // empty: AutotuneShapers()
  double DampingRatio = 0;           // 0: 0.1
  double SCV = 0;                    // 0: 5 mm/s
  // (start, end, step) in Hz; each 0 picks its default.
  std::optional<std::array<double, 3>> ShaperFreqs;
  std::optional<double> MaxSmoothing;
  std::optional<double> MaxVibrations;
  std::vector<double> TestDampingRatios;  // empty: TestDampingRatios()
  std::optional<double> MaxFreq;          // unset: 200 Hz
  std::function<void(const std::string&)> Logger;
};

struct BestShaper {
  std::optional<CalibrationResult> best;  // none when no kind could be fitted
  std::vector<CalibrationResult> all;     // the chosen result of each kind, in order
};

const std::vector<std::string>& AutotuneShapers();
const std::vector<double>& TestDampingRatios();

// Anything that stages configuration values for SAVE_CONFIG (the "configfile" object).
class ConfigSetter {
 public:
  virtual ~ConfigSetter() = default;
  virtual void Set(const std::string& section, const std::string& option, const value::Value& v) = 0;
};
// Anything that runs G-code lines from inside a running command (the "gcode" object).
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual common::Status RunScriptFromCommand(const std::string& script) = 0;
};

class ShaperCalibrate {
 public:
  // Errors are the printer's command errors; without a printer, plain errors.
  explicit ShaperCalibrate(configfile::Printer* printer);

  // The spectra of one run; "Internal error processing accelerometer data %s" when the
  // samples cannot be analysed.
  common::Result<std::shared_ptr<CalibrationData>> ProcessAccelerometerData(const std::string& name,
                                                                           const SampleSource* source) const;
  // None when the samples cannot be analysed (too few, or no time between them).
  std::shared_ptr<CalibrationData> CalcFreqResponse(const std::string& name, const SampleSource* source) const;

  common::Result<BestShaper> FindBestShaper(const CalibrationData& data, const FitOptions& opts) const;
  double FindShaperMaxAccel(const shaper_defs::Pulses& shaper, double scv) const;

  // Stages shaper_type_<axis> and shaper_freq_<axis> of [input_shaper]; axis "xy"
  // does x, then y.
  common::Status SaveParams(configfile::PrinterObject* configfile, const std::string& axis,
                            const std::string& shaper_name, double shaper_freq) const;
  // Runs SET_INPUT_SHAPER for the axis ("xy": x, then y).
  common::Status ApplyParams(configfile::PrinterObject* input_shaper, const std::string& axis,
                             const std::string& shaper_name, double shaper_freq) const;
  // The spectra and the shaper responses as CSV, replacing the file whole (0644, never
  // through a link planted at the path).
  common::Status SaveCalibrationData(const std::string& output, const CalibrationData& data,
                                     const std::vector<CalibrationResult>& shapers,
                                     std::optional<double> max_freq) const;
  // The CSV text itself.
  std::string CalibrationCsv(const CalibrationData& data, const std::vector<CalibrationResult>& shapers,
                             std::optional<double> max_freq) const;

  template <typename... Args>
  common::Error Errorf(std::string_view format, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return ErrorArgs(format, {});
    } else {
      const common::FmtArg list[] = {common::FmtArg(args)...};
      return ErrorArgs(format, std::span<const common::FmtArg>(list));
    }
  }

 private:
  struct Fit;
  common::Error ErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const;
  common::Result<shaper_defs::Pulses> InitShaper(const std::string& name, double freq, double damping_ratio) const;
  common::Result<Fit> FitShaper(const std::string& shaper_name, const CalibrationData& data, const FitOptions& opts,
                                double scv) const;

  configfile::Printer* printer_;
};

// ---- The numerical pieces, public for their tests and the benchmark -------------------

// Welch's power spectral density of a series sampled at `fs` in segments of `nfft`
// values (half overlapping, Kaiser window with beta 6): (frequencies, densities).
std::pair<std::vector<double>, std::vector<double>> Psd(std::span<const double> x, double fs, int nfft);
std::vector<double> KaiserWindow(int size, double beta);
double BesselI0(double x);
// The segment length of a run sampled at `fs`: about half a second of samples, rounded
// up to a power of two.
int SegmentLength(double fs);

// The residual amplitude of a damped oscillator excited through the shaper, per test
// frequency.
std::vector<double> EstimateShaper(const shaper_defs::Pulses& shaper, double damping_ratio,
                                   std::span<const double> freqs);
// (remaining fraction of the vibration above a twentieth of the peak, residual per
// bin). A spectrum with nothing above the threshold leaves nothing to remain: 0.
std::pair<double, std::vector<double>> EstimateRemainingVibrations(const shaper_defs::Pulses& shaper,
                                                                   double damping_ratio,
                                                                   std::span<const double> freq_bins,
                                                                   std::span<const double> psd);
double GetShaperSmoothing(const shaper_defs::Pulses& shaper, double accel, double scv);
// The largest value at which a predicate that holds below some limit still holds; 0
// when it fails even at 1e-9.
double Bisect(const std::function<bool(double)>& predicate);
std::vector<double> Arange(double start, double stop, double step);
// Piecewise-linear interpolation of (xp, fp) at each x, held at the ends.
std::vector<double> Interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp);
// A name as one CSV field.
std::string EscapeForCSV(const std::string& name);

}  // namespace zelto::extras::shaper_calibrate
