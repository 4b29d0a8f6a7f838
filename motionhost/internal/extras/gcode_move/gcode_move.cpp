/*
 * Turns G-code move and offset commands into target positions for the tool head. A G1 number is
 * shifted by the axis's base (or added to the last position when relative), E is scaled by the
 * extrude factor, and the result goes through the installed transform, or straight to the tool
 * head when there is none. Two vectors carry the state: last_position_ is the last target sent
 * down the chain, base_position_ is where G-code zero lies in those coordinates. Offset commands
 * mostly shift the base, while events reread the last position from the chain whenever something
 * else moved the head. Moves work only after HandleReady has stored the tool head.
 */
#include "motionhost/internal/extras/gcode_move/gcode_move.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/webhooks/gcode_direct.h"

namespace zelto::gcode_move {
namespace {

// The position of a letter in this string is also its index in the position vectors: X is 0 and E
// is 3.
constexpr const char* kAxisLetters = "XYZE";

// Grows the vector with zeros until `index` is valid and never shrinks it: index 3 on an empty
// vector gives four zeros. Callers need it because ResetLastPosition replaces last_position_ with
// whatever length the chain reports.
void EnsurePositions(std::vector<double>& v, std::size_t index) {
  if (v.size() <= index) v.resize(index + 1, 0.0);
}

// Reads a missing axis as 0, so a vector shorter than four entries can still fill a Coord.
double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

// Cuts or pads to X, Y, Z, E; axes beyond the fourth do not appear in the result.
gcode::Coord FirstFour(const std::vector<double>& v) { return {At(v, 0), At(v, 1), At(v, 2), At(v, 3)}; }

// "[1 2 3]" with the shortest form of each number.
std::string ListText(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += " ";
    out += common::FormatFloat(v[i], 'g', -1);
  }
  return out + "]";
}

// The tool head as the bottom layer of the transform chain.
class ToolHeadLayer final : public MoveTransform {
 public:
  // Holds the tool head weakly, so a transform that keeps this layer as its next one does not keep
  // the tool head alive. Once the tool head is gone, positions read as four zeros and moves fail.
  explicit ToolHeadLayer(std::weak_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  std::vector<double> GetPosition() override {
    auto th = th_.lock();
    return th ? th->GetPosition() : std::vector<double>{0, 0, 0, 0};
  }
  common::Status Move(const std::vector<double>& newpos, double speed) override {
    auto th = th_.lock();
    if (!th) return common::Fail(errors::NewCommandError("Printer not ready"));
    return th->Move(newpos, speed);
  }

 private:
  std::weak_ptr<toolhead::ToolHead> th_;
};

// Built in place: moving a fresh null value into the result makes GCC 12 warn
// (wrongly) about an uninitialised variant.
common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

}  // namespace

// The object must be owned by a shared_ptr before RegisterCommands runs, because that calls
// shared_from_this. Event handlers capture only a weak pointer, so the printer's handler table
// does not extend the object's life, and an event that arrives after its end does nothing.
common::Result<std::shared_ptr<GCodeMove>> GCodeMove::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<GCodeMove> gm(new GCodeMove());
  gm->printer_ = config.GetPrinter();
  gm->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(gm->printer_->LookupObject("gcode")));
  if (!gm->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(gm->RegisterCommands());

  std::weak_ptr<GCodeMove> weak = gm;
  auto on = [&](const std::string& event, std::function<common::Status(GCodeMove&, std::span<const value::Value>)> fn) {
    gm->printer_->RegisterEventHandler(event, [weak, fn](std::span<const value::Value> args) -> common::Result<value::Value> {
      if (auto self = weak.lock()) RETURN_IF_ERROR(fn(*self, args));
      return HandlerDone();
    });
  };
  // Adapts a member function that takes no arguments and cannot fail to the signature that `on`
  // expects.
  auto plain = [](void (GCodeMove::*fn)()) {
    return [fn](GCodeMove& g, std::span<const value::Value>) -> common::Status {
      (g.*fn)();
      return common::Ok();
    };
  };
  on("zelto:ready", [](GCodeMove& g, std::span<const value::Value>) { return g.HandleReady(); });
  on("zelto:shutdown", plain(&GCodeMove::HandleShutdown));
  on("zelto:analyze_shutdown", plain(&GCodeMove::HandleAnalyzeShutdown));
  // These events reread the position from the chain. Without that, the next relative move would
  // start from a stale last_position_.
  on("toolhead:set_position", plain(&GCodeMove::ResetLastPosition));
  on("toolhead:manual_move", plain(&GCodeMove::ResetLastPosition));
  on("gcode:command_error", plain(&GCodeMove::ResetLastPosition));
  on("toolhead:update_extra_axes", plain(&GCodeMove::UpdateExtraAxes));
  on("extruder:activate_extruder", plain(&GCodeMove::HandleActivateExtruder));
  on("homing:home_rails_end", [](GCodeMove& g, std::span<const value::Value> args) {
    g.HandleHomeRailsEnd(args);
    return common::Ok();
  });
  return gm;
}

// Registers each table entry twice with the same behaviour: with the dispatcher, and in the map
// handed to DirectGcode. A handler whose object is gone answers Ok instead of failing.
common::Status GCodeMove::RegisterCommands() {
  std::weak_ptr<GCodeMove> weak = shared_from_this();
  auto bind = [weak](common::Status (GCodeMove::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  struct Entry {
    const char* name;
    common::Status (GCodeMove::*fn)(gcode::GCodeCommand&);
    const char* desc;
    bool when_not_ready;
  };
  // G0 and G1 share one handler, so both accept the same parameters and use the same feed rate.
  // The last field marks the two reporting commands that may also run before the printer is ready.
  static constexpr Entry kCommands[] = {
      {"G1", &GCodeMove::CmdG1, nullptr, false},
      {"G20", &GCodeMove::CmdG20, nullptr, false},
      {"G21", &GCodeMove::CmdG21, nullptr, false},
      {"M82", &GCodeMove::CmdM82, nullptr, false},
      {"M83", &GCodeMove::CmdM83, nullptr, false},
      {"G90", &GCodeMove::CmdG90, nullptr, false},
      {"G91", &GCodeMove::CmdG91, nullptr, false},
      {"G92", &GCodeMove::CmdG92, nullptr, false},
      {"M220", &GCodeMove::CmdM220, nullptr, false},
      {"M221", &GCodeMove::CmdM221, nullptr, false},
      {"SET_GCODE_OFFSET", &GCodeMove::CmdSET_GCODE_OFFSET, "Set a virtual offset to g-code positions", false},
      {"SAVE_GCODE_STATE", &GCodeMove::CmdSAVE_GCODE_STATE, "Save G-Code coordinate state", false},
      {"RESTORE_GCODE_STATE", &GCodeMove::CmdRESTORE_GCODE_STATE, "Restore a previously saved G-Code state", false},
      {"G0", &GCodeMove::CmdG1, nullptr, false},
      {"M114", &GCodeMove::CmdM114, nullptr, true},
      {"GET_POSITION", &GCodeMove::CmdGET_POSITION, "Return information on the current location of the toolhead",
       true},
  };
  webhooks::DirectCommandMap direct;
  for (const Entry& e : kCommands) {
    std::vector<gcode::CommandOption> opts;
    if (e.desc != nullptr) opts.push_back(gcode::Desc(e.desc));
    if (e.when_not_ready) opts.push_back(gcode::WhenNotReady());
    RETURN_IF_ERROR(gcode_->RegisterCommandWith(e.name, bind(e.fn), opts));
    direct[e.name] = bind(e.fn);
  }
  auto* host = dynamic_cast<printer::Printer*>(printer_);
  if (host == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  auto endpoints = TRY(webhooks::DirectGcode::Register(*host, gcode_, std::move(direct), [weak] {
    if (auto self = weak.lock()) self->ResetLastPosition();
  }));
  // The dispatcher's command table keeps the handlers; the endpoints live as long as
  // this object.
  direct_ = std::move(endpoints);
  return common::Ok();
}

// Transforms and positions.

common::Result<MoveTransformPtr> GCodeMove::SetMoveTransform(MoveTransformPtr transform, bool force) {
  // Only one transform sits on top at a time; replacing it needs `force`. The caller gets back the
  // layer that was on top, to pass its own moves on to. Until HandleReady has created the tool
  // head layer, that is null if no transform was set.
  if (transform_ && !force) return common::Fail(errors::NewConfigError("G-Code move transform already specified"));
  MoveTransformPtr previous = transform_ ? transform_ : toolhead_layer_;
  transform_ = std::move(transform);
  return previous;
}

// The transform has to be tried first: going straight to the tool head while one is installed
// would skip its correction.
common::Status GCodeMove::MoveWithTransform(const std::vector<double>& newpos, double speed) {
  if (transform_) return transform_->Move(newpos, speed);
  // The bottom layer straight to the tool head, which this object holds as long as
  // the layer exists: the layer's own way (a weak reference locked per move) cost two
  // atomic counts and a virtual call on every move.
  if (toolhead_layer_) return toolhead_->Move(newpos, speed);
  // Before ready there is no tool head to move.
  return common::Fail(errors::NewCommandError("Printer not ready"));
}

// Asks the same layer that MoveWithTransform would move, so that the position read back is in the
// coordinates moves are given in. Before ready, with no transform, it returns last_position_
// unchanged.
std::vector<double> GCodeMove::PositionWithTransform() {
  if (transform_) return transform_->GetPosition();
  if (toolhead_layer_) return toolhead_layer_->GetPosition();
  return last_position_;
}

// Does nothing before ready. Afterwards it replaces the whole vector, so its length can change
// too. The bases stay as they are, and the G-code position therefore shifts by whatever the head
// moved.
void GCodeMove::ResetLastPosition() {
  if (is_printer_ready_) last_position_ = PositionWithTransform();
}

// The inverse of what G1 does for absolute coordinates: subtract the base, then undo the extrude
// factor on E. With last E 9, base 0 and factor 0.9 it reports 10. Only axes present in both
// vectors are returned.
std::vector<double> GCodeMove::GetGcodePosition() const {
  const std::size_t n = std::min(last_position_.size(), base_position_.size());
  std::vector<double> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = last_position_[i] - base_position_[i];
  if (n > 3 && extrude_factor_ != 0) p[3] /= extrude_factor_;
  return p;
}

gcode::Coord GCodeMove::GetGcodeCoord() const { return FirstFour(GetGcodePosition()); }

// Adds the bases only; the extrude factor plays no part in the E value here.
gcode::Coord GCodeMove::CalcPositionFromCoord(const gcode::Coord& c) const {
  return {c.x + At(base_position_, 0), c.y + At(base_position_, 1), c.z + At(base_position_, 2),
          c.e + At(base_position_, 3)};
}

// speed_factor_ already contains the division by 60 from units per minute to units per second.
// Speed 100 with a factor of 1/60 gives back the F6000 it came from.
double GCodeMove::GetGcodeSpeed() const { return speed_factor_ != 0 ? speed_ / speed_factor_ : 0.0; }

// Here `f` is 1.0 for normal speed, stored as 1/60. speed_ must be recomputed first, since
// GetGcodeSpeed divides by the old factor; swapping the two lines would leave the speed unchanged.
void GCodeMove::SetSpeedFactor(double f) {
  speed_ = GetGcodeSpeed() * f / 60.0;
  speed_factor_ = f / 60.0;
}

// Moves the E base so that the G-code E position reads the same under the new factor. With last
// 10, base 0 and the factor going from 1 to 2, the base becomes 10 - 10 / 1 * 2 = -10, and (10 +
// 10) / 2 is still 10.
void GCodeMove::SetExtrudeFactor(double f) {
  EnsurePositions(base_position_, 3);
  EnsurePositions(last_position_, 3);
  base_position_[3] = last_position_[3] - (last_position_[3] - base_position_[3]) / extrude_factor_ * f;
  extrude_factor_ = f;
}

// "position" is the last target with offsets included, while "gcode_position" has the base and
// extrude factor taken out. Both hold just the first four axes; "axis_map" gives the index of
// every letter G1 accepts.
value::Value GCodeMove::GetStatus(double) {
  value::Map axis_map;
  for (const auto& [letter, index] : axis_map_) axis_map.Set(letter, index);
  return value::Map{
      {"speed_factor", GetSpeedFactor()},
      {"speed", GetGcodeSpeed()},
      {"extrude_factor", extrude_factor_},
      {"absolute_coordinates", absolute_coord_},
      {"absolute_extrude", absolute_extrude_},
      {"homing_origin", kinematics::CoordValue(FirstFour(homing_position_))},
      {"position", kinematics::CoordValue(FirstFour(last_position_))},
      {"gcode_position", kinematics::CoordValue(GetGcodeCoord())},
      {"axis_map", value::Value(std::move(axis_map))},
  };
}

// Events.

common::Status GCodeMove::HandleReady() {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  toolhead_ = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  is_printer_ready_ = true;
  toolhead_layer_ = std::make_shared<ToolHeadLayer>(toolhead_);
  last_position_ = PositionWithTransform();
  return common::Ok();
}

void GCodeMove::HandleAnalyzeShutdown() {
  logging::Infof(
      "gcode state: absolute_coord=%v absolute_extrude=%v base_position=%s last_position=%s homing_position=%s "
      "speed_factor=%v extrude_factor=%v speed=%v",
      absolute_coord_, absolute_extrude_, ListText(base_position_), ListText(last_position_),
      ListText(homing_position_), speed_factor_, extrude_factor_, speed_);
}

// The new extruder starts with a factor of 1, dropping any M221 setting, and with its base at the
// current position, so the G-code E position reads 0.
void GCodeMove::HandleActivateExtruder() {
  ResetLastPosition();
  extrude_factor_ = 1.0;
  EnsurePositions(base_position_, 3);
  EnsurePositions(last_position_, 3);
  base_position_[3] = last_position_[3];
}

// For each homed axis the base returns to the offset in homing_position_. This discards what G92
// set on that axis but keeps SET_GCODE_OFFSET: with a Z offset of 0.2, the Z base is 0.2 again
// after homing. Axes that were not homed keep their base.
void GCodeMove::HandleHomeRailsEnd(std::span<const value::Value> args) {
  if (args.size() < 2) return;
  auto state = args[0].AsObject<homing::Homing>();
  if (!state) return;
  ResetLastPosition();
  for (int a : state->GetAxes()) {
    const auto i = static_cast<std::size_t>(a);
    if (a >= 0 && i < base_position_.size() && i < homing_position_.size()) base_position_[i] = homing_position_[i];
  }
}

// Rebuilds the letter table from the tool head's current axes. An axis's place in that list is its
// index in the position vectors, so skipping one without a usable letter must not renumber the
// ones after it.
void GCodeMove::UpdateExtraAxes() {
  std::map<std::string, int> axis_map{{"X", 0}, {"Y", 1}, {"Z", 2}, {"E", 3}};
  std::vector<toolhead::ExtraAxisPtr> extra;
  if (toolhead_) extra = toolhead_->GetExtraAxes();
  for (std::size_t i = 0; i < extra.size(); ++i) {
    auto* provider = dynamic_cast<AxisGcodeIDProvider*>(extra[i].get());
    if (provider == nullptr) continue;
    const auto id = provider->GetAxisGcodeId();
    // An id must be a single capital letter. F is refused because G1 reads it as the feed rate,
    // and N because G-code uses it for line numbers.
    if (!id || id->size() != 1 || (*id)[0] < 'A' || (*id)[0] > 'Z' || *id == "F" || *id == "N") continue;
    // emplace does not overwrite, so X, Y, Z and E keep their fixed indexes, and of two axes with
    // the same letter the first one wins.
    axis_map.emplace(*id, static_cast<int>(i));
  }
  SetAxisMap(std::move(axis_map));
  // Keeps at least four bases. A new axis starts with base 0, and the base of a removed one is
  // dropped.
  base_position_.resize(std::max<std::size_t>(4, extra.size()), 0.0);
  ResetLastPosition();
}

// axis_letters_ must be rebuilt together with axis_map_, since G1 reads only the former. It
// follows the map's key order, so E comes before X, Y and Z, and that is the order in which G1
// reports a bad number.
void GCodeMove::SetAxisMap(std::map<std::string, int> axis_map) {
  axis_map_ = std::move(axis_map);
  axis_letters_.clear();
  for (const auto& [letter, index] : axis_map_) {
    axis_letters_.push_back(AxisLetter{letter, static_cast<std::size_t>(index), letter == "E"});
  }
}

// Commands.

common::Status GCodeMove::CmdG1(gcode::GCodeCommand& gcmd) {
  // A number that is not finite is named as such; other text is no number at all.
  const auto unreadable = [&gcmd](std::string_view letter, std::string_view text) {
    if (gcode::ParseFloatSyntax(text)) return common::Fail(gcmd.NotFiniteError(letter));
    return common::Fail(gcmd.Errorf("Unable to parse move '%s'", gcmd.CommandlineView()));
  };
  // Every number is read and checked before anything changes: a refused line leaves the
  // G-code position and speed as they were (a NaN kept there would refuse every later
  // move and make the status unreadable).
  struct Given {
    const AxisLetter* axis;
    double value;
  };
  boost::container::small_vector<Given, 8> given;
  for (const AxisLetter& axis : axis_letters_) {
    const auto text = gcmd.GetView(axis.letter);
    if (!text) continue;
    // The number reader removes surrounding white space itself.
    double value = 0;
    if (!gcode::ParseFloatTo(*text, value)) return unreadable(axis.letter, *text);
    given.push_back({&axis, value});
  }
  // Without an F the previous speed stays in force.
  double speed = speed_;
  if (const auto text = gcmd.GetView("F")) {
    double f = 0;
    if (!gcode::ParseFloatTo(*text, f)) return unreadable("F", *text);
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
    if (!(f > 0)) return common::Fail(gcmd.Errorf("Invalid speed in '%s'", gcmd.CommandlineView()));
    speed = f * speed_factor_;
    // A finite feed rate whose speed is not (a huge F times the speed factor).
    if (!std::isfinite(speed)) return common::Fail(gcmd.NotFiniteError("F"));
  }
  // The new positions, each checked before any is kept: a finite number whose position
  // is not (a huge one plus the offset) would stay in the position and refuse every
  // later move.
  boost::container::small_vector<double, 8> positions;
  // The binding is a copy, so scaling `value` leaves `given` alone. Positions are pushed in the
  // order of `given`, which lets the loop that stores them pair the two by index.
  for (auto [axis, value] : given) {
    const std::size_t i = axis->index;
    EnsurePositions(last_position_, i);
    EnsurePositions(base_position_, i);
    bool absolute = absolute_coord_;
    if (axis->extrude) {
      // E is absolute only if both flags are set: G91 makes it relative even after M82, while M83
      // makes it relative even under G90.
      absolute = absolute_coord_ && absolute_extrude_;
      value *= extrude_factor_;
    }
    // With last 10 and base 2, a value of 5 gives 7 when absolute and 15 when relative. The base
    // does not enter a relative move, because last_position_ already includes it.
    const double position = absolute ? value + base_position_[i] : last_position_[i] + value;
    if (!std::isfinite(position)) return common::Fail(gcmd.NotFiniteError(axis->letter));
    positions.push_back(position);
  }
  // The target is stored before the move runs, so after a failed move last_position_ holds a place
  // the head may not have reached. The gcode:command_error handler rereads it from the chain.
  for (std::size_t k = 0; k < given.size(); ++k) last_position_[given[k].axis->index] = positions[k];
  speed_ = speed;
  return MoveWithTransform(last_position_, speed_);
}

common::Status GCodeMove::CmdG20(gcode::GCodeCommand& gcmd) {
  return common::Fail(gcmd.Errorf("Machine does not support G20 (inches) command"));
}
// Nothing to switch: millimetres are the only unit, as G20 is refused.
common::Status GCodeMove::CmdG21(gcode::GCodeCommand&) { return common::Ok(); }
common::Status GCodeMove::CmdM82(gcode::GCodeCommand&) {
  absolute_extrude_ = true;
  return common::Ok();
}
common::Status GCodeMove::CmdM83(gcode::GCodeCommand&) {
  absolute_extrude_ = false;
  return common::Ok();
}
common::Status GCodeMove::CmdG90(gcode::GCodeCommand&) {
  absolute_coord_ = true;
  return common::Ok();
}
common::Status GCodeMove::CmdG91(gcode::GCodeCommand&) {
  absolute_coord_ = false;
  return common::Ok();
}

// Makes the current position read as the given numbers by moving the base, without moving the
// head. At X 30, G92 X10 sets the base to 20, and a later absolute X15 goes to 35.
// homing_position_ is not touched, so homing brings the earlier offset back.
common::Status GCodeMove::CmdG92(gcode::GCodeCommand& gcmd) {
  std::optional<double> offsets[4];
  for (std::size_t i = 0; i < 4; ++i) offsets[i] = TRY(gcmd.GetFloatOptional(std::string(1, kAxisLetters[i])));
  bool any = false;
  EnsurePositions(base_position_, 3);
  EnsurePositions(last_position_, 3);
  double bases[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!offsets[i]) continue;
    // The E number is in G-code units and has to be scaled first: at E 50 with a factor of 2, G92
    // E10 gives base 30, and (50 - 30) / 2 reads 10.
    bases[i] = last_position_[i] - (i == 3 ? *offsets[i] * extrude_factor_ : *offsets[i]);
    if (!std::isfinite(bases[i])) return common::Fail(gcmd.NotFiniteError(std::string(1, kAxisLetters[i])));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!offsets[i]) continue;
    any = true;
    base_position_[i] = bases[i];
  }
  // A bare G92 zeroes all four axes: each base becomes the current position.
  if (!any) {
    EnsurePositions(base_position_, 3);
    EnsurePositions(last_position_, 3);
    for (std::size_t i = 0; i < 4; ++i) base_position_[i] = last_position_[i];
  }
  return common::Ok();
}

common::Status GCodeMove::CmdM220(gcode::GCodeCommand& gcmd) {
  // S is a percentage, and 6000 is 100 for the percent times 60 for minutes to seconds. S50 gives
  // 1/120, so a speed that came from F6000 drops from 100 to 50 at once, while the reported feed
  // rate stays 6000.
  const double value = TRY(gcmd.GetFloatDefault("S", 100.0, {gcode::Above(0.0)})) / 6000.0;
  const double speed = GetGcodeSpeed() * value;
  // A finite factor whose speed is not would leave every later move unreadable.
  if (!std::isfinite(speed)) return common::Fail(gcmd.NotFiniteError("S"));
  speed_ = speed;
  speed_factor_ = value;
  return common::Ok();
}

common::Status GCodeMove::CmdM221(gcode::GCodeCommand& gcmd) {
  const double value = TRY(gcmd.GetFloatDefault("S", 100.0, {gcode::Above(0.0)})) / 100.0;
  EnsurePositions(base_position_, 3);
  EnsurePositions(last_position_, 3);
  // The same formula as in SetExtrudeFactor, worked out beforehand because that method stores its
  // result without a check. The factor is stored as S / 100, so S95 becomes 0.95.
  const double base = last_position_[3] - (last_position_[3] - base_position_[3]) / extrude_factor_ * value;
  if (!std::isfinite(base)) return common::Fail(gcmd.NotFiniteError("S"));
  SetExtrudeFactor(value);
  return common::Ok();
}

// Sets the offsets kept in homing_position_ and shifts the bases by the difference, so a G92 base
// on the same axis survives. Going from Z 0.1 to Z=0.25 adds 0.15 to the Z base.
common::Status GCodeMove::CmdSET_GCODE_OFFSET(gcode::GCodeCommand& gcmd) {
  EnsurePositions(homing_position_, 3);
  EnsurePositions(base_position_, 3);
  // Every parameter is read, in the order its errors take precedence, before anything
  // changes: a refused one leaves the offsets as they were and moves nothing.
  std::optional<double> offsets[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string letter(1, kAxisLetters[i]);
    // An absolute value wins: when Z is given, Z_ADJUST is not even read. An adjustment is turned
    // into an absolute offset here, so the steps below handle both alike.
    if (const auto v = TRY(gcmd.GetFloatOptional(letter))) {
      offsets[i] = *v;
    } else if (const auto adj = TRY(gcmd.GetFloatOptional(letter + "_ADJUST"))) {
      offsets[i] = homing_position_[i] + *adj;
    }
  }
  const bool move = TRY(gcmd.GetIntDefault("MOVE", 0)) != 0;
  // MOVE_SPEED is passed to the move as it is, without the speed factor, and does not become the
  // speed of later moves.
  const double speed = move ? TRY(gcmd.GetFloatDefault("MOVE_SPEED", speed_, {gcode::Above(0.0)})) : speed_;
  // Every result is checked before anything changes: finite numbers may still add up to
  // an offset or a position that is not (Z_ADJUST=1e308 twice), which would stay there
  // and refuse every later move.
  EnsurePositions(last_position_, 3);
  double delta[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!offsets[i]) continue;
    delta[i] = *offsets[i] - homing_position_[i];
    if (!std::isfinite(*offsets[i]) || !std::isfinite(delta[i]) || !std::isfinite(base_position_[i] + delta[i]) ||
        (move && !std::isfinite(last_position_[i] + delta[i]))) {
      const std::string letter(1, kAxisLetters[i]);
      return common::Fail(gcmd.NotFiniteError(gcmd.GetView(letter) ? letter : letter + "_ADJUST"));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!offsets[i]) continue;
    base_position_[i] += delta[i];
    homing_position_[i] = *offsets[i];
  }
  if (!move) return common::Ok();
  // Moves the head by the same amount as the bases, so the G-code position does not change.
  // Without MOVE the head stays put, and the new offset shows in the next absolute move.
  for (std::size_t i = 0; i < 4; ++i) last_position_[i] += delta[i];
  return MoveWithTransform(last_position_, speed);
}

// Stores copies, so later moves do not alter a saved state. Saving under a name already in use
// replaces the earlier state.
common::Status GCodeMove::CmdSAVE_GCODE_STATE(gcode::GCodeCommand& gcmd) {
  const std::string name = gcmd.GetDefault("NAME", "default");
  saved_states_[name] = SavedState{absolute_coord_, absolute_extrude_, base_position_, last_position_,
                                   homing_position_, speed_,          speed_factor_,  extrude_factor_};
  return common::Ok();
}

// Brings back modes, offsets, speed and factors. Only the first four bases are restored; those of
// extra axes keep their present values.
common::Status GCodeMove::CmdRESTORE_GCODE_STATE(gcode::GCodeCommand& gcmd) {
  const std::string name = gcmd.GetDefault("NAME", "default");
  auto it = saved_states_.find(name);
  if (it == saved_states_.end()) return common::Fail(gcmd.Errorf("Unknown g-code state: %s", name));
  const SavedState& state = it->second;
  absolute_coord_ = state.AbsoluteCoord;
  absolute_extrude_ = state.AbsoluteExtrude;
  for (std::size_t i = 0; i < 4 && i < state.BasePosition.size(); ++i) {
    EnsurePositions(base_position_, i);
    base_position_[i] = state.BasePosition[i];
  }
  homing_position_ = state.HomingPosition;
  speed_ = state.Speed;
  speed_factor_ = state.SpeedFactor;
  extrude_factor_ = state.ExtrudeFactor;
  // The extruder stays where it is; its G-code position becomes the saved one.
  EnsurePositions(base_position_, 3);
  EnsurePositions(last_position_, 3);
  // Adds the distance the extruder has travelled since the save. With saved base 5 and saved last
  // 20, and last now 30, the base becomes 15: 30 - 15 equals the saved 20 - 5. This relies on the
  // saved base and extrude factor having been put back above.
  base_position_[3] += last_position_[3] - At(state.LastPosition, 3);
  // Without MOVE the head stays where it is, and just the offsets and modes take effect.
  if (TRY(gcmd.GetIntDefault("MOVE", 0)) == 0) return common::Ok();
  const double speed = TRY(gcmd.GetFloatDefault("MOVE_SPEED", speed_, {gcode::Above(0.0)}));
  // Only X, Y and Z return to the saved place; E stays, since its base has been adjusted instead.
  // The speed defaults to the one just restored.
  for (std::size_t i = 0; i < 3; ++i) last_position_[i] = At(state.LastPosition, i);
  return MoveWithTransform(last_position_, speed);
}

// Reports the G-code position, with base and extrude factor taken out. It may run before ready,
// when axes missing from the vectors print as 0.
common::Status GCodeMove::CmdM114(gcode::GCodeCommand&) {
  const gcode::Coord p = GetGcodeCoord();
  gcode_->RespondRaw(common::Sprintf("X:%.3f Y:%.3f Z:%.3f E:%.3f", p.x, p.y, p.z, p.e));
  return common::Ok();
}

// Shows the position at each stage, from the motor side up to the G-code side, so that a
// disagreement can be traced to one stage. It is registered to run when the printer is not ready,
// hence its own check for the tool head.
common::Status GCodeMove::CmdGET_POSITION(gcode::GCodeCommand& gcmd) {
  if (!toolhead_) return common::Fail(gcmd.Errorf("Printer not ready"));
  auto kin = toolhead_->GetKinematics();
  std::vector<std::string> mcu_parts, stepper_parts, kin_parts, th_parts, gcode_parts, base_parts, homing_parts;
  std::map<std::string, double> stepper_pos;
  for (const auto& s : kin->GetSteppers()) {
    mcu_parts.push_back(common::Sprintf("%s:%d", s->GetName(), s->GetMcuPosition()));
    const double pos = s->GetCommandedPosition();
    stepper_parts.push_back(common::Sprintf("%s:%.6f", s->GetName(), pos));
    stepper_pos[s->GetName()] = pos;
  }
  // Worked back from the commanded stepper positions, independently of the position the tool head
  // itself keeps, which follows on the next line of the report.
  const std::vector<double> kinpos = kin->CalcPosition(stepper_pos);
  for (std::size_t i = 0; i < 3 && i < kinpos.size(); ++i) {
    kin_parts.push_back(common::Sprintf("%c:%.6f", kAxisLetters[i], kinpos[i]));
  }
  const std::vector<double> thpos = toolhead_->GetPosition();
  for (std::size_t i = 0; i < 4 && i < thpos.size(); ++i) {
    th_parts.push_back(common::Sprintf("%c:%.6f", kAxisLetters[i], thpos[i]));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // The "gcode" line prints last_position_ with the base still included, so it differs from what
    // M114 reports by the base and the extrude factor.
    if (i < last_position_.size()) gcode_parts.push_back(common::Sprintf("%c:%.6f", kAxisLetters[i], last_position_[i]));
    if (i < base_position_.size()) base_parts.push_back(common::Sprintf("%c:%.6f", kAxisLetters[i], base_position_[i]));
    if (i < 3 && i < homing_position_.size()) {
      homing_parts.push_back(common::Sprintf("%c:%.6f", kAxisLetters[i], homing_position_[i]));
    }
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += " ";
      out += p;
    }
    return out;
  };
  gcmd.RespondInfo(common::Sprintf(
      "mcu: %s\nstepper: %s\nkinematic: %s\ntoolhead: %s\ngcode: %s\ngcode base: %s\ngcode homing: %s",
      join(mcu_parts), join(stepper_parts), join(kin_parts), join(th_parts), join(gcode_parts), join(base_parts),
      join(homing_parts)));
  return common::Ok();
}

void Register() {
  printer::RegisterModule("gcode_move",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            // TRY unwraps the pointer to GCodeMove so that it can
                                            // convert to the general object pointer this function
                                            // returns; a failure in New is passed on.
                                            return TRY(GCodeMove::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::gcode_move
