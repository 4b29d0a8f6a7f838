/*
 * Exercises the manager client from three sides: commands and header queries against a simulated
 * manager, the parser of '#'-separated header replies on its own, and a socket that first refuses
 * and then never answers. The first case compares the recorded request JSON as well as the
 * returned value, so both directions of the exchange are pinned. The last case uses one socket
 * twice, bound only and then listening, so its steps depend on their order.
 */
#include "server/modules/update_manager/dravik_manager/dravik_manager_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/sysmgr/simsysmgr.h"

namespace varnod::modules::dravik_manager {
namespace {

using namespace std::chrono_literals;

TEST(DravikManagerClient, ActionsAndHeaderQueriesReachTheService) {
  sim::sysmgr::SystemManagerSim manager({});
  ASSERT_TRUE(manager.Start());
  const DravikManagerApiClient client{manager.address(), 2s, 2s};

  // The members go out with sorted keys, the reply comes back without its line feed.
  auto reply = client.cmd("brightness_set", {{"brightness", 65}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "ok");
  ASSERT_EQ(manager.Requests().size(), 1u);
  EXPECT_EQ(manager.Requests()[0].request.dump(), R"({"brightness":65,"cmd":"brightness_set"})");

  // Blanks go as well as the line feed: "  busy \n" comes back as "busy".
  manager.SetReply("update software", "  busy \n");
  EXPECT_EQ(*client.UpdateSoftware("/tmp/x.bin"), "busy");
  EXPECT_EQ(manager.Requests("update software").back().request.dump(),
            R"({"cmd":"update software","filepath":"/tmp/x.bin"})");

  // The process id keeps test runs side by side from sharing the file.
  const std::string file = std::filesystem::temp_directory_path() / ("header-" + std::to_string(::getpid()));
  // Fields are little-endian: 2B 26 62 B2 is read as 0xB262262B, 05 71 00 00 as 0x7105 and 34 12
  // as 0x1234.
  const unsigned char header[26] = {0x2B, 0x26, 0x62, 0xB2, 3, 0, 2, 0, 1, 0, 0, 0, 0x05, 0x71, 0, 0,
                                    9, 0, 0, 0, 4, 0, 0, 0, 0x34, 0x12};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the client asks for its header.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
  auto h = client.GetHeaderData(file);
  std::filesystem::remove(file);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, (HeaderData{0xB262262B, 3, 2, 1, 0x7105, 9, 4, 0x1234}));
  EXPECT_EQ(FormatHeaderData(*h), "2992776747#3#2#1#28933#9#4#4660");
  EXPECT_EQ(common::Json(*h).dump(),
            R"({"Signature":2992776747,"SLayerVersion":3,"Flags":2,"HW":1,"SW":28933,"Date":9,"Size":4,"CRC16":4660})");
}

TEST(DravikManagerClient, HeaderRepliesThatDoNotParse) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // The number of fields is checked before their values. 70000 and 65536 do not fit 16 bits, and
  // 3000000000 is above the signed 32-bit maximum of 2147483647. The row with size -7 gets past
  // the size and fails at the CRC.
  const Case cases[] = {
      {"error", R"(invalid header data format: "error")"},
      {"1#2#3#4#5#6#7", R"(invalid header data format: "1#2#3#4#5#6#7")"},
      {"x#2#3#4#5#6#7#8", R"(parse signature: parsing "x": invalid syntax)"},
      {"1#70000#3#4#5#6#7#8", R"(parse s_layer_version: parsing "70000": value out of range)"},
      {"1#2#3#4#5#6#-7#65536", R"(parse crc16: parsing "65536": value out of range)"},
      {"1#2#3#4#5#6#3000000000#8", R"(parse size: parsing "3000000000": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto h = ParseHeaderData(c.reply);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), c.error);
  }
  EXPECT_EQ(ParseHeaderData("1#2#3#4#5#6#-7#8")->Size, -7);
}

TEST(DravikManagerClient, AServiceThatIsAbsentOrSilentFailsWithinTheLimit) {
  // Nothing listens: the dial fails at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto absent = DravikManagerApiClient{address, 1s, 1s}.cmd("restart manager");
  ASSERT_FALSE(absent);
  // rfind from position 0 tests for a prefix; the system's own reason after it is left open.
  EXPECT_EQ(absent.error().Message().rfind("dial " + address + ": ", 0), 0u) << absent.error().Message();

  // It accepts and never answers: the whole exchange is bounded by the time-out.
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto start = std::chrono::steady_clock::now();
  auto silent = DravikManagerApiClient{address, 200ms, 1s}.cmd("restart manager");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "read response: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);
}

}  // namespace
}  // namespace varnod::modules::dravik_manager
