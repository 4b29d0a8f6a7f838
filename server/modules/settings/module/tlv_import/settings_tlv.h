// The import of the earlier firmware generation's binary settings file
// ("settings_tlv.bin"): an 88-byte header (signature 0xD262262D) followed by one
// settings container (tag 11) of TLV records. Only the calibration values the current
// settings store keeps are taken: the Z offset, the nozzle diameters, the nozzles' XY
// alignment and Z offsets and the cleaners' XY offsets.
//
// A pure parser: it takes the whole file and writes nothing but log lines. Only a file
// whose header or container frame is unsound fails; anything wrong inside the container
// (unknown tags, truncated records, values that do not decode) is logged and skipped,
// and what was decoded before it stays.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace varnod::modules::settings::tlv_import {

inline constexpr common::ErrorKind kSettingsTlvError{"settings_tlv"};

inline constexpr std::uint32_t kSettingsTlvSignature = 0xD262262D;
inline constexpr std::size_t kSettingsTlvHeaderSize = 88;

struct Point2D {
  double X = 0;
  double Y = 0;
  bool operator==(const Point2D&) const = default;
};
// "{x y}", as the import's log lines print a point.
common::FmtArg ToFmtArg(const Point2D& p);

// A value the file does not hold, or holds but cannot be decoded, has no entry (and
// `HasZOffset` is false): the caller keeps what it has instead of a zero. A record that
// does not say whose it is (its heater id missing or damaged) is left out, and so are
// two alignment records for one nozzle that do not agree: either would put one nozzle's
// calibration on another. `Skipped` names each.
struct SettingsTlvResult {
  double ZOffset = 0;
  bool HasZOffset = false;
  std::map<int, double> NozzleDiameters;
  std::map<int, Point2D> XYOffsets;
  std::map<int, double> ToolZOffsets;
  std::map<int, Point2D> CleanerXYOffsets;  // keyed by the nozzle the cleaner belongs to
  std::vector<std::string> Skipped;
};

common::Result<SettingsTlvResult> ParseSettingsTlvContent(std::span<const std::uint8_t> content);
inline common::Result<SettingsTlvResult> ParseSettingsTlvContent(std::string_view content) {
  return ParseSettingsTlvContent(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace varnod::modules::settings::tlv_import
