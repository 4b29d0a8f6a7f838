// The profile file reader on any bytes, as a user's exported profile reaches it, and
// the value decoder under every tag type (and a few that do not exist).
#include <cstdint>
#include <span>

#include "server/core/tlv/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnod::tlv;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)ParseTlvFileContent(bytes);
  for (int type = -1; type <= TypeBool + 1; ++type) (void)ParseTlvValue(bytes, type);
  return 0;
}
