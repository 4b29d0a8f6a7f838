/*
 * Turns a profile into the bytes of its binary form by appending to strings. The records go into a
 * separate body first, because the payload size in the header and the length of the container both
 * depend on its finished size. Each record starts with a tag and length from Head, followed by a
 * value encoded as an integer, float, GUID or plain bytes. Nothing is kept between calls and no
 * error is returned: AppendInt clamps what does not fit, and a GUID text that cannot be decoded is
 * hashed.
 */
#include "server/modules/material_profiles/mrf/mrf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>

#include "common/clock.h"
#include "server/modules/material_profiles/mrf/text.h"

namespace varnod::modules::material_profiles::mrf {

namespace {

// The profile fields' tags, as the TLV reader's tag table names them.
enum Tag : std::uint16_t {
  // The numeric order here is independent of the order in the output, which BuildProfileFile sets.
  kCreationDate = 1001,
  kName = 1016,
  kExtruderTemp = 1030,
  kTableTemp = 1031,
  kRadiatorMaxTemp = 1032,
  kChamberTemp = 1033,
  kExtractMaterialTemp = 1034,
  kExtractMaterialSpeed = 1035,
  kFanModelCoolingPrc = 1036,
  kFanInflowPrc = 1037,
  kFanCirculationPrc = 1038,
  kMinLayerTime = 1039,
  kIdleTime = 1040,
  kIdleTemp = 1041,
  kFilamentPushOnClearLength = 1042,
  kRetractionLength = 1044,
  kRetractionSpeed = 1045,
  kFilamentReturnLength = 1046,
  kFlowMultiplier = 1048,
  kFirstLayerHeightMultiplier = 1049,
  kZHopMm = 1050,
  kGUID = 1120,
  kFlExtruderTemp = 1121,
  kFlTableTemp = 1122,
  kRequiredHeaterType = 1123,
  kDryingTemp = 1124,
  kDryingTime = 1125,
  kFlag = 1126,
  kVendorRfid = 1127,
  kAfterDryingTemp = 1128,
  kUnretractionLength = 1129,
  kBridgeSpeed = 1202,
  kBridgeFanPrc = 1203,
  kFanOuterOnly = 1205,
  kPressureAdvance = 1206,
};

// The length counts the value's bytes without these four. It is cut to 16 bits, so a value must
// stay at or below 65535 bytes.
void Head(std::string& out, std::uint16_t tag, std::size_t length) {
  PutU16(out, tag);
  PutU16(out, static_cast<std::uint16_t>(length));
}

// The range is tested before the cast, since converting a double that does not fit is undefined in
// C++. The cast drops the fraction: 42.9 gives 42, so a caller that wants rounding must round
// first.
std::uint16_t ClampU16(double v) {
  if (v < 0) return 0;
  if (v > 65535) return 65535;
  return static_cast<std::uint16_t>(v);
}

void AppendU16(std::string& out, std::uint16_t tag, std::uint16_t value) {
  Head(out, tag, 2);
  PutU16(out, value);
}

// Going through double loses precision only beyond 2^53, far above the clamp, so the result is
// unaffected: 70000 gives 65535 and -5 gives 0.
void AppendInt(std::string& out, std::uint16_t tag, std::int64_t value) {
  AppendU16(out, tag, ClampU16(static_cast<double>(value)));
}

void AppendBytes(std::string& out, std::uint16_t tag, std::string_view bytes) {
  Head(out, tag, bytes.size());
  out.append(bytes);
}

}  // namespace

void appendTLVUint32(std::string& out, std::uint16_t tag, std::uint32_t value) {
  Head(out, tag, 4);
  PutU32(out, value);
}

// The value is narrowed to single precision and its bit pattern stored: 0.5 is 0x3F000000, written
// as 00 00 00 3F.
void appendTLVFloat(std::string& out, std::uint16_t tag, double value) {
  Head(out, tag, 4);
  PutU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

void appendTLVGUID(std::string& out, std::uint16_t tag, std::string_view guid) {
  const auto bytes = guidBytes(guid);
  AppendBytes(out, tag, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 16> guidBytes(std::string_view guid) {
  std::string digits(TrimSpace(guid));
  std::erase(digits, '-');
  std::array<std::uint8_t, 16> out{};
  // Digits that decode to another length, such as 34 of them giving 17 bytes, take the digest path
  // just like text that is not hexadecimal.
  if (auto decoded = DecodeHex(digits); decoded && decoded->size() == out.size()) {
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
  }
  // The digest covers the untrimmed argument, not `digits`, so two texts that differ only in outer
  // spaces get different bytes here. MD5 yields 16 bytes, exactly the size of `out`.
  unsigned int length = 0;
  EVP_Digest(guid.data(), guid.size(), out.data(), &length, EVP_md5(), nullptr);
  return out;
}

std::string BuildProfileFile(const Profile& p, std::uint16_t header_version, bool built_in, std::uint32_t created) {
  if (header_version == 0) header_version = kDefaultHeaderVersion;
  std::string body;
  body.reserve(256);
  appendTLVUint32(body, kCreationDate, created);
  AppendBytes(body, kName, p.Name);
  appendTLVGUID(body, kGUID, p.GUID);
  AppendInt(body, kExtruderTemp, p.ExtruderTemp);
  AppendInt(body, kFlExtruderTemp, p.FlExtruderTemp);
  AppendInt(body, kTableTemp, p.TableTemp);
  AppendInt(body, kFlTableTemp, p.FlTableTemp);
  AppendInt(body, kExtractMaterialTemp, p.ExtractMaterialTemp);
  AppendInt(body, kChamberTemp, p.ChamberTemp);
  AppendInt(body, kRadiatorMaxTemp, p.RadiatorMaxTemp);
  AppendInt(body, kIdleTemp, p.IdleTemp);
  AppendInt(body, kFanModelCoolingPrc, p.FanModelCoolingPrc);
  AppendInt(body, kFanInflowPrc, p.FanInflowPrc);
  AppendInt(body, kFanCirculationPrc, p.FanCirculationPrc);
  AppendInt(body, kIdleTime, p.IdleTime);
  AppendInt(body, kMinLayerTime, p.MinLayerTime);
  appendTLVFloat(body, kFilamentPushOnClearLength, p.FilamentPushOnClearLength);
  appendTLVFloat(body, kFlowMultiplier, p.FlowMultiplier);
  appendTLVFloat(body, kFirstLayerHeightMultiplier, p.FirstLayerHeightMultiplier);
  appendTLVFloat(body, kRetractionLength, p.RetractionLength);
  appendTLVFloat(body, kUnretractionLength, p.UnretractionLength);
  AppendInt(body, kRetractionSpeed, p.RetractionSpeed);
  appendTLVFloat(body, kFilamentReturnLength, p.FilamentReturnLength);
  AppendInt(body, kExtractMaterialSpeed, p.ExtractMaterialSpeed);
  appendTLVFloat(body, kZHopMm, p.ZHopMm);
  AppendInt(body, kRequiredHeaterType, p.RequiredHeaterType);
  AppendInt(body, kDryingTemp, p.DryingTemp);
  AppendInt(body, kDryingTime, p.DryingTime);
  AppendInt(body, kAfterDryingTemp, p.AfterDryingTemp);
  appendTLVFloat(body, kBridgeSpeed, p.BridgeSpeed);
  // Halves round away from zero.
  AppendU16(body, kBridgeFanPrc, ClampU16(std::round(p.BridgeFanPrc)));
  // The explicit length of 1 matters: built from "\x00" alone, the view would stop at the zero and
  // be empty.
  AppendBytes(body, kFanOuterOnly, p.FanOuterOnly ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  appendTLVFloat(body, kPressureAdvance, p.PressureAdvance);
  // Flag 3 with `built_in` false gives 2, and flag 2 with `built_in` true gives 3. Unlike the
  // AppendInt fields, this one keeps its low 16 bits instead of being clamped.
  AppendU16(body, kFlag, static_cast<std::uint16_t>((p.Flag & ~kFlagBuiltIn) | (built_in ? kFlagBuiltIn : 0)));
  AppendBytes(body, kVendorRfid, p.VendorRfid);

  std::string file;
  file.reserve(kHeaderSize + 4 + body.size());
  // The fields up to the container head take 4 + 2 + 2 + 4 + 4 + 2 = 18 bytes, which must stay
  // equal to kHeaderSize.
  PutU32(file, kSignature);
  PutU16(file, header_version);
  PutU16(file, 0);
  PutU32(file, created);
  // The payload includes the container's own four-byte head: a body of 300 bytes gives 304 here
  // and 300 in the container's length.
  PutU32(file, static_cast<std::uint32_t>(body.size() + 4));
  PutU16(file, 0);
  Head(file, kTagProfileContainer, body.size());
  file += body;
  return file;
}

std::string BuildProfileFile(const Profile& profile, std::uint16_t header_version, bool built_in) {
  // The low 32 bits of the seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      common::SystemClock().WallNow().time_since_epoch()).count();
  // The clock is read once, so the header and the creation record carry the same second.
  return BuildProfileFile(profile, header_version, built_in, static_cast<std::uint32_t>(seconds));
}

}  // namespace varnod::modules::material_profiles::mrf
