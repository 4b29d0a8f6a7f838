// The address rules of the network screens, apart from the screens so that their fuzz
// target links only them: the IPv4 checks of a typed wired configuration, the
// prefix-to-mask text, the picks of an interface's address and gateway out of the system
// manager's lists, and whether the system manager's address names this host. Their input
// is what the user types and what the system manager reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::gui::screens {

namespace dm = modules::dravik_manager;

inline constexpr common::ErrorKind kNetworkSettingsError{"network settings"};

// The data of a change to the wired network screen after an edit: the four shown values,
// one of them replaced by the edited one.
struct LanScreenRequest {
  std::string PrinterName;
  std::string IPAddress;
  std::string Mask;
  std::string Gateway;

  // The first rule the three addresses break, with the text the screen logs; the
  // printer name is not checked.
  common::Status Validate() const;
};

// The dotted mask of `prefix` leading one bits; empty above 32.
std::string prefixToMask(int prefix);

// The address and mask of the last "inet" entry of `iface` (both empty without one).
struct InterfaceAddress {
  std::string address;
  std::string mask;
};
InterfaceAddress lastInetAddress(const std::vector<dm::HostIP>& list, std::string_view iface);
// The gateway of the last entry of `iface`, or empty.
std::string lastGateway(const std::vector<dm::GatewayInfo>& list, std::string_view iface);
// Whether the client's address names this host. Wi-Fi credentials are sent only then:
// the service speaks plain TCP, and a GUI pointed at another printer with `remote-ip`
// would hand the password to the network.
bool isLoopbackAddress(std::string_view host_port);

}  // namespace varnod::gui::screens
