// The resonance test: the tool head is shaken along one axis by a series of vibration
// pulses of slowly rising frequency (with an optional slow sweeping motion on top)
// while accelerometers record; the recording becomes spectra, and shapers are fitted to
// them.
//
// The printer object "resonance_tester" offers TEST_RESONANCES (spectra and raw samples
// as CSV), SHAPER_CALIBRATE (the best shaper per axis, put into force and staged for
// SAVE_CONFIG) and MEASURE_AXES_NOISE. The executor lifts the tool head's limits and
// switches input shaping off for the test, and gives both back however the test ends.
//
// Everything runs on the reactor thread, inside G-code commands.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::resonance_tester {

// A unit direction to shake the tool head in.
class TestAxis {
 public:
  // "x", "y" or "z".
  static TestAxis Named(char axis);
  // Named "axis=%.3f,%.3f,%.3f" after the components as given; the direction is them
  // normalised. The components must not all be 0.
  static TestAxis Direction(double x, double y, double z);

  const std::string& GetName() const { return name_; }
  const std::array<double, 3>& GetDir() const { return dir_; }
  std::array<double, 3> GetPoint(double length) const;
  // Whether a chip that measures the axes in `chip_axis` ("xy", "z", ...) sees motion
  // along this direction.
  bool Matches(std::string_view chip_axis) const;
  bool HasZ() const { return dir_[2] != 0.; }

 private:
  std::string name_;
  std::array<double, 3> dir_{};
};

// The parts of a parameter text between the separators (an empty text is one empty
// part).
std::vector<std::string> SplitText(const std::string& text, char sep);

// An AXIS parameter: "x", "y", "z" (any case) or two or three comma-separated numbers.
common::Result<TestAxis> ParseAxis(const std::string& raw);

// One step of a test: until `time` (seconds from the start) the tool head accelerates
// at `accel` (mm/s², along the axis), as part of the vibration at `freq`.
struct TestStep {
  double time = 0;
  double accel = 0;
  double freq = 0;
};

class VibrationPulseTestGenerator {
 public:
  static common::Result<VibrationPulseTestGenerator> New(const configfile::ConfigWrapper& config);
  common::Status PrepareTest(const gcode::GCodeCommand& gcmd, bool is_z);
  std::vector<TestStep> GenTest() const;
  double GetMaxFreq() const { return freq_end_; }

 private:
  double min_freq_ = 0, max_freq_ = 0, max_freq_z_ = 0, accel_per_hz_ = 0, accel_per_hz_z_ = 0, hz_per_sec_ = 0;
  double freq_start_ = 0, freq_end_ = 0, test_accel_per_hz_ = 0, test_hz_per_sec_ = 0;
};

class SweepingVibrationsTestGenerator {
 public:
  static common::Result<SweepingVibrationsTestGenerator> New(const configfile::ConfigWrapper& config);
  common::Status PrepareTest(const gcode::GCodeCommand& gcmd, bool is_z);
  std::vector<TestStep> GenTest() const;
  double GetMaxFreq() const { return vibration_generator_.GetMaxFreq(); }

 private:
  VibrationPulseTestGenerator vibration_generator_;
  double sweeping_accel_ = 0, sweeping_accel_z_ = 0, sweeping_period_ = 0;
  double test_sweeping_accel_ = 0, test_sweeping_period_ = 0;
};

// The tool head as a test drives it.
class ResonanceToolhead {
 public:
  virtual ~ResonanceToolhead() = default;
  virtual common::Status Dwell(double delay) = 0;
  virtual std::vector<double> GetPosition() = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
  virtual void LimitNextJunctionSpeed(double speed) = 0;
  virtual common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) = 0;
  virtual common::Status Move(const std::vector<double>& pos, double speed) = 0;
  virtual common::Status SetMaxAccel(double accel) = 0;
  virtual void WaitMoves() = 0;
};
// The "toolhead" object; "Internal error: toolhead object has wrong type" otherwise.
common::Result<std::shared_ptr<ResonanceToolhead>> LookupToolhead(configfile::Printer& printer);

// Input shaping as a test switches it.
class ShapingSwitch {
 public:
  virtual ~ShapingSwitch() = default;
  virtual common::Status DisableShaping() = 0;
  virtual common::Status EnableShaping() = 0;
};
// The "input_shaper" object, when there is one.
std::shared_ptr<ShapingSwitch> LookupShapingSwitch(configfile::Printer& printer);

// The Z limits of [printer]: (max_z_velocity or max_velocity, max_z_accel or
// max_accel), from the status of the "configfile" object.
common::Result<std::pair<double, double>> LookupZLimits(const configfile::ObjectPtr& configfile);

class ResonanceTestExecutor {
 public:
  static common::Result<ResonanceTestExecutor> New(const configfile::ConfigWrapper& config);
  // Queues the test's moves along the axis; returns before they have run. The tool
  // head's limits and input shaping are as before when it returns, with or without an
  // error.
  common::Status RunTest(const std::vector<TestStep>& test_seq, const TestAxis& axis, gcode::GCodeCommand& gcmd);

 private:
  common::Status RunMoves(const std::vector<TestStep>& test_seq, const TestAxis& axis, gcode::GCodeCommand& gcmd,
                          ResonanceToolhead& toolhead, double old_max_accel);

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
};

// The axes a configured accelerometer measures, and its object's name.
struct AccelCluster {
  std::string axis;
  std::string chip_name;
};

class ResonanceTester final : public configfile::PrinterObject, public std::enable_shared_from_this<ResonanceTester> {
 public:
  static common::Result<std::shared_ptr<ResonanceTester>> New(const configfile::ConfigWrapper& config);

  common::Status CmdTestResonances(gcode::GCodeCommand& gcmd);
  common::Status CmdShaperCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdMeasureAxesNoise(gcode::GCodeCommand& gcmd);
  void Connect();

  const std::vector<AccelCluster>& AccelChipNames() const { return accel_chip_names_; }
  const std::vector<std::array<double, 3>>& ProbePoints() const { return probe_points_; }

 private:
  struct Chip {
    std::string axis;
    std::shared_ptr<adxl345::AccelChip> accel;
  };
  struct Measurement {
    std::string chip_axis;
    std::shared_ptr<adxl345::AccelQueryHelper> client;
    std::string chip_name;
  };
  using AxisData = std::vector<std::pair<std::string, std::shared_ptr<shaper_calibrate::CalibrationData>>>;

  ResonanceTester() = default;
  // Waits, the printer standing still, until every chip of the measurement has sent
  // samples, then opens their windows anew; a chip that sends none fails the test.
  static common::Status AwaitFirstSamples(ResonanceToolhead& toolhead, const std::vector<Measurement>& measurements);
  common::Result<std::vector<std::shared_ptr<adxl345::AccelChip>>> ParseChips(const std::string& text) const;
  common::Result<AxisData> RunTests(gcode::GCodeCommand& gcmd, const std::vector<TestAxis>& axes,
                                    const shaper_calibrate::ShaperCalibrate* calibrator, const std::string& name_suffix,
                                    const std::optional<std::string>& raw_name_suffix,
                                    const std::optional<std::vector<std::shared_ptr<adxl345::AccelChip>>>& chips,
                                    const std::optional<std::array<double, 3>>& test_point);
  common::Result<std::string> SaveCalibrationData(const std::string& base, const std::string& name_suffix,
                                                  const shaper_calibrate::ShaperCalibrate& calibrator,
                                                  const TestAxis& axis, const shaper_calibrate::CalibrationData& data,
                                                  const std::vector<shaper_calibrate::CalibrationResult>& shapers,
                                                  const std::optional<std::array<double, 3>>& point,
                                                  double max_freq) const;

  configfile::Printer* printer_ = nullptr;
  double move_speed_ = 50;
  std::optional<SweepingVibrationsTestGenerator> generator_;
  std::optional<ResonanceTestExecutor> executor_;
  std::vector<AccelCluster> accel_chip_names_;
  std::optional<double> max_smoothing_;
  std::vector<std::array<double, 3>> probe_points_;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::vector<Chip> accel_chips_;
};

// The path of an output file: "/tmp/<base>[_<axis>][_<chip>][_x_y_z]_<suffix>.csv".
std::string GetFilename(const std::string& base, const std::string& name_suffix, const TestAxis* axis,
                        const std::array<double, 3>* point, const std::string* chip_name);

// Registers the module "resonance_tester".
void Register();

}  // namespace zelto::extras::resonance_tester
