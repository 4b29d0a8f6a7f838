#include "server/modules/speed_profiles/models/models.h"

#include <cmath>

#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::speed_profiles {

namespace {

using G = SpeedGroup;
using P = SpeedProfile;

constexpr std::array<SpeedKey, kSpeedKeyCount> kKeys{{
    {"inset0", G::kPerimeter, &P::Inset0},
    {"inset1", G::kPerimeter, &P::Inset1},
    {"insetx", G::kLoop, &P::Insetx},
    {"bridge_inset0", G::kPerimeter, &P::BridgeInset0},
    {"bridge_inset1", G::kPerimeter, &P::BridgeInset1},
    {"bridge_insetx", G::kLoop, &P::BridgeInsetx},
    {"bridge_skin1", G::kPerimeter, &P::BridgeSkin1},
    {"bridge_skin2", G::kPerimeter, &P::BridgeSkin2},
    {"bridge_skin3", G::kPerimeter, &P::BridgeSkin3},
    {"skin", G::kLoop, &P::Skin},
    {"roofing", G::kPerimeter, &P::Roofing},
    {"infill", G::kInfill, &P::Infill},
    {"ironing", G::kPerimeter, &P::Ironing},
    {"perimeter_gap", G::kPerimeter, &P::PerimeterGap},
    {"raft_base", G::kSupport, &P::RaftBase},
    {"raft_interface", G::kSupport, &P::RaftInterface},
    {"raft_surface", G::kSupport, &P::RaftSurface},
    {"extruder_travel", G::kTravel, &P::ExtruderTravel},
    {"extruder_skirt_brim", G::kLoop, &P::ExtruderSkirtBrim},
    {"extruder_prime_tower", G::kSupport, &P::ExtruderPrimeTower},
    {"support_roof", G::kSupport, &P::SupportRoof},
    {"support_infill", G::kSupport, &P::SupportInfill},
    {"support_bottom", G::kSupport, &P::SupportBottom},
    {"support_under_roof", G::kSupport, &P::SupportUnderRoof},
    {"support_above_bottom", G::kSupport, &P::SupportAboveBottom},
    {"move_retraction", G::kTravel, &P::MoveRetraction},
    {"flooring", G::kPerimeter, &P::Flooring},
    {"inset0_seam_cross_start", G::kPerimeter, &P::Inset0SeamCrossStart},
    {"inset0_seam_cross_finish", G::kPerimeter, &P::Inset0SeamCrossFinish},
    {"unused", G::kLoop, &P::Unused},
    {"support_ironing", G::kLoop, &P::SupportIroning},
    {"support_roof_top", G::kLoop, &P::SupportRoofTop},
    {"support_bottom_floor", G::kLoop, &P::SupportBottomFloor},
    {"raft_ironing", G::kLoop, &P::RaftIroning},
}};

constexpr std::array<std::pair<SpeedGroup, std::int32_t SpeedProfileShort::*>, 5> kGroups{{
    {G::kPerimeter, &SpeedProfileShort::Perimeter},
    {G::kLoop, &SpeedProfileShort::Loop},
    {G::kSupport, &SpeedProfileShort::Support},
    {G::kTravel, &SpeedProfileShort::Travel},
    {G::kInfill, &SpeedProfileShort::Infill},
}};

// A speed as stored: a number truncated toward zero; anything else reads as 0.
std::int32_t SpeedOf(const common::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = std::trunc(it->get<double>());
  if (v < -2147483648.0 || v > 2147483647.0) return 0;
  return static_cast<std::int32_t>(v);
}

}  // namespace

const std::array<SpeedKey, kSpeedKeyCount>& SpeedKeys() { return kKeys; }

std::string_view GroupKey(SpeedGroup group) {
  switch (group) {
    case G::kPerimeter: return "perimeter";
    case G::kLoop: return "loop";
    case G::kSupport: return "support";
    case G::kTravel: return "travel";
    case G::kInfill: return "infill";
  }
  return "";
}

std::int32_t GroupValue(const SpeedProfileShort& p, SpeedGroup group) {
  for (const auto& [g, field] : kGroups) {
    if (g == group) return p.*field;
  }
  return 0;
}

SpeedProfile Expand(const SpeedProfileShort& s) {
  SpeedProfile p;
  for (const SpeedKey& k : kKeys) p.*(k.field) = GroupValue(s, k.group);
  return p;
}

SpeedProfileShort Project(const SpeedProfile& p) {
  return {p.Inset0, p.Insetx, p.RaftInterface, p.ExtruderTravel, p.Infill};
}

void to_json(common::Json& j, const SpeedProfile& p) {
  j = common::Json::object();
  for (const SpeedKey& k : kKeys) j[std::string(k.key)] = p.*(k.field);
}

void from_json(const common::Json& j, SpeedProfile& p) {
  for (const SpeedKey& k : kKeys) p.*(k.field) = SpeedOf(j, k.key);
}

void to_json(common::Json& j, const SpeedProfileShort& p) {
  j = common::Json::object();
  for (const auto& [group, field] : kGroups) j[std::string(GroupKey(group))] = p.*field;
}

void from_json(const common::Json& j, SpeedProfileShort& p) {
  for (const auto& [group, field] : kGroups) p.*field = SpeedOf(j, GroupKey(group));
}

void to_json(common::Json& j, const CreateProfileRequest& r) {
  j = common::Json{{"path", r.path}};
  if (r.data) {
    j["data"] = fs_rw::EncodeBase64(*r.data);
  } else {
    j["data"] = nullptr;
  }
}

}  // namespace varnod::modules::speed_profiles
