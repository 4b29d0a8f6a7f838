#include "motionhost/internal/extras/safe_z_home/safe_z_home.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::safe_z_home {

using configfile::Above;
using configfile::Default;
using configfile::NoteValid;

namespace {

class ToolHeadView final : public SafeZToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  common::Status SetPosition(const std::vector<double>& pos, std::string_view homing_axes) override {
    try {
      th_->SetPosition(pos, homing_axes);
    } catch (const common::RaisedError& e) {
      return common::Fail(e.error());
    }
    return common::Ok();
  }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    return th_->ManualMove(coord, speed);
  }
  std::string HomedAxes(double eventtime) override {
    const value::Map status = th_->GetKinematics()->GetStatus(eventtime);
    const value::Value* homed = status.Find("homed_axes");
    return homed != nullptr && homed->IsText() ? homed->AsText() : std::string();
  }
  void ClearHomingState(std::string_view axes) override { th_->GetKinematics()->ClearHomingState(axes); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

common::Result<std::shared_ptr<SafeZToolHead>> AsSafeZToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<SafeZToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<SafeZToolHead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

common::Result<std::shared_ptr<SafeZHoming>> SafeZHoming::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<SafeZHoming> s(new SafeZHoming());
  s->printer_ = config.GetPrinter();
  const std::vector<double> xy = TRY(config.GetFloatList("home_xy_position", configfile::Count(2)));
  s->home_x_ = xy[0];
  s->home_y_ = xy[1];
  s->z_hop_ = TRY(config.GetFloat("z_hop", Default(0.)));
  s->z_hop_speed_ = TRY(config.GetFloat("z_hop_speed", Default(15.), Above(0.)));
  auto zconfig = TRY(manual_probe::LookupZEndstopConfig(config));
  if (!zconfig) return common::Fail(errors::NewConfigError("Missing Z endstop config for safe_z_homing"));
  s->max_z_ = TRY(zconfig->GetFloat("position_max", NoteValid(false)));
  s->speed_ = TRY(config.GetFloat("speed", Default(50.), Above(0.)));
  s->move_to_previous_ = TRY(config.GetBoolean("move_to_previous", Default(false)));
  auto obj = TRY(s->printer_->LoadObject(config, "homing"));
  auto homing = std::dynamic_pointer_cast<homing::PrinterHoming>(obj);
  if (!homing) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  s->gcode_ = TRY(output_common::LookupGcode(*s->printer_));
  std::weak_ptr<SafeZHoming> weak = s;
  s->prev_g28_ = homing->InstallG28Override([weak](gcode::GCodeCommand& gcmd) -> common::Status {
    auto self = weak.lock();
    return self ? self->CmdG28(gcmd) : common::Ok();
  });
  if (config.HasSection("homing_override")) {
    return common::Fail(errors::NewConfigError("homing_override and safe_z_homing cannot be used simultaneously"));
  }
  return s;
}

common::Status SafeZHoming::CmdG28(gcode::GCodeCommand& gcmd) {
  auto toolhead = TRY(AsSafeZToolHead(TRY(printer_->LookupObject("toolhead"))));
  auto lift = [&]() { return toolhead->ManualMove({std::nullopt, std::nullopt, z_hop_}, z_hop_speed_); };
  if (z_hop_ != 0.) {
    std::vector<double> pos = toolhead->GetPosition();
    if (toolhead->HomedAxes(printer_->GetReactor()->Monotonic()).find('z') == std::string::npos) {
      // An unhomed Z counts as 0 for the lift, and is forgotten again afterwards.
      pos[2] = 0.;
      RETURN_IF_ERROR(toolhead->SetPosition(pos, "z"));
      RETURN_IF_ERROR(lift());
      toolhead->ClearHomingState("z");
    } else if (pos[2] < z_hop_) {
      RETURN_IF_ERROR(lift());
    }
  }
  bool need[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) need[i] = gcmd.GetOptional(std::string(1, "XYZ"[i])).has_value();
  if (!need[0] && !need[1] && !need[2]) need[0] = need[1] = need[2] = true;
  if (need[0] || need[1]) {
    gcode::Params params;
    if (need[0]) params["X"] = "0";
    if (need[1]) params["Y"] = "0";
    gcode::GCodeCommand g28 = gcode_->CreateGcodeCommand("G28", "G28", std::move(params));
    RETURN_IF_ERROR(prev_g28_(g28));
  }
  if (!need[2]) return common::Ok();
  const std::string homed = toolhead->HomedAxes(printer_->GetReactor()->Monotonic());
  if (homed.find('x') == std::string::npos || homed.find('y') == std::string::npos) {
    return common::Fail(errors::NewCommandError("Must home X and Y axes first"));
  }
  const std::vector<double> previous = toolhead->GetPosition();
  RETURN_IF_ERROR(toolhead->ManualMove({home_x_, home_y_}, speed_));
  gcode::GCodeCommand g28 = gcode_->CreateGcodeCommand("G28", "G28", {{"Z", "0"}});
  RETURN_IF_ERROR(prev_g28_(g28));
  if (z_hop_ != 0. && toolhead->GetPosition()[2] < z_hop_) RETURN_IF_ERROR(lift());
  if (move_to_previous_) RETURN_IF_ERROR(toolhead->ManualMove({previous[0], previous[1]}, speed_));
  return common::Ok();
}

void Register() {
  printer::RegisterModule("safe_z_home", printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                                           return SafeZHoming::New(c);
                                                         }),
                                                         nullptr});
}

}  // namespace zelto::extras::safe_z_home
