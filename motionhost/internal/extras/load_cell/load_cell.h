// A load cell: the raw counts of its sensor turned into force. It keeps the tare (the
// counts of the unloaded cell) and the calibration (counts per gram), publishes the
// sensor's stream again with force columns to any number of clients, keeps half a
// second of force values for its status, and records timestamped force samples with
// tool-head positions between two API calls.
//
// One exists per section "load_cell" (or "load_cell NAME"); a load-cell probe builds
// its own from its section.
//
// Threads: the stream handling, the ready work, the commands and the probe's use run on
// the reactor; the API endpoints hop to the reactor for their work. The lock guards the
// force window, tare, calibration and the sample collection, so that status reads and
// collectors see them whole.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/collector.h"
#include "motionhost/internal/extras/load_cell/sensor.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::toolhead {
class ToolHead;
}
namespace zelto::motion_report {
class PrinterMotionReport;
}

namespace zelto::load_cell {

class LoadCellCommandHelper;

inline constexpr double kMinCountsPerGram = 1;

class LoadCell final : public configfile::PrinterObject,
                       public configfile::StatusProvider,
                       public SampleSource,
                       public std::enable_shared_from_this<LoadCell> {
 public:
  static common::Result<std::shared_ptr<LoadCell>> New(const configfile::ConfigWrapper& config, SensorPtr sensor);
  ~LoadCell() override;

  // The tare, truncated toward zero; then "load_cell:tare".
  void Tare(double counts);
  // Counts per gram of at least 1 and the unloaded counts, in force and staged for the
  // configuration file; then "load_cell:calibrate".
  common::Status SetCalibration(std::optional<double> counts_per_gram, std::optional<std::int64_t> tare_counts);
  // Grams, when calibrated and tared.
  std::optional<double> CountsToGrams(double counts) const;
  // A percentage of the sensor's full scale.
  double CountsToPercent(double counts);
  std::pair<std::int64_t, std::int64_t> SaturationRange() { return sensor_->GetRange(); }
  // The mean raw counts of `n` samples (default: one second of them).
  common::Result<double> AvgCounts(std::optional<std::int64_t> n = std::nullopt);
  bool IsTared() const;
  bool IsCalibrated() const;
  SensorPtr GetSensor() const override { return sensor_; }
  const std::string& GetName() const { return name_; }
  std::optional<std::int64_t> GetReferenceTareCounts() const;
  std::optional<std::int64_t> GetTareCounts() const;
  std::optional<double> GetCountsPerGram() const;
  std::shared_ptr<LoadCellSampleCollector> GetCollector();
  // A client of the published stream.
  common::Status AddClient(bulk_sensor::ClientCallback cb) override;
  common::Status StartSampleCollection();
  value::List EndSampleCollection();
  value::Value GetStatus(double eventtime) override;

  // The sensor's batches (public for tests).
  bool HandleSensorData(const value::Value& msg);

 private:
  LoadCell() = default;
  common::Status StartSensor();
  void OnReady();
  void TrackForce(const value::List& rows);
  void FeedCollection(const value::List& rows);
  value::List PositionAt(double print_time);
  bool Calibrated() const { return counts_per_gram_.has_value() && reference_tare_counts_.has_value(); }
  void SendEvent(const char* event);

  printer::Printer* printer_ = nullptr;
  std::string config_name_;
  std::string name_;
  SensorPtr sensor_;
  mutable std::mutex lock_;
  std::deque<double> force_buffer_;
  std::size_t max_force_buffer_ = 1;
  std::optional<std::int64_t> reference_tare_counts_;
  std::optional<std::int64_t> tare_counts_;
  std::optional<double> counts_per_gram_;
  double invert_ = 1;
  value::List sample_collection_;
  std::size_t max_sample_collection_ = 0;
  bool is_collecting_samples_ = false;
  bool sample_collection_client_active_ = false;
  bool sensor_client_active_ = false;
  bool sensor_poll_on_demand_ = false;
  std::unique_ptr<LoadCellCommandHelper> commands_;
  std::shared_ptr<APIClientHelper> clients_;
  std::shared_ptr<toolhead::ToolHead> toolhead_;
  std::shared_ptr<motion_report::PrinterMotionReport> motion_report_;
};

// value × 10, rounded half to even, ÷ 10.
double RoundTo1(double value);

// The loaders of "load_cell" and "load_cell NAME".
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Enters the sensor types and registers the module "load_cell".
void Register();

}  // namespace zelto::load_cell
