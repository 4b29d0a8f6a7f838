#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/sysmgr/simsysmgr.h"

namespace varnod::modules::dravik_manager {
namespace {

using namespace std::chrono_literals;
using Client = DravikManagerApiClient;

// A TCP port on loopback that accepts connections (with `listening`) and never answers.
class SilentService {
 public:
  explicit SilentService(bool listening, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
    if (listening) ok_ = ok_ && ::listen(fd_, 4) == 0;
  }
  ~SilentService() { ::close(fd_); }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string address_;
};

class DravikManagerClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.Start()); }
  Client client() const { return Client{manager_.address(), 2s, 2s}; }
  // The one request the last operation sent, with sorted keys.
  std::string Sent() const {
    const auto all = manager_.Requests();
    return all.empty() ? "" : all.back().request.dump();
  }

  sim::sysmgr::SystemManagerSim manager_{{}};
};

TEST_F(DravikManagerClient, EachOperationSendsItsRequest) {
  const Client c = client();
  struct Case {
    std::function<bool()> call;  // true when the operation succeeded
    const char* sent;
  };
  const auto ok = [](const auto& r) { return r.has_value(); };
  const Case cases[] = {
      {[&] { return ok(c.WlanUp()); }, R"({"cmd":"wlan up"})"},
      // The flag travels as text.
      {[&] { return ok(c.WlanDown(true)); }, R"({"clear":"true","cmd":"wlan down"})"},
      {[&] { return ok(c.WlanDown(false)); }, R"({"clear":"false","cmd":"wlan down"})"},
      {[&] { return ok(c.Scan()); }, R"({"cmd":"scan"})"},
      {[&] { return ok(c.Connect("Home", "s3cret")); }, R"({"cmd":"connect","name":"Home","pass":"s3cret"})"},
      {[&] { return ok(c.Connect("Home", "s3cret", "5GHz")); },
       R"({"band":"5GHz","cmd":"connect","name":"Home","pass":"s3cret"})"},
      {[&] { return ok(c.ConnectSaved("Home", "2.4GHz")); }, R"({"band":"2.4GHz","cmd":"connect","name":"Home"})"},
      {[&] { return ok(c.Disconnect()); }, R"({"cmd":"disconnect"})"},
      {[&] { return ok(c.SetIPStatic("eth0", "192.0.2.9", "255.255.255.0", "192.0.2.1")); },
       R"({"cmd":"set_ip_static","gw":"192.0.2.1","iface":"eth0","ip":"192.0.2.9","mask":"255.255.255.0"})"},
      {[&] { return ok(c.SetIPDHCP()); }, R"({"cmd":"set_ip_dhcp"})"},
      {[&] { return ok(c.SetTimezone("Europe/Moscow")); }, R"({"cmd":"timezoneset","timezone":"Europe/Moscow"})"},
      // The three numeric settings are JSON integers.
      {[&] { return ok(c.SetFanDrv(40)); }, R"({"cmd":"fan_drv_set","fan_drv":40})"},
      {[&] { return ok(c.SetFanCPU(70)); }, R"({"cmd":"fan_cpu_set","fan_cpu":70})"},
      {[&] { return ok(c.SetBrightness(65)); }, R"({"brightness":65,"cmd":"brightness_set"})"},
      {[&] { return ok(c.UpdateSoftware("/tmp/u.bin")); }, R"({"cmd":"update software","filepath":"/tmp/u.bin"})"},
      {[&] { return ok(c.InstallOverlay("/tmp/o.bin")); }, R"({"cmd":"install overlay","filepath":"/tmp/o.bin"})"},
      {[&] { return ok(c.CopyFile("/a", "/b")); }, R"({"cmd":"copy file","dest":"/b","src":"/a"})"},
      {[&] { return ok(c.CheckUpdate("SN1", "drv", "usb")); },
       R"({"brand":"drv","cmd":"check_update","serial":"SN1","source":"usb"})"},
      {[&] { return ok(c.DownloadFW("42", "drv")); }, R"({"brand":"drv","cmd":"download_fw","file_id":"42"})"},
      {[&] { return ok(c.CancelDownload()); }, R"({"cmd":"cancel_download"})"},
      {[&] { return ok(c.Reinstall()); }, R"({"cmd":"reinstall"})"},
      {[&] { return ok(c.RestartManager()); }, R"({"cmd":"restart manager"})"},
      {[&] { return ok(c.GetSrvState()); }, R"({"get":"srv state"})"},
      {[&] { return ok(c.GetTimezone()); }, R"({"get":"timezone"})"},
      {[&] { return ok(c.GetWifiName()); }, R"({"get":"wifi_name"})"},
      {[&] { return ok(c.GetWifiConnectingName()); }, R"({"get":"wifi_connecting"})"},
      {[&] { return ok(c.GetFWList()); }, R"({"get":"fw_list"})"},
      {[&] { return ok(c.GetHeaderDataRaw("/x")); }, R"({"get":"header_data","path":"/x"})"},
  };
  for (const Case& cs : cases) {
    EXPECT_TRUE(cs.call()) << cs.sent;
    EXPECT_EQ(Sent(), cs.sent);
  }
}

TEST_F(DravikManagerClient, QueriesAreParsedAndRawTextStaysAvailable) {
  const Client c = client();
  manager_.SetReply("nets", "Home;5GHz;-61;on\nCafe;2.4GHz;-80;off\n");
  manager_.SetReply("ip_list", "eth0#inet#192.0.2.10/24\n");
  manager_.SetReply("gateway_list", "eth0#192.0.2.1");
  manager_.SetReply("timezone_list", "busy");
  manager_.SetReply("download_fw_state", "yes#10#100");
  manager_.SetReply("eth_status", " static \n");
  manager_.SetReply("wifi_conn_status", "True");

  ASSERT_TRUE(c.GetNets());
  EXPECT_EQ(c.GetNets()->at(1), (NetworkInfo{"Cafe", "2.4GHz", -80, false}));
  EXPECT_EQ(*c.GetIPList(), (std::vector<HostIP>{{"eth0", "inet", "192.0.2.10", 24}}));
  EXPECT_EQ(*c.GetGatewayList(), (std::vector<GatewayInfo>{{"eth0", "192.0.2.1"}}));
  EXPECT_EQ(*c.GetDownloadFWState(), (DownloadFWState{"yes", 10, 100}));
  EXPECT_EQ(*c.EthStatus(), (IPStatus{"static"}));
  EXPECT_EQ(*c.EthStatusRaw(), "static");
  EXPECT_EQ(Sent(), R"({"cmd":"eth_status"})");

  auto zones = c.GetTimezoneList();
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().Is(kDravikManagerBusy));
  EXPECT_EQ(*c.GetTimezoneListRaw(), "busy");

  // The link states compare exactly: only "True", only eth0 with an inet address.
  EXPECT_TRUE(*c.GetWifiConnectionStatus());
  manager_.SetReply("wifi_conn_status", "true");
  EXPECT_FALSE(*c.GetWifiConnectionStatus());
  EXPECT_TRUE(*c.GetLanConnectionStatus());
  manager_.SetReply("ip_list", "wlan0#inet#192.0.2.10/24\neth0#inet6#fe80::1/64");
  EXPECT_FALSE(*c.GetLanConnectionStatus());
  manager_.SetReply("ip_list", "garbage");
  EXPECT_FALSE(c.GetLanConnectionStatus());
}

TEST_F(DravikManagerClient, FirmwareHeaderIsReadFromTheFile) {
  const std::string file = std::filesystem::temp_directory_path() / ("header-" + std::to_string(::getpid()));
  const unsigned char header[26] = {0x2B, 0x26, 0x62, 0xB2, 3, 0, 2, 0, 1, 0, 0, 0, 0x05, 0x71, 0, 0,
                                    9, 0, 0, 0, 4, 0, 0, 0, 0x34, 0x12};
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
  auto h = client().GetHeaderData(file);
  std::filesystem::remove(file);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, (HeaderData{0xB262262B, 3, 2, 1, 0x7105, 9, 4, 0x1234}));
  EXPECT_EQ(common::Json(*h).dump(),
            R"({"Signature":2992776747,"SLayerVersion":3,"Flags":2,"HW":1,"SW":28933,"Date":9,"Size":4,"CRC16":4660})");
  // A file the service cannot read.
  auto missing = client().GetHeaderData(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(invalid header data format: "error")");
}

TEST_F(DravikManagerClient, RepliesCanBeTakenAsTextBytesOrJson) {
  manager_.SetReply("fw_list", " [{\"id\":1}] \n");
  const common::Json query{{"get", "fw_list"}};
  std::string text;
  ASSERT_TRUE(GenericRequest(manager_.address(), 2s, query, &text));
  EXPECT_EQ(text, R"([{"id":1}])");
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(GenericRequest(manager_.address(), 2s, query, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  common::Json json;
  ASSERT_TRUE(GenericRequest(manager_.address(), 2s, query, &json));
  EXPECT_EQ(json[0]["id"], 1);
  manager_.SetReply("fw_list", "oops");
  auto bad = GenericRequest(manager_.address(), 2s, query, &json);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("unmarshal response json: ", 0), 0u) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find(R"(, raw="oops")"), std::string::npos) << bad.error().Message();
}

TEST(DravikManagerAddress, BlankAddressAndZeroLimitTakeTheDefaults) {
  EXPECT_EQ(DefaultAddress(), "127.0.0.1:7654");
  EXPECT_EQ(EffectiveAddress(""), "127.0.0.1:7654");
  EXPECT_EQ(EffectiveAddress("  \t"), "127.0.0.1:7654");
  EXPECT_EQ(EffectiveAddress("192.0.2.1:9"), "192.0.2.1:9");
  EXPECT_EQ(EffectiveLimit(0s), 5s);
  EXPECT_EQ(EffectiveLimit(-1s), 5s);
  EXPECT_EQ(EffectiveLimit(250ms), 250ms);
  EXPECT_EQ(NewServerClient().Timeout, 5s);
  EXPECT_EQ(NewServerClient().ScanTimeout, 60s);

  // A blank address reaches the default, wherever a test moved it.
  sim::sysmgr::SystemManagerSim manager({});
  ASSERT_TRUE(manager.Start());
  SetDefaultAddressForTesting(manager.address());
  const Client blank{" ", 2s, 2s};
  EXPECT_EQ(*blank.RestartManager(), "ok");
  SetDefaultAddressForTesting("");
  EXPECT_EQ(manager.Requests("restart manager").size(), 1u);
}

TEST(DravikManagerAddress, AnAbsentOrSilentServiceFailsWithinTheLimit) {
  SilentService absent(false);
  ASSERT_TRUE(absent.ok());
  auto refused = Client{absent.address(), 1s, 1s}.RestartManager();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("dial " + absent.address() + ": ", 0), 0u) << refused.error().Message();

  SilentService silent(true);
  ASSERT_TRUE(silent.ok());
  const auto start = std::chrono::steady_clock::now();
  auto quiet = Client{silent.address(), 200ms, 1s}.RestartManager();
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "read response: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The GUI restart reads nothing: written is done.
  const Client gui{silent.address(), 200ms, 1s};
  EXPECT_TRUE(gui.RestartGUITask());
}

// The first IPv4 address of this machine that is not loopback, or "".
std::string OwnAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    out = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(DravikManagerSecrets, TheWifiPasswordGoesOnlyToThisHost) {
  const std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  sim::sysmgr::SystemManagerSim remote({own, 0, ""});
  ASSERT_TRUE(remote.Start());
  const Client c{remote.address(), 2s, 2s};
  auto refused = c.Connect("Home", "s3cret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refusing to send a password to " + remote.address() +
                                           ": the service is not on a loopback address");
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos);
  // What carries no secret still goes there; the refused request wrote nothing.
  EXPECT_TRUE(c.ConnectSaved("Home", "5GHz"));
  ASSERT_FALSE(remote.Requests().empty());
  EXPECT_EQ(remote.Requests().back().request.dump(), R"({"band":"5GHz","cmd":"connect","name":"Home"})");
  for (const auto& r : remote.Requests()) EXPECT_EQ(r.request.dump().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace varnod::modules::dravik_manager
