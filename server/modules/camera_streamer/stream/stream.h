// The camera stream's wire form and what it carries: H.264 access units in byte-stream
// form, each sent as a 4-byte big-endian length and the unit's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::camera_streamer::stream {

inline constexpr common::ErrorKind kStreamError{"camera stream"};
inline constexpr std::size_t kMaxPacket = 4u << 20;

// The length prefix and the packet, or "invalid H.264 packet size" for an empty packet
// or one above 4 MiB.
common::Result<std::string> Frame(std::string_view packet);

// Whether the unit holds a NAL unit of `type` (the low five bits after a 00 00 01 start
// code).
bool HasNalUnit(std::string_view unit, std::uint8_t type);
// An IDR slice with its sequence and picture parameter sets: where a new viewer starts.
bool IsKeyFrame(std::string_view unit);

}  // namespace varnod::modules::camera_streamer::stream
