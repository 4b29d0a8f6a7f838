#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

namespace varnod::modules::dravik_manager {

namespace {

// The request object with its members in key order, as the service has always
// received them.
common::Json Request(const char* key, const std::string& name, std::map<std::string, common::Json> members) {
  members[key] = name;
  common::Json request = common::Json::object();
  for (auto& [k, v] : members) request[k] = std::move(v);
  return request;
}

// The parsed reply of a query whose raw text came first.
template <typename T>
common::Result<T> Parsed(const common::Result<std::string>& raw, common::Result<T> (*parse)(std::string_view)) {
  if (!raw) return common::Fail(raw.error());
  return parse(*raw);
}

}  // namespace

common::Result<std::string> DravikManagerApiClient::get(const std::string& item, Members members,
                                                        std::chrono::nanoseconds limit) const {
  return ExchangeText(Address, limit > std::chrono::nanoseconds::zero() ? limit : Timeout,
                      Request("get", item, std::move(members)));
}

common::Result<std::string> DravikManagerApiClient::cmd(const std::string& name, Members members,
                                                        std::chrono::nanoseconds limit, Secrecy secrecy) const {
  return ExchangeText(Address, limit > std::chrono::nanoseconds::zero() ? limit : Timeout,
                      Request("cmd", name, std::move(members)), secrecy);
}

common::Status DravikManagerApiClient::requestNoResponse(const std::string& name) const {
  return ExchangeNoReply(Address, Timeout, Request("cmd", name, {}));
}

// ---- Queries ----

common::Result<std::string> DravikManagerApiClient::GetSrvState() const { return get("srv state"); }
common::Result<std::string> DravikManagerApiClient::GetTimezone() const { return get("timezone"); }
common::Result<std::string> DravikManagerApiClient::GetTimezoneListRaw() const { return get("timezone_list"); }
common::Result<std::vector<std::string>> DravikManagerApiClient::GetTimezoneList() const {
  return Parsed(GetTimezoneListRaw(), ParseTimezoneList);
}
common::Result<std::string> DravikManagerApiClient::GetNetsRaw() const {
  return get("nets", {}, ScanTimeout > std::chrono::nanoseconds::zero() ? ScanTimeout : kDefaultScanTimeout);
}
common::Result<std::vector<NetworkInfo>> DravikManagerApiClient::GetNets(std::vector<common::Error>* skipped) const {
  auto raw = GetNetsRaw();
  if (!raw) return common::Fail(raw.error());
  return ParseNets(*raw, skipped);
}
common::Result<std::string> DravikManagerApiClient::GetIPListRaw() const { return get("ip_list"); }
common::Result<std::vector<HostIP>> DravikManagerApiClient::GetIPList() const {
  return Parsed(GetIPListRaw(), ParseHostIPList);
}
common::Result<std::string> DravikManagerApiClient::GetGatewayListRaw() const { return get("gateway_list"); }
common::Result<std::vector<GatewayInfo>> DravikManagerApiClient::GetGatewayList() const {
  return Parsed(GetGatewayListRaw(), ParseGatewayList);
}
common::Result<std::string> DravikManagerApiClient::GetWifiName() const { return get("wifi_name"); }
common::Result<std::string> DravikManagerApiClient::GetWifiConnectingName() const { return get("wifi_connecting"); }
common::Result<bool> DravikManagerApiClient::GetWifiConnectionStatus() const {
  // Not through TRY: GCC 12's release build takes the string of the statement
  // expression for uninitialized.
  const auto reply = get("wifi_conn_status");
  if (!reply) return common::Fail(reply.error());
  return *reply == "True";
}
common::Result<bool> DravikManagerApiClient::GetLanConnectionStatus() const {
  for (const HostIP& ip : TRY(GetIPList())) {
    if (ip.Family == "inet" && ip.Interface == "eth0") return true;
  }
  return false;
}
common::Result<std::string> DravikManagerApiClient::GetFWList() const { return get("fw_list"); }
common::Result<std::string> DravikManagerApiClient::GetDownloadFWStateRaw() const { return get("download_fw_state"); }
common::Result<DownloadFWState> DravikManagerApiClient::GetDownloadFWState() const {
  return Parsed(GetDownloadFWStateRaw(), ParseDownloadFWState);
}
common::Result<std::string> DravikManagerApiClient::GetHeaderDataRaw(const std::string& path) const {
  return get("header_data", {{"path", path}});
}
common::Result<HeaderData> DravikManagerApiClient::GetHeaderData(const std::string& path) const {
  return Parsed(GetHeaderDataRaw(path), ParseHeaderData);
}

// ---- Actions ----

common::Result<std::string> DravikManagerApiClient::WlanUp() const { return cmd("wlan up"); }
common::Result<std::string> DravikManagerApiClient::WlanDown(bool clear) const {
  return cmd("wlan down", {{"clear", clear ? "true" : "false"}});
}
common::Result<std::string> DravikManagerApiClient::Scan() const { return cmd("scan"); }
common::Result<std::string> DravikManagerApiClient::Connect(const std::string& name, const std::string& password,
                                                            const std::optional<std::string>& band) const {
  Members members{{"name", name}, {"pass", password}};
  if (band) members["band"] = *band;
  return cmd("connect", std::move(members), {}, Secrecy::kSecret);
}
common::Result<std::string> DravikManagerApiClient::ConnectSaved(const std::string& name, const std::string& band) const {
  return cmd("connect", {{"name", name}, {"band", band}});
}
common::Result<std::string> DravikManagerApiClient::Disconnect() const { return cmd("disconnect"); }
common::Result<std::string> DravikManagerApiClient::EthStatusRaw() const { return cmd("eth_status"); }
common::Result<IPStatus> DravikManagerApiClient::EthStatus() const { return Parsed(EthStatusRaw(), ParseIPStatus); }
common::Result<std::string> DravikManagerApiClient::SetIPStatic(const std::string& iface, const std::string& ip,
                                                                const std::string& mask, const std::string& gw) const {
  return cmd("set_ip_static", {{"iface", iface}, {"ip", ip}, {"mask", mask}, {"gw", gw}});
}
common::Result<std::string> DravikManagerApiClient::SetIPDHCP() const { return cmd("set_ip_dhcp"); }
common::Result<std::string> DravikManagerApiClient::SetTimezone(const std::string& zone) const {
  return cmd("timezoneset", {{"timezone", zone}});
}
common::Result<std::string> DravikManagerApiClient::SetFanDrv(int value) const {
  return cmd("fan_drv_set", {{"fan_drv", value}});
}
common::Result<std::string> DravikManagerApiClient::SetFanCPU(int value) const {
  return cmd("fan_cpu_set", {{"fan_cpu", value}});
}
common::Result<std::string> DravikManagerApiClient::SetBrightness(int value) const {
  return cmd("brightness_set", {{"brightness", value}});
}
common::Result<std::string> DravikManagerApiClient::UpdateSoftware(const std::string& path) const {
  return cmd("update software", {{"filepath", path}});
}
common::Result<std::string> DravikManagerApiClient::InstallOverlay(const std::string& path) const {
  return cmd("install overlay", {{"filepath", path}}, kOverlayTimeout);
}
common::Result<std::string> DravikManagerApiClient::CopyFile(const std::string& source,
                                                             const std::string& destination) const {
  return cmd("copy file", {{"src", source}, {"dest", destination}});
}
common::Result<std::string> DravikManagerApiClient::CheckUpdate(const std::string& serial, const std::string& brand,
                                                                const std::string& source) const {
  return cmd("check_update", {{"serial", serial}, {"brand", brand}, {"source", source}});
}
common::Result<std::string> DravikManagerApiClient::DownloadFW(const std::string& file_id,
                                                               const std::string& brand) const {
  return cmd("download_fw", {{"file_id", file_id}, {"brand", brand}});
}
common::Result<std::string> DravikManagerApiClient::CancelDownload() const { return cmd("cancel_download"); }
common::Result<std::string> DravikManagerApiClient::Reinstall() const { return cmd("reinstall"); }
common::Result<std::string> DravikManagerApiClient::RestartManager() const { return cmd("restart manager"); }
common::Status DravikManagerApiClient::RestartGUITask() const { return requestNoResponse("restart_gui_task"); }

DravikManagerApiClient NewServerClient() {
  return DravikManagerApiClient{"", std::chrono::seconds(5), kDefaultScanTimeout};
}

}  // namespace varnod::modules::dravik_manager
