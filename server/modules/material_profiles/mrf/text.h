// What the profile file formats share: hexadecimal byte texts (GUIDs, the legacy hex
// records, cloud ids), the white space trimmed around stored texts, and the
// little-endian numbers of their binary records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::material_profiles::mrf {

inline constexpr common::ErrorKind kHexError{"hex text"};

// The bytes of a text of hexadecimal digit pairs (either case). An odd length or a
// character that is no digit is kHexError ("invalid byte: U+0067 'g'").
common::Result<std::string> DecodeHex(std::string_view text);
// The bytes as lower-case hexadecimal digit pairs.
std::string EncodeHex(std::string_view bytes);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view text);

// Little-endian numbers; a read needs the bytes to be there.
std::uint16_t ReadU16(std::string_view bytes, std::size_t at);
std::uint32_t ReadU32(std::string_view bytes, std::size_t at);
void PutU16(std::string& out, std::uint16_t v);
void PutU32(std::string& out, std::uint32_t v);

}  // namespace varnod::modules::material_profiles::mrf
