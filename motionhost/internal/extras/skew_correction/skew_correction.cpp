/*
 * Compensates for printer axes that are not square to each other by shearing X and Y of each move.
 * The object places itself in the G-code move chain at connect: Move applies the correction and
 * passes the result on, and GetPosition undoes it, so callers work in uncorrected coordinates.
 * Three factors, one per plane, hold the active correction, and zero means none. Commands compute
 * them from measured lengths or copy them to and from named profiles, which are read from the
 * configuration at load.
 */
#include "motionhost/internal/extras/skew_correction/skew_correction.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::skew_correction {

namespace {

// Event handlers must return a value, so success is an empty one built in place.
common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

double Degrees(double factor) { return factor * 180 / M_PI; }

// The three numbers of a plane's entry: the text split at the first two commas.
std::optional<std::array<double, 3>> ThreeLengths(std::string_view text) {
  std::array<double, 3> out{};
  text = gcode::TrimSpace(text);
  for (int i = 0; i < 3; ++i) {
    // The third part is the whole remainder, so in "50,50,30,7" it is "30,7" and the number parser
    // decides whether to accept it.
    const auto comma = i < 2 ? text.find(',') : std::string_view::npos;
    if (i < 2 && comma == std::string_view::npos) return std::nullopt;
    const auto v = gcode::ParseFloatText(gcode::TrimSpace(text.substr(0, comma)));
    if (!v) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *v;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return out;
}

// A profile name becomes a section header of the saved configuration.
bool UsableInSectionHeader(const std::string& name) {
  // Taking the bytes as unsigned keeps those above 0x7f, as in UTF-8 names, from comparing as
  // negative and being refused as control characters.
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '[' || c == ']'; });
}

}  // namespace

// Treats AC and BD as the diagonals of a parallelogram and AD as one side. The parallelogram law
// gives the other side, the law of cosines the corner angle, and the result is the tangent of its
// deviation from 90 degrees. AC=50, BD=50, AD=30 gives side 40 and cosine (2500 - 1600 - 900) /
// 2400 = 0, so the factor is 0. A longer AC than BD makes it positive.
std::optional<double> CalcSkewFactor(double ac, double bd, double ad) {
  const double side2 = 2 * ac * ac + 2 * bd * bd - 4 * ad * ad;
  // Written as a negated comparison so that NaN is refused too; the cosine check below relies on
  // the same form.
  if (!(side2 > 0)) return std::nullopt;
  const double side = 0.5 * std::sqrt(side2);
  const double cosine = (ac * ac - side * side - ad * ad) / (2 * side * ad);
  if (!(cosine >= -1 && cosine <= 1)) return std::nullopt;
  const double factor = std::tan(M_PI / 2 - std::acos(cosine));
  if (!std::isfinite(factor)) return std::nullopt;
  return factor;
}

common::Result<std::shared_ptr<PrinterSkew>> PrinterSkew::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterSkew> ps(new PrinterSkew());
  ps->printer_ = config.GetPrinter();
  ps->name_ = config.GetName();
  for (const configfile::ConfigWrapper& section : config.GetPrefixSections(ps->name_)) {
    // The prefix search can also return the module's own section, which holds no profile.
    if (section.GetName() == ps->name_) continue;
    const auto space = section.GetName().find(' ');
    if (space == std::string::npos) continue;
    Profile p;
    p.xy = TRY(section.GetFloat("xy_skew"));
    p.xz = TRY(section.GetFloat("xz_skew"));
    p.yz = TRY(section.GetFloat("yz_skew"));
    // The name is all text after the first space, so profile names may contain spaces. SAVE builds
    // its section names in the same form, which is what lets saved profiles load again.
    ps->profiles_[section.GetName().substr(space + 1)] = p;
  }
  // The event and command handlers hold only a weak pointer, so being registered does not keep
  // this object alive. Once it is gone they do nothing and report success.
  std::weak_ptr<PrinterSkew> weak = ps;
  ps->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return Done();
  });
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(ps->printer_->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // Adapts a member function to the dispatcher's handler type, adding the lifetime check in one
  // place for the four commands.
  auto bind = [weak](common::Status (PrinterSkew::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(gcode->RegisterCommand("GET_CURRENT_SKEW", bind(&PrinterSkew::CmdGetCurrentSkew),
                                         {gcode::Desc("Report current printer skew")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("CALC_MEASURED_SKEW", bind(&PrinterSkew::CmdCalcMeasuredSkew),
                                         {gcode::Desc("Calculate skew from measured print")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("SET_SKEW", bind(&PrinterSkew::CmdSetSkew),
                                         {gcode::Desc("Set skew based on lengths of measured object")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("SKEW_PROFILE", bind(&PrinterSkew::CmdSkewProfile),
                                         {gcode::Desc("Profile management for skew_correction")}));
  return ps;
}

// Joins the move chain. SetMoveTransform hands back the transform that was installed before, and
// it must be kept in next_ so that its correction still applies after this one. The toolhead is
// the end of the chain when there was none.
common::Status PrinterSkew::HandleConnect() {
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(TRY(printer_->LookupObject("gcode_move")));
  if (!gm) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  toolhead_ = TRY(homing::AsHomingToolHead(TRY(printer_->LookupObject("toolhead"))));
  next_ = TRY(gm->SetMoveTransform(shared_from_this(), true));
  gcode_move_ = gm;
  return common::Ok();
}

// Maps a requested position to the one the skewed axes must be sent to. Entries from Z onwards are
// unchanged, a missing Z counts as 0, and fewer than two entries come back untouched. With xy
// 0.01, xz 0 and yz 0.02, (100, 50, 10) becomes (99.502, 49.8, 10).
std::vector<double> PrinterSkew::CalcSkew(std::vector<double> pos) const {
  if (pos.size() < 2) return pos;
  const double z = pos.size() > 2 ? pos[2] : 0;
  const double x = pos[0], y = pos[1];
  // The product xy_ * yz_ accounts for Y itself being shifted by Z on the next line. Without it
  // CalcUnskew would not return the original X.
  pos[0] = x - y * xy_ - z * (xz_ - xy_ * yz_);
  pos[1] = y - z * yz_;
  return pos;
}

// Exact inverse of CalcSkew, so the two must change together. From the example there, 99.502 +
// 49.8 * 0.01 is 100 again and 49.8 + 10 * 0.02 is 50. No product term is needed because the Y
// used here is already the corrected one.
std::vector<double> PrinterSkew::CalcUnskew(std::vector<double> pos) const {
  if (pos.size() < 2) return pos;
  const double z = pos.size() > 2 ? pos[2] : 0;
  const double x = pos[0], y = pos[1];
  pos[0] = x + y * xy_ + z * xz_;
  pos[1] = y + z * yz_;
  return pos;
}

// Reads from the same place Move writes to: the next transform if there is one, else the toolhead.
// Before connect neither is set and the answer is the origin.
std::vector<double> PrinterSkew::GetPosition() {
  if (next_) return CalcUnskew(next_->GetPosition());
  return CalcUnskew(toolhead_ ? toolhead_->GetPosition() : std::vector<double>{0, 0, 0, 0});
}

common::Status PrinterSkew::Move(const std::vector<double>& newpos, double speed) {
  const std::vector<double> pos = CalcSkew(newpos);
  if (next_) return next_->Move(pos, speed);
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  return toolhead_->Move(pos, speed);
}

// The same toolhead position reads back differently once the factors change, so GCodeMove is told
// to refresh its last position, and only after all three are stored.
void PrinterSkew::UpdateSkew(double xy, double xz, double yz) {
  xy_ = xy;
  xz_ = xz;
  yz_ = yz;
  if (auto gm = gcode_move_.lock()) gm->ResetLastPosition();
}

common::Status PrinterSkew::CmdGetCurrentSkew(gcode::GCodeCommand& gcmd) {
  std::string out = "Current Printer Skew:";
  for (const auto& [plane, factor] : {std::pair<const char*, double>{"XY", xy_}, {"XZ", xz_}, {"YZ", yz_}}) {
    out += common::Sprintf("\n%s Skew: %.6f radians, %.2f degrees", plane, factor, Degrees(factor));
  }
  gcmd.RespondInfo(out);
  return common::Ok();
}

// Only reports the factor; the active correction is left alone. The lower bounds refuse zero and
// negative lengths before the formula divides by AD.
common::Status PrinterSkew::CmdCalcMeasuredSkew(gcode::GCodeCommand& gcmd) {
  const double ac = TRY(gcmd.GetFloatOpts("AC", 0, false, {gcode::Above(0.)}));
  const double bd = TRY(gcmd.GetFloatOpts("BD", 0, false, {gcode::Above(0.)}));
  const double ad = TRY(gcmd.GetFloatOpts("AD", 0, false, {gcode::Above(0.)}));
  const std::optional<double> factor = CalcSkewFactor(ac, bd, ad);
  if (!factor) {
    return common::Fail(errors::NewCommandError("skew_correction: lengths AC=%v BD=%v AD=%v do not form a square", ac, bd, ad));
  }
  gcmd.RespondInfo(common::Sprintf("Calculated Skew: %.6f radians, %.2f degrees", *factor, Degrees(*factor)));
  return common::Ok();
}

// A non-zero CLEAR resets all three planes and ignores other parameters. Otherwise each plane
// given as "AC,BD,AD" gets a new factor, and a plane that is not named keeps its own.
common::Status PrinterSkew::CmdSetSkew(gcode::GCodeCommand& gcmd) {
  if (TRY(gcmd.GetIntDefault("CLEAR", 0)) != 0) {
    UpdateSkew(0, 0, 0);
    return common::Ok();
  }
  for (const auto& [plane, factor] : {std::pair<const char*, double*>{"XY", &xy_}, {"XZ", &xz_}, {"YZ", &yz_}}) {
    const auto text = gcmd.GetOptional(plane);
    if (!text) continue;
    const auto lengths = ThreeLengths(*text);
    if (!lengths) {
      return common::Fail(errors::NewCommandError("skew_correction: improperly formatted entry for plane [%s]\n%s", plane,
                                                  gcmd.GetCommandline()));
    }
    // Lengths that form no square give no factor; no factor that is not a number may
    // reach the moves.
    const std::optional<double> f = CalcSkewFactor((*lengths)[0], (*lengths)[1], (*lengths)[2]);
    if (!f) {
      return common::Fail(errors::NewCommandError("skew_correction: lengths AC=%v BD=%v AD=%v do not form a square",
                                                  (*lengths)[0], (*lengths)[1], (*lengths)[2]));
    }
    *factor = *f;
  }
  return common::Ok();
}

// LOAD, SAVE and REMOVE are tried in that order and the first one present is the only one carried
// out. An unknown profile is answered with a message and not an error, so a running script is not
// failed by it.
common::Status PrinterSkew::CmdSkewProfile(gcode::GCodeCommand& gcmd) {
  if (const auto name = gcmd.GetOptional("LOAD")) {
    current_profile_name_ = *name;
    auto it = profiles_.find(*name);
    if (it == profiles_.end()) {
      gcmd.RespondInfo(common::Sprintf("skew_correction:  Load failed, unknown profile [%s]", *name));
      return common::Ok();
    }
    UpdateSkew(it->second.xy, it->second.xz, it->second.yz);
    return common::Ok();
  }
  // Looked up on demand, since only SAVE and REMOVE touch the configuration.
  auto config = [&]() -> common::Result<std::shared_ptr<configfile::PrinterConfig>> {
    auto c = std::dynamic_pointer_cast<configfile::PrinterConfig>(TRY(printer_->LookupObject("configfile")));
    if (!c) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
    return c;
  };
  if (const auto name = gcmd.GetOptional("SAVE")) {
    // Checked before anything is stored, because a bracket or line break in the name would corrupt
    // the section header written later.
    if (!UsableInSectionHeader(*name)) {
      return common::Fail(errors::NewCommandError(
          "Invalid profile name %q: brackets, line breaks and control characters are not allowed", *name));
    }
    auto cfg = TRY(config());
    const std::string section = name_ + " " + *name;
    cfg->Set(section, "xy_skew", value::Value(xy_));
    cfg->Set(section, "xz_skew", value::Value(xz_));
    cfg->Set(section, "yz_skew", value::Value(yz_));
    // The session's copy is updated as well, so LOAD finds the profile without a restart.
    profiles_[*name] = Profile{xy_, xz_, yz_};
    gcmd.RespondInfo(common::Sprintf("Skew Correction state has been saved to profile [%s]\nfor the current session.  The "
                                     "SAVE_CONFIG command will\nupdate the printer config file and restart the printer.",
                                     *name));
    return common::Ok();
  }
  if (const auto name = gcmd.GetOptional("REMOVE")) {
    if (!profiles_.contains(*name)) {
      gcmd.RespondInfo(common::Sprintf("skew_correction: No profile named [%s] to remove", *name));
      return common::Ok();
    }
    // The lookup comes before both removals, so if it fails the profile stays in the configuration
    // and in the session.
    auto cfg = TRY(config());
    cfg->RemoveSection(name_ + " " + *name);
    profiles_.erase(*name);
    gcmd.RespondInfo(common::Sprintf("Profile [%s] removed from storage for this session.\nThe SAVE_CONFIG command will "
                                     "update the printer\nconfiguration and restart the printer",
                                     *name));
  }
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  // Unwrapping the result first lets the pointer convert to the general object type the loader
  // must return.
  return TRY(PrinterSkew::New(config));
}

void Register() { printer::RegisterModule("skew_correction", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::skew_correction
