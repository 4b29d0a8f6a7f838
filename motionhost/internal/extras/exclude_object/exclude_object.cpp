/*
 * Keeps a list of known objects and a list of excluded names, and acts as a move transform between
 * the G-code coordinates and the next move layer. Commands edit the lists and the current object;
 * Move reads them and either swallows a move in IgnoreMove or passes it on shifted in NormalMove.
 * Both share a per-extruder offset vector: the next layer's position is the caller's position
 * minus the offsets, and GetPosition adds them back. Excluding a name installs the transform with
 * fresh bookkeeping, and ResetFile takes it out again; either step is skipped while a tuning tower
 * is active.
 */
#include "motionhost/internal/extras/exclude_object/exclude_object.h"

#include <algorithm>

#include "common/json.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/tuning_tower/tuning_tower.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::exclude_object {
namespace {

constexpr std::size_t kE = 3;  // the extruder's index in a position

// Serves as lookup key and as sort projection, so a definition without a text name yields an empty
// string instead of failing.
std::string NameOf(const value::Map& def) {
  const value::Value* v = def.Find("name");
  return v != nullptr && v->IsText() ? v->AsText() : "";
}

// JSON numbers as doubles, recursively.
value::Value Doubles(const value::Value& v) {
  // Outlines written as 10 or 10.0 thus reach the status as one number type; whatever is no
  // integer, list or map passes through unchanged.
  if (v.IsInt()) return value::Value(static_cast<double>(v.AsInt()));
  if (v.IsList()) {
    value::List out;
    for (const auto& item : v.AsList()) out.push_back(Doubles(item));
    return value::Value(std::move(out));
  }
  if (v.IsMap()) {
    value::Map out;
    for (const auto& [k, item] : v.AsMap()) out.Set(k, Doubles(item));
    return value::Value(std::move(out));
  }
  return v;
}

void Extend(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

// Rebuilds maps at every depth with their keys in byte order, so "HEIGHT" comes before "center".
// The JSON listing then does not depend on the order in which parameters were given.
value::Value SortedKeys(const value::Value& v) {
  if (v.IsList()) {
    value::List out;
    for (const auto& item : v.AsList()) out.push_back(SortedKeys(item));
    return value::Value(std::move(out));
  }
  if (!v.IsMap()) return v;
  std::vector<std::pair<std::string, value::Value>> items(v.AsMap().begin(), v.AsMap().end());
  std::ranges::stable_sort(items, {}, &std::pair<std::string, value::Value>::first);
  value::Map out;
  for (auto& [k, item] : items) out.Set(k, SortedKeys(item));
  return value::Value(std::move(out));
}

}  // namespace

common::Result<std::shared_ptr<ExcludeObject>> ExcludeObject::New(const configfile::ConfigWrapper& config) {
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<ExcludeObject> eo(new ExcludeObject());
  eo->printer_ = config.GetPrinter();
  eo->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(eo->printer_->LookupObject("gcode")));
  if (!eo->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(TRY(eo->printer_->LoadObject(config, "gcode_move")));
  if (!gm) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  eo->gcode_move_ = gm;
  // The callbacks below capture only this weak pointer, so a registration does not keep the object
  // alive and a late call finds it gone.
  std::weak_ptr<ExcludeObject> weak = eo;
  eo->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return common::Result<value::Value>(std::in_place);
    // Looked up at connect, so New does not need the tool head to exist yet.
    auto obj = TRY(self->printer_->LookupObject("toolhead"));
    auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
    if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
    self->toolhead_ = th;
    return common::Result<value::Value>(std::in_place);
  });
  eo->printer_->RegisterEventHandler("virtual_sdcard:reset_file",
                                     [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                       if (auto self = weak.lock()) self->ResetFile();
                                       return common::Result<value::Value>(std::in_place);
                                     });
  // Turns a member function into a command handler; once the object is gone the command succeeds
  // and does nothing.
  auto bind = [weak](common::Status (ExcludeObject::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(eo->gcode_->RegisterCommand("EXCLUDE_OBJECT_START", bind(&ExcludeObject::CmdExcludeObjectStart),
                                              {gcode::Desc("Marks the beginning the current object as labeled")}));
  RETURN_IF_ERROR(eo->gcode_->RegisterCommand("EXCLUDE_OBJECT_END", bind(&ExcludeObject::CmdExcludeObjectEnd),
                                              {gcode::Desc("Marks the end the current object")}));
  RETURN_IF_ERROR(eo->gcode_->RegisterCommand("EXCLUDE_OBJECT", bind(&ExcludeObject::CmdExcludeObject),
                                              {gcode::Desc("Cancel moves inside a specified objects")}));
  RETURN_IF_ERROR(eo->gcode_->RegisterCommand("EXCLUDE_OBJECT_DEFINE", bind(&ExcludeObject::CmdExcludeObjectDefine),
                                              {gcode::Desc("Provides a summary of an object")}));
  return eo;
}

value::Value ExcludeObject::GetStatus(double /*eventtime*/) {
  value::List objects;
  for (const value::Map& def : objects_) objects.push_back(value::Value(def));
  value::List excluded;
  for (const std::string& name : excluded_objects_) excluded.push_back(value::Value(name));
  return value::Map{{"objects", std::move(objects)},
                    {"excluded_objects", std::move(excluded)},
                    {"current_object", current_object_.empty() ? value::Value() : value::Value(current_object_)}};
}

bool ExcludeObject::TuningTowerActive() const {
  // Asked anew on each call. A missing tuning tower gives a null pointer, which counts as
  // inactive.
  auto tt = std::dynamic_pointer_cast<tuning_tower::TuningTower>(printer_->LookupObjectDefault("tuning_tower", nullptr));
  return tt && tt->IsActive();
}

// Clearing the current object also matters when UnregisterTransform has to leave the transform
// installed: without a current object, Move drops nothing.
void ExcludeObject::ResetFile() {
  objects_.clear();
  excluded_objects_.clear();
  current_object_.clear();
  in_excluded_region_ = false;
  UnregisterTransform();
}

void ExcludeObject::RegisterTransform() {
  // A set next_transform_ means already installed. Registering twice would make this object its
  // own next layer and wipe the offsets in the middle of a print.
  if (next_transform_) return;
  if (TuningTowerActive()) {
    logging::Infof("The ExcludeObject move transform is not being loaded due to Tuning tower being Active");
    return;
  }
  auto gm = gcode_move_.lock();
  if (!gm) return;
  auto replaced = gm->SetMoveTransform(shared_from_this(), true);
  if (!replaced) {
    logging::Errorf("%s", replaced.error().Message());
    return;
  }
  // From here on the order counts: GetPosition needs next_transform_ set and the old offsets
  // cleared to read the real position, and the two copies after it start both histories from that
  // position.
  next_transform_ = *replaced;
  extrusion_offsets_.clear();
  max_position_extruded_ = max_position_excluded_ = extruder_adj_ = 0;
  initial_extrusion_moves_ = 5;
  last_position_ = last_position_extruded_ = last_position_excluded_ = {0, 0, 0, 0};
  GetPosition();
  last_position_extruded_ = last_position_;
  last_position_excluded_ = last_position_;
}

void ExcludeObject::UnregisterTransform() {
  if (!next_transform_) return;
  if (TuningTowerActive()) {
    logging::Errorf(
        "The Exclude Object move transform was not unregistered because it is not at the head of the transform "
        "chain.");
    return;
  }
  if (auto gm = gcode_move_.lock()) {
    // The saved next layer goes back to the head of the chain. The pointer is cleared only after
    // it has been handed over, and being null is what lets a later exclusion install the transform
    // again.
    if (auto st = gm->SetMoveTransform(next_transform_, true); !st) logging::Errorf("%s", st.error().Message());
    next_transform_.reset();
    gm->ResetLastPosition();
  } else {
    next_transform_.reset();
  }
}

// Offsets are kept per extruder name, so the filament dropped on one tool does not shift another.
// Without a tool head or extruder the empty name is the key. The reference stays valid while other
// extruders are added, as std::map does not move its elements, but not past the clear in
// RegisterTransform.
std::vector<double>& ExcludeObject::GetExtrusionOffsets(std::size_t n) {
  std::string key;
  if (auto th = toolhead_.lock()) {
    if (auto extruder = th->GetExtruder()) key = extruder->GetName();
  }
  std::vector<double>& offsets = extrusion_offsets_[key];
  Extend(offsets, n);
  return offsets;
}

std::vector<double> ExcludeObject::GetPosition() {
  if (next_transform_) {
    const std::vector<double> pos = next_transform_->GetPosition();
    const std::vector<double>& offsets = GetExtrusionOffsets(pos.size());
    Extend(last_position_, pos.size());
    // Gives the position the caller believes in: if the tool waits at X5 after drops up to X60,
    // the offset is 55 and the result is 60.
    for (std::size_t i = 0; i < pos.size(); ++i) last_position_[i] = pos[i] + offsets[i];
  }
  return last_position_;
}

common::Status ExcludeObject::Move(const std::vector<double>& newpos, double speed) {
  const std::size_t n = newpos.size();
  for (auto* v : {&last_position_, &last_position_extruded_, &last_position_excluded_}) Extend(*v, n);
  // Dropping waits until five extruding moves have passed since installation, even inside an
  // excluded object; the count falls in NormalMove.
  const bool excluded = initial_extrusion_moves_ == 0 && !current_object_.empty() &&
                        std::ranges::find(excluded_objects_, current_object_) != excluded_objects_.end();
  if (excluded) {
    in_excluded_region_ = true;
    IgnoreMove(newpos);
    return common::Ok();
  }
  // Runs once, on the first printed move after a dropped stretch. If the dropped moves peaked at
  // E7 and ended at E6.5 while printing stopped unretracted at E5, the adjustment is (7 - 6.5) -
  // (5 - 5) = 0.5.
  if (in_excluded_region_) {
    in_excluded_region_ = false;
    // The difference between the retraction in force at the end of the dropped moves
    // and at the end of the printed ones.
    extruder_adj_ = (max_position_excluded_ - last_position_excluded_[kE]) -
                    (max_position_extruded_ - last_position_extruded_[kE]);
  }
  return NormalMove(newpos, speed);
}

void ExcludeObject::IgnoreMove(const std::vector<double>& newpos) {
  std::vector<double>& offsets = GetExtrusionOffsets(newpos.size());
  for (std::size_t i = 0; i < newpos.size(); ++i) {
    if (i == kE) {
      // Extrusion adds up step by step, on top of what earlier dropped stretches left: E5 to 6, 7
      // and 6.5 gives 1 + 1 - 0.5 = 1.5. The other axes are measured afresh from the last printed
      // position, so repeated drops do not accumulate there.
      offsets[i] += newpos[i] - last_position_[i];
    } else {
      offsets[i] = newpos[i] - last_position_extruded_[i];
    }
  }
  // Must follow the loop, which needs the previous E.
  last_position_ = newpos;
  last_position_excluded_ = newpos;
  if (newpos.size() > kE) max_position_excluded_ = std::max(max_position_excluded_, newpos[kE]);
}

common::Status ExcludeObject::NormalMove(const std::vector<double>& newpos, double speed) {
  std::vector<double>& offsets = GetExtrusionOffsets(newpos.size());
  const bool has_e = newpos.size() > kE;
  // Compares with the previous position, so it has to come before last_position_ is overwritten.
  // Travel moves do not count.
  if (initial_extrusion_moves_ > 0 && has_e && newpos[kE] != last_position_[kE]) --initial_extrusion_moves_;
  last_position_ = newpos;
  last_position_extruded_ = newpos;
  if (has_e) max_position_extruded_ = std::max(max_position_extruded_, newpos[kE]);
  const bool xy_moved = newpos.size() > 1 && (newpos[0] != last_position_excluded_[0] ||
                                              newpos[1] != last_position_excluded_[1]);
  // The first real XY travel ends the shift, as the tool can go straight to the new point. Until
  // then the offsets stay, so a move of E alone happens where the last printed move ended and not
  // over the excluded object.
  if ((offsets[0] != 0 || offsets[1] != 0) && xy_moved) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (i != kE) offsets[i] = 0;
    }
    if (has_e) offsets[kE] += extruder_adj_;
    extruder_adj_ = 0;
  }
  // Covers a Z move without XY travel; the branch above has already cleared Z otherwise.
  if (newpos.size() > 2 && offsets[2] != 0 && newpos[2] != last_position_excluded_[2]) offsets[2] = 0;
  // Covers an extruder move that comes before any XY travel. The adjustment was zeroed if the
  // branch above used it, so it is never applied twice.
  if (extruder_adj_ != 0 && has_e && newpos[kE] != last_position_excluded_[kE]) {
    offsets[kE] += extruder_adj_;
    extruder_adj_ = 0;
  }
  std::vector<double> tx(newpos.size());
  // With an E offset of 1.5 + 0.5 = 2, a travel at E6.5 goes out as E4.5 and a following E7.5 as
  // E5.5, one millimetre of filament as commanded.
  for (std::size_t i = 0; i < newpos.size(); ++i) tx[i] = newpos[i] - offsets[i];
  // A refused move (out of range, say) is the command's failure, as it would be
  // without exclusion.
  return next_transform_->Move(tx, speed);
}

void ExcludeObject::AddObjectDefinition(value::Map definition) {
  objects_.push_back(std::move(definition));
  // Duplicate names are kept; the stable sort leaves them in the order they were defined.
  std::ranges::stable_sort(objects_, {}, NameOf);
}

void ExcludeObject::ExcludeName(const std::string& name) {
  // Comes before the duplicate check, so repeating the exclusion of the current object retries an
  // installation that a tuning tower had prevented.
  RegisterTransform();
  gcode_->RespondInfo("Excluding object " + name);
  if (std::ranges::find(excluded_objects_, name) != excluded_objects_.end()) return;
  excluded_objects_.push_back(name);
  std::ranges::stable_sort(excluded_objects_);
}

void ExcludeObject::UnexcludeName(const std::string& name) {
  gcode_->RespondInfo("Unexcluding object " + name);
  // The transform stays installed even when the list becomes empty, since offsets may still be in
  // force.
  std::erase(excluded_objects_, name);
}

common::Status ExcludeObject::CmdExcludeObjectStart(gcode::GCodeCommand& gcmd) {
  const std::string name = gcode::ToUpper(TRY(gcmd.Get("NAME")));
  // Names are compared in upper case. An object that was never defined gets an entry holding just
  // its name.
  if (std::ranges::none_of(objects_, [&](const value::Map& d) { return NameOf(d) == name; })) {
    AddObjectDefinition(value::Map{{"name", name}});
  }
  current_object_ = name;
  return common::Ok();
}

common::Status ExcludeObject::CmdExcludeObjectEnd(gcode::GCodeCommand& gcmd) {
  if (current_object_.empty() && next_transform_) {
    gcmd.RespondInfo("EXCLUDE_OBJECT_END called, but no object is currently active");
    return common::Ok();
  }
  if (auto name = gcmd.GetOptional("NAME")) {
    const std::string upper = gcode::ToUpper(*name);
    if (upper != current_object_) {
      gcmd.RespondInfo("EXCLUDE_OBJECT_END NAME=" + upper + " does not match the current object NAME=" +
                       (current_object_.empty() ? std::string("<nil>") : current_object_));
    }
  }
  // Ends the current object even when NAME did not match; the mismatch is only reported.
  current_object_.clear();
  return common::Ok();
}

common::Status ExcludeObject::CmdExcludeObject(gcode::GCodeCommand& gcmd) {
  const std::string name = gcode::ToUpper(gcmd.GetDefault("NAME", ""));
  // RESET wins over NAME, NAME over CURRENT, and with none of them the list is printed. Only the
  // presence of RESET and CURRENT is tested, not their value.
  if (gcmd.GetOptional("RESET")) {
    if (!name.empty()) {
      UnexcludeName(name);
    } else {
      excluded_objects_ = {};
    }
  } else if (!name.empty()) {
    if (std::ranges::find(excluded_objects_, name) == excluded_objects_.end()) ExcludeName(name);
  } else if (gcmd.GetOptional("CURRENT")) {
    if (current_object_.empty()) return common::Fail(gcmd.Errorf("There is no current object to cancel"));
    ExcludeName(current_object_);
  } else {
    std::string list;
    for (const std::string& n : excluded_objects_) list += (list.empty() ? "" : " ") + n;
    gcmd.RespondInfo("Excluded objects: " + list);
  }
  return common::Ok();
}

common::Status ExcludeObject::CmdExcludeObjectDefine(gcode::GCodeCommand& gcmd) {
  const std::string name = gcode::ToUpper(gcmd.GetDefault("NAME", ""));
  // Checked before NAME, so RESET together with a name still clears everything and defines
  // nothing.
  if (gcmd.GetOptional("RESET")) {
    ResetFile();
    return common::Ok();
  }
  if (!name.empty()) {
    value::Map def{{"name", name}};
    for (const auto& [key, text] : gcmd.GetCommandParameters()) {
      // Other parameters are stored as plain text, so HEIGHT=3 appears in the status as "3".
      if (key != "NAME" && key != "CENTER" && key != "POLYGON") def.Set(key, text);
    }
    if (auto center = gcmd.GetOptional("CENTER")) {
      // Brackets turn "15,12.5" into the JSON array [15,12.5]. One element that is no number makes
      // the whole command fail, before anything is added to the list.
      auto json = common::JsonParse("[" + *center + "]");
      bool numbers = json.has_value() && json->is_array();
      value::List pos;
      if (numbers) {
        for (const auto& item : *json) {
          numbers = numbers && item.is_number();
          if (numbers) pos.push_back(value::Value(item.get<double>()));
        }
      }
      if (!numbers) return common::Fail(gcmd.Errorf("Unable to parse CENTER as a literal"));
      def.Set("center", std::move(pos));
    }
    if (auto polygon = gcmd.GetOptional("POLYGON")) {
      auto json = common::JsonParse(*polygon);
      if (!json) return common::Fail(gcmd.Errorf("Unable to parse POLYGON as a literal"));
      def.Set("polygon", Doubles(value::FromJson(*json)));
    }
    AddObjectDefinition(std::move(def));
    return common::Ok();
  }
  std::string text;
  if (gcmd.GetOptional("JSON")) {
    value::List defs;
    for (const value::Map& d : objects_) defs.push_back(SortedKeys(value::Value(d)));
    text = common::JsonMarshal(value::ToJson(value::Value(std::move(defs))), false).value_or("");
  } else {
    for (const value::Map& d : objects_) text += (text.empty() ? "" : " ") + NameOf(d);
  }
  gcmd.RespondInfo("Known objects: " + text);
  return common::Ok();
}

void Register() {
  // Fills only the first factory slot, for the plain section; the null one is for named sections.
  printer::RegisterModule("exclude_object",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(ExcludeObject::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::exclude_object
