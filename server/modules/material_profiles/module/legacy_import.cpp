// Legacy material profile files: recognising and converting them, PUT
// /convert_from_old_profile, and the start-up import of the import queue.
#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/utf8.h"
#include "server/core/modframe/log.h"
#include "server/core/tlv/tlv.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/material_profiles.h"

#include <filesystem>
#include "server/modules/material_profiles/mrf/text.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::material_profiles {

// These two kinds tell the callers of saveConvertedProfile which step failed. The route answers
// 422 for an invalid profile and 500 for an unencodable one, and the start-up import picks its log
// line by them; other errors come from the file save.
inline constexpr common::ErrorKind kConvertedInvalid{"converted profile invalid"};
inline constexpr common::ErrorKind kConvertedUnencodable{"converted profile unencodable"};

namespace {

using common::Errorf;
using common::Fail;
using common::Json;
using profile_files::Reply;

// The kind is recognised by this shorter text, while records are split at the longer marker ending
// in 0. A file beginning ";dravikFilamentX" therefore counts as hex records and then fails with
// the header error.
constexpr std::string_view kHexSignature = ";dravikFilament";
constexpr std::string_view kHexMarker = ";dravikFilament0";
// The least number of decoded bytes in a record, which is 216 hex digits. Longer records are
// accepted and the rest is ignored; the highest offset read is 88.
constexpr std::size_t kRecordSize = 108;
constexpr std::size_t kNameBytes = 40;

// Stands in for an empty profile name, both inside the profile and as the file name of the route.
// The start-up import has its own fallback below, for names such as ".." that are not empty but
// cannot name a file.
constexpr char kConvertedName[] = "converted_profile";
constexpr char kImportedName[] = "imported_profile";
constexpr char kMarkerFile[] = "imported_profiles_ok";
// Lies inside the queue folder. The import passes over directories, so what was moved here is not
// tried again.
constexpr char kFailedFolder[] = "failed";
constexpr char kImportDone[] = "Импорт профилей завершён";
constexpr std::uint16_t kImportEvent = 109;

// Every property's default from the profile schema, numbers as doubles (as a profile
// file read from JSON has them).
const Json& SchemaDefaults() {
  // Built on the first call and shared afterwards; callers copy it before changing it. If the
  // schema text does not parse, the result is an empty object.
  static const Json defaults = [] {
    Json out = Json::object();
    auto schema = common::JsonParse(MaterialProfileSchemaText());
    if (!schema) return out;
    for (const auto& [key, property] : (*schema)["properties"].items()) {
      // A property without a default stays out of the map, and ConvertTlv, which walks the keys of
      // this map, then does not take it from a file either.
      if (!property.contains("default")) continue;
      const Json& value = property["default"];
      out[key] = value.is_number() ? Json(value.get<double>()) : value;
    }
    return out;
  }();
  return defaults;
}

using mrf::ReadU16;
// The cast keeps bytes above 127 positive where char is signed: 0xD7 must read as 215, not -41.
// There is no range check, so the caller must have checked the length.
std::uint8_t U8(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// The bytes with every invalid UTF-8 sequence left out.
std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const common::Rune r = common::DecodeRune(bytes);
    if (!common::IsRuneError(r)) out.append(bytes.substr(0, r.width));
    bytes.remove_prefix(r.width);
  }
  return out;
}

// Expects a text that begins with kHexMarker, which is cut off unchecked; ConvertHexRecords puts
// it there. The digits are decoded to bytes, and fixed offsets of those bytes are laid over a copy
// of the schema defaults.
common::Result<Json> ConvertHexRecord(std::string_view record) {
  record.remove_prefix(kHexMarker.size());
  const std::string_view digits = mrf::TrimSpace(record);
  // Checked before decoding so that an incomplete last byte gets its own message: 108 bytes and
  // one stray digit are reported as length 217.
  if (digits.size() % 2 != 0) {
    return Fail(Errorf(kLegacyProfileError,
                       "hex string has odd length (%d), cannot decode. Data might be corrupted or incorrectly formatted.",
                       digits.size()));
  }
  auto decoded = mrf::DecodeHex(digits);
  if (!decoded) return Fail(Errorf(kLegacyProfileError, "failed to decode hex data: %w", decoded.error()));
  const std::string& b = *decoded;
  // This check is what makes the fixed offsets below valid; it must stay ahead of them.
  if (b.size() < kRecordSize) {
    return Fail(Errorf(kLegacyProfileError,
                       "hex data too short to contain a valid tPastProfile (got %d bytes, need at least 108)", b.size()));
  }
  // Properties that the record does not carry, such as AfterDryingTemp, keep the default from the
  // schema.
  Json m = SchemaDefaults();
  const std::string_view name_field(b.data(), kNameBytes);
  const auto end = name_field.find('\0');
  // The name has to end with a zero byte within its 40 bytes. Without one it becomes empty, and
  // convertProfileData then puts the substitute name in.
  m["Name"] = end == std::string_view::npos ? std::string() : cp1251ToUtf8(name_field.substr(0, end));
  // Stores the value as a JSON integer. The fields assigned directly as double stay floating-point
  // numbers even when the record holds a whole byte.
  const auto integer = [&](const char* key, std::int64_t v) { m[key] = v; };
  integer("FanCirculationPrc", U8(b, 48));
  integer("RadiatorMaxTemp", U8(b, 49));
  integer("ExtractMaterialSpeed", U8(b, 50));
  integer("TableTemp", U8(b, 51));
  integer("ChamberTemp", U8(b, 52));
  m["FilamentPushOnClearLength"] = static_cast<double>(U8(b, 53));
  // The whole millimetres and the hundredths of the retraction sit apart in the record.
  const double retraction = U8(b, 55) + U8(b, 83) / 100.0;
  m["RetractionLength"] = retraction;
  m["UnretractionLength"] = retraction;
  integer("RetractionSpeed", U8(b, 56));
  // Stored in hundredths: 25 becomes 0.25.
  m["FilamentReturnLength"] = U8(b, 57) / 100.0;
  integer("MinLayerTime", U8(b, 59));
  integer("FanModelCoolingPrc", U8(b, 60));
  integer("FanInflowPrc", U8(b, 61));
  m["FirstLayerHeightMultiplier"] = static_cast<double>(U8(b, 63));
  // Two-byte values have the low byte first: 0xF5 at 64 and 0x01 at 65 give 501.
  integer("ExtruderTemp", ReadU16(b, 64));
  integer("ExtractMaterialTemp", ReadU16(b, 66));
  m["FlowMultiplier"] = static_cast<double>(U8(b, 70));
  // Stored in tenths: 5 becomes 0.5.
  m["ZHopMm"] = U8(b, 71) / 10.0;
  integer("IdleTemp", ReadU16(b, 72));
  integer("IdleTime", ReadU16(b, 74));
  integer("FlExtruderTemp", ReadU16(b, 80));
  integer("FlTableTemp", U8(b, 82));
  integer("DryingTime", ReadU16(b, 84));
  integer("DryingTemp", ReadU16(b, 86));
  integer("RequiredHeaterType", U8(b, 88));
  // A zero flag means that the start-up import does not skip a profile from a hex record as
  // built-in.
  integer("Flag", 0);
  m["VendorRfid"] = "";
  // Each conversion draws a new GUID, so converting the same record twice gives two distinct
  // profiles.
  auto guid = generateGuidString();
  if (!guid) return Fail(Errorf(kLegacyProfileError, "Failed to generate guid, %w", guid.error()));
  m["GUID"] = *guid;
  return m;
}

// Splits the text at the markers and converts the pieces in order. The first bad record fails the
// whole file, and the profiles already converted are dropped with it.
common::Result<std::vector<Json>> ConvertHexRecords(std::string_view text) {
  std::vector<std::size_t> markers;
  for (auto at = text.find(kHexMarker); at != std::string_view::npos; at = text.find(kHexMarker, at + kHexMarker.size())) {
    markers.push_back(at);
  }
  // Only white space may stand before the first marker. This also catches a file whose signature
  // was recognised but whose first record does not carry the full marker.
  if (markers.empty() || !mrf::TrimSpace(text.substr(0, markers.front())).empty()) {
    return Fail(kLegacyProfileError, "invalid S1 profile header");
  }
  std::vector<Json> out;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::size_t from = markers[i] + kHexMarker.size();
    // A record reaches up to the next marker or the end of the text, so line breaks do not delimit
    // records; trimming removes them.
    const std::size_t to = i + 1 < markers.size() ? markers[i + 1] : text.size();
    const std::string record = std::string(kHexMarker) + std::string(mrf::TrimSpace(text.substr(from, to - from)));
    auto converted = ConvertHexRecord(record);
    // Records are numbered from 1 in the message.
    if (!converted) return Fail(Errorf(kLegacyProfileError, "S1 profile %d conversion failed: %w", i + 1, converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// The stored type decides the JSON type. Bytes become a string, where the container itself would
// become an array of numbers, and integers keep their signedness, which IsBuiltIn and FlagArg look
// at.
Json TlvToJson(const tlv::TlvValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, tlv::Bytes>) {
          return std::string(v.begin(), v.end());
        } else {
          return v;
        }
      },
      value);
}

common::Result<std::vector<Json>> ConvertTlv(std::string_view data) {
  auto parsed = tlv::ParseTlvFileContent(data);
  if (!parsed) {
    // The inner error is wrapped twice, so the message carries both prefixes in front of the
    // parser's own text.
    return Fail(Errorf(kLegacyProfileError, "S2 conversion failed: %w",
                       Errorf(kLegacyProfileError, "failed to parse S2 TLV file content: %w", parsed.error())));
  }
  std::vector<Json> out;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const tlv::TlvProfile& fields = (*parsed)[i];
    Json m = SchemaDefaults();
    // Walking the defaults instead of the file's fields drops fields unknown to the schema and
    // leaves absent ones at their default.
    for (auto& [key, value] : m.items()) {
      // Version keeps the schema's default whatever the file says.
      if (key == "Version") continue;
      if (auto it = fields.find(key); it != fields.end()) value = TlvToJson(it->second);
    }
    auto guid = generateGuidString();
    if (!guid) return Fail(Errorf(kLegacyProfileError, "failed to generate new GUID for profile %d: %w", i, guid.error()));
    // Replaces a GUID that came from the file as well.
    m["GUID"] = *guid;
    out.push_back(std::move(m));
  }
  return out;
}

// Bit 0 of an integer Flag marks a built-in profile, which every printer ships anyway.
bool IsBuiltIn(const Json& flag) {
  // Unsigned comes first because the integer test below is true for unsigned numbers too. Flag 3
  // is built-in and 2 is not. A floating-point flag, as the schema default is, falls through to
  // false.
  if (flag.is_number_unsigned()) return (flag.get<std::uint64_t>() & 1) != 0;
  if (flag.is_number_integer()) return (flag.get<std::int64_t>() & 1) != 0;
  return false;
}

// The Flag as the log prints it, with the type it came with: the TLV file's unsigned
// 16 bits, the hex record's integer, or the schema default's number.
common::FmtArg FlagArg(const Json& flag) {
  if (flag.is_number_unsigned()) return static_cast<unsigned short>(flag.get<std::uint64_t>());
  if (flag.is_number_integer()) return static_cast<int>(flag.get<std::int64_t>());
  if (flag.is_number_float()) return flag.get<double>();
  if (flag.is_null()) return nullptr;
  return flag;
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for the 36 characters of the text form and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Control characters below 0x20 include NUL; DEL and the range 0x80 to 0x9F are refused too. With
// both kinds of slash refused, a name cannot add a path element.
bool Forbidden(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == '/' || r == '\\'; }

}  // namespace

// ---- Recognition and conversion ----------------------------------------------------------

common::Result<ProfileType> getProfileType(std::string_view data, const std::string& source) {
  if (data.empty()) return Fail(Errorf(kLegacyProfileError, "file %q is empty", source));
  if (data.starts_with(kHexSignature)) return ProfileType::kHexRecords;
  // The length is tested first because ReadU32 takes four bytes.
  if (data.size() >= 4 && mrf::ReadU32(data, 0) == tlv::kFileSignature) {
    return ProfileType::kTlv;
  }
  return Fail(Errorf(kLegacyProfileError, "could not determine profile type for file %q", source));
}

// Falls back to ValidUtf8 when the converter is not available or stops at a byte it cannot
// convert, so the result is UTF-8 in every case.
std::string cp1251ToUtf8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return ValidUtf8(bytes);
  std::string in(bytes);
  // Three output bytes per input byte are enough, as the Windows-1251 characters need at most
  // three in UTF-8. The conversion thus does not run out of room.
  std::string out(in.size() * 3 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t src_left = in.size();
  std::size_t dst_left = out.size();
  const std::size_t done = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  // Windows-1251 leaves one byte (0x98) undefined: a name holding it is kept as far as
  // it is valid text.
  if (done == static_cast<std::size_t>(-1) || src_left != 0) return ValidUtf8(bytes);
  // Cuts off the unused end of the buffer; without it the name would carry zero bytes.
  out.resize(out.size() - dst_left);
  return out;
}

// The one entry point for both kinds: recognise, convert, then fill in empty names. It yields the
// whole list or an error, and writes no files.
common::Result<std::vector<Json>> convertProfileData(std::string_view data, const std::string& source) {
  auto type = getProfileType(data, source);
  if (!type) return Fail(Errorf(kLegacyProfileError, "failed to determine profile type: %w", type.error()));
  auto profiles = TRY(*type == ProfileType::kHexRecords ? ConvertHexRecords(data) : ConvertTlv(data));
  for (Json& m : profiles) {
    // Done before saving, so the stored profile carries the substitute name and not just its file.
    if (m["Name"].is_string() && m["Name"].get<std::string>().empty()) m["Name"] = kConvertedName;
  }
  return profiles;
}

bool IsProfileFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  while (!name.empty()) {
    const common::Rune r = common::DecodeRune(name);
    // Invalid UTF-8 makes a name unusable as well, besides the forbidden characters.
    if (common::IsRuneError(r) || Forbidden(r.r)) return false;
    name.remove_prefix(r.width);
  }
  return true;
}

std::string ProfileFileName(std::string_view name, const std::string& fallback) {
  std::string out;
  while (!name.empty()) {
    const common::Rune r = common::DecodeRune(name);
    if (common::IsRuneError(r) || Forbidden(r.r)) {
      out += '_';
    } else {
      out.append(name.substr(0, r.width));
    }
    name.remove_prefix(r.width);
  }
  // Replacing characters leaves an empty name, "." and ".." as they were, so the result is checked
  // once more. "../.." becomes ".._..", which is usable.
  return IsProfileFileName(out) ? out : fallback;
}

// ---- Saving converted profiles ----------------------------------------------------------

common::Result<std::string> MaterialProfiles::saveConvertedProfile(Json map, const std::string& path) const {
  std::optional<Json> m = std::move(map);
  auto [changed, valid] = migrateAndValidateProfile(m);
  (void)changed;
  if (!valid) return Fail(Errorf(kConvertedInvalid, "%w", valid.error()));
  auto text = profile_files::MarshalSorted(*m, "    ");
  if (!text) return Fail(Errorf(kConvertedUnencodable, "%w", text.error()));
  // An existing file is not overwritten: if PLA is taken, the profile is saved as PLA-001. The
  // returned path is the one really used, so callers must report that and not the one they asked
  // for.
  return fsClient.SaveFileIncrementIfExistPath(path, *text);
}

// Reads, converts and confines the target folder before the first file is written, so a refusal up
// to that point leaves nothing behind. Profiles are then saved one by one; a failure ends the
// request at once, and files saved earlier stay.
void MaterialProfiles::convertFromOldProfile(Context& c) const {
  static const std::vector<profile_files::Member> rules{{"src", profile_files::MemberType::kText, true},
                                                        {"dst_dir", profile_files::MemberType::kText, false}};
  auto body = profile_files::BindBody(c.Body(), rules);
  if (!body) return Reply(c, 400, "Failed to parse request as ConvertFromOldProfile model");
  const std::string src = body->Text("src");
  // The file comes from a drive and is read whole: one far beyond any profile file is
  // refused before it is read.
  std::error_code size_ec;
  // The overload with an error code does not throw. A size that cannot be read is passed over
  // here, and the read below reports the problem, for example 404 for a missing file.
  const auto size = std::filesystem::file_size(src, size_ec);
  if (!size_ec && size > kMaxLegacyFileBytes) {
    return Reply(c, 413, common::Sprintf("Profile file is larger than %d bytes: %s", kMaxLegacyFileBytes, src));
  }
  auto data = fsClient.FetchFile(src);
  if (!data) return c.Error(data.error());
  // convertProfileData determines the kind again; asking here first gives an unrecognised file its
  // own message.
  if (auto type = getProfileType(*data, src); !type) {
    return Reply(c, 500, common::Sprintf("Failed to determine profile type: %v", type.error()));
  }
  auto profiles = convertProfileData(*data, src);
  if (!profiles) return Reply(c, 500, common::Sprintf("Error converting profile: %s", profiles.error().Message()));

  // The converted files go below the imports folder only: the caller names a folder,
  // the profiles' own names (from the file) name the files.
  std::string dir = body->Text("dst_dir");
  // A fresh folder per request keeps files of earlier conversions from pushing the new ones to
  // numbered names.
  if (dir.empty()) dir = profile_files::Join(importsDir(), NewUuid());
  const profile_files::Folders imports({importsDir()});
  // A file name is appended so that the folder itself, with a symbolic link in it, goes through
  // the check as the parent. The name is cut off again below, and the confined folder is used from
  // there on.
  auto confined = imports.Confine(profile_files::Join(dir, kConvertedName), /*follow_final=*/true);
  if (!confined) return Reply(c, 403, common::Sprintf("Path is outside the imports folder: %s", dir));
  dir = profile_files::Clean(confined->substr(0, confined->rfind('/')));

  ConvertedProfilePaths saved;
  for (Json& m : *profiles) {
    // Copied before the map is moved into the save.
    const std::string name = m["Name"].is_string() ? m["Name"].get<std::string>() : "";
    auto path = saveConvertedProfile(std::move(m), profile_files::Join(dir, ProfileFileName(name, kConvertedName)));
    if (!path) {
      if (path.error().Is(kConvertedInvalid)) {
        return Reply(c, 422, common::Sprintf("Converted profile validation failed: %v", path.error()));
      }
      if (path.error().Is(kConvertedUnencodable)) {
        return Reply(c, 500, common::Sprintf("Failed to marshal converted profile to JSON: %v", path.error()));
      }
      return c.Error(path.error());
    }
    saved.paths.push_back(std::move(*path));
  }
  c.JSON(200, common::Json(saved));
}

// ---- The start-up import -----------------------------------------------------------------

void MaterialProfiles::keepFailedImport(const std::string& name) const {
  const std::string from = profile_files::Join(importQueueDir(), name);
  const std::string dir = profile_files::Join(importQueueDir(), kFailedFolder);
  if (auto made = common::CreateDirectoriesDurably(dir, 0755); !made) {
    SERVER_LOGF("[Materials] Не удалось переместить файл %s в %s: %v", name, dir, made.error());
    return;
  }
  // A dot in first place does not start an extension, so ".mrf" is taken whole as the stem.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  // The file's own name is tried first, then numbers from 001 to 999: broken.mrf becomes
  // broken-001.mrf.
  for (int n = 0; n < 1000; ++n) {
    const std::string to = profile_files::Join(dir, n == 0 ? name : common::Sprintf("%s-%03d%s", stem, n, ext));
    // The flag makes the test for an existing target and the move one step, so a file kept earlier
    // cannot be replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      SERVER_LOGF("[Materials] Файл %s сохранён как %s: из него ничего не импортировано", name, to);
      return;
    }
    // Only a taken name is worth another try. On other errors the loop ends with errno still set
    // for the log line below.
    if (errno != EEXIST) break;
  }
  // Left in the queue, it is tried again at the next start.
  SERVER_LOGF("[Materials] Не удалось переместить файл %s в %s: %s", name, dir, std::strerror(errno));
}

// Takes the .mrf files of the queue one by one: convert, skip built-in profiles, save the rest to
// the user folder, then delete the file or move it aside. The counters run over the whole queue
// and end up in the log lines and the final event. One bad file or profile does not stop the
// others.
void MaterialProfiles::importLegacyData() {
  const std::string queue = importQueueDir();
  auto listed = fsClient.ListDir(queue);
  if (!listed) {
    SERVER_LOGF("[Materials] Каталог import-queue недоступен: %s", listed.error().Message());
    // An unreadable queue returns without writing the marker.
    return;
  }
  std::vector<std::string> files;
  for (const fs_rw::DirEntry& e : *listed) {
    std::string lower = e.Name;
    // tolower is undefined for negative values, which bytes of a non-ASCII name can have where
    // char is signed. The lower-case copy serves the comparison alone; the original name is kept
    // for the path.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!e.IsDir && lower.ends_with(".mrf")) files.push_back(e.Name);
  }
  const std::string marker = profile_files::Join(queue, kMarkerFile);
  if (files.empty()) {
    modframe::LogLine("[Materials] В import-queue нет .mrf файлов");
    (void)fsClient.SaveFile(marker, "");
    modframe::LogLine("[Materials] imported_profiles_ok создан (очередь пуста)");
    return;
  }

  int imported = 0, skipped = 0, errors = 0;
  for (const std::string& file : files) {
    const std::string path = profile_files::Join(queue, file);
    // Remembered to tell afterwards whether this file added an error, whatever earlier files did.
    const int errors_before = errors;
    std::vector<Json> maps;
    if (auto data = fsClient.FetchFile(path); !data) {
      SERVER_LOGF("[Materials] Не удалось прочитать файл %s: %s", file, data.error().Message());
      ++errors;
    } else if (auto converted = convertProfileData(*data, file); !converted) {
      SERVER_LOGF("[Materials] Не удалось конвертировать файл %s: %s", file, converted.error().Message());
      ++errors;
    } else {
      maps = std::move(*converted);
    }
    // After a failed read or conversion the list is empty, so the loop is passed over and the file
    // goes straight to the check at the end.
    for (Json& m : maps) {
      // Name and flag are copied out because the map is moved into the save, while the log lines
      // after it still need them.
      const std::string name = m["Name"].is_string() ? m["Name"].get<std::string>() : "";
      const Json flag = m.contains("Flag") ? m["Flag"] : Json();
      const bool built_in = IsBuiltIn(flag);
      // The counters show the state before this profile is counted.
      SERVER_LOGF("[Materials] Профиль из import-queue распарсен: файл=%q имя=%q Flag=%v тип=%T BUILD_IN=%t; "
                  "импортировано=%d пропущено_встроенных=%d ошибок=%d",
                  file, name, FlagArg(flag), FlagArg(flag), built_in, imported, skipped, errors);
      if (built_in) {
        ++skipped;
        SERVER_LOGF("[Materials] Профиль пропущен как встроенный: файл=%q имя=%q Flag=%v; импортировано=%d "
                    "пропущено_встроенных=%d ошибок=%d",
                    file, name, FlagArg(flag), imported, skipped, errors);
        continue;
      }
      // Saving picks a free name, so a user profile of the same name is left untouched.
      auto saved = saveConvertedProfile(std::move(m), profile_files::Join(userDir(), ProfileFileName(name, kImportedName)));
      if (saved) {
        ++imported;
        SERVER_LOGF("[Materials] Профиль импортирован: файл=%q имя=%q Flag=%v; импортировано=%d "
                    "пропущено_встроенных=%d ошибок=%d",
                    file, name, FlagArg(flag), imported, skipped, errors);
        continue;
      }
      ++errors;
      const common::Error& e = saved.error();
      if (e.Is(kConvertedInvalid)) {
        SERVER_LOGF("[Materials] Профиль из файла %s не прошёл валидацию: имя=%q Flag=%v BUILD_IN=%t; "
                    "импортировано=%d пропущено_встроенных=%d ошибок=%d; ошибка=%s",
                    file, name, FlagArg(flag), built_in, imported, skipped, errors, e.Message());
      } else if (e.Is(kConvertedUnencodable)) {
        SERVER_LOGF("[Materials] Не удалось сериализовать профиль из файла %s: имя=%q Flag=%v BUILD_IN=%t; "
                    "импортировано=%d пропущено_встроенных=%d ошибок=%d; ошибка=%s",
                    file, name, FlagArg(flag), built_in, imported, skipped, errors, e.Message());
      } else {
        SERVER_LOGF("[Materials] Не удалось сохранить профиль %s: файл=%q Flag=%v BUILD_IN=%t; "
                    "импортировано=%d пропущено_встроенных=%d ошибок=%d; ошибка=%s",
                    name, file, FlagArg(flag), built_in, imported, skipped, errors, e.Message());
      }
    }
    // A file that failed in any part is the user's only copy of what failed: it moves
    // aside instead of being deleted.
    if (errors > errors_before) {
      // Profiles of the file that were saved stay imported. A file whose profiles were saved or
      // skipped without error is deleted instead.
      keepFailedImport(file);
    } else {
      (void)fsClient.DeleteFile(path);
    }
  }
  (void)fsClient.SaveFile(marker, "");

  const std::string summary =
      common::Sprintf("Импортировано: %d, Пропущено (встроенных): %d, Ошибок: %d", imported, skipped, errors);
  if (loggerClient && loggerClient->Client().Port > 0) {
    // One error in the whole run is enough to raise the level to warning.
    const logger::EventCode code{errors == 0 ? logger::LogLevel::kMessage : logger::LogLevel::kWarning, kImportEvent, 0, 0};
    (void)loggerClient->AddEvent(code.Pack(), std::string(kImportDone) + ": " + summary);
  } else if (errors > 0) {
    // Without an event log the summary goes to the server log, and then only when something
    // failed.
    SERVER_LOGF("[Materials] %s: %s\n", kImportDone, summary);
  }
}

}  // namespace varnod::modules::material_profiles
