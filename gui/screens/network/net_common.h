// What the network screens share: the IPv4 checks of a typed wired configuration, the
// prefix-to-mask text, the picks of an interface's address and gateway out of the
// system manager's lists, the Wi-Fi scan's rows, the system-manager client every
// network screen makes for itself, and the hand-over that never blocks a task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::gui::screens {

namespace dm = modules::dravik_manager;

inline constexpr common::ErrorKind kNetworkSettingsError{"network settings"};
inline constexpr char kWiredInterface[] = "eth0";
inline constexpr char kWirelessInterface[] = "wlan0";
inline constexpr auto kNetworkRefreshPeriod = std::chrono::seconds(5);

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

// The printer's name from the slicer link, "-" when it cannot be read.
std::string printerName(int meridan_port);
// The address, mask and gateway the system manager reports for `iface` (empty texts for
// what it does not report or cannot be asked).
struct InterfaceConfig {
  std::string address;
  std::string mask;
  std::string gateway;
};
InterfaceConfig readInterfaceConfig(const dm::DravikManagerApiClient& api, std::string_view iface);

// "5 GHz" for "5G", "2.4 GHz" for "2.4G", any other band as the system manager names it.
std::string bandLabel(const std::string& band);
// One network per name and band (the stronger, the first on a tie), blank names left
// out, strongest first.
std::vector<dm::NetworkInfo> uniqueAndSortBySignal(std::vector<dm::NetworkInfo> nets);
// The row label: "name (band)", with " (no pass)" for an open network.
std::string wifiRowLabel(const dm::NetworkInfo& net);

// The client of a network screen: the GUI's system manager (the server host and port
// 7654 unless the program was pointed elsewhere), 5 s per request, 60 s for a scan.
dm::DravikManagerApiClient networkScreenClient();
// Whether the client's address names this host. Wi-Fi credentials are sent only then:
// the service speaks plain TCP, and a GUI pointed at another printer with `remote-ip`
// would hand the password to the network.
bool isLoopbackAddress(std::string_view host_port);

// Puts `value` into a hand-over of capacity 1 without ever waiting: a value still
// waiting is replaced, and when another producer wins the race the value is dropped
// (the newer one is what the screen needs). A task that outlives its screen ends.
template <typename T>
void Handover(common::Channel<T>& q, T value) {
  if (q.TrySend(value)) return;
  (void)q.TryRecv();
  (void)q.TrySend(std::move(value));
}

}  // namespace varnod::gui::screens
