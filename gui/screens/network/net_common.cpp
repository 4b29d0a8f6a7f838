/*
 * Gathers what the network screens show and turns it into display text. The readers wait for their
 * requests, and a failure goes to the log while the caller gets "-" or empty text, so screens need
 * no error path of their own. Scan results are first thinned and sorted, then labelled row by row.
 */
#include "gui/screens/network/net_common.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/format.h"
#include "gui/log/log.h"
#include "gui/widgets/text/text.h"
#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"

namespace varnod::gui::screens {






// The port is looked up before the timed call, and the lambda copies it, so the call holds no
// reference to this frame if it outlasts the deadline.
std::string printerName(CachedPort& meridan) {
  const int port = meridan.Get();
  auto name = CallWithin<std::string>(ReadDeadline(), nullptr, "printer name", [port]() -> common::Result<std::string> {
    auto status = modules::meridan_connect::MeridanConnectApiClient{port}.GetStatus();
    if (!status) return common::Fail(status.error());
    return status->printer_name;
  });
  if (name) return *name;
  log::Line(name.error().Message());
  return "-";
}

// The two lists are requested independently: when one fails, the values from the other are still
// filled in.
InterfaceConfig readInterfaceConfig(const dm::DravikManagerApiClient& api, std::string_view iface) {
  std::vector<dm::HostIP> ips;
  if (auto list = api.GetIPList(); !list) {
    log::Line(list.error().Message());
  } else if (list->empty()) {
    log::Line("no host ip");
  } else {
    ips = std::move(*list);
  }
  std::vector<dm::GatewayInfo> gateways;
  if (auto list = api.GetGatewayList(); !list) {
    log::Line(list.error().Message());
  } else if (list->empty()) {
    log::Line("no gateway");
  } else {
    gateways = std::move(*list);
  }
  InterfaceAddress address = lastInetAddress(ips, iface);
  return InterfaceConfig{std::move(address.address), std::move(address.mask), lastGateway(gateways, iface)};
}

std::string bandLabel(const std::string& band) {
  if (band == "5G") return "5 GHz";
  if (band == "2.4G") return "2.4 GHz";
  return band;
}

std::vector<dm::NetworkInfo> uniqueAndSortBySignal(std::vector<dm::NetworkInfo> nets) {
  std::vector<dm::NetworkInfo> kept;
  for (auto& net : nets) {
    // Trimming serves this test only; a kept name retains its spaces.
    if (widgets::text::TrimSpace(net.ESSID).empty()) continue;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const dm::NetworkInfo& k) {
      return k.ESSID == net.ESSID && k.FrequencyBand == net.FrequencyBand;
    });
    if (same == kept.end()) {
      kept.push_back(std::move(net));
    } else if (net.SignalLevelDBM > same->SignalLevelDBM) {
      *same = std::move(net);
    }
  }
  // Levels are negative dBm, so descending order puts -40 before -70. Being stable, the sort
  // leaves equal levels in the order their name and band were first seen.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const dm::NetworkInfo& a, const dm::NetworkInfo& b) { return a.SignalLevelDBM > b.SignalLevelDBM; });
  return kept;
}

std::string wifiRowLabel(const dm::NetworkInfo& net) { return net.ESSID + " " + wifiBandText(net); }

std::string wifiBandText(const dm::NetworkInfo& net) {
  std::string band = common::Sprintf("(%s)", bandLabel(net.FrequencyBand));
  if (!net.EncryptionEnabled) band += " (no pass)";
  return band;
}

dm::DravikManagerApiClient networkScreenClient() {
  return dm::DravikManagerApiClient{dm::DefaultAddress(), std::chrono::seconds(5), std::chrono::seconds(60)};
}


}  // namespace varnod::gui::screens
