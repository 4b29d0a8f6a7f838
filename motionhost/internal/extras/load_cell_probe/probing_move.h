// One load-cell probe measurement on the host's side: right before the probe it tares
// the load cell (on the board when the firmware can and `mcu_tare` allows it, else by
// averaging samples on the host), programs the analog trigger with the tare (the load
// cell's zero point, the sensor's raw range, the filter chain's offset and scale, the
// threshold from the trigger force), starts a sample collector and moves Z down through
// the homing engine with the trigger as the endstop until the nozzle meets the bed.
//
// Everything runs on the reactor inside G-code commands; the settle pause, the sample
// waits, the board's tare and the homing move yield to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/extras/load_cell_probe/params.h"
#include "motionhost/internal/extras/load_cell_probe/tare_filter.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::load_cell_probe {

using CollectorPtr = std::shared_ptr<load_cell::LoadCellSampleCollector>;

// Grams in the board's fixed point: 15 fraction bits.
inline constexpr double kForceScale = 32768;

class LoadCellProbingMove {
 public:
  static common::Result<std::unique_ptr<LoadCellProbingMove>> New(
      const configfile::ConfigWrapper& config, load_cell::LoadCell& load_cell,
      std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger, std::shared_ptr<probe::ProbeParameterHelper> params,
      ContinuousTareFilterHelper& filter, LoadCellProbeConfigHelper& config_helper);

  // Tares, then probes: the toolhead's X, Y, Z at contact and the collector still
  // running (its user stops it). On error no collector is left running.
  common::Result<std::pair<std::array<double, 3>, CollectorPtr>> ProbingMove(gcode::GCodeCommand& gcmd);
  // A tap without motion: tares, then arms the trigger for `timeout` seconds; the
  // trigger time, 0 when nobody pressed.
  common::Result<double> ProbingTest(gcode::GCodeCommand& gcmd, double timeout);
  // Waits for the moves, settles, tares and applies the tare's settings.
  common::Status PauseAndTare(gcode::GCodeCommand& gcmd);
  common::Result<CollectorPtr> TareAndStartCollector(gcode::GCodeCommand& gcmd);
  common::Status ApplyTareSettings(gcode::GCodeCommand& gcmd, double tare);
  CollectorPtr StartCollector(toolhead::ToolHead& toolhead);
  bool WaitForSamples(const CollectorPtr& collector, double timeout);
  // The board's tare of `samples` samples in up to `attempts` tries, asked once the
  // collector holds a sample or 0.3 s passed: the counts, or none when no try completed.
  common::Result<std::optional<std::int64_t>> RunBoardTare(std::int64_t samples, const CollectorPtr& collector,
                                                           int attempts);
  std::optional<std::int64_t> McuTareCounts(std::int64_t samples, const CollectorPtr& collector);
  common::Result<std::shared_ptr<toolhead::ToolHead>> Toolhead() const;
  common::Result<std::shared_ptr<homing::PrinterHoming>> Homing() const;
  value::Value GetStatus(double eventtime) const;

  double ZMinPosition() const { return z_min_position_; }
  bool McuTare() const { return mcu_tare_; }
  double TareCounts() const { return tare_counts_; }
  // The retract the homing engine recorded for the last probing move.
  double LastRetract = 0;

 private:
  LoadCellProbingMove() = default;
  common::Result<double> MeasureTare(gcode::GCodeCommand& gcmd, std::int64_t samples, toolhead::ToolHead& toolhead);

  printer::Printer* printer_ = nullptr;
  load_cell::LoadCell* load_cell_ = nullptr;
  std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger_;
  std::shared_ptr<probe::ProbeParameterHelper> param_helper_;
  ContinuousTareFilterHelper* filter_helper_ = nullptr;
  LoadCellProbeConfigHelper* config_helper_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  double z_min_position_ = 0;
  bool mcu_tare_ = true;
  double tare_counts_ = 0;
  int mcu_tare_failures_ = 0;
};

// The mean of the rows' third entries (the counts); rows without one count as 0.
double AverageCounts(const value::List& rows);
// "Load cell sensor reported errors while probing: %d errors, %d overflows" when the
// collector saw the sensor's counters grow.
common::Status CheckSensorErrors(const load_cell::Collected& collected);

}  // namespace zelto::load_cell_probe
