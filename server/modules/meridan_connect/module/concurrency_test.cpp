// Every task of the module at once: the refresh loops spinning on an auto-advancing clock,
// the command server and discovery answering, the HTTP API flipping the flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {
namespace {

// Sends `request` to `port` on loopback and waits up to 20 s for the answer's size.
std::size_t Ask(const protocol::Bytes& request, int port) {
  // Returns 0 when no answer comes in time or the read fails, so a silent server shows up as a
  // wrong size in the caller's check and the test does not hang.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  std::size_t size = 0;
  if (::poll(&p, 1, 20000) == 1) {
    // Must stay larger than the biggest reply asked for here (387 bytes), since a datagram that
    // does not fit is cut and its size would be wrong.
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) size = static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size;
}

TEST(ConcurrencyTest, AllTasksAtOnce) {
  modules::testing::FakeModules fakes;
  std::atomic<int> polls{0};
  fakes.Add("gcode-player").POST("/", [&](webengine::Context& c) {
    gcode_player::Status s;
    s.is_playing = true;
    // The increment comes before the integer division: polls 1 and 2 give "r0", polls 3 to 5 give
    // "r1". The counter is atomic because the test thread reads it while the handler runs.
    s.reading_id = "r" + std::to_string(++polls / 3);  // a new reading now and then
    c.JSON(200, common::Json(s));
  });
  auto calc = fakes.Add("time-calculator");
  calc.POST("/calculate_duration_beyond_readingId", [](webengine::Context& c) { c.JSON(200, common::Json("s")); });
  calc.POST("/get_time_calculation_session_data",
            [](webengine::Context& c) { c.JSON(200, common::Json{{"Progress", 100}, {"PrintTime", 60.0}}); });
  calc.POST("/cancel_time_calculation_session_data", [](webengine::Context& c) { c.JSON(200, common::Json(nullptr)); });
  fakes.Add("material-profiles").PUT("/get_tool_profile", [](webengine::Context& c) {
    c.JSON(200, common::Json{{"path", "/m/PLA"}, {"profile", common::Json::object()}});
  });

  // Declared before the bench, as are the fakes, so both outlive the module that holds pointers
  // and references to them.
  common::FakeClock clock(common::FakeClock::WallTime(std::chrono::hours(1)), true);
  Options o;
  // Port 0 lets the system pick a free port, so the real numbers are known only once the sockets
  // are bound.
  o.commandPort = 0;
  o.discoveryPort = 0;
  o.tftpPort = 0;
  o.clock = &clock;
  o.resolve = [&](const std::string& name) { return fakes.Port(name); };
  testing::Bench b(o);
  b.Start();
  // Both ports read 0 until the listener tasks publish them; asking earlier would send to port 0.
  ASSERT_TRUE(testing::WaitFor([&] { return b.module->CommandPort() != 0 && b.module->DiscoveryPort() != 0; }));

  std::thread http([&] {
    httplib::Client client("127.0.0.1", b.module->HttpPort());
    for (int i = 0; i < 30; ++i) {
      client.Post("/ready_for_print/toggle");
      client.Put("/updating", i % 2 ? R"({"updating": true})" : R"({"updating": false})", "application/json");
      client.Get("/");
    }
  });
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Ask(testing::Header(1, 1), b.module->CommandPort()), 387u);
    // 192 is the 8-byte header plus the 184-byte identity block.
    EXPECT_EQ(Ask({'D', 'S', 'R', 'V', '2', '.', '3'}, b.module->DiscoveryPort()), 192u);
  }
  http.join();
  // More than three polls also means the reading changed at least once, since the fourth poll
  // still reports "r1" after "r0".
  EXPECT_TRUE(testing::WaitFor([&] { return polls.load() > 3; })) << "the refresh loop runs";
  b.module->Stop();
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
