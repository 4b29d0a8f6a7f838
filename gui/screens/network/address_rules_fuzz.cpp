// The network screens' address rules on arbitrary input: three lines as the user types
// them (address, mask, gateway), and the same bytes as the system manager's address list.
// A configuration the check accepts must be one the system can take: three IPv4
// addresses, a mask of 1 to 31 leading ones, the address neither the network nor the
// broadcast address, and the gateway a distinct host of the same subnet.
#include <arpa/inet.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "gui/screens/network/address_rules.h"
#include "server/modules/dravik_manager/api_client/parsers.h"

using namespace varnod::gui::screens;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::uint32_t> V4(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    return (std::uint32_t{a6.s6_addr[12]} << 24) | (std::uint32_t{a6.s6_addr[13]} << 16) |
           (std::uint32_t{a6.s6_addr[14]} << 8) | std::uint32_t{a6.s6_addr[15]};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  LanScreenRequest r;
  std::string_view rest = input;
  auto line = [&rest]() {
    const auto nl = rest.find('\n');
    std::string out(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return out;
  };
  r.IPAddress = line();
  r.Mask = line();
  r.Gateway = line();
  r.PrinterName = std::string(rest);
  if (r.Validate()) {
    const auto ip = V4(r.IPAddress), mask = V4(r.Mask), gw = V4(r.Gateway);
    Check(ip && mask && gw);
    const int prefix = std::countl_one(*mask);
    Check(prefix >= 1 && prefix <= 31 && std::countr_zero(*mask) == 32 - prefix);
    const std::uint32_t network = *ip & *mask, broadcast = *ip | ~*mask;
    Check(*ip != network && *ip != broadcast);
    Check((*gw & *mask) == network && *gw != network && *gw != broadcast && *gw != *ip);
  }
  // A mask text is empty or the dotted form of its prefix.
  const int prefix = size > 0 ? static_cast<int>(static_cast<std::int8_t>(data[0])) : 0;
  const std::string mask = prefixToMask(prefix);
  Check(prefix > 32 ? mask.empty() : V4(mask).has_value());
  if (auto list = varnod::modules::dravik_manager::ParseHostIPList(input)) {
    const InterfaceAddress picked = lastInetAddress(*list, "eth0");
    Check(picked.mask.empty() || V4(picked.mask).has_value());
  }
  (void)isLoopbackAddress(input);
  return 0;
}
