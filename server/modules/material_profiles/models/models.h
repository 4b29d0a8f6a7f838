// The records of the material-profiles module that it and its callers share: the
// material profile itself, the profile as the API hands it out, the schema's limits and
// the request records of the routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::material_profiles {

inline constexpr char kName[] = "material-profiles";

// A value of a profile member that its field cannot hold.
inline constexpr common::ErrorKind kProfileDecodeError{"material profile decode"};

// The process parameters of one filament. One JSON object per file, each key exactly
// the field name; written in this order.
struct Profile {
  std::int32_t Version = 0;
  std::string Name;
  std::string GUID;
  std::int32_t ExtruderTemp = 0;
  std::int32_t FlExtruderTemp = 0;
  std::int32_t TableTemp = 0;
  std::int32_t FlTableTemp = 0;
  std::int32_t ExtractMaterialTemp = 0;
  std::int32_t ChamberTemp = 0;
  std::int32_t RadiatorMaxTemp = 0;
  std::int32_t IdleTemp = 0;
  std::int32_t FanModelCoolingPrc = 0;
  std::int32_t FanInflowPrc = 0;
  std::int32_t FanCirculationPrc = 0;
  std::int32_t IdleTime = 0;
  std::int32_t MinLayerTime = 0;
  double FlowMultiplier = 0;
  double FirstLayerHeightMultiplier = 0;
  double RetractionLength = 0;
  double UnretractionLength = 0;
  std::int32_t RetractionSpeed = 0;
  double FilamentPushOnClearLength = 0;
  double FilamentReturnLength = 0;
  std::int32_t ExtractMaterialSpeed = 0;
  double ZHopMm = 0;
  std::int32_t RequiredHeaterType = 0;
  std::int32_t DryingTemp = 0;
  std::int32_t DryingTime = 0;
  std::int32_t AfterDryingTemp = 0;
  std::uint16_t Flag = 0;
  std::string VendorRfid;
  double PressureAdvance = 0;
  bool FanOuterOnly = false;
  double BridgeSpeed = 0;
  double BridgeFanPrc = 0;

  bool operator==(const Profile&) const = default;
};

// Bit 0 of Flag: a built-in profile. Bit 1: a soluble support material.
inline constexpr std::uint16_t kFlagBuiltIn = 1;
inline constexpr std::uint16_t kFlagSoluble = 2;

// How integer fields read numbers.
enum class IntegerNumbers {
  // Only an integer literal: the rule of a profile text as a client sent it.
  kLiteral,
  // Any number without a fractional part: the rule of a map whose numbers are doubles.
  kWhole,
};

// Reads a profile from a JSON object. Keys match field names exactly or, failing that,
// without regard to letter case; keys that name no field and null values are skipped.
// A value of the wrong type or out of its field's range is kProfileDecodeError.
common::Result<Profile> DecodeProfile(const common::Json& object, IntegerNumbers numbers);

// All 35 keys in declared order.
void to_json(common::Json& j, const Profile& p);
// Reads leniently (kWhole); a bad value throws.
void from_json(const common::Json& j, Profile& p);

// The profile as the API hands it out: the real path of its file (links resolved) and
// the profile.
struct ProfileWithAdditionalData {
  std::string path;
  Profile profile;
  JSON_RECORD(ProfileWithAdditionalData, path, profile)
};

// What the schema says of one key.
struct ValidationLimits {
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<std::int64_t> MinLength;
  std::optional<std::int64_t> MaxLength;
  bool Required = false;
  bool operator==(const ValidationLimits&) const = default;
  JSON_RECORD(ValidationLimits, Minimum, Maximum, MinLength, MaxLength, Required)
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

// `data` is the profile's JSON text, carried as Base64.
struct CreateProfileRequest {
  std::string path;
  std::string name;
  std::optional<std::string> data;
};
void to_json(common::Json& j, const CreateProfileRequest& r);

struct GetToolProfile {
  std::uint8_t tool_id = 0;
  JSON_RECORD(GetToolProfile, tool_id)
};
struct CreateTempToolProfile {
  std::uint8_t tool_id = 0;
  JSON_RECORD(CreateTempToolProfile, tool_id)
};
struct DeleteTempToolProfile {
  std::uint8_t tool_id = 0;
  JSON_RECORD(DeleteTempToolProfile, tool_id)
};
struct CommitTempToolProfile {
  std::uint8_t tool_id = 0;
  JSON_RECORD(CommitTempToolProfile, tool_id)
};
struct SetToolProfile {
  std::string path;
  std::uint8_t tool_id = 0;
  JSON_RECORD(SetToolProfile, path, tool_id)
};
struct SaveTempToolProfileAs {
  std::string path;
  std::uint8_t tool_id = 0;
  JSON_RECORD(SaveTempToolProfileAs, path, tool_id)
};

// ---- Backup, legacy import, profile file export and the cloud library -------------------

struct BackupAll {
  std::string path;
  JSON_RECORD(BackupAll, path)
};
struct LoadBackup {
  std::string path;
  JSON_RECORD(LoadBackup, path)
};

struct ConvertFromOldProfile {
  std::string src;
  std::string dst_dir;
  JSON_RECORD(ConvertFromOldProfile, src, dst_dir)
};
// The saved files, in the order of the profiles in the converted file.
struct ConvertedProfilePaths {
  std::vector<std::string> paths;
  JSON_RECORD(ConvertedProfilePaths, paths)
};

struct ExportProfile {
  std::string path;
  JSON_RECORD(ExportProfile, path)
};
// The file name without extension and the profile file's bytes (Base64 in JSON).
struct ExportedProfile {
  std::string name;
  std::string data;
};
void to_json(common::Json& j, const ExportedProfile& r);
void from_json(const common::Json& j, ExportedProfile& r);

// `id`: 32 hexadecimal digits, or empty for the library's root.
struct GetCloudDir {
  std::string id;
  JSON_RECORD(GetCloudDir, id)
};
struct GetCloudProfile {
  std::string id;
  std::string name;
  JSON_RECORD(GetCloudProfile, id, name)
};
struct CloudDirEntry {
  std::string id;
  std::string name;
  bool is_dir = false;
  bool operator==(const CloudDirEntry&) const = default;
  JSON_RECORD(CloudDirEntry, id, name, is_dir)
};
// `parent_id` is "" for the root.
struct CloudDir {
  std::string id;
  std::string name;
  std::string parent_id;
  std::vector<CloudDirEntry> entries;
  JSON_RECORD(CloudDir, id, name, parent_id, entries)
};
// The preview file of a downloaded profile and the name to offer for it.
struct CloudProfile {
  std::string path;
  std::string name;
  JSON_RECORD(CloudProfile, path, name)
};

}  // namespace varnod::modules::material_profiles
