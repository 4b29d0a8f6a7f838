/*
 * Pins down the reply parsers with tables of reply texts and the exact outcome of each. Outcome
 * flattens a result to one string, the records as JSON or the error message, so good and bad
 * replies share one table and one comparison. The wording of errors and the order of JSON keys are
 * therefore part of what is tested, and changing either in the parsers or models means changing
 * the rows here. Separate checks cover what a string cannot show: the skipped errors and the busy
 * error's kind.
 */
#include "server/modules/dravik_manager/api_client/parsers.h"

#include <gtest/gtest.h>

namespace varnod::modules::dravik_manager {
namespace {

// What a parser gave: the records as JSON, or the error text.
template <typename T>
std::string Outcome(const common::Result<T>& r) {
  // The "error: " prefix keeps a failure from being mistaken for records, as dumped JSON lists and
  // objects start with a bracket or brace.
  if (!r) return "error: " + r.error().Message();
  return common::Json(*r).dump();
}

struct Case {
  const char* reply;
  const char* want;  // the records as JSON, or "error: <text>"
};

TEST(ReplyParsers, Networks) {
  // In ";;;5G;-61;on" the flag, level and band are taken from the right, which leaves ";;" as the
  // name. In "A;B;C;D;E" the same cut makes "D" the level, so the error is about "D" although "E"
  // is no valid flag either.
  const Case cases[] = {
      {"", "[]"},
      {"  \n\n ", "[]"},
      // The other fields are trimmed; the name is kept as the system wrote it, blanks and
      // all, since a join under a trimmed name never succeeds.
      {" Home ; 5GHz ; -61 ; on \n\nCafe;2.4GHz;-80;off\r\n",
       R"([{"ESSID":" Home ","FrequencyBand":"5GHz","SignalLevelDBM":-61,"EncryptionEnabled":true},)"
       R"({"ESSID":"Cafe","FrequencyBand":"2.4GHz","SignalLevelDBM":-80,"EncryptionEnabled":false}])"},
      // A neighbour's name may hold ";": the last three fields are the band, the level and
      // the flag, and one such name never empties the list.
      {"Bob;s net;2.4G;-50;on\nHome;5G;-61;off",
       R"([{"ESSID":"Bob;s net","FrequencyBand":"2.4G","SignalLevelDBM":-50,"EncryptionEnabled":true},)"
       R"({"ESSID":"Home","FrequencyBand":"5G","SignalLevelDBM":-61,"EncryptionEnabled":false}])"},
      {";;;5G;-61;on", R"([{"ESSID":";;","FrequencyBand":"5G","SignalLevelDBM":-61,"EncryptionEnabled":true}])"},
      {"Home;5GHz;-61", R"(error: invalid network info format: "Home;5GHz;-61")"},
      {"A;B;C;D;E", R"(error: parse signal level dBm: parsing "D": invalid syntax)"},
      {"Home;5GHz;-61;yes", R"(error: invalid encryption value: "yes")"},
      {"Home;5GHz;-61; yes", R"(error: invalid encryption value: " yes")"},
      {"Home;5GHz;strong;on", R"(error: parse signal level dBm: parsing "strong": invalid syntax)"},
      // The signal level is read before the encryption flag.
      {"Home;5GHz;x;yes", R"(error: parse signal level dBm: parsing "x": invalid syntax)"},
      {"busy", "error: dravik-manager is busy"},
      {" busy\n", "error: dravik-manager is busy"},
      // A name with a line feed splits its line; the piece that cannot be read is left
      // out and every other network is listed. Only a reply with no line to read fails.
      {"Home;5G;-61;on\nOur\nOffice;2.4G;-70;on\nCafe;2.4G;x;off",
       R"([{"ESSID":"Home","FrequencyBand":"5G","SignalLevelDBM":-61,"EncryptionEnabled":true},)"
       R"({"ESSID":"Office","FrequencyBand":"2.4G","SignalLevelDBM":-70,"EncryptionEnabled":true}])"},
      {"Our\nCafe;2.4G;x;off", R"(error: invalid network info format: "Our")"},
  };
  // The reply is streamed so that a failing row can be told from the others in the loop.
  for (const Case& c : cases) EXPECT_EQ(Outcome(ParseNets(c.reply)), c.want) << c.reply;
  // Of the four pieces one is readable, one is blank and passed over without an error, and two are
  // reported in reply order: "Our" has no separators, and the last has "x" for its level.
  std::vector<common::Error> skipped;
  ASSERT_TRUE(ParseNets("Our\nOffice;2.4G;-70;on\n\nCafe;2.4G;x;off", &skipped));
  // An ASSERT, since the lines below index the vector and must not run if it is shorter.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].Message(), R"(invalid network info format: "Our")");
  EXPECT_EQ(skipped[1].Message(), R"(parse signal level dBm: parsing "x": invalid syntax)");
  // Callers can tell busy from a malformed reply by the error's kind, without comparing messages.
  EXPECT_TRUE(ParseNets("busy").error().Is(kDravikManagerBusy));
  EXPECT_FALSE(ParseNets("a;b;c").error().Is(kDravikManagerBusy));
}

TEST(ReplyParsers, AddressesAndGateways) {
  // The second line of the good reply has blanks around each "#", and none reach the record. The
  // cidr errors quote only the third field, while a wrong field count quotes the whole line.
  // "1/2/3" fails because it splits into three parts, not two.
  const Case addresses[] = {
      {"", "[]"},
      {"eth0#inet#192.0.2.10/24\n wlan0 # inet6 # fe80::1/64 ",
       R"([{"Interface":"eth0","Family":"inet","Address":"192.0.2.10","PrefixLen":24},)"
       R"({"Interface":"wlan0","Family":"inet6","Address":"fe80::1","PrefixLen":64}])"},
      {"eth0#inet", R"(error: invalid host ip format: "eth0#inet")"},
      {"eth0#inet#192.0.2.10", R"(error: invalid host ip cidr format: "192.0.2.10")"},
      {"eth0#inet#1/2/3", R"(error: invalid host ip cidr format: "1/2/3")"},
      {"eth0#inet#192.0.2.10/x", R"(error: parse prefix length: parsing "x": invalid syntax)"},
      // "busy" means nothing special here.
      {"busy", R"(error: invalid host ip format: "busy")"},
  };
  for (const Case& c : addresses) EXPECT_EQ(Outcome(ParseHostIPList(c.reply)), c.want) << c.reply;

  const Case gateways[] = {
      {"", "[]"},
      {"eth0# 192.0.2.1\n\nwlan0#10.0.0.1", R"([{"Interface":"eth0","Gateway":" 192.0.2.1"},{"Interface":"wlan0","Gateway":"10.0.0.1"}])"},
      {"eth0", R"(error: invalid gateway info format: "eth0")"},
      {"busy", R"(error: invalid gateway info format: "busy")"},
  };
  for (const Case& c : gateways) EXPECT_EQ(Outcome(ParseGatewayList(c.reply)), c.want) << c.reply;
}

TEST(ReplyParsers, ZonesStatusAndDownload) {
  // Blanks around a name and empty lines vanish, and "busy" alone is an error, not a zone.
  const Case zones[] = {
      {"", "[]"},
      {"Europe/Moscow\n  UTC \n\n", R"(["Europe/Moscow","UTC"])"},
      {"busy", "error: dravik-manager is busy"},
  };
  for (const Case& c : zones) EXPECT_EQ(Outcome(ParseTimezoneList(c.reply)), c.want) << c.reply;

  // The good replies are matched after trimming, yet the error shows " manual\n" with its blank
  // and line feed, as the service sent it.
  const Case status[] = {
      {" dhcp\n", R"({"Mode":"dhcp"})"},
      {"static", R"({"Mode":"static"})"},
      {"unknown", R"({"Mode":"unknown"})"},
      {" manual\n", R"(error: invalid ip status format: " manual\n")"},
  };
  for (const Case& c : status) EXPECT_EQ(Outcome(ParseIPStatus(c.reply)), c.want) << c.reply;

  // A full size of -1 is accepted because the field is signed. 9223372036854775807 is the largest
  // signed 64-bit value, so the row one above it must report a range error, not wrap round. " 1"
  // fails as numbers between separators are not trimmed.
  const Case download[] = {
      {" yes#1024#-1\n", R"({"Busy":"yes","Downloaded":1024,"FullSize":-1})"},
      {"no#0#9223372036854775807", R"({"Busy":"no","Downloaded":0,"FullSize":9223372036854775807})"},
      {"yes#1024", R"(error: invalid download state format: "yes#1024")"},
      {"yes# 1#2", R"(error: parse downloaded bytes: parsing " 1": invalid syntax)"},
      {"yes#1#9223372036854775808", R"(error: parse full size bytes: parsing "9223372036854775808": value out of range)"},
  };
  for (const Case& c : download) EXPECT_EQ(Outcome(ParseDownloadFWState(c.reply)), c.want) << c.reply;
}

TEST(ReplyParsers, FirmwareHeaders) {
  // The rows probe each field's width and sign. Signature takes 2992776747, above the signed
  // 32-bit limit of 2147483647, while size refuses 3000000000 but takes -4 and "+7". For hw and sw
  // any sign is a syntax error, not a range error. The doubled "#" gives an empty date, which
  // keeps the count at eight and so fails on the field, not the format.
  const Case cases[] = {
      {"2992776747#3#2#1#28933#9#-4#4660\n",
       R"({"Signature":2992776747,"SLayerVersion":3,"Flags":2,"HW":1,"SW":28933,"Date":9,"Size":-4,"CRC16":4660})"},
      {"1#2#3#4#5#6#+7#8", R"({"Signature":1,"SLayerVersion":2,"Flags":3,"HW":4,"SW":5,"Date":6,"Size":7,"CRC16":8})"},
      {"error", R"(error: invalid header data format: "error")"},
      {" 1#2#3#4#5#6#7 ", R"(error: invalid header data format: "1#2#3#4#5#6#7")"},
      {"x#2#3#4#5#6#7#8", R"(error: parse signature: parsing "x": invalid syntax)"},
      {"1#70000#3#4#5#6#7#8", R"(error: parse s_layer_version: parsing "70000": value out of range)"},
      {"1#2#70000#4#5#6#7#8", R"(error: parse flags: parsing "70000": value out of range)"},
      {"1#2#3#-4#5#6#7#8", R"(error: parse hw: parsing "-4": invalid syntax)"},
      {"1#2#3#4#+5#6#7#8", R"(error: parse sw: parsing "+5": invalid syntax)"},
      {"1#2#3#4#5##7#8", R"(error: parse date: parsing "": invalid syntax)"},
      {"1#2#3#4#5#6#3000000000#8", R"(error: parse size: parsing "3000000000": value out of range)"},
      {"1#2#3#4#5#6#+-7#8", R"(error: parse size: parsing "+-7": invalid syntax)"},
      {"1#2#3#4#5#6#-7#65536", R"(error: parse crc16: parsing "65536": value out of range)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ParseHeaderData(c.reply)), c.want) << c.reply;
}

}  // namespace
}  // namespace varnod::modules::dravik_manager
