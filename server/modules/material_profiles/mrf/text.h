// Text forms that the profile file formats share: hexadecimal byte texts (GUIDs, the
// legacy hex records, cloud ids) and the white space trimmed around stored texts.
#pragma once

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

}  // namespace varnod::modules::material_profiles::mrf
