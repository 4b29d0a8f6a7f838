// The command server and the discovery responder over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"

namespace varnod::modules::meridan_connect {
namespace {

using protocol::Bytes;
using testing::Bench;
using testing::Header;

// A slicer's socket on 127.0.0.1.
class Slicer {
 public:
  Slicer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Slicer() { ::close(fd_); }

  void Send(const Bytes& data, int port, const char* to = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to, &a.sin_addr);
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }

  struct Received {
    Bytes data;
    std::string from;  // the reply's source address
  };
  // The next datagram, waiting up to 20 s.
  std::optional<Received> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    Received r;
    r.data.resize(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    r.data.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    r.from = text;
    return r;
  }

 private:
  int fd_ = -1;
};

Options Services() {
  Options o;
  o.commandPort = 0;
  o.discoveryPort = 0;
  o.tftpPort = 0;
  return o;
}

struct Running {
  Bench bench{Services()};
  int command = 0;
  int discovery = 0;
  Running() {
    bench.Start();
    EXPECT_TRUE(testing::WaitFor([&] { return bench.module->CommandPort() != 0 && bench.module->DiscoveryPort() != 0; }));
    command = bench.module->CommandPort();
    discovery = bench.module->DiscoveryPort();
  }
};

TEST(CommandServerTest, UnknownCodesGetResult15AndBadPacketsNothing) {
  Running r;
  Slicer slicer;
  // Each request that gets no answer is followed by one that does: packets are handled
  // in order, so the next reply seen must be that one's.
  const Bytes probe = Header(2, 14, 0, 8);
  auto expectSilentThenProbe = [&](const Bytes& silent, const char* what) {
    slicer.Send(silent, r.command);
    slicer.Send(probe, r.command);
    auto reply = slicer.Receive();
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->data, probe) << what;
  };
  expectSilentThenProbe(Bytes(7, 1), "7 bytes");
  Bytes lengthFour = Header(1, 13, 0, 4);
  lengthFour.push_back('x');
  expectSilentThenProbe(lengthFour, "Length 4 below the header");
  expectSilentThenProbe(Header(1, 38, 0, 8), "event log request too short");

  for (std::uint16_t code : {0, 8, 27, 31, 39}) {
    slicer.Send(Header(3, code, 7, 99), r.command);
    auto reply = slicer.Receive();
    ASSERT_TRUE(reply) << code;
    Bytes expected = Header(3, code, 0, 12);
    protocol::appendU32(expected, 15);
    EXPECT_EQ(reply->data, expected) << code;
  }
  EXPECT_TRUE(testing::WaitFor([&] {
    for (const std::string& line : r.bench.Lines()) {
      if (line.starts_with("meridan_connect: unsupported command 0x0027 from 127.0.0.1:")) return true;
    }
    return false;
  }));
}

TEST(CommandServerTest, RepliesLeaveFromTheAddressTheRequestWasSentTo) {
  Running r;
  // The whole of 127/8 is local: a request to 127.0.0.2 from 127.0.0.1 would be
  // answered from 127.0.0.1 by the routing alone.
  for (const char* to : {"127.0.0.2", "127.0.0.1"}) {
    Slicer slicer;
    slicer.Send(Header(1, 15, 0, 8), r.command, to);
    auto reply = slicer.Receive();
    ASSERT_TRUE(reply) << to;
    EXPECT_EQ(reply->from, to);
    slicer.Send(Bytes{'D', 'R', 'A', 'V', 'I', 'K', '3', 'D'}, r.discovery, to);
    auto discovery = slicer.Receive();
    ASSERT_TRUE(discovery) << to;
    EXPECT_EQ(discovery->from, to);
    EXPECT_EQ(discovery->data.size(), 192u);
  }
}

TEST(CommandServerTest, DispatchSendsNothingForHandlerErrorsAndEmptyReplies) {
  Bench b(testing::Quiet());
  b.Start();
  protocol::HandlerTable table;
  table[protocol::Command::kPause] = [](protocol::ByteView) -> common::Result<Bytes> {
    return common::Fail(common::kGenericError, "boom");
  };
  table[protocol::Command::kStop] = [](protocol::ByteView) -> common::Result<Bytes> { return Bytes{}; };
  Datagram d;
  d.from.sin_family = AF_INET;
  d.data = Header(1, 9);
  EXPECT_FALSE(b.module->dispatchCommand(table, d));
  d.data = Header(1, 10);
  EXPECT_FALSE(b.module->dispatchCommand(table, d));
  const auto lines = b.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "meridan_connect: handler failed for command 0x0009 from 0.0.0.0:0: boom\n");
}

TEST(CommandServerTest, TheTableHoldsEveryNamedCommand) {
  Bench b(testing::Quiet());
  const protocol::HandlerTable table = b.module->handlers();
  ASSERT_EQ(table.size(), 32u);
  for (protocol::Command c : protocol::AllCommands()) EXPECT_TRUE(table.contains(c)) << protocol::String(c);
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
