/*
 * Parses address text into integers in host byte order, so that subnet questions become bit
 * operations. The form check and the loopback test share the parser, and the check's messages and
 * the mask text share the formatter. Nothing here keeps state: the list pickers scan what they are
 * given, and bad input shows in the returned value.
 */
#include "gui/screens/network/address_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/format.h"
#include "server/modules/dravik_manager/api_client/exchange.h"

namespace varnod::gui::screens {

namespace {

// An address in its standard text form: IPv4 dotted decimal, or IPv6 (an IPv4 address
// mapped into IPv6 counts as IPv4).
struct ParsedIP {
  // valid with v4 false means an IPv6 address, which lets callers word that refusal differently
  // from unreadable text.
  bool valid = false;
  bool v4 = false;
  std::uint32_t bits = 0;  // host order, IPv4 only
};

ParsedIP parseIP(const std::string& text) {
  ParsedIP out;
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.valid = out.v4 = true;
    out.bits = ntohl(a4.s_addr);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return out;
  out.valid = true;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    out.v4 = true;
    out.bits = (std::uint32_t{a6.s6_addr[12]} << 24) | (std::uint32_t{a6.s6_addr[13]} << 16) |
               (std::uint32_t{a6.s6_addr[14]} << 8) | std::uint32_t{a6.s6_addr[15]};
  }
  return out;
}

std::string dotted(std::uint32_t bits) {
  return common::Sprintf("%d.%d.%d.%d", static_cast<int>(bits >> 24), static_cast<int>((bits >> 16) & 255),
                         static_cast<int>((bits >> 8) & 255), static_cast<int>(bits & 255));
}

common::Status failed(std::string text) { return common::Fail(common::Error(kNetworkSettingsError, std::move(text))); }

}  // namespace

common::Status LanScreenRequest::Validate() const {
  const ParsedIP ip = parseIP(IPAddress);
  if (!ip.valid) return failed(common::Sprintf("invalid IP address: %s", IPAddress));
  if (!ip.v4) return failed(common::Sprintf("only IPv4 addresses are supported: %s", IPAddress));
  const ParsedIP mask = parseIP(Mask);
  if (!mask.valid) return failed(common::Sprintf("invalid subnet mask: %s", Mask));
  if (!mask.v4) return failed(common::Sprintf("only IPv4 masks are supported: %s", Mask));
  const int prefix = std::countl_one(mask.bits);
  if (std::countr_zero(mask.bits) + prefix != 32 || prefix < 1 || prefix > 31) {
    return failed(common::Sprintf("invalid subnet mask: %s (must have between 1 and 31 bits)", Mask));
  }
  const ParsedIP gw = parseIP(Gateway);
  if (!gw.valid) return failed(common::Sprintf("invalid gateway address: %s", Gateway));
  if (!gw.v4) return failed(common::Sprintf("only IPv4 gateways are supported: %s", Gateway));
  const std::uint32_t network = ip.bits & mask.bits;
  const std::uint32_t broadcast = ip.bits | ~mask.bits;
  const std::string net = dotted(network);
  if (ip.bits == network) {
    return failed(common::Sprintf("IP %s is the network address of subnet %s/%d", IPAddress, net, prefix));
  }
  if (ip.bits == broadcast) {
    return failed(common::Sprintf("IP %s is the broadcast address of subnet %s/%d", IPAddress, net, prefix));
  }
  if ((gw.bits & mask.bits) != network) {
    return failed(common::Sprintf("gateway %s is not in the same subnet as IP %s (network: %s/%d)", Gateway,
                                  IPAddress, net, prefix));
  }
  if (gw.bits == network) {
    return failed(common::Sprintf("gateway %s cannot be the network address of subnet %s/%d", Gateway, net, prefix));
  }
  if (gw.bits == broadcast) {
    return failed(common::Sprintf("gateway %s cannot be the broadcast address of subnet %s/%d", Gateway, net, prefix));
  }
  if (ip.bits == gw.bits) return failed("IP address and gateway cannot be the same");
  return common::Ok();
}

std::string prefixToMask(int prefix) {
  if (prefix > 32) return "";
  const int n = std::max(prefix, 0);
  // Shifting a 32-bit value by 32 is undefined, hence the separate zero case. For 24 the shift is
  // 8, giving 255.255.255.0.
  const std::uint32_t bits = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return dotted(bits);
}

InterfaceAddress lastInetAddress(const std::vector<dm::HostIP>& list, std::string_view iface) {
  InterfaceAddress out;
  for (const auto& ip : list) {
    // Address and mask are replaced together, so they come from one entry. A prefix above 32
    // leaves the mask empty beside a filled address.
    if (ip.Family == "inet" && ip.Interface == iface) out = {ip.Address, prefixToMask(ip.PrefixLen)};
  }
  return out;
}

std::string lastGateway(const std::vector<dm::GatewayInfo>& list, std::string_view iface) {
  std::string out;
  for (const auto& gw : list) {
    if (gw.Interface == iface) out = gw.Gateway;
  }
  return out;
}

bool isLoopbackAddress(std::string_view host_port) {
  const std::string address = dm::EffectiveAddress(host_port);
  // A view into the local string above, which must outlive it.
  std::string_view host = address;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // "[::1]:80" yields "::1"; without a closing bracket the host becomes empty and ends as not
    // loopback.
    host = close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    // Only a single colon marks a port; a bare "::1" has more and stays whole.
    host = host.substr(0, colon);
  }
  // Names are not resolved: any other name fails to parse and counts as remote.
  if (host == "localhost") return true;
  const ParsedIP ip = parseIP(std::string(host));
  if (!ip.valid) return false;
  if (ip.v4) return (ip.bits >> 24) == 127;
  // Parsed again because ParsedIP keeps no IPv6 bytes.
  in6_addr a6{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace varnod::gui::screens
