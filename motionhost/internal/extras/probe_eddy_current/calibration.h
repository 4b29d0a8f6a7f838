// The frequency-to-height calibration of an eddy-current probe: a table of heights and
// the sensor frequencies measured there, stored in the probe's option "calibrate", and
// the drift compensation that translates frequencies between the probe's temperature
// now and the temperature at which the table was taken.
//
// Everything runs on the reactor; the table is written once, at construction.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/ldc1612/ldc1612.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::probe_eddy_current {

// Heights at or beyond these are out of the table: closer than it reaches (-99.9) or
// farther (99.9).
inline constexpr double kTooClose = -99.9;
inline constexpr double kTooFar = 99.9;

// Translates frequencies for the probe's temperature.
class DriftCompensation {
 public:
  virtual ~DriftCompensation() = default;
  // A frequency measured at `temp` (none: the probe's temperature now) as it would read
  // at the temperature of the height table.
  virtual double AdjustFreq(double freq, std::optional<double> temp = std::nullopt) = 0;
  virtual double GetTemperature() = 0;
  virtual void NoteZCalibrationFinish() = 0;
  virtual void NoteZCalibrationStart() = 0;
  // The inverse of AdjustFreq: from the table's temperature to `temp` (none: now).
  virtual double UnadjustFreq(double freq, std::optional<double> temp = std::nullopt) = 0;
};

class DummyDriftCompensation final : public DriftCompensation {
 public:
  double AdjustFreq(double freq, std::optional<double>) override { return freq; }
  double GetTemperature() override { return 0; }
  void NoteZCalibrationFinish() override {}
  void NoteZCalibrationStart() override {}
  double UnadjustFreq(double freq, std::optional<double>) override { return freq; }
};

// One (height, frequency) pair of the stored table.
struct CalibrationPair {
  double height = 0;
  double freq = 0;
};

// "calibrate": comma-separated "height:frequency" pairs; "Unable to parse calibration
// '%s'" (the part as written) for a part that is not two numbers around a colon.
common::Result<std::vector<CalibrationPair>> ParseCalibration(const std::string& text);
// The stored form: "%.6f:%.3f" pairs joined by commas, with a line feed before pairs
// 0, 3, 6, ...
std::string FormatCalibration(const std::vector<CalibrationPair>& pairs);

class EddyCalibration final : public ldc1612::Calibration {
 public:
  static common::Result<std::shared_ptr<EddyCalibration>> New(const configfile::ConfigWrapper& config);
  // A table built from pairs (any order), for tests and tools.
  static std::shared_ptr<EddyCalibration> FromPairs(configfile::Printer* printer, std::vector<CalibrationPair> pairs);

  configfile::Printer* GetPrinter() const { return printer_; }
  // The command error "Must calibrate probe_eddy_current first" for fewer than 3 entries.
  common::Status VerifyCalibrated() const;
  std::pair<std::vector<double>, std::vector<double>> GetCalibration() const override { return {freqs_, heights_}; }
  // Without drift correction; kTooClose at or above the highest frequency (or for an
  // empty table), kTooFar below the lowest.
  double FreqToHeight(double freq) const;
  // The frequency expected at `height` at the probe's temperature now; the command
  // error "Invalid probe_eddy_current height" outside the table.
  common::Result<double> HeightToFreq(double height) const;
  // The drift-corrected frequency of a measurement made now, as a height.
  double CorrectedHeight(double freq, std::optional<double> temp = std::nullopt) const;
  void ApplyCalibration(value::List& samples) override;
  void NoteZCalibrationStart() { drift_->NoteZCalibrationStart(); }
  void NoteZCalibrationFinish() { drift_->NoteZCalibrationFinish(); }
  void RegisterDriftCompensation(std::shared_ptr<DriftCompensation> comp) { drift_ = std::move(comp); }
  DriftCompensation& Drift() const { return *drift_; }

 private:
  EddyCalibration() = default;
  void Load(std::vector<CalibrationPair> pairs);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<DriftCompensation> drift_ = std::make_shared<DummyDriftCompensation>();
  std::vector<double> freqs_;
  std::vector<double> heights_;
};

// The least-squares a + b·x + c·x² through (x, y) points; none when the system is
// singular (fewer than three distinct x).
std::optional<std::array<double, 3>> FitQuadratic(const std::vector<std::pair<double, double>>& points);

// The time and frequency of a sample: [time, frequency, ...] with at least two numbers.
std::optional<std::pair<double, double>> SampleTimeFreq(const value::Value& sample);

}  // namespace zelto::extras::probe_eddy_current
