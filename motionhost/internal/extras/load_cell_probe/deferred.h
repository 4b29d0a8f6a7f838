// Where probing deferred to the board meets the load-cell probe. Each probe owns one
// deferred probe engine on its trigger's board, made by the engine factory that the
// program's start-up fills into NewDeferredEngine (without one a probe has no engine
// and probes host-paced). When the engine is usable the probe hands a
// DeferredProbeContext to the deferred tap session: the probe parameters and offsets,
// the board tare of the load cell before a run and after a descend that triggered
// early, the sample collection of the run, and the steppers that travel between
// points.
//
// Everything runs on the reactor.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/deferred_probe/engine.h"
#include "motionhost/internal/extras/deferred_probe/errors.h"
#include "motionhost/internal/extras/deferred_probe/session.h"
#include "motionhost/internal/extras/load_cell/collector.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::load_cell_probe {

class LoadCellPrinterProbe;

// The engine declined before probing (unavailable, or the session could not start):
// the request goes on host-paced. A failed run is deferred_probe::kError.
inline constexpr const common::ErrorKind& kDeferredAbort = deferred_probe::kAbort;

// Most Z and travel steppers one engine drives.
inline constexpr int DeferredMaxZ = deferred_probe::MaxZ;
inline constexpr int DeferredMaxTravel = deferred_probe::MaxExtra;

using DeferredEngineFactory = std::function<std::shared_ptr<deferred_probe::Engine>(
    printer::Printer& printer, const std::shared_ptr<trigger_analog::MCUTriggerAnalog>& trigger)>;
inline DeferredEngineFactory NewDeferredEngine;

class DeferredProbeContext final : public deferred_probe::Context,
                                   public deferred_probe::TarePolicyProvider,
                                   public deferred_probe::ReasonNamer {
 public:
  // Fails when "toolhead" is missing or gives no kinematics.
  static common::Result<std::shared_ptr<DeferredProbeContext>> New(LoadCellPrinterProbe& probe);
  // Releases the sampling hold of a run that did not end its session.
  ~DeferredProbeContext() override;

  // deferred_probe::Context
  // Ends the run's sample collection; fails when the sensor reported errors meanwhile.
  common::Status EndSession() override;
  std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) override;
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand& gcmd) override;
  double GetSamplesPerSecond() override;
  common::Result<int> GetTareSamples(gcode::GCodeCommand& gcmd) override;
  mcu::MCU* Mcu() override { return mcu_; }
  std::shared_ptr<deferred_probe::Engine> McuProbe() override { return mcu_probe_; }
  // Settles, starts the collector and tares on the board; a tare that does not
  // complete is an abort, so the request goes on host-paced.
  common::Status StartSession(gcode::GCodeCommand& gcmd) override;
  // One board tare with retries, its counts applied to the trigger and the filter.
  common::Status Tare(gcode::GCodeCommand& gcmd) override;
  std::vector<deferred_probe::Stepper> TravelSteppers() override { return travel_steppers_; }

  // deferred_probe::TarePolicyProvider
  deferred_probe::TarePolicy GetTarePolicy() override;

  // deferred_probe::ReasonNamer: the trigger's errors by the names the host-paced
  // probe gives them (a saturated cell is RAW_SAMPLE_OUT_OF_RANGE).
  std::optional<std::string> NameReason(int code) override;

  // Moves Z to `z` at the probe's default lift speed, ignoring every error.
  void LiftTo(double z);
  bool IsFileOutput() const { return mcu_->IsFileOutput(); }
  int TaOid() const { return ta_oid_; }
  int TrsyncOid() const { return trsync_oid_; }
  bool Collecting() const { return collector_ != nullptr; }

 private:
  DeferredProbeContext() = default;
  common::Status SendTriggerSettings();
  // The board keeps sampling while held, for the descents of the run.
  void HoldSampling(bool hold);

  printer::Printer* printer_ = nullptr;
  LoadCellPrinterProbe* probe_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  int ta_oid_ = 0;
  int trsync_oid_ = 0;
  std::shared_ptr<deferred_probe::Engine> mcu_probe_;
  std::vector<deferred_probe::Stepper> z_steppers_;
  std::vector<deferred_probe::Stepper> travel_steppers_;
  std::shared_ptr<load_cell::LoadCellSampleCollector> collector_;
  bool holding_sampling_ = false;
};

// The board's tare gate from the probe's deferred_tare_* options; the spread limit in
// counts through `grams_per_count` (read as counts when that is not above 0).
deferred_probe::TarePolicy DeferredTarePolicy(double settle, double spread_grams, int retries, double grams_per_count);

// The steppers active on X or Y, in the kinematics' order, each once.
std::vector<deferred_probe::Stepper> DeferredTravelSteppers(kinematics::Kinematics& kin);

}  // namespace zelto::load_cell_probe
