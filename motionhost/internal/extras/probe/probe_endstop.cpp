/*
 * Runs a probe that is a switch on an endstop pin, from config reading to a single triggered
 * descent. PrinterProbe::New wires the parts: the sampling helper opens a session on
 * ProbeEndstopWrapper, whose RunProbe deploys if needed, lets DescendToEndstopHelper make one
 * probing move, and stows if needed. Trigger positions gather in the descent helper until the
 * session pulls them, and both the start and the end of a session clear them. The Z steppers join
 * the endstop only at the mcu_identify event, so no descent can work before that.
 * HomingViaProbeHelper offers the same switch as a pin for a Z rail.
 */
#include "motionhost/internal/extras/probe/probe_endstop.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::probe {

namespace {

using configfile::Default;
using configfile::NoteValid;

using gcode_macro::StaticTemplate;

// Compares X, Y and Z exactly, without a tolerance. A missing coordinate counts as 0, so {10, 20}
// equals {10, 20, 0}; entries past the third, such as an extruder position, are ignored.
bool SameFirst3(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    const double va = i < a.size() ? a[i] : 0.0, vb = i < b.size() ? b[i] : 0.0;
    if (va != vb) return false;
  }
  return true;
}

// The local handle is released on return, so the raw pointer relies on the printer keeping its
// "gcode" object. A missing object and one of the wrong type both come back as errors, so callers
// never get null.
common::Result<gcode::GCodeDispatch*> LookupGcode(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

common::Result<pins::PrinterPins*> LookupPins(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("pins"));
  auto* pins = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (pins == nullptr) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  return pins;
}

}  // namespace

// The macro module is used if it is already loaded or can be loaded. Otherwise the option's text
// becomes a fixed script without template evaluation. An unset option gives an empty script on
// both paths, so activate_gcode and deactivate_gcode are optional.
common::Result<TemplatePtr> LoadProbeTemplate(const configfile::ConfigWrapper& config, const std::string& option) {
  configfile::Printer* printer = config.GetPrinter();
  if (printer->LookupObjectDefault("gcode_macro", nullptr) || printer::LookupModule("gcode_macro")) {
    auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
    return TemplatePtr(TRY(macro->LoadTemplate(config, option, "")));
  }
  const std::string text = TRY(config.Get(option, Default("")));
  return TemplatePtr(std::make_shared<StaticTemplate>(text));
}

void LookupZSteppers(const configfile::ConfigWrapper& config, std::function<void(const mcu::StepperPtr&)> add_stepper) {
  configfile::Printer* printer = config.GetPrinter();
  // The kinematics and its steppers belong to the toolhead, which need not exist while this
  // section is being read, so the lookup waits for the event. The callback is stored in the
  // handler and must stay valid until then.
  printer->RegisterEventHandler(
      "zelto:mcu_identify",
      [printer, add_stepper = std::move(add_stepper)](std::span<const value::Value>) -> common::Result<value::Value> {
        auto obj = printer->LookupObject("toolhead");
        // Failures in this handler are logged and an empty value is returned, so they do not reach
        // the sender of the event as errors; the callback then receives no stepper.
        if (!obj) {
          logging::Errorf("probe: %s", obj.error().Message());
          return common::Result<value::Value>(std::in_place);
        }
        auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(*obj);
        if (!th) {
          logging::Errorf("probe: toolhead object has wrong type");
          return common::Result<value::Value>(std::in_place);
        }
        for (const auto& s : th->GetKinematics()->GetSteppers()) {
          if (s->IsActiveAxis('z')) add_stepper(s);
        }
        return common::Result<value::Value>(std::in_place);
      });
}

// The result is the floor of a descent: the move stops there even if the switch has not triggered.
// With position_min at -2 a trigger point at -1.5 can be reached, while with the default of 0 it
// cannot.
common::Result<double> LookupMinimumZ(const configfile::ConfigWrapper& config) {
  auto zconfig = TRY(manual_probe::LookupZEndstopConfig(config));
  if (zconfig) return zconfig->GetFloat("position_min", Default(0.0), NoteValid(false));
  return config.GetSection("printer").GetFloat("minimum_z_position", Default(0.0), NoteValid(false));
}

// ---- Descent helper ------------------------------------------------------------------

common::Result<std::unique_ptr<DescendToEndstopHelper>> DescendToEndstopHelper::New(
    const configfile::ConfigWrapper& config, mcu::EndstopPtr endstop, const ProbeOffsetsHelper& offsets,
    std::shared_ptr<ProbeParameterHelper> params, bool always_check_movement) {
  // The helper copies the offsets as they are now but shares the parameter helper. New fails if
  // the lowest Z cannot be read, which keeps a descent from running with an unset target.
  std::unique_ptr<DescendToEndstopHelper> h(new DescendToEndstopHelper());
  h->printer_ = config.GetPrinter();
  h->mcu_probe_ = std::move(endstop);
  h->offsets_ = offsets;
  h->param_helper_ = std::move(params);
  h->always_check_movement_ = always_check_movement;
  h->z_min_position_ = TRY(LookupMinimumZ(config));
  // The event handler holds the endstop only weakly, so it does not prolong the endstop's life; if
  // the endstop is gone by then, the steppers are skipped.
  std::weak_ptr<mcu::Endstop> weak = h->mcu_probe_;
  LookupZSteppers(config, [weak](const mcu::StepperPtr& s) {
    if (auto es = weak.lock()) es->AddStepper(s);
  });
  return h;
}

// Makes one probing move and stores its result for PullTriggerPositions. Any failure returns
// before the push, so results_ holds only completed descents.
common::Status DescendToEndstopHelper::DescendUntilTrigger(gcode::GCodeCommand& gcmd) {
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  std::vector<double> target = toolhead->GetPosition();
  // Only Z is replaced, so the move goes straight down: from (100, 80, 5) with a lowest Z of -2
  // the target is (100, 80, -2). The resize makes index 2 valid for a shorter position.
  if (target.size() < 3) target.resize(3, 0.0);
  target[2] = z_min_position_;
  const ProbeParams params = TRY(param_helper_->GetProbeParams(&gcmd));
  auto hobj = TRY(printer_->LookupObject("homing"));
  auto* homing = dynamic_cast<homing::PrinterHoming*>(hobj.get());
  if (homing == nullptr) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  // The movement check is left out only if the helper was built without always_check_movement and
  // CheckProbeFirstHome holds for this command. The [probe] wrapper passes false, so there the
  // command alone decides.
  const bool check_movement = always_check_movement_ || !homing::PrinterHoming::CheckProbeFirstHome(gcmd);
  const std::vector<double> epos = TRY(homing->ProbingMove(mcu_probe_, target, params.ProbeSpeed, check_movement));
  const auto off = offsets_.GetOffsets();
  results_.push_back(manual_probe::CreateProbeResult(epos, off[0], off[1], off[2]));
  return common::Ok();
}

// Hands the results over in the order they were measured and empties the store; a second call
// without a new descent returns nothing.
std::vector<ProbeResultPtr> DescendToEndstopHelper::PullTriggerPositions() {
  std::vector<ProbeResultPtr> out;
  for (const auto& r : results_) out.push_back(ResultValue(r));
  results_.clear();
  return out;
}

// ---- Endstop wrapper --------------------------------------------------------------

common::Result<std::shared_ptr<ProbeEndstopWrapper>> ProbeEndstopWrapper::New(
    const configfile::ConfigWrapper& config, const ProbeOffsetsHelper& offsets,
    std::shared_ptr<ProbeParameterHelper> params) {
  // Sessions are handed out through shared_from_this, which needs an owning shared_ptr, so the
  // constructor is private and objects come from here.
  std::shared_ptr<ProbeEndstopWrapper> w(new ProbeEndstopWrapper());
  w->printer_ = config.GetPrinter();
  w->multi_ = "OFF";
  w->stow_on_each_sample_ = TRY(config.GetBoolean("deactivate_on_each_sample", Default(true)));
  w->activate_gcode_ = TRY(LoadProbeTemplate(config, "activate_gcode"));
  w->deactivate_gcode_ = TRY(LoadProbeTemplate(config, "deactivate_gcode"));
  w->gcode_ = TRY(LookupGcode(*w->printer_));
  const std::string pin = TRY(config.Get("pin"));
  pins::PrinterPins* ppins = TRY(LookupPins(*w->printer_));
  auto obj = TRY(ppins->SetupPin("endstop", pin));
  w->mcu_endstop_ = std::dynamic_pointer_cast<mcu::Endstop>(obj);
  if (!w->mcu_endstop_) return common::Fail(errors::NewConfigError("Internal error: endstop object has wrong type"));
  w->homing_helper_ = TRY(DescendToEndstopHelper::New(config, w->mcu_endstop_, offsets, std::move(params), false));
  return w;
}

// Runs the deploy or stow script and compares the toolhead position before and after it. A net
// change in X, Y or Z is an error, because the descent starts from wherever the toolhead stands
// and would otherwise probe another spot. A script may move the head as long as it brings it back
// to the same coordinates.
common::Status ProbeEndstopWrapper::RunDeployScript(bool deploy) {
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  const std::vector<double> start = toolhead->GetPosition();
  const std::string script = TRY((deploy ? activate_gcode_ : deactivate_gcode_)->Render());
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand(script));
  if (!SameFirst3(start, toolhead->GetPosition())) {
    return common::Fail(errors::NewCommandError(deploy ? "Toolhead moved during probe activate_gcode script"
                                                       : "Toolhead moved during probe deactivate_gcode script"));
  }
  return common::Ok();
}

// The wrapper is its own session, so all sessions share one result store and one deploy state.
// Clearing the store drops results left over from an earlier run. "FIRST" only marks that a deploy
// is due; the script itself runs in the first RunProbe.
common::Result<HardwareProbeSessionPtr> ProbeEndstopWrapper::StartProbeSession(gcode::GCodeCommand&) {
  homing_helper_->ClearTriggerPositions();
  if (!stow_on_each_sample_) multi_ = "FIRST";
  return HardwareProbeSessionPtr(shared_from_this());
}

// With stowing on each sample, multi_ stays "OFF" and three samples run both scripts three times.
// Otherwise it goes from "FIRST" to "ON" at the first sample, so three samples deploy once and
// EndProbeSession stows once.
common::Status ProbeEndstopWrapper::RunProbe(gcode::GCodeCommand& gcmd) {
  if (multi_ == "OFF" || multi_ == "FIRST") {
    RETURN_IF_ERROR(RunDeployScript(true));
    // The state changes only after the script has succeeded, so after a failed deploy the next
    // RunProbe tries it again.
    if (multi_ == "FIRST") multi_ = "ON";
  }
  const common::Status descent = homing_helper_->DescendUntilTrigger(gcmd);
  common::Status stow = common::Ok();
  // The stow script also runs after a failed descent, so the descent's status is kept rather than
  // returned at once. If only the descent failed, its error is returned; if the stow script
  // failed, that error takes precedence.
  if (multi_ == "OFF") stow = RunDeployScript(false);
  if (!descent && stow) return descent;
  return stow;
}

std::vector<ProbeResultPtr> ProbeEndstopWrapper::PullProbedResults() { return homing_helper_->PullTriggerPositions(); }

// In the per-sample mode each RunProbe has already stowed, so only the results are dropped here.
// In the other mode the state returns to "OFF" only once the stow script has succeeded.
common::Status ProbeEndstopWrapper::EndProbeSession() {
  homing_helper_->ClearTriggerPositions();
  if (!stow_on_each_sample_) {
    RETURN_IF_ERROR(RunDeployScript(false));
    multi_ = "OFF";
  }
  return common::Ok();
}

// ---- Virtual endstop --------------------------------------------------------------

common::Result<std::shared_ptr<HomingViaProbeHelper>> HomingViaProbeHelper::New(const configfile::ConfigWrapper& config,
                                                                               double position_endstop,
                                                                               QueryEndstopFn query_endstop) {
  std::shared_ptr<HomingViaProbeHelper> h(new HomingViaProbeHelper());
  h->position_endstop_ = position_endstop;
  h->query_endstop_ = std::move(query_endstop);
  pins::PrinterPins* ppins = TRY(LookupPins(*config.GetPrinter()));
  // Registering the chip name lets a pin description starting with "probe:" reach SetupPin. The
  // registry is given a plain pointer, so the returned object has to be kept by the caller.
  RETURN_IF_ERROR(ppins->RegisterChip("probe", h.get()));
  return h;
}

common::Result<pins::PinObjectPtr> HomingViaProbeHelper::SetupPin(const std::string& pin_type,
                                                                 const pins::PinParams& params) {
  if (pin_type != "endstop" || params.Pin != "z_virtual_endstop") {
    return common::Fail(pins::NewPinError("Probe virtual endstop only useful as endstop pin"));
  }
  // No electrical pin stands behind this one: QueryEndstop passes the probe's own reading on
  // unchanged, so a pull-up or inversion asked for here would have no effect.
  if (params.Invert != 0 || params.Pullup != 0) {
    return common::Fail(pins::NewPinError("Can not pullup/invert probe virtual endstop"));
  }
  return pins::PinObjectPtr(shared_from_this());
}

// The return type has no room for an error, so this raises an exception, as does HomeWait. A Z
// rail must home through probe sessions instead of calling these two.
reactor::CompletionPtr HomingViaProbeHelper::HomeStart(double, double, int, double, bool) {
  common::Raise(errors::NewCommandError("Internal error. Can't home via HomingViaProbeHelper."));
}

double HomingViaProbeHelper::HomeWait(double) {
  common::Raise(errors::NewCommandError("Internal error. Can't home via HomingViaProbeHelper."));
}

// ---- The probe object -------------------------------------------------------------

common::Result<std::shared_ptr<PrinterProbe>> PrinterProbe::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterProbe> p(new PrinterProbe());
  p->probe_offsets_ = TRY(ProbeOffsetsHelper::New(config));
  p->param_helper_ = TRY(ProbeParameterHelper::New(config));
  p->mcu_probe_ = TRY(ProbeEndstopWrapper::New(config, p->probe_offsets_, p->param_helper_));
  // Both callbacks hold the wrapper weakly, because copies of them can live on in other helpers.
  // Once it is gone, starting a session fails with an error and a query reads 0, not triggered.
  std::weak_ptr<ProbeEndstopWrapper> wrapper = p->mcu_probe_;
  p->probe_session_ = SampleAveragingHelper::New(
      config, p->param_helper_, [wrapper](gcode::GCodeCommand& g) -> common::Result<HardwareProbeSessionPtr> {
        auto w = wrapper.lock();
        if (!w) return common::Fail(errors::NewCommandError("Probe is gone"));
        return w->StartProbeSession(g);
      });
  auto query = [wrapper](double print_time) {
    auto w = wrapper.lock();
    return w ? w->QueryEndstop(print_time) : 0;
  };
  // The command helper gets a plain pointer back to its owner, which is valid because the probe
  // owns the helper. Passing no command name means the commands are not selected by the PROBE
  // parameter.
  p->cmd_helper_ = TRY(ProbeCommandHelper::New(config, p.get(), query, true, std::nullopt));
  // The Z offset becomes the rail's endstop position: with a z_offset of 1.5 the nozzle is taken
  // to be at Z 1.5 when the switch triggers.
  p->virtual_endstop_ = TRY(HomingViaProbeHelper::New(config, p->probe_offsets_.GetZOffset(), query));
  return p;
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto p = TRY(PrinterProbe::New(config));
  return configfile::ObjectPtr(p);
}

void Register() { printer::RegisterModule("probe", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::probe
