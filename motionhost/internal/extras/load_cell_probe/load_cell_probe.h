// The load-cell probe, the section [load_cell_probe] or [load_cell_probe NAME]: a Z
// probe that feels the nozzle meet the bed by the force on a load cell. It ties
// together its sensor and load cell, the analog trigger on the sensor's board with its
// filter chain, the continuous tare filter, the probing and tapping moves, the probe
// sessions and the probe framework's commands, and becomes the printer's object "probe"
// (at start for the unnamed section, at connect for a lone named probe, or through the
// multiplexer).
//
// Everything runs on the reactor: construction, commands, sessions and the board's
// tare reports, which the trigger hands to the reactor.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/extras/load_cell_probe/deferred.h"
#include "motionhost/internal/extras/load_cell_probe/params.h"
#include "motionhost/internal/extras/load_cell_probe/probing_move.h"
#include "motionhost/internal/extras/load_cell_probe/sessions.h"
#include "motionhost/internal/extras/load_cell_probe/tapping_move.h"
#include "motionhost/internal/extras/load_cell_probe/tare_filter.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

namespace zelto::load_cell_probe {

// What the probe multiplexer forwards to the probe it selected.
class MuxProbe {
 public:
  virtual ~MuxProbe() = default;
  virtual std::string DeferredUnavailableReason() = 0;
  virtual deferred_probe::ContextPtr GetDeferredContext() = 0;
  virtual std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) = 0;
  virtual common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
  virtual common::Result<probe::ProbeSessionPtr> StartHostProbeSession(gcode::GCodeCommand& gcmd) = 0;
};

class LoadCellPrinterProbe final : public configfile::PrinterObject,
                                   public configfile::StatusProvider,
                                   public probe::Probe,
                                   public MuxProbe,
                                   public DeferredContextSource,
                                   public deferred_probe::ContextProvider,
                                   public deferred_probe::UnavailableReasoner,
                                   public std::enable_shared_from_this<LoadCellPrinterProbe> {
 public:
  static common::Result<std::shared_ptr<LoadCellPrinterProbe>> New(const configfile::ConfigWrapper& config);

  // probe::Probe
  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return probe_offsets_.GetOffsets(); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return param_helper_->GetProbeParams(gcmd);
  }
  // The deferred point session when the command allows it and a context exists, else
  // the host-paced one.
  common::Result<probe::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override;
  common::Result<probe::ProbeSessionPtr> StartHostProbeSession(gcode::GCodeCommand& gcmd) override;
  // Empty when deferred probing can be used, else why not.
  std::string DeferredUnavailableReason() override;
  // A new context each call; none when deferred probing cannot be used.
  deferred_probe::ContextPtr GetDeferredContext() override;
  // The same context, under the name deferred probing's other users look for.
  deferred_probe::ProbeParamsSourcePtr GetDeferredProbeContext() override { return GetDeferredContext(); }
  value::Value GetStatus(double eventtime) override;

  const std::string& Name() const { return name_; }
  printer::Printer* GetPrinter() const { return printer_; }
  mcu::MCU* GetMcu() const { return mcu_; }
  load_cell::LoadCell& GetLoadCell() { return *load_cell_; }
  const std::shared_ptr<trigger_analog::MCUTriggerAnalog>& GetTrigger() const { return trigger_; }
  const probe::ProbeOffsetsHelper& GetProbeOffsetsHelper() const { return probe_offsets_; }
  const std::shared_ptr<probe::ProbeParameterHelper>& GetParamHelper() const { return param_helper_; }
  LoadCellProbingMove& GetProbingMove() { return *probing_move_; }
  TappingMove& GetTappingMove() { return *tapping_move_; }
  LoadCellProbeConfigHelper& GetConfigHelper() { return *config_helper_; }
  const std::shared_ptr<deferred_probe::Engine>& GetMCUProbe() const { return mcu_probe_; }
  double DeferredTareSettle() const { return deferred_tare_settle_; }
  double DeferredTareSpread() const { return deferred_tare_spread_; }
  int DeferredTareRetries() const { return deferred_tare_retries_; }

  common::Status CmdLoadCellTestTap(gcode::GCodeCommand& gcmd);
  common::Status CmdLoadCellUpdateRange(gcode::GCodeCommand& gcmd);
  // The board's tare, on the reactor: the load cell and the filter follow it.
  void HandleMCUTare(std::int64_t counts);

 private:
  LoadCellPrinterProbe() = default;
  common::Status RegisterCommands(const configfile::ConfigWrapper& config);
  void RegisterDefaultProbe();

  printer::Printer* printer_ = nullptr;
  std::string name_;
  bool is_named_ = false;
  std::shared_ptr<load_cell::LoadCell> load_cell_;
  double deferred_tare_settle_ = 0.2;
  double deferred_tare_spread_ = 60;
  int deferred_tare_retries_ = 3;
  std::unique_ptr<LoadCellProbeConfigHelper> config_helper_;
  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger_;
  std::unique_ptr<ContinuousTareFilterHelper> filter_helper_;
  std::shared_ptr<trigger_analog::MCUSosFilter> sos_filter_;
  std::shared_ptr<probe::ProbeParameterHelper> param_helper_;
  std::unique_ptr<probe::ProbeCommandHelper> cmd_helper_;
  probe::ProbeOffsetsHelper probe_offsets_;
  std::unique_ptr<LoadCellProbingMove> probing_move_;
  std::shared_ptr<deferred_probe::Engine> mcu_probe_;
  std::unique_ptr<TappingMove> tapping_move_;
  std::shared_ptr<TapSession> tap_session_;
  std::shared_ptr<probe::SampleAveragingHelper> probe_session_;
  std::shared_ptr<DeferredProbeSession> deferred_session_;
  // The pin registry keeps the chip by plain pointer, so the probe keeps it alive.
  std::shared_ptr<probe::HomingViaProbeHelper> virtual_endstop_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Registers the module "load_cell_probe".
void Register();

}  // namespace zelto::load_cell_probe
