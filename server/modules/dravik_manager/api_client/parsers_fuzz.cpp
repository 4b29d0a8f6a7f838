// The reply parsers of the system-manager service on arbitrary replies: every parser
// either fails or gives records that hold only what their line format allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/modules/dravik_manager/api_client/parsers.h"

using namespace varnod::modules::dravik_manager;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (auto nets = ParseNets(reply)) {
    // A name may hold ";" of its own, never a line break; the band never holds either.
    for (const NetworkInfo& n : *nets) {
      Check(n.ESSID.find('\n') == std::string::npos && n.FrequencyBand.find_first_of(";\n") == std::string::npos);
    }
  }
  if (auto ips = ParseHostIPList(reply)) {
    for (const HostIP& ip : *ips) Check(ip.Address.find_first_of("#/\n") == std::string::npos);
  }
  if (auto gateways = ParseGatewayList(reply)) {
    for (const GatewayInfo& g : *gateways) Check(g.Gateway.find_first_of("#\n") == std::string::npos);
  }
  if (auto zones = ParseTimezoneList(reply)) {
    for (const std::string& z : *zones) Check(!z.empty() && z.find('\n') == std::string::npos);
  }
  (void)ParseIPStatus(reply);
  (void)ParseDownloadFWState(reply);
  (void)ParseHeaderData(reply);
  return 0;
}
