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
#include "gui/screens/network/address_rules.h"
#include "gui/screens/settings/request_deadline.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::gui::screens {

namespace dm = modules::dravik_manager;

inline constexpr char kWiredInterface[] = "eth0";
inline constexpr char kWirelessInterface[] = "wlan0";
inline constexpr auto kNetworkRefreshPeriod = std::chrono::seconds(5);

// The printer's name from the slicer link (its port looked up once), "-" when it cannot
// be read within the read deadline.
std::string printerName(CachedPort& meridan);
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
// The label's part after the name: "(band)", with " (no pass)" for an open network.
std::string wifiBandText(const dm::NetworkInfo& net);
// The room between a row's name and its band.
inline constexpr double kWifiBandGap = 6;

// The client of a network screen: the GUI's system manager (the server host and port
// 7654 unless the program was pointed elsewhere), 5 s per request, 60 s for a scan.
dm::DravikManagerApiClient networkScreenClient();

}  // namespace varnod::gui::screens
