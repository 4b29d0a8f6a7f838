// The section [load_cell_probe_mux]: several named load-cell probes share the printer's
// one object "probe". The multiplexer registers itself as "probe", forwards every probe
// operation to the probe it has selected (at first the first one listed), and offers
// CHANGE_PROBE to select another. Probing commands that name a probe with their PROBE
// parameter keep going to that probe.
//
// Everything runs on the reactor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell_probe/load_cell_probe.h"
#include "motionhost/internal/extras/probe/probe.h"

namespace zelto::load_cell_probe_mux {

using load_cell_probe::MuxProbe;

class LoadCellPrinterProbeMux final : public configfile::PrinterObject,
                                      public configfile::StatusProvider,
                                      public probe::Probe,
                                      public MuxProbe,
                                      public deferred_probe::ContextProvider,
                                      public deferred_probe::UnavailableReasoner {
 public:
  static common::Result<std::shared_ptr<LoadCellPrinterProbeMux>> New(const configfile::ConfigWrapper& config);

  std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) override { return Current().GetOffsets(gcmd); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return Current().GetProbeParams(gcmd);
  }
  // Always the selected probe's host-paced session.
  common::Result<probe::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override {
    return Current().StartHostProbeSession(gcmd);
  }
  common::Result<probe::ProbeSessionPtr> StartHostProbeSession(gcode::GCodeCommand& gcmd) override {
    return Current().StartHostProbeSession(gcmd);
  }
  std::string DeferredUnavailableReason() override { return Current().DeferredUnavailableReason(); }
  deferred_probe::ContextPtr GetDeferredContext() override { return Current().GetDeferredContext(); }
  deferred_probe::ProbeParamsSourcePtr GetDeferredProbeContext() override { return Current().GetDeferredContext(); }
  // The selected probe's status itself.
  value::Value GetStatus(double eventtime) override { return Current().GetStatus(eventtime); }

  const std::string& CurrentName() const { return current_; }
  common::Status CmdChangeProbe(gcode::GCodeCommand& gcmd);

 private:
  LoadCellPrinterProbeMux() = default;
  MuxProbe& Current() { return *probes_.at(current_); }

  printer::Printer* printer_ = nullptr;
  std::vector<std::string> lcp_names_;
  std::map<std::string, std::shared_ptr<MuxProbe>> probes_;
  std::string current_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "load_cell_probe_mux" (one-word sections only).
void Register();

}  // namespace zelto::load_cell_probe_mux
