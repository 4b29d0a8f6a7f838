/*
 * Decodes binary files of filament profiles into one map of named, typed values per profile.
 * ParseTlvFileContent checks the header and hands a document container to ParseTlvData, which
 * passes each profile record to ParseProfileStruct, where the tag table picks the type that
 * ParseTlvValue decodes. At both levels a record is a 16-bit tag, a 16-bit length and that many
 * bytes of value, little-endian. Unknown tags are skipped, but a truncated record or an
 * undecodable value fails the whole parse, with no partial result. The tag table is the only
 * shared state and is constant once built.
 */
#include "server/core/tlv/tlv.h"

#include <bit>
#include <cstring>

#include "common/format.h"

namespace varnod::tlv {

namespace {

using common::Errorf;
using common::Fail;

// Shifts put the bytes together, so neither the host's byte order nor alignment matters: 05 04
// gives 0x0405, which is 1029. The span does not check its index, so the caller must have made
// sure that two bytes exist at this place.
std::uint16_t ReadU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t ReadU32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift. Left as it is, it would be promoted to a signed int,
  // and a top byte of 0x80 or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The low half comes first, as in the smaller reads; eight bytes must be present.
std::uint64_t ReadU64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(ReadU32(b, at)) |
         (static_cast<std::uint64_t>(ReadU32(b, at + 4)) << 32);
}

// Decodes the records inside one profile. Empty data gives an empty profile, and the two container
// entries are added later by ParseTlvData.
common::Result<TlvProfile> ParseProfileStruct(std::span<const std::uint8_t> data) {
  TlvProfile profile;
  std::size_t offset = 0;
  while (offset < data.size()) {
    // offset never passes the end, so the subtraction cannot wrap. A rest of one to three bytes is
    // an error and is not taken as padding.
    if (data.size() - offset < 4) {
      return Fail(kTlvError, "profile struct data truncated: expected tag and length");
    }
    const TlvTag tag = ReadU16(data, offset);
    const std::uint16_t length = ReadU16(data, offset + 2);
    offset += 4;
    if (data.size() - offset < length) {
      return Fail(Errorf(kTlvError, "profile struct data truncated: expected %d bytes for value of tag %d",
                         length, tag));
    }
    const auto value = data.subspan(offset, length);
    // The step past the value comes before the lookup, so that skipping an unknown tag still lands
    // on the next record.
    offset += length;
    const TlvTagMapping* mapping = FindTagMapping(tag);
    if (mapping == nullptr) continue;
    auto decoded = ParseTlvValue(value, mapping->Type);
    if (!decoded) {
      return Fail(Errorf(kTlvError, "failed to parse value for tag %d (%s): %w", tag,
                         mapping->JsonFieldName, decoded.error()));
    }
    // When a tag occurs twice in one profile, the later value replaces the earlier one.
    profile.insert_or_assign(mapping->JsonFieldName, std::move(*decoded));
  }
  return profile;
}

// Parses a document container: its record head and the records of its value.
common::Result<std::vector<TlvProfile>> ParseTlvData(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return Fail(kTlvError, "TLV data too short to read first tag and length");
  // The tag in front is not looked at here: ParseTlvFileContent calls this only for data that
  // begins with the document container's tag.
  const std::size_t length = ReadU16(data, 2);
  // The sum is formed in size_t, so even the largest length, 65535, gives 65539 without wrapping.
  // Bytes after the container's end are tolerated and ignored.
  if (4 + length > data.size()) {
    return Fail(kTlvError, "TLV container length exceeds available data");
  }
  const auto body = data.subspan(4, length);

  std::vector<TlvProfile> profiles;
  // Running values: a profile gets the version and date that stand before it in the container, or
  // 0 if none did. A record that follows a profile affects only the profiles after it.
  std::uint16_t version = 0;
  std::uint32_t date = 0;
  std::size_t offset = 0;
  while (offset < body.size()) {
    if (body.size() - offset < 4) {
      return Fail(kTlvError, "TLV data truncated: expected tag and length");
    }
    const TlvTag tag = ReadU16(body, offset);
    const std::uint16_t value_length = ReadU16(body, offset + 2);
    offset += 4;
    if (body.size() - offset < value_length) {
      return Fail(Errorf(kTlvError, "TLV data truncated: expected %d bytes for value of tag %d",
                         value_length, tag));
    }
    const auto value = body.subspan(offset, value_length);
    offset += value_length;
    switch (tag) {
      case kTagDateTime:
        // The length must match exactly here and for the version below, whereas ParseTlvValue
        // accepts surplus bytes for its numbers.
        if (value_length != 4) {
          return Fail(Errorf(kTlvError, "invalid length for DateTime (tag 1001): expected 4, got %d",
                             value_length));
        }
        date = ReadU32(value, 0);
        break;
      case kTagProfileVersion:
        if (value_length != 2) {
          return Fail(Errorf(kTlvError,
                             "invalid length for FProfile_SVersion (tag 1119): expected 2, got %d",
                             value_length));
        }
        version = ReadU16(value, 0);
        break;
      case kTagProfileStruct: {
        auto profile = ParseProfileStruct(value);
        if (!profile) {
          return Fail(Errorf(kTlvError, "failed to parse profile struct (tag 1029): %w",
                             profile.error()));
        }
        // Added after the profile's own records, so the container's value wins over an entry of
        // the same name.
        profile->insert_or_assign(kVersionFromContainer, version);
        profile->insert_or_assign(kCreationDateFromContainer, date);
        profiles.push_back(std::move(*profile));
        break;
      }
      // The offset already stands behind the value, so an unknown record needs no further step.
      default:
        break;
    }
  }
  return profiles;
}

// Gives each tag its key in the resulting profile and the type of its value; renaming an entry
// therefore changes the keys that callers see. Tag 1029 is a container here, so a profile record
// nested in another profile comes out as raw bytes and is not parsed. Tag 1119 has no entry and is
// skipped inside a profile.
std::map<TlvTag, TlvTagMapping> BuildTagTable() {
  return {
      {10, {"__container__", TypeContainer}},
      {1001, {"creation_date", TypeUnixTime}},
      {1016, {"Name", TypeString}},
      {1029, {"__filament_profile_container__", TypeContainer}},
      {1030, {"ExtruderTemp", TypeUint16}},
      {1031, {"TableTemp", TypeUint16}},
      {1032, {"RadiatorMaxTemp", TypeUint16}},
      {1033, {"ChamberTemp", TypeUint16}},
      {1034, {"ExtractMaterialTemp", TypeUint16}},
      {1035, {"ExtractMaterialSpeed", TypeUint16}},
      {1036, {"FanModelCoolingPrc", TypeUint16}},
      {1037, {"FanInflowPrc", TypeUint16}},
      {1038, {"FanCirculationPrc", TypeUint16}},
      {1039, {"MinLayerTime", TypeUint16}},
      {1040, {"IdleTime", TypeUint16}},
      {1041, {"IdleTemp", TypeUint16}},
      {1042, {"FilamentPushOnClearLength", TypeFloat}},
      {1043, {"FilamentPushOnClearSpeed", TypeUint16}},
      {1044, {"RetractionLength", TypeFloat}},
      {1045, {"RetractionSpeed", TypeUint16}},
      {1046, {"FilamentReturnLength", TypeFloat}},
      {1047, {"FilamentReturnSpeed", TypeUint16}},
      {1048, {"FlowMultiplier", TypeFloat}},
      {1049, {"FirstLayerHeightMultiplier", TypeFloat}},
      {1050, {"ZHopMm", TypeFloat}},
      {1120, {"GUID", TypeGUID}},
      {1121, {"FlExtruderTemp", TypeUint16}},
      {1122, {"FlTableTemp", TypeUint16}},
      {1123, {"RequiredHeaterType", TypeUint16}},
      {1124, {"DryingTemp", TypeUint16}},
      {1125, {"DryingTime", TypeUint16}},
      {1126, {"Flag", TypeUint16}},
      {1127, {"VendorRfid", TypeString}},
      {1128, {"AfterDryingTemp", TypeUint16}},
      {1129, {"UnretractionLength", TypeFloat}},
      {1202, {"BridgeSpeed", TypeFloat}},
      {1203, {"BridgeFanPrc", TypeUint16}},
      {1205, {"FanOuterOnly", TypeBool}},
      {1206, {"PressureAdvance", TypeFloat}},
  };
}

}  // namespace

// The table is built on the first call, which C++ guarantees to happen once even with several
// threads.
const std::map<TlvTag, TlvTagMapping>& TagMappings() {
  static const std::map<TlvTag, TlvTagMapping> table = BuildTagTable();
  return table;
}

// Gives null for an unknown tag. Other pointers stay valid until the program ends its static
// objects, since the table is never changed.
const TlvTagMapping* FindTagMapping(TlvTag tag) {
  const auto& table = TagMappings();
  auto it = table.find(tag);
  return it == table.end() ? nullptr : &it->second;
}

common::Result<std::vector<TlvProfile>> ParseTlvFileContent(std::span<const std::uint8_t> file) {
  if (file.size() < kFileHeaderSize) {
    return Fail(Errorf(kTlvError,
                       "TLV file data is too short to contain a valid header (got %d bytes, need at least 18)",
                       file.size()));
  }
  const std::uint32_t signature = ReadU32(file, 0);
  // Of the header only this signature is checked; the bytes between it and the payload are
  // skipped.
  if (signature != kFileSignature) {
    return Fail(Errorf(kTlvError, "invalid TLV file signature: got 0x%08X, expected 0x%08X",
                       signature, kFileSignature));
  }
  const auto payload = file.subspan(kFileHeaderSize);
  // A file that ends with its header is an error, not an empty list, and the tag read below needs
  // these two bytes.
  if (payload.size() < 2) {
    return Fail(kTlvError, "TLV data after header is too short to read first tag");
  }
  if (ReadU16(payload, 0) == kTagDocProfileContainer) return ParseTlvData(payload);

  // A bare payload (the profile export writes one) is read as the value of a document
  // container. The container's length field has 16 bits: a longer payload cannot be
  // described by it, and cutting it would silently drop profiles.
  if (payload.size() > 0xFFFF) {
    return Fail(Errorf(kTlvError,
                       "TLV payload of %d bytes is too long for a container (at most 65535 bytes)",
                       payload.size()));
  }
  std::vector<std::uint8_t> wrapped;
  wrapped.reserve(4 + payload.size());
  // Builds the four-byte head in the order ReadU16 expects: a payload of 300 bytes, 0x012C, has
  // its length written as 2C 01.
  wrapped.push_back(static_cast<std::uint8_t>(kTagDocProfileContainer & 0xFF));
  wrapped.push_back(static_cast<std::uint8_t>(kTagDocProfileContainer >> 8));
  wrapped.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  wrapped.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  wrapped.insert(wrapped.end(), payload.begin(), payload.end());
  return ParseTlvData(wrapped);
}

// Numbers need at least their own size and ignore surplus bytes, a GUID needs exactly 16 bytes,
// and text and binary values may be empty. Without these checks the readers would run past the end
// of the span.
common::Result<TlvValue> ParseTlvValue(std::span<const std::uint8_t> value, int type) {
  const std::size_t n = value.size();
  switch (type) {
    case TypeUint8:
      if (n < 1) return Fail(Errorf(kTlvError, "data too short for uint8 (need 1 byte, got %d)", n));
      return TlvValue(value[0]);
    case TypeUint16:
      if (n < 2) return Fail(Errorf(kTlvError, "data too short for uint16 (need 2 bytes, got %d)", n));
      return TlvValue(ReadU16(value, 0));
    case TypeUint32:
      if (n < 4) return Fail(Errorf(kTlvError, "data too short for uint32 (need 4 bytes, got %d)", n));
      return TlvValue(ReadU32(value, 0));
    case TypeUint64:
      if (n < 8) return Fail(Errorf(kTlvError, "data too short for uint64 (need 8 bytes, got %d)", n));
      return TlvValue(ReadU64(value, 0));
    case TypeContainer:
    case TypeBinary:
      return TlvValue(Bytes(value.begin(), value.end()));
    case TypeUnixTime:
      if (n < 4) {
        return Fail(Errorf(kTlvError, "data too short for unix time (need 4 bytes, got %d)", n));
      }
      // The time stays the plain 32-bit number from the file, so its result has the same form as
      // that of TypeUint32.
      return TlvValue(ReadU32(value, 0));
    case TypeVLN:
      return Fail(kTlvError, "TypeVLN not implemented");
    case TypeFVLN:
      return Fail(kTlvError, "TypeFVLN not implemented");
    case TypeFloat:
      if (n < 4) return Fail(Errorf(kTlvError, "data too short for float (need 4 bytes, got %d)", n));
      // The four bytes are taken as the bit pattern of a float, not converted as a number: 00 00
      // 80 3F is 0x3F800000, which is 1.0.
      return TlvValue(std::bit_cast<float>(ReadU32(value, 0)));
    case TypeString: {
      // Only NUL characters at the end are cut, so five bytes holding "PLA" and two NULs give
      // "PLA". One in the middle stays, and a value of nothing but NULs gives an empty string.
      std::size_t end = n;
      while (end > 0 && value[end - 1] == 0) --end;
      return TlvValue(std::string(reinterpret_cast<const char*>(value.data()), end));
    }
    case TypeGUID: {
      if (n != 16) return Fail(Errorf(kTlvError, "invalid GUID length (need 16 bytes, got %d)", n));
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      text.reserve(32);
      // Writes the bytes in file order as 32 lower-case digits without dashes, high half first:
      // 0xA7 becomes "a7".
      for (std::uint8_t b : value) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
      }
      return TlvValue(std::move(text));
    }
    case TypeBool:
      if (n < 1) {
        return Fail(Errorf(kTlvError, "data too short for bool (need at least 1 byte, got %d)", n));
      }
      // Only the first byte counts, and any value other than 0 is true.
      return TlvValue(value[0] != 0);
    default:
      return Fail(Errorf(kTlvError, "unknown or unsupported TLV data format: %d", type));
  }
}

}  // namespace varnod::tlv
