/*
 * Carries out homing and probing requests that arrive as the G28 command, as the web request
 * homing/probe_xy, or as direct calls from other code. G28 passes through DispatchG28 to an
 * installed override or to CmdG28, which gives a Homing state with the chosen axes to the tool
 * head. A web request builds the same kind of state and gives it to the kinematics' prober, or
 * becomes a plain move when the time calculator is on. ManualHome and ProbingMove run a HomingMove
 * directly and leave the motors to their caller, whereas a failed G28 or web probe also asks for
 * the motors to be switched off, except when G28 fails in a shutdown.
 */
#include "motionhost/internal/extras/homing/homing.h"

#include <cmath>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/util/util.h"

namespace zelto::homing {

namespace {

using kinematics::OptCoord;

// A request value counts as a number when it is an integer or a double.
std::optional<double> ToFloatValue(const value::Value* v) {
  // A missing value and one that is not a number look the same in the result; a caller that must
  // tell them apart, as ProbeXY does for the axes, tests the pointer first.
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->AsNumber();
}

value::Value DoubleList(const std::vector<double>& v) { return value::Value(v); }

}  // namespace

common::Result<std::shared_ptr<PrinterHoming>> PrinterHoming::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterHoming> ph(new PrinterHoming());
  ph->printer_ = printer;
  (void)TRY(printer->LoadObject(config, "deferred_retract"));
  auto gobj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers below capture this plain pointer and do not keep the object alive, so the
  // returned object must live for as long as they can be called.
  PrinterHoming* raw = ph.get();
  // Registering DispatchG28 instead of CmdG28 lets an override installed later take effect without
  // registering the command again.
  RETURN_IF_ERROR(gcode->RegisterCommand("G28", [raw](gcode::GCodeCommand& g) { return raw->DispatchG28(g); }));
  auto wobj = TRY(printer->LookupObject("webhooks"));
  auto* webhooks = dynamic_cast<webhooks::WebHooks*>(wobj.get());
  if (webhooks == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  }
  RETURN_IF_ERROR(
      webhooks->RegisterEndpoint("homing/probe_xy", [raw](webhooks::WebRequest& r) { return raw->HandleProbeXY(r); }));
  return ph;
}

// Returns the handler that was in force, so that the new one can call it. After installing A and
// then B, G28 runs B, B holds A, and A holds CmdG28.
GcodeHandler PrinterHoming::InstallG28Override(GcodeHandler handler) {
  GcodeHandler previous = std::move(g28_override_);
  g28_override_ = std::move(handler);
  if (previous) return previous;
  // This must call CmdG28 and not DispatchG28, which would enter the new override again and
  // recurse without end.
  return [this](gcode::GCodeCommand& g) { return CmdG28(g); };
}

common::Status PrinterHoming::DispatchG28(gcode::GCodeCommand& gcmd) {
  if (g28_override_) return g28_override_(gcmd);
  return CmdG28(gcmd);
}

// A missing stepper_enable object or a failed switch-off is ignored, so the caller still reports
// the error that brought it here.
void PrinterHoming::MotorOff() {
  auto obj = printer_->LookupObjectDefault("stepper_enable", nullptr);
  if (auto* se = dynamic_cast<stepper_enable::PrinterStepperEnable*>(obj.get())) (void)se->MotorOff();
}

common::Status PrinterHoming::CmdG28(gcode::GCodeCommand& gcmd) {
  std::vector<int> axes;
  for (int i = 0; i < 3; ++i) {
    // The presence of the letter counts and its value is ignored: "G28 X0 Y5" homes X and Y, and a
    // bare G28 homes all three axes.
    if (gcmd.GetOptional(std::string(1, "XYZ"[i]))) axes.push_back(i);
  }
  if (axes.empty()) axes = {0, 1, 2};
  auto homing_state = TRY(Homing::New(*printer_));
  homing_state->SetAxes(axes);
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto* homer = dynamic_cast<Homer*>(obj.get());
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (homer == nullptr && !th) {
    return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  }
  const bool diagonal = gcmd.GetOptional("DIAGONAL").has_value();
  common::Status st;
  try {
    // An object that implements Homer is preferred over the ToolHead cast. The call may fail by
    // status or by RaisedError, and both end up in st so that the handling below is the same.
    st = homer != nullptr ? homer->Home(*homing_state, diagonal) : th->Home(*homing_state, diagonal);
  } catch (const common::RaisedError& e) {
    st = common::Fail(e.error());
  }
  if (st) return st;
  // In a shutdown the original error is replaced by this message, and the return comes before
  // MotorOff.
  if (printer_->IsShutdown()) return common::Fail(errors::NewCommandError("Homing failed due to printer shutdown"));
  MotorOff();
  return st;
}

common::Result<std::vector<double>> PrinterHoming::ManualHome(HomingToolHeadPtr toolhead,
                                                              const std::vector<stepper::Endstop>& endstops,
                                                              const std::vector<double>& pos, double speed,
                                                              bool probe_pos, bool triggered, bool check_triggered) {
  auto hmove = TRY(HomingMove::New(*printer_, endstops, std::move(toolhead)));
  HomingMoveOptions opts;
  opts.ProbePos = probe_pos;
  opts.Triggered = triggered;
  opts.CheckTriggered = check_triggered;
  auto r = hmove->Run(pos, speed, opts);
  // The shutdown message replaces the error of a failed move only; a move that succeeded keeps its
  // result even if the printer has shut down since.
  if (!r && printer_->IsShutdown()) {
    return common::Fail(errors::NewCommandError("Homing failed due to printer shutdown"));
  }
  return r;
}

common::Result<std::vector<double>> PrinterHoming::ProbingMove(const mcu::EndstopPtr& endstop,
                                                               const std::vector<double>& pos, double speed,
                                                               bool check_movement, double retract,
                                                               std::optional<double> retract_speed) {
  auto hmove = TRY(HomingMove::New(*printer_, {stepper::Endstop{endstop, "probe"}}));
  HomingMoveOptions opts;
  opts.ProbePos = true;
  opts.Triggered = true;
  opts.CheckTriggered = true;
  opts.Retract = retract;
  opts.RetractSpeed = retract_speed;
  auto r = hmove->Run(pos, speed, opts);
  if (!r) {
    if (printer_->IsShutdown()) return common::Fail(errors::NewCommandError("Probing failed due to printer shutdown"));
    return r;
  }
  // Stored before the movement check, so the distance belongs to this move even when the check
  // rejects it. A failed Run returns earlier and leaves the previous value in place.
  LastRetractDistance = hmove->RetractDistance();
  if (check_movement && hmove->CheckNoMovement()) {
    return common::Fail(errors::NewCommandError("Probe triggered prior to movement"));
  }
  return r;
}

// The attempt number is compared as text, so "1" matches while "01" or a missing parameter does
// not.
bool PrinterHoming::CheckProbeFirstHome(const gcode::GCodeCommand& gcmd) {
  if (gcmd.GetCommand() != "G28") return false;
  auto v = gcmd.GetOptional("HOME_ATTEMPT_NUM");
  return v && *v == "1";
}

common::Status PrinterHoming::HandleProbeXY(webhooks::WebRequest& req) {
  auto* printer = dynamic_cast<printer::Printer*>(printer_);
  if (printer == nullptr) return ProbeXY(req);
  // The lambda holds the request by reference, so it may only run while this call is still in
  // progress. A printer object of another type has no reactor to hand over to here, and the probe
  // runs on the calling thread.
  return webhooks::RunOnReactor(*printer, req.GetClientConnection(), [this, &req] { return ProbeXY(req); });
}

common::Status PrinterHoming::ProbeXYCalculator(webhooks::WebRequest& req) {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto th = TRY(AsHomingToolHead(obj));
  std::vector<double> pos = th->GetPosition();
  for (int i = 0; i < 3; ++i) {
    // An axis that is missing or not a number keeps its current value: from {10, 20, 5}, a request
    // with X = 50 moves to {50, 20, 5}.
    if (auto v = ToFloatValue(req.Params().Find(std::string(1, "XYZ"[i])))) {
      if (static_cast<std::size_t>(i) < pos.size()) pos[static_cast<std::size_t>(i)] = *v;
    }
  }
  const double speed = ToFloatValue(req.Params().Find("speed")).value_or(5.0);
  RETURN_IF_ERROR(th->Move(pos, speed));
  RETURN_IF_ERROR(th->Dwell(0));
  // Nothing is probed, so the reply gives the requested position and reports a movement even if
  // the target equals the start.
  return req.Send(value::Map{{"position", DoubleList(pos)}, {"moved", true}});
}

common::Status PrinterHoming::ProbeXY(webhooks::WebRequest& req) {
  const value::Value* tc = printer_->GetStartArgs().Find("time_calculator");
  // This branch comes before the axes are checked, so an axis value that is not a number is
  // ignored in calculator mode but refused below.
  if (tc != nullptr && util::Truthy(*tc)) return ProbeXYCalculator(req);
  OptCoord target;
  std::vector<int> axes;
  for (int i = 0; i < 3; ++i) {
    const std::string letter(1, "XYZ"[i]);
    const value::Value* v = req.Params().Find(letter);
    if (v == nullptr) continue;
    auto f = ToFloatValue(v);
    if (!f) return common::Fail(webhooks::WebRequestErrorf("Invalid argument [%s]", letter));
    target.Set(i, *f);
    axes.push_back(i);
  }
  // A request without axes gets a normal reply with an error field, not a failed status, and the
  // motors are left alone.
  if (axes.empty()) return req.Send(value::Map{{"error", "No position provided"}});
  auto homing_state = TRY(Homing::New(*printer_));
  homing_state->SetAxes(axes);
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  auto* prober = dynamic_cast<kinematics::Prober*>(th->GetKinematics().get());
  // Asking a printer whose kinematics cannot probe is the caller's mistake, not a fault
  // of the host: it is answered as a request error and the printer keeps running.
  if (prober == nullptr) return common::Fail(webhooks::WebRequestErrorf("Kinematics does not support probing"));
  // Negative, missing and non-numeric distances all become 0. A retract speed of 0 or less is
  // treated as not given, and a missing speed is passed on as empty.
  const double retract = std::max(0.0, ToFloatValue(req.Params().Find("retract")).value_or(0.0));
  std::optional<double> retract_speed;
  if (auto rs = ToFloatValue(req.Params().Find("retract_speed")); rs && *rs > 0) retract_speed = *rs;
  const std::optional<double> speed = ToFloatValue(req.Params().Find("speed"));
  common::Result<bool> moved = false;
  try {
    moved = prober->Probe(*homing_state, target, speed, retract, retract_speed);
  } catch (const common::RaisedError& e) {
    moved = common::Fail(e.error());
  }
  // This tests for an error, not for the value: a probe that returns false is a success and is
  // answered with moved = false, leaving the motors on.
  if (!moved) {
    MotorOff();
    return common::Fail(moved.error());
  }
  const std::vector<double> probe_pos = homing_state->GetProbePosition();
  return req.Send(value::Map{{"position", DoubleList(th->GetPosition())},
                             {"probe_position", probe_pos.empty() ? value::Value() : DoubleList(probe_pos)},
                             {"moved", *moved},
                             {"retract", homing_state->GetProbeRetract()}});
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto ph = TRY(PrinterHoming::New(config));
  return configfile::ObjectPtr(ph);
}

// Call this before a configuration loads the module by its name, since nothing here registers it
// on its own.
void Register() { printer::RegisterModule("homing", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::homing
