// The legacy settings reader on any bytes, as a settings file from a USB stick or the
// import queue reaches it.
#include <cstdint>
#include <span>

#include "server/modules/settings/module/tlv_import/settings_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)varnod::modules::settings::tlv_import::ParseSettingsTlvContent(std::span<const std::uint8_t>(data, size));
  return 0;
}
