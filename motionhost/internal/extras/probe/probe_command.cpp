/*
 * Implements the probe's G-code commands on top of the Probe interface, so the same code serves
 * each probe kind. A command probes through a session, reports to the user and, for PROBE and
 * QUERY_PROBE, keeps the outcome for the status. Calibration spans two steps: the command probes,
 * moves the nozzle over the touched spot and starts a manual session, whose callback later works
 * out the offset from the values saved before. New Z offsets are staged as config values and not
 * written into the running probe.
 */
#include "motionhost/internal/extras/probe/probe_command.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::probe {

namespace {

// Lets callers index X, Y and Z without a size check. Missing axes become 0 and further axes are
// kept.
std::vector<double> AtLeast3(std::vector<double> v) {
  if (v.size() < 3) v.resize(3, 0.0);
  return v;
}

// Sets each axis to an explicit target; none is left empty.
std::vector<std::optional<double>> AsCoord(const std::vector<double>& v) { return {v.begin(), v.end()}; }

}  // namespace

common::Result<std::unique_ptr<ProbeCommandHelper>> ProbeCommandHelper::New(const configfile::ConfigWrapper& config,
                                                                            Probe* probe,
                                                                            QueryEndstopFn query_endstop,
                                                                            bool can_set_z_offset,
                                                                            std::optional<std::string> command_name) {
  std::unique_ptr<ProbeCommandHelper> h(new ProbeCommandHelper());
  h->printer_ = config.GetPrinter();
  // Not owned: the probe must outlive this helper.
  h->probe_ = probe;
  h->config_section_ = config.GetName();
  // Copies the command name before the next line moves it away, so these two lines must stay in
  // this order.
  h->name_ = command_name ? *command_name : config.GetName();
  h->mux_name_ = std::move(command_name);
  h->query_endstop_ = std::move(query_endstop);
  auto gobj = TRY(h->printer_->LookupObject("gcode"));
  h->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (h->gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers capture the bare address. It stays the same when the unique_ptr is returned to
  // the caller, but the helper must live as long as its commands can be called.
  ProbeCommandHelper* raw = h.get();
  RETURN_IF_ERROR(h->RegisterCommand(
      "QUERY_PROBE", [raw](gcode::GCodeCommand& g) { return raw->CmdQueryProbe(g); }, "Return the status of the z-probe"));
  RETURN_IF_ERROR(h->RegisterCommand(
      "PROBE", [raw](gcode::GCodeCommand& g) { return raw->CmdProbe(g); }, "Probe Z-height at current XY position"));
  // A probe kind that passes false has neither this command nor Z_OFFSET_APPLY_PROBE.
  if (can_set_z_offset) {
    RETURN_IF_ERROR(h->RegisterCommand(
        "PROBE_CALIBRATE", [raw](gcode::GCodeCommand& g) { return raw->CmdProbeCalibrate(g); },
        "Calibrate the probe's z_offset"));
  }
  RETURN_IF_ERROR(h->RegisterCommand(
      "PROBE_ACCURACY", [raw](gcode::GCodeCommand& g) { return raw->CmdProbeAccuracy(g); },
      "Probe Z-height accuracy at current XY position"));
  if (can_set_z_offset) {
    RETURN_IF_ERROR(h->RegisterCommand(
        "Z_OFFSET_APPLY_PROBE", [raw](gcode::GCodeCommand& g) { return raw->CmdZOffsetApplyProbe(g); },
        "Adjust the probe's z_offset"));
  }
  return h;
}

common::Status ProbeCommandHelper::RegisterCommand(const std::string& cmd, gcode::Handler handler,
                                                   const std::string& desc) {
  // With a command name, several probes can share one command and are told apart by the PROBE
  // parameter: for the name "left" the user sends QUERY_PROBE PROBE=left.
  if (mux_name_) return gcode_->RegisterMuxCommand(cmd, "PROBE", *mux_name_, std::move(handler), desc);
  return gcode_->RegisterCommand(cmd, std::move(handler), {gcode::Desc(desc)});
}

// Reports what the last commands stored and touches no hardware, so the time argument is not used.
value::Value ProbeCommandHelper::GetStatus(double) const {
  return value::Map{{"name", name_},
                    {"last_query", last_state_},
                    {"last_probe_position", value::Value(std::vector<double>(last_probe_position_.begin(),
                                                                              last_probe_position_.end()))},
                    {"last_z_result", last_z_result_}};
}

common::Status ProbeCommandHelper::CmdQueryProbe(gcode::GCodeCommand& gcmd) {
  if (!query_endstop_) return common::Fail(errors::NewCommandError("Probe does not support QUERY_PROBE"));
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  // The endstop is asked for its state at the toolhead's last move time, not at the current clock
  // time.
  const double print_time = toolhead->GetLastMoveTime();
  last_state_ = query_endstop_(print_time) != 0;
  gcmd.RespondInfo(common::Sprintf("probe: %s", last_state_ ? "TRIGGERED" : "open"));
  return common::Ok();
}

common::Status ProbeCommandHelper::CmdProbe(gcode::GCodeCommand& gcmd) {
  const ProbeResult pos = TRY(RunSingleProbe(*probe_, gcmd));
  gcmd.RespondInfo(common::Sprintf("Result: at %.3f,%.3f estimate contact at z=%.6f", pos.BedX, pos.BedY, pos.BedZ));
  // Reached only after a successful probe, so a failed one leaves the earlier values in the
  // status. The fourth entry is always 0.
  last_probe_position_ = {pos.BedX, pos.BedY, pos.BedZ, 0.0};
  // Adds the probe's Z offset to the bed height: a contact at -0.2 with an offset of 2.5 gives
  // 2.3.
  last_z_result_ = pos.BedZ + probe_->GetOffsets(&gcmd)[2];
  return common::Ok();
}

common::Status ProbeCommandHelper::CmdProbeCalibrate(gcode::GCodeCommand& gcmd) {
  // Comes before any motion, so a manual probe already in progress is not disturbed.
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  const ProbeParams params = TRY(probe_->GetProbeParams(&gcmd));
  const ProbeResult ppos = TRY(RunSingleProbe(*probe_, gcmd));
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  std::vector<double> curpos = AtLeast3(toolhead->GetPosition());
  // Lifts by 5 at the old XY first, so that the sideways move starts clear of the bed. That move
  // then puts the nozzle over the spot the probe measured.
  curpos[2] += 5.0;
  RETURN_IF_ERROR(toolhead->ManualMove(AsCoord(curpos), params.LiftSpeed));
  curpos[0] = ppos.BedX;
  curpos[1] = ppos.BedY;
  RETURN_IF_ERROR(toolhead->ManualMove(AsCoord(curpos), params.ProbeSpeed));
  // Must be saved before the manual session starts, because its callback reads this record.
  probe_calibrate_info_ = CalibrateInfo{ppos, probe_->GetOffsets(&gcmd)};
  auto session = manual_probe::NewManualProbeHelper(
      *printer_, gcmd, [this](const std::optional<ProbeResult>& r) { ProbeCalibrateFinalize(r); });
  if (!session) return common::Fail(session.error());
  return common::Ok();
}

void ProbeCommandHelper::ProbeCalibrateFinalize(const std::optional<ProbeResult>& result) {
  // Without a result from the manual session nothing is staged and the configured offset stays.
  if (!result || !probe_calibrate_info_) return;
  // Shifts the old offset by the gap between the probe's estimate and the height found by hand.
  // With an offset of 2.0, an estimate of 0.1 and a manual height of -0.15, it becomes 2.0 + 0.15
  // + 0.1 = 2.25. Equal heights leave it unchanged.
  const double z_offset = probe_calibrate_info_->offsets[2] - result->BedZ + probe_calibrate_info_->ppos.BedZ;
  StageZOffset(z_offset);
}

void ProbeCommandHelper::StageZOffset(double z_offset) {
  gcode_->RespondInfo(common::Sprintf("%s: z_offset: %.3f\n%s", name_, z_offset, manual_probe::kSaveConfigNote));
  // Filed under the config section, which can differ from the name shown in the message. Both use
  // three decimals, so the user sees the very value that is staged.
  manual_probe::SetConfigValue(*printer_, config_section_, "z_offset", common::Sprintf("%.3f", z_offset));
}

common::Status ProbeCommandHelper::CmdProbeAccuracy(gcode::GCodeCommand& gcmd) {
  const ProbeParams params = TRY(probe_->GetProbeParams(&gcmd));
  // Has its own default of 10 touches and ignores the configured number of samples.
  const int sample_count = static_cast<int>(TRY(gcmd.GetIntOpts("SAMPLES", 10, true, {gcode::Min(1)})));
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  const std::vector<double> pos = AtLeast3(toolhead->GetPosition());
  gcmd.RespondInfo(common::Sprintf(
      "PROBE_ACCURACY at X:%.3f Y:%.3f Z:%.3f (samples=%d retract=%.3f speed=%.1f lift_speed=%.1f)\n", pos[0], pos[1],
      pos[2], sample_count, params.SampleRetractDist, params.ProbeSpeed, params.LiftSpeed));
  gcode::Params sub_params = gcmd.GetCommandParameters();
  // Forces one touch per RunProbe while the command's other parameters carry over. Averaging or
  // tolerance retries would hide the scatter this command measures.
  sub_params["SAMPLES"] = "1";
  gcode::GCodeCommand sub = gcode_->CreateGcodeCommand("", "", std::move(sub_params));
  ProbeSessionPtr session = TRY(probe_->StartProbeSession(sub));
  for (int i = 0; i < sample_count; ++i) {
    RETURN_IF_ERROR(session->RunProbe(sub));
    // Unlike RunProbe's own loop, this lifts after the last touch too. Each lift returns to the XY
    // read at the start.
    if (!probe::RetractedAfterProbe(*session)) {
      const double z = AtLeast3(toolhead->GetPosition())[2];
      RETURN_IF_ERROR(toolhead->ManualMove({pos[0], pos[1], z + params.SampleRetractDist}, params.LiftSpeed));
    }
  }
  // The session is ended only after the pull, as ending it may drop the results.
  const std::vector<ProbeResultPtr> pulled = session->PullProbedResults();
  RETURN_IF_ERROR(session->EndProbeSession());
  std::vector<ProbeResult> results;
  for (const auto& r : pulled) results.push_back(ConcreteResult(r));
  if (results.empty()) return common::Fail(errors::NewCommandError("Probe returned no results"));
  double max_value = results.front().BedZ, min_value = results.front().BedZ;
  for (const auto& r : results) {
    max_value = std::max(max_value, r.BedZ);
    min_value = std::min(min_value, r.BedZ);
  }
  const double range = max_value - min_value;
  const double avg = CalcProbeZAverage(results, "average").BedZ;
  const double median = CalcProbeZAverage(results, "median").BedZ;
  double dev2 = 0;
  for (const auto& r : results) dev2 += (r.BedZ - avg) * (r.BedZ - avg);
  // Divides by the number of touches, not by one less: heights 1.0 and 1.2 average 1.1 and give a
  // deviation of 0.1.
  const double sigma = std::sqrt(dev2 / static_cast<double>(results.size()));
  gcmd.RespondInfo(common::Sprintf(
      "probe accuracy results: maximum %.6f, minimum %.6f, range %.6f, average %.6f, median %.6f, standard deviation "
      "%.6f",
      max_value, min_value, range, avg, median, sigma));
  return common::Ok();
}

common::Status ProbeCommandHelper::CmdZOffsetApplyProbe(gcode::GCodeCommand& gcmd) {
  const double offset = TRY(manual_probe::HomingOriginZ(*printer_));
  if (offset == 0) {
    gcmd.RespondInfo("Nothing to do: Z Offset is 0");
    return common::Ok();
  }
  // A positive G-code Z offset makes the probe's offset smaller: 2.5 with an offset of 0.1 is
  // staged as 2.4. The G-code offset itself is not changed here.
  StageZOffset(probe_->GetOffsets(&gcmd)[2] - offset);
  return common::Ok();
}

}  // namespace zelto::probe
