// How the slicer's 16-byte GUIDs map to the text ids that lists, tasks and profiles
// carry on the printer side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnod::meridan_connect {

using Guid = std::array<std::uint8_t, 16>;

// The 32 lower-case hex digits of the bytes in order, grouped 8-4-4-4-12.
std::string GuidToId(const Guid& guid);
// Surrounding white space trimmed, every "-" removed, the rest hex of either case; only
// exactly 16 bytes make a GUID.
std::optional<Guid> ParseGuidText(std::string_view text);
// The GUID an id stands for on the link: its own bytes when it is GUID text, otherwise
// the MD5 digest of the untrimmed text, so every id has a stable GUID.
Guid GuidFromId(std::string_view id);
// The 32 hex digits without dashes.
std::string GuidHex(const Guid& guid);
bool IsZeroGuid(const Guid& guid);

}  // namespace varnod::meridan_connect
