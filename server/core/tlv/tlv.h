// The maker's tag-length-value record form and its profile file parser.
//
// A record is a little-endian 16-bit tag, a 16-bit length and that many value bytes. A
// profile file is an 18-byte header (signature 0xC262262C) followed by a document
// container (tag 10) holding date (1001), version (1119) and profile struct (1029)
// records; each profile struct holds one record per profile field. Every read is
// checked against the bytes that are left.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace varnod::tlv {

inline constexpr common::ErrorKind kTlvError{"tlv"};

using TlvTag = std::uint16_t;

enum TlvTagType : int {
  TypeUint8 = 0,
  TypeUint16 = 1,
  TypeUint32 = 2,
  TypeUint64 = 3,
  TypeContainer = 4,
  TypeUnixTime = 5,
  TypeVLN = 6,
  TypeFVLN = 7,
  TypeFloat = 8,
  TypeString = 9,
  TypeBinary = 10,
  TypeGUID = 11,
  TypeBool = 12,
};

inline constexpr std::uint32_t kFileSignature = 0xC262262C;
inline constexpr std::size_t kFileHeaderSize = 18;

inline constexpr TlvTag kTagDocProfileContainer = 10;
inline constexpr TlvTag kTagDateTime = 1001;
inline constexpr TlvTag kTagProfileStruct = 1029;
inline constexpr TlvTag kTagProfileVersion = 1119;

// The keys a parsed profile gets from its container.
inline constexpr char kVersionFromContainer[] = "__version_from_container";
inline constexpr char kCreationDateFromContainer[] = "__creation_date_from_container";

using Bytes = std::vector<std::uint8_t>;

// A decoded value. Unix times are std::uint32_t seconds; strings and GUIDs are texts;
// containers and binary values are the bytes as stored.
using TlvValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float,
                              bool, std::string, Bytes>;

// One parsed profile: field name -> value, plus the two container keys (std::uint16_t
// version, std::uint32_t creation date).
using TlvProfile = std::map<std::string, TlvValue>;

struct TlvTagMapping {
  std::string JsonFieldName;
  TlvTagType Type;
};

// The profile field of a tag, or null for a tag without one.
const TlvTagMapping* FindTagMapping(TlvTag tag);
// The whole table, by tag.
const std::map<TlvTag, TlvTagMapping>& TagMappings();

// Parses a profile file into one map per profile struct, in file order.
common::Result<std::vector<TlvProfile>> ParseTlvFileContent(std::span<const std::uint8_t> file);
inline common::Result<std::vector<TlvProfile>> ParseTlvFileContent(std::string_view file) {
  return ParseTlvFileContent(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

// Decodes one value of the given type. Bytes beyond what the type needs are ignored.
common::Result<TlvValue> ParseTlvValue(std::span<const std::uint8_t> value, int type);

}  // namespace varnod::tlv
