// The calls to the other printer against real peers on loopback that answer well,
// slowly, without end or not at all.
#include "server/modules/services/module/game/peer_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/modules/services/module/game/testing/raw_peer.h"

namespace varnod::modules::services::battleship {
namespace {

using namespace std::chrono_literals;
using testing::Pause;
using testing::RawPeer;
using Clock = std::chrono::steady_clock;

// How long past the call's limit a failing call may still take on a loaded machine.
constexpr auto kSlack = 1500ms;

// The reply carries token 3 where the request carried token 1, so the body checked below must be
// the peer's own and not an echo of what was sent.
TEST(PeerPost, ReadsTheAnswerAndSendsTheJsonBody) {
  std::string got;
  RawPeer peer("127.0.0.1", 0, [](int fd, const std::string&, const std::atomic<bool>&) {
    RawPeer::Ok(fd, R"({"ready":true,"token":3})");
  });
  const auto reply = PeerPost({"127.0.0.1", peer.port(), ""}, "/battleship/ready", R"({"ready":true,"token":1})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->reason, "OK");
  // The handler passed this text without a line end: Ok finishes the body with one, and PeerPost
  // hands it over unstripped.
  EXPECT_EQ(reply->body, "{\"ready\":true,\"token\":3}\n");
  EXPECT_EQ(peer.Paths(), std::vector<std::string>{"/battleship/ready"});
}

// Each of these peers would have held the caller for as long as it kept sending (or
// kept the whole of what it sent): every call ends by its limit, with an error.
TEST(PeerPost, AMisbehavingPeerCannotHoldTheCallerOrFillItsMemory) {
  struct Case {
    const char* name;
    RawPeer::Answer answer;
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {"a head trickled a byte at a time",
       [](int fd, const std::string&, const std::atomic<bool>& stopping) {
         // The 40 bytes leave one per 300 ms, about 12 s in all, against a limit of 2 s. Each wait
         // for a byte is short, so a timeout per read would not fire; the deadline over the whole
         // exchange has to.
         for (const char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) {
           if (stopping || !RawPeer::Write(fd, std::string(1, c))) return;
           Pause(300ms, stopping);
         }
       },
       "no answer in time"},
      {"a body trickled",
       [](int fd, const std::string&, const std::atomic<bool>& stopping) {
         // The announced 2000 bytes fit under the 4096 cap, and at 100 ms a byte they would take
         // 200 s, so this case can end in time by the deadline alone.
         if (!RawPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n")) return;
         while (!stopping && RawPeer::Write(fd, "x")) Pause(100ms, stopping);
       },
       "no answer in time"},
      {"a body announced larger than the cap",
       [](int fd, const std::string&, const std::atomic<bool>&) {
         (void)RawPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
       },
       "the reply is larger than 4096 bytes"},
      {"a body without end",
       [](int fd, const std::string&, const std::atomic<bool>& stopping) {
         // Without a Content-Length the body lasts until the close, so there is no announced size
         // to refuse: the cap has to act on the bytes as they arrive.
         if (!RawPeer::Write(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
         // One chunk fills the body cap exactly, so the first byte of the second chunk is already
         // too much.
         const std::string chunk(4096, 'x');
         while (!stopping && RawPeer::Write(fd, chunk)) {
         }
       },
       "the reply is larger than 4096 bytes"},
      {"headers without end",
       [](int fd, const std::string&, const std::atomic<bool>& stopping) {
         // The blank line that ends the head never comes, so this reply never gets a body and the
         // cap must hold for the head by itself.
         if (!RawPeer::Write(fd, "HTTP/1.1 200 OK\r\n")) return;
         while (!stopping && RawPeer::Write(fd, "X-Padding: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n")) {
         }
       },
       "the reply is larger than 4096 bytes"},
      {"no answer at all",
       [](int, const std::string&, const std::atomic<bool>& stopping) { Pause(20s, stopping); },
       "no answer in time"},
  };
  for (const Case& c : cases) {
    RawPeer peer("127.0.0.1", 0, c.answer);
    const auto start = Clock::now();
    const auto reply = PeerPost({"127.0.0.1", peer.port(), ""}, "/battleship/shot", R"({"x":1,"y":2})");
    const auto took = Clock::now() - start;
    // Stops the test here on a success, because the checks below read error(), which a successful
    // result does not have.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().Message().find(c.error), std::string::npos) << c.name << ": " << reply.error().Message();
    EXPECT_NE(reply.error().Message().find("/battleship/shot"), std::string::npos) << c.name;
    // The bound is 2000 + 1500 = 3500 ms, still far below the 12 s or more that the trickling and
    // silent peers would take.
    EXPECT_LT(took, kPeerCallLimit + kSlack) << c.name;
  }
}

TEST(PeerPost, CancelEndsACallInProgress) {
  RawPeer peer("127.0.0.1", 0, [](int, const std::string&, const std::atomic<bool>& stopping) { Pause(20s, stopping); });
  PeerCalls calls;
  // Written by the test's thread and read by the canceller, hence atomic.
  std::atomic<bool> ended{false};
  const auto start = Clock::now();
  std::thread canceller([&] {
    // Until the call has ended: a cancel before the call began reaches nothing.
    while (!ended) {
      std::this_thread::sleep_for(50ms);
      calls.Cancel();
    }
  });
  // The peer stays silent for 20 s and the limit is raised to 20 s as well, so an end within the 2
  // s checked below comes from the cancel.
  const auto reply = PeerPost({"127.0.0.1", peer.port(), ""}, "/battleship/shot", "{}", &calls, 20s);
  // Must come before the join: the canceller loops until it sees this flag, and the join would
  // otherwise wait for good.
  ended = true;
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Message().find("cancelled"), std::string::npos) << reply.error().Message();
  EXPECT_LT(Clock::now() - start, 2s);

  // The calls after a cancel run as usual.
  RawPeer good("127.0.0.1", 0, [](int fd, const std::string&, const std::atomic<bool>&) { RawPeer::Ok(fd, "{}"); });
  // Uses the same PeerCalls that was just cancelled, perhaps several times, to show that a cancel
  // leaves no mark on it. The canceller has been joined, so no late cancel can hit this call.
  EXPECT_TRUE(PeerPost({"127.0.0.1", good.port(), ""}, "/battleship/leave", "null", &calls));
}

TEST(PeerPost, RefusesWhatIsNoCall) {
  // The handler returns without writing a byte, so the caller sees a connection that ends where a
  // status line should begin.
  RawPeer closed("127.0.0.1", 0, [](int, const std::string&, const std::atomic<bool>&) {});
  const auto cut = PeerPost({"127.0.0.1", closed.port(), ""}, "/battleship/ready", "{}");
  ASSERT_FALSE(cut) << "a connection closed before any answer";
  EXPECT_FALSE(PeerPost({"printer.local", 28790, ""}, "/battleship/ready", "{}")) << "not an IP address";
}

TEST(ParsePeerReply, CapsAndReadsAReplyFromItsBytes) {
  // The 14 bytes announced include the final line end. A status such as 409 is a reply like any
  // other: it comes back as a value, not as an error, so callers must look at the status
  // themselves.
  const auto ok = ParsePeerReply("HTTP/1.1 409 Conflict\r\nContent-Length: 14\r\n\r\nnot your turn\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 409);
  EXPECT_EQ(ok->reason, "Conflict");
  EXPECT_EQ(ok->body, "not your turn\n");
  // With no Content-Length, the end of the given bytes stands for the close of the connection and
  // completes the body.
  const auto to_close = ParsePeerReply("HTTP/1.1 200 OK\r\n\r\n{\"result\":\"miss\"}");
  ASSERT_TRUE(to_close) << "a body ended by the close";
  EXPECT_EQ(to_close->body, "{\"result\":\"miss\"}");
  // Only 5 of the 10 announced bytes are there; a short body is an error and not a shorter reply.
  EXPECT_FALSE(ParsePeerReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort")) << "cut off";
  // A body of 4097 bytes, one over the cap, with no length announced.
  EXPECT_FALSE(ParsePeerReply("HTTP/1.1 200 OK\r\n\r\n" + std::string(kPeerReplyLimit + 1, 'x')));
  // The blank line completes the head, so what fails here is the missing status line and not a
  // lack of bytes.
  EXPECT_FALSE(ParsePeerReply("garbage\r\n\r\n"));
  EXPECT_FALSE(ParsePeerReply(""));
}

}  // namespace
}  // namespace varnod::modules::services::battleship
