// The binary material profile file ("mrf") that the touchscreen hands out: an 18-byte
// header and one profile container of tag-length-value records, all little-endian.
// The server's TLV reader reads the same format back, so the tags and value encodings
// here are those of its tag table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/modules/material_profiles/models/models.h"

namespace varnod::modules::material_profiles::mrf {

inline constexpr std::uint32_t kSignature = 0xC262262C;
inline constexpr std::size_t kHeaderSize = 18;
inline constexpr std::uint16_t kDefaultHeaderVersion = 3;
inline constexpr std::uint16_t kTagProfileContainer = 1029;

// The file of `profile`: header version `header_version` (3 when 0), bit 0 of `Flag`
// replaced by `built_in`, the creation time `created` (seconds since 1970, UTC) in the
// header and in the profile. Strings are written as stored; the caller passes a
// profile that passed the schema, whose name is a file name and whose vendor tag is
// short, so every length fits its 16 bits.
std::string BuildProfileFile(const Profile& profile, std::uint16_t header_version, bool built_in,
                             std::uint32_t created);
// The same, created now.
std::string BuildProfileFile(const Profile& profile, std::uint16_t header_version, bool built_in);

// One record each: tag, length, value.
void appendTLVUint32(std::string& out, std::uint16_t tag, std::uint32_t value);
void appendTLVFloat(std::string& out, std::uint16_t tag, double value);
void appendTLVGUID(std::string& out, std::uint16_t tag, std::string_view guid);

// The 16 bytes a stored GUID text stands for: its hexadecimal digits once white space
// around it and every "-" are removed; a text that gives anything but 16 bytes that
// way is written as the MD5 digest of the text as stored, so that it still yields a
// stable identity.
std::array<std::uint8_t, 16> guidBytes(std::string_view guid);

}  // namespace varnod::modules::material_profiles::mrf
