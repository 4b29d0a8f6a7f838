/*
 * Runs a real TftpServer on a loopback port and checks each transfer from both ends: the packets
 * the client gets back, and what the write handler received. Fixture serves on a thread of its
 * own, and its handler passes an Outcome through a channel, which a test takes with Next. Next
 * blocks until a handler has finished receiving, so the tests need no sleeps to see a result.
 * Timeouts are constructor arguments, which keeps the tests of silent clients short.
 */
#include "server/modules/meridan_connect/handlers/tftp_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/sync.h"
#include "server/modules/meridan_connect/handlers/testing/tftp_test_client.h"

namespace varnod::modules::meridan_connect {
namespace {

using namespace std::chrono_literals;
using testing::TestTftpClient;

struct Outcome {
  std::string name;
  std::string data;
  std::optional<common::Error> error;
};

// A server on a free loopback port whose handler keeps what it received.
class Fixture {
 public:
  // fail_with is returned only after the file has been received completely, so the failure arises
  // while the final block is still unacknowledged.
  explicit Fixture(std::chrono::milliseconds timeout = 5s, int retries = 5,
                   std::optional<common::Error> fail_with = std::nullopt, std::chrono::milliseconds first_block = 3s) {
    TftpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.timeout = timeout;
    options.retries = retries;
    options.first_block_timeout = first_block;
    server_ = std::make_unique<TftpServer>(options, [this, fail_with](const std::string& name, TftpIncoming& in) {
      // ReceiveTo needs a descriptor to write to; an anonymous memory file provides one and leaves
      // nothing on disk.
      const int fd = ::memfd_create("upload", MFD_CLOEXEC);
      common::Result<std::uint64_t> got = in.ReceiveTo(fd);
      Outcome out{name, "", std::nullopt};
      if (got) {
        // The pread that fills this buffer names offset 0 explicitly, so it does not matter where
        // receiving left the file position.
        out.data.resize(*got);
        ::pread(fd, out.data.data(), out.data.size(), 0);
      } else {
        out.error = got.error();
      }
      ::close(fd);
      // The outcome goes out before the handler returns, so a test can hold it while the server
      // has yet to finish the transfer and free its slot.
      outcomes_.Send(out);
      if (!got) return common::Status(common::Fail(got.error()));
      if (fail_with) return common::Status(common::Fail(*fail_with));
      return common::Ok();
    });
    // Listening here rather than on the serving thread means port() already gives the picked port
    // when the constructor returns.
    EXPECT_TRUE(server_->Listen().has_value());
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().has_value()); });
  }
  // Stop comes first because Serve does not return without it. Serve waits for running transfers,
  // so after the join no handler can touch outcomes_, which is destroyed before the server.
  ~Fixture() {
    server_->Stop();
    serving_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  // The limit turns a transfer that never ends into a failed test instead of a hang.
  Outcome Next() {
    std::optional<Outcome> o = outcomes_.RecvFor(20s);
    EXPECT_TRUE(o.has_value());
    return o.value_or(Outcome{});
  }

 private:
  std::unique_ptr<TftpServer> server_;
  std::thread serving_;
  common::Channel<Outcome> outcomes_{16};
};

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is (1792 + 1) &
// 0xff = 1 and byte 512 is 2. Lost or swapped 512-byte blocks therefore change the data.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(TftpServer, BlockSizeNegotiation) {
  struct Case {
    std::string requested;
    int granted;  // in the option acknowledgement; 0: plain acknowledgement
    int used;
  };
  // The values sit on both sides of the limits: 512 and 65464 are granted, 511 and 65465 are not.
  // A refused value still has to give a working transfer with 512-byte blocks.
  const Case cases[] = {
      {"", 0, 512},       {"512", 512, 512},     {"1400", 1400, 1400}, {"65464", 65464, 65464},
      {"65465", 0, 512},  {"256", 0, 512},       {"511", 0, 512},      {"14x", 0, 512},
  };
  Fixture f;
  for (const Case& c : cases) {
    TestTftpClient client(f.port());
    // Three full blocks and a short one of 17 bytes: 1553 bytes at 512, 196409 at 65464.
    const std::string data = Pattern(static_cast<std::size_t>(c.used) * 3 + 17);
    const testing::PutResult put = client.Put("job.gcode", data, c.requested);
    ASSERT_TRUE(put.ok) << c.requested << ": " << put.error;
    EXPECT_EQ(put.granted_blksize, c.granted) << c.requested;
    const Outcome got = f.Next();
    EXPECT_EQ(got.name, "job.gcode");
    EXPECT_EQ(got.data, data) << c.requested;
  }
}

TEST(TftpServer, ExactMultipleOfTheBlockSizeEndsWithAnEmptyBlock) {
  Fixture f;
  TestTftpClient client(f.port());
  // 1024 bytes fill two blocks exactly, and neither is short, so a third, empty block has to mark
  // the end. The empty file below consists of that block alone.
  const std::string data = Pattern(1024);
  ASSERT_TRUE(client.Put("a.mrd", data).ok);
  EXPECT_EQ(f.Next().data, data);
  TestTftpClient empty(f.port());
  ASSERT_TRUE(empty.Put("empty.gcode", "").ok);
  EXPECT_EQ(f.Next().data, "");
}

TEST(TftpServer, RefusesReadRequests) {
  Fixture f;
  TestTftpClient client(f.port());
  client.Send(TestTftpClient::Rrq("job.gcode"));
  const auto reply = client.Recv();
  ASSERT_TRUE(reply.has_value());
  // Two bytes of opcode, two of error code and the text's closing zero make five; the text
  // compared below lies between them.
  ASSERT_GE(reply->size(), 5u);
  EXPECT_EQ((*reply)[1], tftp::kError);
  EXPECT_EQ(std::string(reply->begin() + 4, reply->end() - 1), "server does not support read requests");
}

TEST(TftpServer, HandlerFailureReachesTheClientInsteadOfTheLastAcknowledgement) {
  Fixture f(5s, 5, common::Error(kTftpError, "disk full"));
  TestTftpClient client(f.port());
  // 700 bytes are one full block and a short one of 188. The handler's error must arrive in place
  // of the acknowledgement of block 2.
  const testing::PutResult put = client.Put("job.gcode", Pattern(700));
  EXPECT_FALSE(put.ok);
  EXPECT_EQ(put.error_code, 1);
  EXPECT_EQ(put.error, "disk full");
  f.Next();
}

TEST(TftpServer, SilentClientTimesOutAfterItsResends) {
  // With the default 5 s and 5 resends the last resend alone would come after 25 s, longer than
  // Next waits.
  Fixture f(50ms, 2);
  TestTftpClient client(f.port());
  client.Put("job.gcode", Pattern(5000), "", 2);
  const Outcome got = f.Next();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->Is(kTftpTimeout)) << got.error->Message();
}

// Write requests that never send a block: each holds its slot only briefly, and one
// sender gets no more than its share, so the others' uploads go on meanwhile.
TEST(TftpServer, SilentRequestsHoldFewSlotsAndNotForLong) {
  // Stalled transfers would wait 30 s; one that never began waits 200 ms.
  Fixture f(5s, 5, std::nullopt, 200ms);
  // The limit per sender goes by address and ignores the port, so the eight clients on this
  // address share one allowance of four.
  constexpr std::uint32_t kSilentHost = 0x7f000002;  // 127.0.0.2
  const auto answer = [](TestTftpClient& c) {
    const auto reply = c.Recv();
    if (!reply) return std::string("nothing");
    if (tftp::Opcode(*reply) == tftp::kAck) return std::string("ack");
    return std::string(reply->begin() + 4, std::find(reply->begin() + 4, reply->end(), 0));
  };
  // The clients are kept so that their sockets stay open and each request comes from a port of its
  // own.
  std::vector<std::unique_ptr<TestTftpClient>> silent;
  std::map<std::string, int> answers;
  // Waiting for each answer before the next request fixes the order: the first four take the
  // sender's share and the other four are refused, which leaves four of the eight slots free.
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<TestTftpClient>(f.port(), kSilentHost));
    silent.back()->Send(TestTftpClient::Wrq("quiet" + std::to_string(i) + ".gcode"));
    ++answers[answer(*silent.back())];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"ack", 4}, {"too many transfers from one sender at once", 4}}));

  // Another sender's upload is served while the silent ones hold their share.
  TestTftpClient slicer(f.port());
  EXPECT_TRUE(slicer.Put("job.gcode", Pattern(3000)).ok);

  int timed_out = 0;
  // Four silent transfers and the slicer's upload make five outcomes, in whatever order they end.
  // The refused requests never reached the handler and give none.
  for (int i = 0; i < 5; ++i) {
    const Outcome o = f.Next();
    if (o.error && o.error->Is(kTftpTimeout)) ++timed_out;
  }
  EXPECT_EQ(timed_out, 4);
  // Their slots are free again once their tasks have ended, just after the outcomes.
  std::string later;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (later != "ack" && std::chrono::steady_clock::now() < deadline) {
    TestTftpClient again(f.port(), kSilentHost);
    again.Send(TestTftpClient::Wrq("later.gcode"));
    later = answer(again);
    if (later != "ack") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(later, "ack");
}

TEST(TftpServer, ClientAbortEndsTheTransfer) {
  Fixture f;
  TestTftpClient client(f.port());
  client.Put("job.gcode", Pattern(5000), "", 1);
  // The abort must leave from the same client, because the server finds the transfer by the peer's
  // address and port.
  client.Send(tftp::ErrorPacket(0, "user cancelled"));
  const Outcome got = f.Next();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->Is(kTftpAborted));
  EXPECT_EQ(got.error->Message(), "client aborted the transfer: user cancelled");
}

TEST(TftpServer, RepeatedBlocksAreWrittenOnce) {
  Fixture f;
  TestTftpClient client(f.port());
  client.Send(TestTftpClient::Wrq("dup.gcode"));
  ASSERT_TRUE(client.Recv().has_value());  // ACK 0
  const std::string first = Pattern(512);
  client.Send(TestTftpClient::Data(1, first));
  client.Send(TestTftpClient::Data(1, first));  // as if our ACK 1 was lost
  ASSERT_TRUE(client.Recv().has_value());
  ASSERT_TRUE(client.Recv().has_value());  // the ACK 1 resent
  client.Send(TestTftpClient::Data(2, "tail"));
  const auto ack = client.Recv();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(tftp::Opcode(*ack), tftp::kAck);
  EXPECT_EQ(tftp::BlockOf(*ack), 2);
  // 516 bytes are expected; a repeated block written twice would give 1028.
  EXPECT_EQ(f.Next().data, first + "tail");
}

TEST(TftpServer, ConcurrentTransfersFromDifferentPorts) {
  Fixture f;
  std::vector<std::thread> clients;
  std::mutex mu;
  int ok = 0;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      TestTftpClient client(f.port());
      const bool done = client.Put("file" + std::to_string(i) + ".gcode", Pattern(3000 + i)).ok;
      std::lock_guard lock(mu);
      // Results are counted under the lock and checked on the test's thread after the joins.
      ok += done ? 1 : 0;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok, 4);
  // The transfers may end in any order, so each has its own length and the set of lengths is
  // compared.
  std::set<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.insert(f.Next().data.size());
  EXPECT_EQ(sizes, (std::set<std::size_t>{3000, 3001, 3002, 3003}));
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
