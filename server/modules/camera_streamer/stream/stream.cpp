#include "server/modules/camera_streamer/stream/stream.h"

namespace varnod::modules::camera_streamer::stream {

common::Result<std::string> Frame(std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return common::Fail(kStreamError, "invalid H.264 packet size");
  const auto n = static_cast<std::uint32_t>(packet.size());
  std::string out;
  out.reserve(4 + packet.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out.append(packet);
  return out;
}

bool HasNalUnit(std::string_view unit, std::uint8_t type) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (static_cast<std::uint8_t>(unit[i + 3]) & 0x1F) == type) {
      return true;
    }
  }
  return false;
}

bool IsKeyFrame(std::string_view unit) { return HasNalUnit(unit, 5) && HasNalUnit(unit, 7) && HasNalUnit(unit, 8); }

}  // namespace varnod::modules::camera_streamer::stream
