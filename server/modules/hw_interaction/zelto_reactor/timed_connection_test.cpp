/*
 * Checks that a timeout, a missing socket and a lost connection each fail a request without
 * spoiling the next one. Requests that need a reply block, so they run in std::async while the
 * test's thread plays the motion host through ScriptedPeer. Time limits run on a fake clock, so no
 * test sits through the real two seconds.
 */
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"

#include <gtest/gtest.h>

#include <future>

#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/hw_interaction/testing/wait.h"

namespace varnod::modules::hw_interaction {
namespace {

using namespace std::chrono_literals;
using testing::NextFrameOnANewConnection;
using zeltoconn::testing::ScriptedPeer;

// A missing frame becomes a null value, since an empty optional must not be dereferenced.
common::Json Parse(const std::optional<std::string>& frame) {
  return frame ? common::Json::parse(*frame) : common::Json();
}

void Answer(ScriptedPeer& peer, const common::Json& request, const common::Json& result) {
  peer.WriteFrame(common::Json{{"id", request["id"]}, {"result", result}}.dump());
}

// Moves the fake time on until the request gives up.
template <typename T>
T AdvanceUntilDone(common::FakeClock& clock, std::future<T>& pending) {
  while (pending.wait_for(10ms) != std::future_status::ready) clock.Advance(500ms);
  return pending.get();
}

TEST(TimedZeltoConnection, AHungMotionHostFailsTheRequestAndTheNextOneStartsAfresh) {
  ScriptedPeer peer;
  common::FakeClock clock;
  TimedZeltoConnection conn(clock, 2s);
  ASSERT_TRUE(conn.Start(peer.path()));
  ASSERT_TRUE(peer.Accept());

  auto hung = std::async(std::launch::async, [&] { return conn.Request({{"method", "info"}}); });
  // Reading the frame first makes sure the request was sent before time moves, so the timeout hits
  // the wait for the reply.
  ASSERT_TRUE(peer.ReadFrame());  // received, never answered
  // Steps of 500 ms reach the 2 s deadline after about four advances.
  const auto timed_out = AdvanceUntilDone(clock, hung);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kReplyTimeout));
  EXPECT_EQ(timed_out.error().Message(), "no reply from the motion host within 2000 ms");

  // The hung connection is given up; the next request dials anew and is answered there.
  peer.Drop();
  // Start is not called again: the connection object dials the path it remembered.
  auto next = std::async(std::launch::async, [&] { return conn.Request({{"method", "info"}}); });
  const common::Json frame = NextFrameOnANewConnection(peer);
  EXPECT_EQ(frame["method"], "info");
  EXPECT_EQ(frame["id"], 0) << "a fresh connection counts its ids from 0";
  Answer(peer, frame, {{"state", "ready"}});
  const auto answered = next.get();
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ((*answered)["result"]["state"], "ready");
}

TEST(TimedZeltoConnection, AMissingOrLostSocketIsDialledAgainByTheNextRequest) {
  ScriptedPeer peer;
  const std::string path = peer.path();
  peer.StopListening();
  // This request runs on the test's own thread, with nobody free to move the clock, so the clock
  // has to advance by itself during the redial pauses.
  common::FakeClock clock(common::FakeClock::WallTime(), /*auto_advance=*/true);
  TimedZeltoConnection conn(clock, 2s);
  EXPECT_FALSE(conn.Start(path));
  // Dialled again and again until the deadline, then given up.
  const auto before = clock.Now();
  const auto absent = conn.Request({{"method", "info"}});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(kNotConnected));
  // The redial loop gives up before a pause that would reach the deadline, so the time spent stays
  // within 2 s but well above 1 s.
  EXPECT_GT(clock.Now() - before, 1s);
  EXPECT_LE(clock.Now() - before, 2s);

  peer.Listen();
  auto first = std::async(std::launch::async, [&] { return conn.Request({{"method", "info"}}); });
  ASSERT_TRUE(peer.Accept());
  // The request is read before the drop, so the loss falls into the wait for a reply and not into
  // the dialling, which would give "not connected".
  const common::Json frame = Parse(peer.ReadFrame());
  // The motion host goes away before it answers.
  peer.Drop();
  const auto lost = first.get();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kNotConnected));
  EXPECT_EQ(lost.error().Message(), "Invalid zelto response!");

  // A motion-host error is a reply like any other.
  peer.Drop();
  auto second = std::async(std::launch::async, [&] { return conn.Script("M140 S60"); });
  const common::Json script = NextFrameOnANewConnection(peer);
  EXPECT_EQ(script["params"]["script"], "M140 S60");
  peer.WriteFrame(common::Json{{"id", script["id"]}, {"error", {{"message", "no"}}}}.dump());
  const auto refused = second.get();
  // The result holds a value although the motion host refused: only timeouts and connection faults
  // count as failures here.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["message"], "no");
}

}  // namespace
}  // namespace varnod::modules::hw_interaction
