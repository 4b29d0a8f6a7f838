// The two probe sessions of a load-cell probe. TapSession is the hardware session that
// the framework's sample-averaging helper drives for host-paced probing: each RunProbe
// is one tap, run by the board's deferred engine when the probe offers a deferred
// context, else on the host. DeferredProbeSession runs a whole point on the board (all
// its taps, their spread and retries) and falls back to the host-paced helper when the
// engine declines.
//
// Everything runs on the reactor inside G-code commands; the sessions are shared by
// every command of one probe, one command at a time.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/load_cell_probe/deferred.h"
#include "motionhost/internal/extras/load_cell_probe/tapping_move.h"
#include "motionhost/internal/extras/probe/probe.h"

namespace zelto::load_cell_probe {

// What the sessions ask of their probe.
class DeferredContextSource {
 public:
  virtual ~DeferredContextSource() = default;
  virtual deferred_probe::ContextPtr GetDeferredContext() = 0;
};

class TapSession final : public probe::HardwareProbeSession,
                         public probe::RetractReporting,
                         public std::enable_shared_from_this<TapSession> {
 public:
  TapSession(printer::Printer* printer, TappingMove& tapping_move, probe::ProbeOffsetsHelper offsets,
             std::shared_ptr<probe::ProbeParameterHelper> params, DeferredContextSource& probe)
      : printer_(printer), tapping_move_(tapping_move), offsets_(offsets), params_(std::move(params)), probe_(probe) {}

  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand&) { return shared_from_this(); }
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<probe::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;
  bool RetractedAfterProbe() override { return retracted_after_; }
  // One probe point on the board: with `single_tap` one tap, else the command's samples.
  common::Result<manual_probe::ProbeResult> RunDeferredTap(const deferred_probe::ContextPtr& ctx,
                                                           gcode::GCodeCommand& gcmd, bool single_tap);

 private:
  printer::Printer* printer_;
  TappingMove& tapping_move_;
  probe::ProbeOffsetsHelper offsets_;
  std::shared_ptr<probe::ProbeParameterHelper> params_;
  DeferredContextSource& probe_;
  std::vector<manual_probe::ProbeResult> results_;
  bool retracted_after_ = false;
};

class DeferredProbeSession final : public homing::ProbeSession,
                                   public probe::RetractReporting,
                                   public std::enable_shared_from_this<DeferredProbeSession> {
 public:
  DeferredProbeSession(printer::Printer* printer, DeferredContextSource& probe, std::shared_ptr<TapSession> taps,
                       std::shared_ptr<probe::SampleAveragingHelper> host)
      : printer_(printer), probe_(probe), tap_session_(std::move(taps)), host_helper_(std::move(host)) {}

  // Empties the results and returns the session.
  probe::ProbeSessionPtr StartProbeSession();
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<probe::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;
  bool RetractedAfterProbe() override { return retracted_after_; }

 private:
  common::Result<manual_probe::ProbeResult> RunHostPaced(gcode::GCodeCommand& gcmd);
  void RespondInfo(const std::string& text);

  printer::Printer* printer_;
  DeferredContextSource& probe_;
  std::shared_ptr<TapSession> tap_session_;
  std::shared_ptr<probe::SampleAveragingHelper> host_helper_;
  std::vector<manual_probe::ProbeResult> results_;
  bool retracted_after_ = false;
};

// The DEFERRED parameter of probing commands: 0 or 1, default 1.
common::Result<bool> DeferredRequested(const gcode::GCodeCommand& gcmd);

}  // namespace zelto::load_cell_probe
