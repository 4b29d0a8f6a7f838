#include "motionhost/internal/extras/bed_screws/bed_screws.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/screws_tilt_adjust/screws_tilt_adjust.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::bed_screws {

namespace {

using configfile::Above;
using configfile::Count;
using configfile::Default;

}  // namespace

common::Result<std::shared_ptr<BedScrews>> BedScrews::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<BedScrews> b(new BedScrews());
  b->printer_ = config.GetPrinter();
  std::vector<Screw> coarse, fine;
  for (const screws_tilt_adjust::ConfiguredScrew& screw : TRY(screws_tilt_adjust::ReadScrews(config))) {
    coarse.push_back({screw.coord, screw.name});
    const std::string option = common::Sprintf("screw%d_fine_adjust", screw.number);
    if (config.GetFileConfig().HasOption(config.GetName(), option)) {
      const std::vector<double> f = TRY(config.GetFloatList(option, Count(2)));
      fine.push_back({{f[0], f[1]}, screw.name});
    }
  }
  if (coarse.size() < 3) return common::Fail(errors::NewConfigError("bed_screws: Must have at least three screws"));
  b->number_of_screws_ = coarse.size();
  b->states_ = {{"adjust", std::move(coarse)}, {"fine", std::move(fine)}};
  b->speed_ = TRY(config.GetFloat("speed", Default(50.0), Above(0.0)));
  b->lift_speed_ = TRY(config.GetFloat("probe_speed", Default(5.0), Above(0.0)));
  b->horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  b->probe_z_ = TRY(config.GetFloat("probe_height", Default(0.0)));
  b->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(b->printer_->LookupObject("gcode")));
  if (!b->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  std::weak_ptr<BedScrews> weak = b;
  RETURN_IF_ERROR(b->gcode_->RegisterCommand(
      "BED_SCREWS_ADJUST",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdBedScrewsAdjust(g) : common::Ok();
      },
      {gcode::Desc("Tool to help adjust bed leveling screws")}));
  return b;
}

value::Value BedScrews::GetStatus(double) {
  return value::Map{{"is_active", state_.has_value()},
                    {"state", state_ ? value::Value(*state_) : value::Value()},
                    {"current_screw", current_screw_},
                    {"accepted_screws", accepted_screws_}};
}

void BedScrews::GoIdle() {
  UnregisterAnswers();
  state_.reset();
  current_screw_ = 0;
  accepted_screws_ = 0;
}

common::Status BedScrews::Move(const std::vector<std::optional<double>>& coord, double speed) {
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(TRY(printer_->LookupObject("toolhead"))));
  if (auto st = toolhead->ManualMove(coord, speed); !st) {
    GoIdle();
    return st;
  }
  return common::Ok();
}

common::Status BedScrews::RegisterAnswers() {
  std::weak_ptr<BedScrews> weak = shared_from_this();
  auto bind = [weak](common::Status (BedScrews::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  const std::pair<const char*, std::pair<common::Status (BedScrews::*)(gcode::GCodeCommand&), const char*>> answers[] = {
      {"ACCEPT", {&BedScrews::CmdAccept, "Accept bed screw position"}},
      {"ADJUSTED", {&BedScrews::CmdAdjusted, "Accept bed screw position after notable adjustment"}},
      {"ABORT", {&BedScrews::CmdAbort, "Abort bed screws tool"}},
  };
  for (const auto& [name, handler] : answers) {
    RETURN_IF_ERROR(gcode_->RegisterCommand(name, bind(handler.first), {gcode::Desc(handler.second)}));
    registered_.push_back(name);
  }
  return common::Ok();
}

void BedScrews::UnregisterAnswers() {
  for (const std::string& name : registered_) (void)gcode_->RegisterCommand(name, nullptr);
  registered_.clear();
}

common::Status BedScrews::MoveToScrew(const std::string& pass, std::size_t index) {
  RETURN_IF_ERROR(Move({std::nullopt, std::nullopt, horizontal_move_z_}, lift_speed_));
  const Screw& screw = states_.at(pass).at(index);
  const auto [x, y] = screw.coord;
  RETURN_IF_ERROR(Move({x, y, horizontal_move_z_}, speed_));
  RETURN_IF_ERROR(Move({x, y, probe_z_}, lift_speed_));
  state_ = pass;
  current_screw_ = index;
  gcode_->RespondInfo(common::Sprintf("Adjust %s. Then run ACCEPT, ADJUSTED, or ABORT\nUse ADJUSTED if a significant "
                                      "screw adjustment is made",
                                      screw.name),
                      true);
  // Without its answers the user could neither go on nor abort: the tool ends instead.
  if (auto st = RegisterAnswers(); !st) {
    GoIdle();
    return st;
  }
  return common::Ok();
}

common::Status BedScrews::CmdBedScrewsAdjust(gcode::GCodeCommand&) {
  if (state_) return common::Fail(errors::NewCommandError("Already in bed_screws helper; use ABORT to exit"));
  accepted_screws_ = 0;
  RETURN_IF_ERROR(Move({std::nullopt, std::nullopt, horizontal_move_z_}, speed_));
  return MoveToScrew("adjust", 0);
}

common::Status BedScrews::CmdAccept(gcode::GCodeCommand&) {
  UnregisterAnswers();
  ++accepted_screws_;
  const std::string pass = *state_;
  const std::vector<Screw>& list = states_.at(pass);
  // A pass is complete when each of its positions was accepted in a row: every screw in
  // the coarse pass, every fine position (which may be fewer) in the fine pass.
  const std::size_t needed = pass == "fine" ? list.size() : number_of_screws_;
  const auto accepted = static_cast<std::size_t>(accepted_screws_);
  if (current_screw_ + 1 < list.size() && accepted < needed) return MoveToScrew(pass, current_screw_ + 1);
  if (accepted < needed) return MoveToScrew("adjust", 0);
  if (pass == "adjust" && !states_.at("fine").empty()) {
    accepted_screws_ = 0;
    return MoveToScrew("fine", 0);
  }
  GoIdle();
  RETURN_IF_ERROR(Move({std::nullopt, std::nullopt, horizontal_move_z_}, lift_speed_));
  gcode_->RespondInfo("Bed screws tool completed successfully", true);
  return common::Ok();
}

common::Status BedScrews::CmdAdjusted(gcode::GCodeCommand& gcmd) {
  UnregisterAnswers();
  accepted_screws_ = -1;
  return CmdAccept(gcmd);
}

common::Status BedScrews::CmdAbort(gcode::GCodeCommand&) {
  GoIdle();
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(BedScrews::New(config));
}

void Register() { printer::RegisterModule("bed_screws", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::bed_screws
