// The network queries the touchscreen makes of the system-manager service, on the
// service's own client (one JSON request per connection): whether Wi-Fi is connected and
// whether the wired interface has an IPv4 address.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/update_manager/dravik_manager/dravik_manager_client.h"

namespace varnod::gui::module_clients {

struct HostIP {
  std::string Interface;
  std::string Family;
  std::string Address;
  int PrefixLen = 0;
  bool operator==(const HostIP&) const = default;
};

// The reply to {"get": "ip_list"}: one address a line, "interface#family#address/prefix";
// an empty reply is an empty list; a malformed line fails the whole list.
common::Result<std::vector<HostIP>> ParseHostIPList(const std::string& reply);

// {"get": "wifi_conn_status"}: true exactly when the reply is "True".
common::Result<bool> GetWifiConnectionStatus(const modules::dravik_manager::DravikManagerApiClient& client);
// {"get": "ip_list"}: true when an entry has family "inet" on interface "eth0".
common::Result<bool> GetLanConnectionStatus(const modules::dravik_manager::DravikManagerApiClient& client);

}  // namespace varnod::gui::module_clients
