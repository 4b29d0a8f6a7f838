// Thermal drift compensation of an eddy-current probe: per calibrated height a quadratic
// of the sensor frequency over the probe's temperature. A frequency measured at one
// temperature is translated to another by locating it between the two curves that
// bracket it at the origin temperature and reading the same blend of those curves at
// the destination. The drift calibration samples nine heights at rising temperatures
// and fits the curves; they are stored in "drift_calibration" for SAVE_CONFIG.
//
// Everything runs on the reactor: the sample collector is the eddy probe's bulk client.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe_eddy_current/calibration.h"
#include "motionhost/internal/extras/probe_eddy_current/sessions.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::temperature_probe {

inline constexpr int kDriftHeights = 9;

class Polynomial2d {
 public:
  Polynomial2d(double a, double b, double c) : a_(a), b_(b), c_(c) {}
  double operator()(double x) const { return a_ + b_ * x + c_ * x * x; }
  std::array<double, 3> Coefs() const { return {a_, b_, c_}; }
  // "%f, %f, %f" of A, B, C: the stored form.
  std::string String() const;
  // "y(x) = Cx^2 + Bx + A" with zero terms left out.
  std::string Repr() const;

 private:
  double a_, b_, c_;
};

// The least-squares quadratic through (x, y) points; none when the system is singular
// (fewer than three distinct x).
std::optional<Polynomial2d> FitPolynomial2d(const std::vector<std::pair<double, double>>& points);

// The "drift_calibration" text: one "A, B, C" line per height.
common::Result<std::vector<Polynomial2d>> ParseDriftCalibration(const std::string& text);

// "%s: invalid calibration detected, curve at index %d overlaps previous curve at temp
// %dC." when curves do not fall strictly with the height index at an integer
// temperature of [start, end].
std::optional<std::string> CheckCalibration(const std::vector<Polynomial2d>& polys, double start, double end,
                                            const std::string& name);

// The temperature the compensation reads: the temperature probe's smoothed value.
using TemperatureFn = std::function<double()>;

class EddyDriftCompensation final : public probe_eddy_current::DriftCompensation,
                                    public std::enable_shared_from_this<EddyDriftCompensation> {
 public:
  static common::Result<std::shared_ptr<EddyDriftCompensation>> New(const configfile::ConfigWrapper& config,
                                                                    TemperatureFn temperature);

  double AdjustFreq(double freq, std::optional<double> origin_temp = std::nullopt) override;
  double UnadjustFreq(double freq, std::optional<double> dest_temp = std::nullopt) override;
  double GetTemperature() override { return temperature_ ? temperature_() : 0.0; }
  void NoteZCalibrationStart() override { cal_temp_ = GetTemperature(); }
  void NoteZCalibrationFinish() override;

  bool IsEnabled() const { return enabled_; }
  common::Status SetEnabled(gcode::GCodeCommand& gcmd);
  void StartCalibration();
  // Samples the nine heights above `probe_z` (the bed height of the probe result) from
  // the tool head's Z `tool_zero_z`; the sample temperature.
  common::Result<double> CollectSample(double probe_z, double tool_zero_z, double lift_speed, double probe_speed);
  common::Status FinishCalibration(bool success);

  // The bulk client (public for tests).
  bool AddSensorMessage(const value::Value& msg);
  struct Window {
    int idx;
    double start, end;
  };
  void AddWindow(Window w) { windows_.push_back(w); }
  bool WindowsPending() const { return !windows_.empty(); }
  // Per height: the temperature of its last sample and its (frequency, height) samples.
  void ResetHeightSamples();
  const std::array<std::vector<std::pair<double, double>>, kDriftHeights>& HeightSamples() const {
    return height_samples_;
  }
  // Test access.
  void SetCalibrationSamples(std::vector<std::vector<std::pair<double, double>>> samples) {
    calibration_samples_ = std::move(samples);
  }
  double CalTemp() const { return cal_temp_; }
  double MinFreq() const { return min_freq_; }
  const std::vector<Polynomial2d>& Polynomials() const { return polys_; }
  void LoadForTest(std::vector<Polynomial2d> polys, double cal_temp);

 private:
  EddyDriftCompensation() = default;
  double CalcFreq(double freq, double origin, double dest) const;
  void SetMinFreq();

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  TemperatureFn temperature_;
  double cal_temp_ = 0;
  double max_valid_temp_ = 60;
  double dc_min_temp_ = 0;
  std::vector<Polynomial2d> polys_;
  std::optional<std::vector<std::vector<std::pair<double, double>>>> calibration_samples_;
  double min_freq_ = 999999999999.0;
  bool enabled_ = false;
  // The collector's state.
  std::deque<Window> windows_;
  bool last_window_dropped_ = false;
  std::array<double, kDriftHeights> height_temps_{};
  std::array<std::vector<std::pair<double, double>>, kDriftHeights> height_samples_;
};

}  // namespace zelto::extras::temperature_probe
