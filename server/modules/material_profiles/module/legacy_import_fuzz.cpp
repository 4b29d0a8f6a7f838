// The legacy profile conversion on any bytes, as a file from a USB drive or the import
// queue reaches it: kind detection, hex records with their Windows-1251 names, TLV files.
#include <cstdint>
#include <string_view>

#include "server/modules/material_profiles/module/interchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mp = varnod::modules::material_profiles;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto profiles = mp::convertProfileData(bytes, "fuzz")) {
    for (const auto& m : *profiles) (void)mp::ProfileFileName(m.value("Name", std::string()), "fallback");
  }
  (void)mp::cp1251ToUtf8(bytes);
  return 0;
}
