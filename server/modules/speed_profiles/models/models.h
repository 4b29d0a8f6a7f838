// The records of the speed-profiles module that it and its callers share: the full
// profile (a speed for each of 34 line classes of a slicer job), the short profile of
// five groups, the expansion of one into the other and back, and the request records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::speed_profiles {

inline constexpr char kName[] = "speed-profiles";

// The speeds of one tool for every line class, in mm/s.
struct SpeedProfile {
  std::int32_t Inset0 = 0;
  std::int32_t Inset1 = 0;
  std::int32_t Insetx = 0;
  std::int32_t BridgeInset0 = 0;
  std::int32_t BridgeInset1 = 0;
  std::int32_t BridgeInsetx = 0;
  std::int32_t BridgeSkin1 = 0;
  std::int32_t BridgeSkin2 = 0;
  std::int32_t BridgeSkin3 = 0;
  std::int32_t Skin = 0;
  std::int32_t Roofing = 0;
  std::int32_t Infill = 0;
  std::int32_t Ironing = 0;
  std::int32_t PerimeterGap = 0;
  std::int32_t RaftBase = 0;
  std::int32_t RaftInterface = 0;
  std::int32_t RaftSurface = 0;
  std::int32_t ExtruderTravel = 0;
  std::int32_t ExtruderSkirtBrim = 0;
  std::int32_t ExtruderPrimeTower = 0;
  std::int32_t SupportRoof = 0;
  std::int32_t SupportInfill = 0;
  std::int32_t SupportBottom = 0;
  std::int32_t SupportUnderRoof = 0;
  std::int32_t SupportAboveBottom = 0;
  std::int32_t MoveRetraction = 0;
  std::int32_t Flooring = 0;
  std::int32_t Inset0SeamCrossStart = 0;
  std::int32_t Inset0SeamCrossFinish = 0;
  std::int32_t Unused = 0;
  std::int32_t SupportIroning = 0;
  std::int32_t SupportRoofTop = 0;
  std::int32_t SupportBottomFloor = 0;
  std::int32_t RaftIroning = 0;
  bool operator==(const SpeedProfile&) const = default;
};

// The five groups the touchscreen offers: outer surface, inner surface, support,
// travel and infill.
struct SpeedProfileShort {
  std::int32_t Perimeter = 0;
  std::int32_t Loop = 0;
  std::int32_t Support = 0;
  std::int32_t Travel = 0;
  std::int32_t Infill = 0;
  bool operator==(const SpeedProfileShort&) const = default;
};

enum class SpeedGroup { kPerimeter, kLoop, kSupport, kTravel, kInfill };

// One line class: its JSON key, the group that fills it on expansion, its field.
struct SpeedKey {
  std::string_view key;
  SpeedGroup group;
  std::int32_t SpeedProfile::*field;
};
inline constexpr std::size_t kSpeedKeyCount = 34;
const std::array<SpeedKey, kSpeedKeyCount>& SpeedKeys();
// The short profile's key of a group ("perimeter", ...).
std::string_view GroupKey(SpeedGroup group);
std::int32_t GroupValue(const SpeedProfileShort& p, SpeedGroup group);

// Every key at its group's speed.
SpeedProfile Expand(const SpeedProfileShort& p);
// Each group from its representative key: inset0, insetx, raft_interface,
// extruder_travel, infill.
SpeedProfileShort Project(const SpeedProfile& p);

// JSON keys as the table names them; reading is lenient (missing keys stay 0, numbers
// are truncated toward zero).
void to_json(common::Json& j, const SpeedProfile& p);
void from_json(const common::Json& j, SpeedProfile& p);
void to_json(common::Json& j, const SpeedProfileShort& p);
void from_json(const common::Json& j, SpeedProfileShort& p);

// The reply of the read routes: the resolved file of the profile and the profile in
// the route's form.
template <typename P>
struct WebSpeedProfileOf {
  std::string path;
  P speed_profile_any;
  JSON_RECORD(WebSpeedProfileOf, path, speed_profile_any)
};
using WebSpeedProfile = WebSpeedProfileOf<SpeedProfile>;
using WebSpeedProfileShort = WebSpeedProfileOf<SpeedProfileShort>;

struct ValidationLimits {
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  bool Required = false;
  bool operator==(const ValidationLimits&) const = default;
  JSON_RECORD(ValidationLimits, Minimum, Maximum, Required)
};
using FieldValidationLimits = std::map<std::string, ValidationLimits>;

// ---- Request records -------------------------------------------------------------------

struct GetProfile {
  std::string path;
  JSON_RECORD(GetProfile, path)
};
struct DeleteProfile {
  std::string path;
  JSON_RECORD(DeleteProfile, path)
};
struct GetToolProfile {
  std::uint8_t tool_id = 0;
  JSON_RECORD(GetToolProfile, tool_id)
};
struct SetToolProfile {
  std::string path;
  std::uint8_t tool_id = 0;
  JSON_RECORD(SetToolProfile, path, tool_id)
};
// `data` is the profile's JSON text, carried as Base64.
struct CreateProfileRequest {
  std::string path;
  std::optional<std::string> data;
};
void to_json(common::Json& j, const CreateProfileRequest& r);

}  // namespace varnod::modules::speed_profiles
