/*
 * Checks the shared network rules on plain values, with no screen or system manager running. Each
 * test feeds hand-written records or texts to one group of functions and compares the results
 * exactly, so the wording of the validation errors is fixed here too. The records are filled by
 * position, so reordering the members of those structs would change what the tables mean.
 */
#include "gui/screens/network/net_common.h"
#include "gui/handover/handover.h"

#include <gtest/gtest.h>


namespace varnod::gui::screens {
namespace {

TEST(LanScreenRequestValidate, TheRulesInTheirOrder) {
  struct Case {
    const char *ip, *mask, *gw;
    const char* error;  // empty: valid
  } cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.1", ""},
      {"::ffff:192.168.1.10", "255.255.255.0", "::ffff:192.168.1.1", ""},
      {"10.1.2.3", "255.255.240.0", "10.1.0.1", ""},
      {"", "255.255.255.0", "192.168.1.1", "invalid IP address: "},
      {"192.168.1", "255.255.255.0", "192.168.1.1", "invalid IP address: 192.168.1"},
      {"192.168.1.010", "255.255.255.0", "192.168.1.1", "invalid IP address: 192.168.1.010"},
      {"192.168.1.256", "255.255.255.0", "192.168.1.1", "invalid IP address: 192.168.1.256"},
      {"fe80::1", "255.255.255.0", "192.168.1.1", "only IPv4 addresses are supported: fe80::1"},
      {"192.168.1.10", "", "192.168.1.1", "invalid subnet mask: "},
      {"192.168.1.10", "ffff:ffff::", "192.168.1.1", "only IPv4 masks are supported: ffff:ffff::"},
      {"192.168.1.10", "255.255.255.255", "192.168.1.1",
       "invalid subnet mask: 255.255.255.255 (must have between 1 and 31 bits)"},
      {"192.168.1.10", "0.0.0.0", "192.168.1.1", "invalid subnet mask: 0.0.0.0 (must have between 1 and 31 bits)"},
      {"192.168.1.10", "255.0.255.0", "192.168.1.1",
       "invalid subnet mask: 255.0.255.0 (must have between 1 and 31 bits)"},
      {"192.168.1.10", "255.255.255.0", "gateway", "invalid gateway address: gateway"},
      {"192.168.1.10", "255.255.255.0", "2001:db8::1", "only IPv4 gateways are supported: 2001:db8::1"},
      {"192.168.1.0", "255.255.255.0", "192.168.1.1", "IP 192.168.1.0 is the network address of subnet 192.168.1.0/24"},
      {"192.168.1.255", "255.255.255.0", "192.168.1.1",
       "IP 192.168.1.255 is the broadcast address of subnet 192.168.1.0/24"},
      {"192.168.1.10", "255.255.255.0", "192.168.2.1",
       "gateway 192.168.2.1 is not in the same subnet as IP 192.168.1.10 (network: 192.168.1.0/24)"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.0",
       "gateway 192.168.1.0 cannot be the network address of subnet 192.168.1.0/24"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.255",
       "gateway 192.168.1.255 cannot be the broadcast address of subnet 192.168.1.0/24"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.10", "IP address and gateway cannot be the same"},
  };
  for (const auto& c : cases) {
    const auto st = LanScreenRequest{"Цех 3", c.ip, c.mask, c.gw}.Validate();
    // The error is a plain pointer, so it is wrapped in a string to compare its contents. The
    // error text streamed below is evaluated only when the expectation fails.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.ip << " " << c.mask << " " << c.gw << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.ip << " " << c.mask << " " << c.gw;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(PrefixToMask, LeadingOnesAsDottedText) {
  // For 20, the bits fill two octets and the top four of the third: 128+64+32+16 is 240.
  // Out-of-range prefixes part ways: 33 gives an empty text, -1 the all-zero mask.
  const std::pair<int, const char*> cases[] = {{0, "0.0.0.0"},         {1, "128.0.0.0"},        {8, "255.0.0.0"},
                                               {20, "255.255.240.0"},  {24, "255.255.255.0"},   {31, "255.255.255.254"},
                                               {32, "255.255.255.255"}, {33, ""},               {-1, "0.0.0.0"}};
  for (const auto& [prefix, mask] : cases) EXPECT_EQ(prefixToMask(prefix), mask) << prefix;
}

TEST(InterfacePicks, TheLastEntryOfTheInterfaceWins) {
  const std::vector<dm::HostIP> ips{{"eth0", "inet", "192.168.1.10", 24},
                                    {"wlan0", "inet", "10.0.0.5", 16},
                                    {"eth0", "inet6", "fe80::1", 64},
                                    {"eth0", "inet", "192.168.1.11", 20},
                                    {"lo", "inet", "127.0.0.1", 8}};
  EXPECT_EQ(lastInetAddress(ips, "eth0").address, "192.168.1.11");
  EXPECT_EQ(lastInetAddress(ips, "eth0").mask, "255.255.240.0");
  EXPECT_EQ(lastInetAddress(ips, "wlan0").mask, "255.255.0.0");
  // An interface that is not listed gives empty texts, not an error.
  EXPECT_EQ(lastInetAddress(ips, "usb0").address, "");
  EXPECT_EQ(lastInetAddress(ips, "usb0").mask, "");
  const std::vector<dm::GatewayInfo> gws{{"eth0", "192.168.1.1"}, {"wlan0", "10.0.0.1"}, {"eth0", "192.168.1.254"}};
  EXPECT_EQ(lastGateway(gws, "eth0"), "192.168.1.254");
  EXPECT_EQ(lastGateway(gws, "wlan0"), "10.0.0.1");
  EXPECT_EQ(lastGateway({}, "eth0"), "");
}

TEST(WifiRows, OnePerNameAndBandStrongestFirst) {
  // The first name on 2.4G is seen at -70, -40 and -40: the second replaces the first, and the
  // third only ties and is dropped. The third is also the open one, so the encryption flag tells
  // which of the two -40 records stayed. The blank names have the strongest signals and would lead
  // the list if they were kept.
  const std::vector<dm::NetworkInfo> scan{{"Цех", "2.4G", -70, true},   {"Цех", "5G", -60, true},
                                          {"Цех", "2.4G", -40, true},   {"  ", "2.4G", -10, true},
                                          {"", "5G", -5, false},        {"Гости", "2.4G", -50, false},
                                          {"Лаборатория", "6G", -80, true}, {"Цех", "2.4G", -40, false}};
  const auto kept = uniqueAndSortBySignal(scan);
  std::vector<std::string> labels;
  for (const auto& n : kept) labels.push_back(wifiRowLabel(n));
  EXPECT_EQ(labels, (std::vector<std::string>{"Цех (2.4 GHz)", "Гости (2.4 GHz) (no pass)", "Цех (5 GHz)",
                                              "Лаборатория (6G)"}));
  // On equal levels the first one seen stays.
  EXPECT_TRUE(kept[0].EncryptionEnabled);
  // A tab counts as blank just as a space does, so nothing remains.
  EXPECT_TRUE(uniqueAndSortBySignal({{" ", "5G", -1, true}, {"\t", "2.4G", -2, false}}).empty());
}

TEST(LoopbackAddress, CredentialsStayOnThisHost) {
  for (const char* a : {"127.0.0.1:7654", "127.1.2.3:1", "localhost:7654", "[::1]:7654"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
  for (const char* a : {"192.168.1.20:7654", "10.0.0.1:7654", "printer.local:7654", "[2001:db8::1]:7654", "0.0.0.0:7654"}) {
    EXPECT_FALSE(isLoopbackAddress(a)) << a;
  }
}

}  // namespace
}  // namespace varnod::gui::screens
