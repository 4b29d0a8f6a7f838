// The printer objects "dravik_magnetic_filament_sensor NAME": how far the filament
// really moves. Every 0.2 s the sensor takes the wheel's angles of the last interval,
// turns the rotation into filament length (pi * 8 mm a turn, a falling angle forward),
// compares it with the extruder's travel over the same interval, and adds both up, split
// into backward and forward travel. The printer server reads the results through the
// status and the endpoints "dravik_magnetic_filament_sensor NAME/...", clears them and
// collects timed samples; users calibrate and test the wheel with G-code commands.
//
// Threads: the G-code commands, the update timer, the ready handler and the sample
// collection run on the reactor (the collection endpoints hop there); clear, set_mult,
// fetch and pop run on the API thread under the state lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sample_stream.h"
#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {

inline constexpr double kEncoderRadius = 8.;
inline constexpr double kSampleCollectionTime = 0.2;
inline constexpr int kHighSpeedSps = 200;

// The tool head's position at a past print time, as the "motion_report" object gives it.
class TrapqPositionProvider {
 public:
  virtual ~TrapqPositionProvider() = default;
  virtual common::Result<std::optional<std::array<double, 3>>> GetTrapqPosition(const std::string& name,
                                                                                double print_time) const = 0;
};

// Travel split into backward (element 0) and forward (element 1), both >= 0.
using Travel = std::array<double, 2>;

struct FilamentDeltas {
  Travel extruder{};
  Travel encoder{};
  double encoder_delta = 0;
};

// Whether an entry [print time, angle, ...] carries the missing-signal angle -1.
bool HasEncoderError(const std::vector<value::Value>& samples);
// The travel between neighbouring samples: wheel angles (wrapped into +-180 degrees per
// step) as filament through the multiplier, and the extruder's positions at the
// samples' print times.
FilamentDeltas GetFilamentDeltas(const std::vector<value::Value>& samples, double multiplier,
                                 const std::function<double(double)>& extruder_position);

class DravikMagneticFilamentSensor final : public configfile::PrinterObject,
                                           public configfile::StatusProvider,
                                           public std::enable_shared_from_this<DravikMagneticFilamentSensor> {
 public:
  // The sensor with its own receiver on `pin`.
  static common::Result<std::shared_ptr<DravikMagneticFilamentSensor>> New(const configfile::ConfigWrapper& config);
  // The sensor on a given sample source.
  static common::Result<std::shared_ptr<DravikMagneticFilamentSensor>> NewWithSource(
      const configfile::ConfigWrapper& config, std::shared_ptr<SampleSource> source);

  // "eventtime", "encoder_travel", "encoder_position", "extruder_travel",
  // "has_filament", "enabled": exactly these six, read in one hold of the lock.
  value::Value GetStatus(double eventtime) override;
  // The periodic update (public for tests); returns the next due time.
  double UpdateAllData(double eventtime);
  const std::string& Name() const { return name_; }

  // The sample collection of the API (on the reactor).
  common::Status StartSampleCollection(bool hispeed);
  value::Value EndSampleCollection();
  value::Value FlushSampleCollection();

 private:
  DravikMagneticFilamentSensor() = default;
  common::Status HandleReady();
  common::Status ResolveExtruderPositionSource();
  value::Value StatusLocked(double eventtime) const;
  void ClearLocked();
  bool SampleCollectionClient(const value::Value& msg);
  std::optional<value::Value> ToolheadXY(double print_time) const;

  common::Status CmdTest(gcode::GCodeCommand& gcmd);
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdToggle(gcode::GCodeCommand& gcmd);
  common::Status CmdDebugDump(gcode::GCodeCommand& gcmd);
  common::Status CmdDebugClear(gcode::GCodeCommand& gcmd);
  common::Status RegisterEndpoints(webhooks::WebHooks& wh);

  configfile::Printer* printer_ = nullptr;
  printer::Printer* registry_ = nullptr;
  std::string name_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::string extruder_name_;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<SampleSource> reciever_;
  std::shared_ptr<TrapqPositionProvider> motion_report_;

  mutable std::mutex state_mu_;  // the measurement state below
  double encoder_rotation_multiplier_ = 1.;
  bool enabled_ = true;
  Travel encoder_travel_{};
  double encoder_position_ = 0;
  Travel extruder_travel_{};
  bool has_filament_ = false;
  int debug_update_cycles_made_ = 0;
  std::string extruder_position_source_;

  // Reactor only.
  configfile::ObjectPtr extruder_;
  std::function<double(double)> extruder_position_;
  std::shared_ptr<DravikMagneticFilamentSensorDataCollector> main_task_collector_;
  reactor::TimerPtr timer_;

  mutable std::mutex collection_mu_;  // the sample collection below
  bool hispeed_collection_ = false;
  double collection_start_print_time_ = 0;
  std::vector<value::Value> sample_collection_;
  bool is_collecting_samples_ = false;
  bool sample_client_active_ = false;
  int normal_sps_ = kDefaultSps;
};

// Registers the module "dravik_magnetic_filament_sensor" (named sections only).
void Register();

}  // namespace zelto::extras::dravik_magnetic_filament_sensor
