#include "motionhost/internal/extras/bed_tilt/bed_tilt.h"

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/z_tilt/z_adjust.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mathutil/mathutil.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::bed_tilt {

namespace {

using configfile::Default;

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

}  // namespace

common::Result<std::shared_ptr<BedTilt>> BedTilt::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<BedTilt> bt(new BedTilt());
  bt->printer_ = config.GetPrinter();
  std::weak_ptr<BedTilt> weak = bt;
  bt->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return Done();
    self->toolhead_ = TRY(homing::AsHomingToolHead(TRY(self->printer_->LookupObject("toolhead"))));
    return Done();
  });
  bt->x_adjust_ = TRY(config.GetFloat("x_adjust", Default(0.0)));
  bt->y_adjust_ = TRY(config.GetFloat("y_adjust", Default(0.0)));
  bt->z_adjust_ = TRY(config.GetFloat("z_adjust", Default(0.0)));
  if (config.GetFileConfig().HasOption(config.GetName(), "points")) {
    bt->probe_helper_ = TRY(probe::ProbePointsHelper::New(
        config,
        [weak](const std::vector<manual_probe::ProbeResult>& results) -> common::Result<std::string> {
          auto self = weak.lock();
          if (!self) return std::string();
          return self->ProbeFinalize(results);
        },
        std::nullopt));
    RETURN_IF_ERROR(bt->probe_helper_->MinimumPoints(3));
    auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(bt->printer_->LookupObject("gcode")));
    if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
    RETURN_IF_ERROR(gcode->RegisterCommand(
        "BED_TILT_CALIBRATE",
        [weak](gcode::GCodeCommand& g) {
          auto self = weak.lock();
          return self ? self->probe_helper_->StartProbe(g) : common::Ok();
        },
        {gcode::Desc("Bed tilt calibration script")}));
  }
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(TRY(bt->printer_->LoadObject(config, "gcode_move")));
  if (!gm) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  (void)TRY(gm->SetMoveTransform(bt, false));
  bt->gcode_move_ = gm;
  return bt;
}

std::vector<double> BedTilt::GetPosition() {
  std::vector<double> pos = toolhead_ ? toolhead_->GetPosition() : std::vector<double>{0, 0, 0, 0};
  if (pos.size() > 2) pos[2] -= pos[0] * x_adjust_ + pos[1] * y_adjust_ + z_adjust_;
  return pos;
}

common::Status BedTilt::Move(const std::vector<double>& newpos, double speed) {
  if (newpos.size() < 3) {
    return common::Fail(errors::NewCommandError("Internal error: move position has less than three axes"));
  }
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  std::vector<double> pos = newpos;
  pos[2] += pos[0] * x_adjust_ + pos[1] * y_adjust_ + z_adjust_;
  return toolhead_->Move(pos, speed);
}

common::Status BedTilt::UpdateAdjust(double x, double y, double z) {
  x_adjust_ = x;
  y_adjust_ = y;
  z_adjust_ = z;
  if (auto gm = gcode_move_.lock()) gm->ResetLastPosition();
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(TRY(printer_->LookupObject("configfile")));
  if (!config) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  config->Set("bed_tilt", "x_adjust", value::Value(common::Sprintf("%.6f", x)));
  config->Set("bed_tilt", "y_adjust", value::Value(common::Sprintf("%.6f", y)));
  config->Set("bed_tilt", "z_adjust", value::Value(common::Sprintf("%.6f", z)));
  return common::Ok();
}

common::Result<std::string> BedTilt::ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results) {
  logging::Infof("Calculating bed_tilt with: %s", z_tilt::ProbeResultsText(results));
  mathutil::Matrix eqs, ans;
  for (const auto& r : results) {
    eqs.push_back({1.0, r.BedX, r.BedY});
    ans.push_back({r.BedZ});
  }
  const mathutil::Matrix s = mathutil::SolveLinearEquations(eqs, ans, false);
  if (s.size() != 3) return common::Fail(errors::NewCommandError("Unable to calculate tilt"));
  const double z_adjust = s[0][0], x_adjust = s[1][0], y_adjust = s[2][0];
  RETURN_IF_ERROR(UpdateAdjust(x_adjust, y_adjust, z_adjust));
  const std::string text = common::Sprintf("x_adjust: %.6f y_adjust: %.6f z_adjust: %.6f", x_adjust, y_adjust, z_adjust);
  if (auto* rollover = dynamic_cast<configfile::RolloverInfoSetter*>(printer_)) {
    rollover->SetRolloverInfo("bed_tilt", "bed_tilt: " + text, true);
  } else {
    logging::Infof("bed_tilt: %s", text);
  }
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer_->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  gcode->RespondInfo(text + "\nThe above parameters have been applied to the current\nsession. The SAVE_CONFIG command will "
                            "update the printer\nconfig file and restart the printer.",
                     true);
  return std::string();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(BedTilt::New(config));
}

void Register() { printer::RegisterModule("bed_tilt", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::bed_tilt
