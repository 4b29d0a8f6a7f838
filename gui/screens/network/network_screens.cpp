/*
 * Puts a newly made, shared screen object into each of the table's four network slots; all four
 * are built on the same screen manager.
 */
#include "gui/screens/network/network_screens.h"

#include "gui/screens/network/lan.h"
#include "gui/screens/network/wifi.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

void AddNetworkScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kNetSettings] = std::make_shared<NetSettingsScreen>(sm);
  table[si::kLan] = std::make_shared<LanScreen>(sm);
  table[si::kWifiSettings] = std::make_shared<WifiSettingsScreen>(sm);
  table[si::kWiFiList] = std::make_shared<WiFiListScreen>(sm);
}

}  // namespace varnod::gui::screens
