// Magnetic angle sensors on the back of a stepper motor shaft ([angle NAME]). The
// microcontroller reads the chip over SPI on a fixed period and streams 3-byte records
// (a time code and the 16-bit angle); the reader turns them into print-time-stamped
// angles that stay continuous across the 16-bit wrap, applies the sensor's
// calibration, and hands them out in 0.1 s batches ("angle/dump_angle" and the
// calibration).
//
// The chip-specific work (start-up writes, the time code, clock tracking, temperature,
// debug commands) is a helper per `sensor_type` (angle_helpers.cpp). The calibration
// (angle_calibration.cpp) learns the sensor's deviation per turn from the stepper's
// full steps and relates the angle to the stepper position.
//
// Everything runs on the reactor; bulk messages are queued on the serial reader thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::angle {

// Records per bulk message: 17 of 3 bytes fill the 51-byte payload.
inline constexpr int kRecordsPerMessage = 17;

struct AngleSample {
  double Time = 0;      // print time, rounded to whole microseconds
  std::int64_t Angle = 0;  // 65536 units per turn, unwrapped
};

// The sensor's SPI device.
class AngleSpi {
 public:
  virtual ~AngleSpi() = default;
  virtual bus::QueuePtr GetCommandQueue() const = 0;
  virtual int GetOID() const = 0;
  // "response" holds as many bytes as were sent.
  virtual common::Result<bus::Params> SPITransfer(const bus::Bytes& data) = 0;
};

// The microcontroller of the SPI device, as the sensor uses it.
class AngleMCU {
 public:
  virtual ~AngleMCU() = default;
  virtual void AddConfigCmd(const std::string& cmd, bool is_init = false, bool on_restart = false) = 0;
  virtual int CreateOid() = 0;
  virtual void RegisterConfigCallback(std::function<common::Status()> callback) = 0;
  virtual common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(const std::string& format,
                                                                           bus::QueuePtr queue) = 0;
  virtual common::Result<std::shared_ptr<bus::CommandQuerier>> LookupQueryCommand(const std::string& format,
                                                                                 const std::string& response, int oid,
                                                                                 bus::QueuePtr queue) = 0;
  virtual std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int oid) = 0;
  virtual double EstimatedPrintTime(double eventtime) const = 0;
  virtual std::uint64_t PrintTimeToClock(double print_time) const = 0;
  virtual double ClockToPrintTime(std::uint64_t clock) const = 0;
  virtual std::uint64_t Clock32ToClock64(std::uint32_t clock32) const = 0;
  // Ticks per second.
  virtual double Frequency() const = 0;
};

// What a chip brings to the reader.
class AngleSensorHelper {
 public:
  virtual ~AngleSensorHelper() = default;
  // Seconds between the read and the moment the angle was measured (chips whose time
  // code is a delay).
  virtual double GetStaticDelay() const = 0;
  // (last chip MCU clock, last chip clock, chip clock per MCU tick) of chips whose time
  // code is their own frame counter.
  virtual std::tuple<double, double, double> GetTcodeParams() const = 0;
  virtual std::optional<double> GetTemperature() const = 0;
  virtual bool IsTcodeAbsolute() const = 0;
  virtual void ResetTemperature() = 0;
  virtual common::Status Start() = 0;
  virtual common::Status UpdateClock() = 0;
};

// What a helper is built from.
struct HelperContext {
  const configfile::ConfigWrapper* config = nullptr;
  printer::Printer* printer = nullptr;
  std::shared_ptr<AngleSpi> spi;
  std::shared_ptr<AngleMCU> mcu;
  int oid = 0;
  std::string chip;  // the last word of the section (CHIP of the debug commands)
};
using HelperFactory = std::function<common::Result<std::shared_ptr<AngleSensorHelper>>(const HelperContext&)>;

struct SensorDefinition {
  int spi_mode;
  int spi_speed;
  HelperFactory factory;
};
// By `sensor_type`: "a1333", "as5047d", "mt6816", "mt6826s", "tle5012b".
const std::map<std::string, SensorDefinition>& SensorTypes();

// The TLE5012B's frame check (the SAE J1850 CRC-8) and command words; the MT6826S's
// frame check (the SMBus CRC-8).
std::uint8_t Tle5012bCrc(const bus::Bytes& data);
std::uint16_t Tle5012bCommandWord(int reg, bool read);
std::uint8_t SmbusCrc8(const bus::Bytes& data);

// ---- Calibration ------------------------------------------------------------------------

// The stepper as the calibration sees it.
class AngleStepper {
 public:
  virtual ~AngleStepper() = default;
  virtual std::string GetName() const = 0;
  virtual double GetStepDist() const = 0;
  virtual std::int64_t GetMcuPosition() const = 0;
  virtual std::int64_t GetPastMcuPosition(double print_time) const = 0;
  // The commanded position of an MCU step position, fractional steps kept.
  virtual double CommandedPosition(double mcu_pos) const = 0;
};
// The "force_move" object as the calibration uses it.
class AngleForceMove {
 public:
  virtual ~AngleForceMove() = default;
  virtual common::Result<std::shared_ptr<AngleStepper>> LookupStepper(const std::string& name) = 0;
  virtual common::Status ManualMove(AngleStepper& stepper, double dist, double speed, double accel) = 0;
};
common::Result<std::shared_ptr<AngleForceMove>> LookupForceMove(printer::Printer& printer);
// The phase of a stepper's TMC driver: (the step count at its phase 0, if measured;
// the microstep positions of one electrical cycle).
using PhaseOffsetFn = std::function<std::pair<std::optional<int>, int>()>;
// How a printer object offers its driver's phase; the program's start-up code fills it
// (the TMC driver objects live in packages of their own).
inline std::function<std::optional<PhaseOffsetFn>(const configfile::ObjectPtr&)> PhaseOffsetOf;

// (microsteps, full steps per rotation) of a stepper section, from the status of the
// "configfile" object; 0 for what it does not say.
std::pair<int, int> GetMicrosteps(printer::Printer& printer, const std::string& stepper_name);

class AngleCalibration : public std::enable_shared_from_this<AngleCalibration> {
 public:
  static common::Result<std::shared_ptr<AngleCalibration>> New(const configfile::ConfigWrapper& config);

  // Corrects the angles in place; the commanded position of sensor angle 0, once the
  // driver's phase and the stepper are known.
  std::optional<double> ApplyCalibration(std::vector<AngleSample>& samples);
  common::Status LoadCalibration(const std::vector<double>& angles);
  common::Status Connect();
  common::Status CmdAngleCalibrate(gcode::GCodeCommand& gcmd);

  const std::vector<std::int64_t>& Table() const { return calibration_; }
  // A table as the fit makes it (65 entries, the last the first + 65536).
  void SetTable(std::vector<std::int64_t> table, bool reversed) {
    calibration_ = std::move(table);
    calibration_reversed_ = reversed;
  }
  bool Reversed() const { return calibration_reversed_; }
  double AnglePhaseOffset() const { return angle_phase_offset_; }
  std::optional<double> McuPosOffset() const { return mcu_pos_offset_; }

  // The forward and reverse angles of each full step (public for tests).
  using StepAngles = std::map<int, std::vector<double>>;
  common::Result<std::pair<StepAngles, StepAngles>> DoCalibrationMoves();

 private:
  AngleCalibration() = default;
  common::Result<int> GetStepperPhase() const;
  void CalcMcuPosOffset(const AngleSample& sample);

  printer::Printer* printer_ = nullptr;
  std::string name_;
  std::string stepper_name_;
  std::optional<PhaseOffsetFn> tmc_phase_;
  std::shared_ptr<AngleStepper> mcu_stepper_;
  std::optional<double> mcu_pos_offset_;
  double angle_phase_offset_ = 0;
  bool calibration_reversed_ = false;
  std::vector<std::int64_t> calibration_;
};

// The angles of the readings in batches (entries [time, angle]) that fall inside each
// window [start, end], by window index.
std::map<int, std::vector<double>> CorrelateWindows(const std::vector<value::Value>& batches,
                                                    const std::vector<std::pair<double, double>>& windows);
// QR least squares by modified Gram-Schmidt; undetermined unknowns come out 0.
std::vector<double> SolveLeastSquares(const std::vector<std::vector<double>>& a, const std::vector<double>& b);
// (mean per step, pooled standard deviation, count of values).
std::tuple<std::map<int, double>, double, int> CalcAngles(const AngleCalibration::StepAngles& angles);
// The `calibrate` text of the mean angle per full step: folded into [0, 65535), rotated
// to start at a phase boundary of the first extreme, eight values per line.
std::string CalibrationText(const std::vector<double>& means);

// ---- The reader -------------------------------------------------------------------------

class Angle final : public configfile::PrinterObject, public configfile::StatusProvider,
                    public std::enable_shared_from_this<Angle> {
 public:
  // The SPI device and its microcontroller for a sensor definition; the program builds
  // them with the bus helper, tests with fakes.
  using SpiFactory = std::function<common::Result<std::pair<std::shared_ptr<AngleSpi>, std::shared_ptr<AngleMCU>>>(
      const configfile::ConfigWrapper& config, const SensorDefinition& def)>;
  static common::Result<std::shared_ptr<Angle>> New(const configfile::ConfigWrapper& config,
                                                    SpiFactory spi_factory = nullptr);

  // A client of the batches; the sensor starts with the first one.
  common::Status AddClient(bulk_sensor::ClientCallback cb);
  value::Value GetStatus(double eventtime) override;

  const std::string& GetName() const { return name_; }
  std::uint64_t TimeShift() const { return time_shift_; }
  AngleCalibration& Calibration() { return *calibration_; }
  const AngleSensorHelper& Helper() const { return *sensor_helper_; }
  bulk_sensor::BatchBulkHelper& BatchBulk() { return *batch_bulk_; }
  // (samples, failed readings) of queued messages (public for tests).
  std::pair<std::vector<AngleSample>, int> ExtractSamples(const std::vector<msgproto::Params>& msgs);

 private:
  Angle() = default;
  common::Status BuildConfig();
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  common::Result<value::Value> ProcessBatch();
  double ClockToPrintTime(double clock) const;

  printer::Printer* printer_ = nullptr;
  double sample_period_ = 0.0004;
  std::shared_ptr<AngleCalibration> calibration_;
  std::uint64_t start_clock_ = 0;
  std::uint64_t time_shift_ = 0;
  std::uint64_t sample_ticks_ = 0;
  std::int64_t last_sequence_ = 0;
  std::int64_t last_angle_ = 0;
  std::shared_ptr<AngleSpi> spi_;
  std::shared_ptr<AngleMCU> mcu_;
  int oid_ = 0;
  std::string sensor_type_;
  std::shared_ptr<AngleSensorHelper> sensor_helper_;
  std::shared_ptr<bus::CommandSender> query_spi_angle_cmd_;
  std::shared_ptr<bulk_sensor::BulkDataQueue> bulk_queue_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::string name_;
};

// The program's SPI device and microcontroller for a section.
common::Result<std::pair<std::shared_ptr<AngleSpi>, std::shared_ptr<AngleMCU>>> BusSpi(
    const configfile::ConfigWrapper& config, const SensorDefinition& def);

// "angle NAME" (prefix sections only).
void Register();

// ---- Shared by the helpers and the calibration -------------------------------------------

// An integer parameter in any base its prefix names, within [0, max]; command errors
// "missing %s", "unable to parse %s", "%s out of range".
common::Result<std::int64_t> GetHexParam(const gcode::GCodeCommand& gcmd, const std::string& name, std::int64_t max);

}  // namespace zelto::extras::angle
