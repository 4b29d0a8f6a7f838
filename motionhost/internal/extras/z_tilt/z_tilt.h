// The "z_tilt" module: levels a bed or gantry carried by two to four independently
// driven Z motors. It probes a set of bed points, works out how high the probed surface
// stands at each motor's pivot (bilinearly from four corner points when there are four
// motors, by a least-squares plane otherwise) and raises each motor by its own amount.
// Z_TILT_ADJUST repeats the pass under RETRIES and RETRY_TOLERANCE; the endpoint
// "ztilt/finalizer" applies exactly one adjustment from positions the caller measured,
// and "ztilt/execute" runs the command over the API.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/extras/z_tilt/z_adjust.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::z_tilt {

class ZTilt final : public configfile::PrinterObject,
                    public configfile::StatusProvider,
                    public std::enable_shared_from_this<ZTilt> {
 public:
  static common::Result<std::shared_ptr<ZTilt>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override { return z_status_->GetStatus(eventtime); }
  common::Status CmdZTiltAdjust(gcode::GCodeCommand& gcmd);
  ZAdjustHelper& Helper() { return *z_helper_; }

 private:
  ZTilt() = default;
  // One adjustment from the results; on the G-code road followed by the retry check,
  // whose verdict it returns.
  common::Result<std::string> ProbeFinalize(const std::vector<ProbeResult>& results, bool retry);
  common::Status HandleExecute(webhooks::WebRequest& req);
  common::Status HandleFinalizer(webhooks::WebRequest& req);

  configfile::Printer* printer_ = nullptr;
  std::vector<std::pair<double, double>> z_positions_;
  std::unique_ptr<RetryHelper> retry_helper_;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
  std::shared_ptr<ZAdjustStatus> z_status_;
  std::shared_ptr<ZAdjustHelper> z_helper_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  double max_adjust_ = 4;
};

// Pairs of numbers, one per line, from a list option; the option's format error
// otherwise.
common::Result<std::vector<std::pair<double, double>>> ReadPairs(const configfile::ConfigWrapper& config,
                                                                 const std::string& option);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "z_tilt".
void Register();

}  // namespace zelto::z_tilt
