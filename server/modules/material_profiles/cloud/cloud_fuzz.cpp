// The answer parser on any bytes, as a datagram from the network reaches it: with its
// header (every checksum mode) and as a bare body.
#include <cstdint>
#include <string_view>

#include "server/modules/material_profiles/cloud/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cloud = varnod::modules::material_profiles::cloud;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)cloud::parseDatagram(bytes);
  (void)cloud::parseAnswer(bytes);
  return 0;
}
