// The one client of the printer operating system's system-manager service, for the
// server and the touchscreen program: Wi-Fi, Ethernet and IP configuration, the time
// zone, the screen brightness and two fans, network state, firmware file headers,
// firmware and overlay checks, downloads and installation, file copies and restarts of
// the printer services.
//
// A plain record that keeps no state between requests: every operation is one exchange
// (exchange.h) on a connection of its own, so any task may call any operation at any
// time. Queries send {"get": item}, actions {"cmd": name} with their arguments.
//
// What users rely on in replies: "ok" (after trimming) is the service's acceptance of
// "update software", "install overlay" and "restart manager"; brightness and network
// actions are judged by the absence of an error; the query replies are read by the
// parsers of parsers.h.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/modules/dravik_manager/api_client/exchange.h"
#include "server/modules/dravik_manager/api_client/parsers.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::modules::dravik_manager {

inline constexpr std::chrono::seconds kDefaultScanTimeout{60};
// Installing an overlay takes the service longer than other actions.
inline constexpr std::chrono::seconds kOverlayTimeout{60};

struct DravikManagerApiClient {
  std::string Address;                      // "host:port"; blank: DefaultAddress()
  std::chrono::nanoseconds Timeout{0};      // one request; 5 s when not positive
  std::chrono::nanoseconds ScanTimeout{0};  // the Wi-Fi network list; 60 s when not positive

  // ---- Queries ----
  common::Result<std::string> GetSrvState() const;
  common::Result<std::string> GetTimezone() const;
  common::Result<std::string> GetTimezoneListRaw() const;
  common::Result<std::vector<std::string>> GetTimezoneList() const;
  common::Result<std::string> GetNetsRaw() const;
  // The lines of the scan that could not be read go to `skipped` (ParseNets).
  common::Result<std::vector<NetworkInfo>> GetNets(std::vector<common::Error>* skipped = nullptr) const;
  common::Result<std::string> GetIPListRaw() const;
  common::Result<std::vector<HostIP>> GetIPList() const;
  common::Result<std::string> GetGatewayListRaw() const;
  common::Result<std::vector<GatewayInfo>> GetGatewayList() const;
  // The joined Wi-Fi network, and the one being joined.
  common::Result<std::string> GetWifiName() const;
  common::Result<std::string> GetWifiConnectingName() const;
  // True only for the reply "True".
  common::Result<bool> GetWifiConnectionStatus() const;
  // True when "eth0" has an "inet" address.
  common::Result<bool> GetLanConnectionStatus() const;
  common::Result<std::string> GetFWList() const;
  common::Result<std::string> GetDownloadFWStateRaw() const;
  common::Result<DownloadFWState> GetDownloadFWState() const;
  common::Result<std::string> GetHeaderDataRaw(const std::string& path) const;
  common::Result<HeaderData> GetHeaderData(const std::string& path) const;

  // ---- Actions (the reply text) ----
  common::Result<std::string> WlanUp() const;
  common::Result<std::string> WlanDown(bool clear) const;
  common::Result<std::string> Scan() const;
  // Joins a network with its password. The password goes only to a service on this
  // host; to any other address the request is refused before it is written.
  common::Result<std::string> Connect(const std::string& name, const std::string& password,
                                      const std::optional<std::string>& band = std::nullopt) const;
  // Joins a network whose password the service keeps.
  common::Result<std::string> ConnectSaved(const std::string& name, const std::string& band) const;
  common::Result<std::string> Disconnect() const;
  common::Result<std::string> EthStatusRaw() const;
  common::Result<IPStatus> EthStatus() const;
  common::Result<std::string> SetIPStatic(const std::string& iface, const std::string& ip, const std::string& mask,
                                          const std::string& gw) const;
  common::Result<std::string> SetIPDHCP() const;
  common::Result<std::string> SetTimezone(const std::string& zone) const;
  common::Result<std::string> SetFanDrv(int value) const;
  common::Result<std::string> SetFanCPU(int value) const;
  common::Result<std::string> SetBrightness(int value) const;
  common::Result<std::string> UpdateSoftware(const std::string& path) const;
  common::Result<std::string> InstallOverlay(const std::string& path) const;
  common::Result<std::string> CopyFile(const std::string& source, const std::string& destination) const;
  common::Result<std::string> CheckUpdate(const std::string& serial, const std::string& brand,
                                          const std::string& source) const;
  common::Result<std::string> DownloadFW(const std::string& file_id, const std::string& brand) const;
  common::Result<std::string> CancelDownload() const;
  common::Result<std::string> Reinstall() const;
  common::Result<std::string> RestartManager() const;
  // Done as soon as the request is written: the service may close without answering.
  common::Status RestartGUITask() const;

 private:
  using Members = std::map<std::string, common::Json>;
  common::Result<std::string> get(const std::string& item, Members members = {},
                                  std::chrono::nanoseconds limit = {}) const;
  common::Result<std::string> cmd(const std::string& name, Members members = {}, std::chrono::nanoseconds limit = {},
                                  Secrecy secrecy = Secrecy::kPlain) const;
  common::Status requestNoResponse(const std::string& name) const;
};

// The client the server's modules use: the default address, 5 s and 60 s.
DravikManagerApiClient NewServerClient();

}  // namespace varnod::modules::dravik_manager
