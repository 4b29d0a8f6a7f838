/*
 * Puts a handler in front of the G28 of the homing module and decides for each command whether it
 * goes to the configured script or to the handler that was there before. For a scripted G28 it
 * first forces the configured start positions, then renders the template with the command's
 * parameters and runs the result. The flag in_script_ is what keeps the script's own G28 from
 * starting the script again.
 */
#include "motionhost/internal/extras/homing_override/homing_override.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::homing_override {

common::Result<std::shared_ptr<HomingOverride>> HomingOverride::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<HomingOverride> h(new HomingOverride());
  h->printer_ = config.GetPrinter();
  for (int i = 0; i < 3; ++i) {
    const std::string option = std::string("set_position_") + "xyz"[i];
    // An axis without its option stays nullopt, and CmdG28 then leaves its position as it is.
    if (config.GetFileConfig().HasOption(config.GetName(), option)) h->start_pos_[static_cast<std::size_t>(i)] = TRY(config.GetFloat(option));
  }
  // Upper case, because CmdG28 searches this string for 'X', 'Y' and 'Z'; "axes: z" becomes "Z".
  h->axes_ = gcode::ToUpper(TRY(config.Get("axes", configfile::Default("XYZ"))));
  auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
  h->template_ = TRY(macro->LoadTemplate(config, "gcode"));
  (void)TRY(h->printer_->LookupObject("gcode"));
  // The homing object must exist first, since its G28 handler is the one being replaced.
  auto obj = TRY(h->printer_->LoadObject(config, "homing"));
  auto homing = std::dynamic_pointer_cast<homing::PrinterHoming>(obj);
  if (!homing) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  std::weak_ptr<HomingOverride> weak = h;
  // Returns the handler that was installed until now; keeping it is the only way for CmdG28 to
  // reach the real homing.
  h->prev_g28_ = homing->InstallG28Override([weak](gcode::GCodeCommand& gcmd) -> common::Status {
    auto self = weak.lock();
    return self ? self->CmdG28(gcmd) : common::Ok();
  });
  return h;
}

common::Status HomingOverride::CmdG28(gcode::GCodeCommand& gcmd) {
  // The script's own G28 does the homing.
  if (in_script_) return prev_g28_(gcmd);
  bool any_axis = false, overridden = false;
  for (char axis : std::string("XYZ")) {
    if (!gcmd.GetOptional(std::string(1, axis))) continue;
    any_axis = true;
    overridden |= axes_.find(axis) != std::string::npos;
  }
  // With axes "Z", "G28 X0 Y5" goes to the previous handler, while "G28 X Z" goes to the script as
  // a whole, X included. A bare G28 names no axis and runs the script.
  if (any_axis && !overridden) return prev_g28_(gcmd);

  auto toolhead = TRY(homing::AsHomingToolHead(TRY(printer_->LookupObject("toolhead"))));
  std::vector<double> pos = toolhead->GetPosition();
  std::string homing_axes;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!start_pos_[i]) continue;
    // Only configured axes change: {10, 20, 30, 40} with x at -2 and z at 7.5 becomes {-2, 20,
    // 7.5, 40}, with "xz" marked as homed.
    pos[i] = *start_pos_[i];
    homing_axes.push_back("xyz"[i]);
  }
  RETURN_IF_ERROR(toolhead->SetPosition(pos, homing_axes));
  return RunScript(gcmd);
}

common::Status HomingOverride::RunScript(gcode::GCodeCommand& gcmd) {
  gcode_macro::Dict context = template_->CreateTemplateContext();
  gcode_macro::Dict params;
  for (const auto& [key, text] : gcmd.GetCommandParameters()) params.Set(key, gcode_macro::Value::String(text));
  context.Set("params", gcode_macro::Value::MakeDict(std::move(params)));
  context.Set("rawparams", gcode_macro::Value::String(gcmd.GetRawCommandParameters()));
  // Cleared on every way out, so that the next G28 is overridden again.
  struct InScript {
    bool& flag;
    explicit InScript(bool& f) : flag(f) { flag = true; }
    ~InScript() { flag = false; }
  } guard(in_script_);
  // The guard is already active here, so a failed render also resets the flag as TRY returns.
  const std::string script = TRY(template_->RenderWithContext(&context));
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer_));
  return gcode->RunScriptFromCommand(script);
}

void Register() {
  printer::RegisterModule("homing_override",
                          printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return HomingOverride::New(c);
                                          }),
                                          nullptr});
}

}  // namespace zelto::extras::homing_override
