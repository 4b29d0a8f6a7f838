#include "server/modules/hw_interaction/zelto_reactor/zelto_reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/hw_interaction/testing/wait.h"

namespace varnod::modules::hw_interaction {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using testing::NextFrameOnANewConnection;
using zeltoconn::testing::ScriptedPeer;
using Cache = std::map<std::string, HeaterData>;

hwdata::Printer OneToolWithBed(bool chamber) {
  hwdata::Printer p;
  p.Toolheads.push_back(hwdata::CreateSingleToolToolhead(nullptr, false));
  p.HeaterBed = hwdata::HeaterBed{};
  if (chamber) p.Chamber = hwdata::Chamber{80};
  return p;
}

common::Json Frame(ScriptedPeer& peer) {
  auto f = peer.ReadFrame();
  EXPECT_TRUE(f);
  return f ? common::Json::parse(*f) : common::Json();
}

// Plays the motion host's side of a subscription on a new connection: the full query
// and the subscribe, each answered with `status`.
void Subscribe(ScriptedPeer& peer, const common::Json& status) {
  const common::Json reply_result{{"eventtime", 1.0}, {"status", status}};
  const common::Json query = NextFrameOnANewConnection(peer);
  ASSERT_EQ(query["method"], "objects/query");
  peer.WriteFrame(common::Json{{"id", query["id"]}, {"result", reply_result}}.dump());
  const common::Json subscribe = Frame(peer);
  ASSERT_EQ(subscribe["method"], "objects/subscribe");
  peer.WriteFrame(common::Json{{"id", subscribe["id"]}, {"result", reply_result}}.dump());
}

void Push(ScriptedPeer& peer, const common::Json& status) {
  peer.WriteFrame(common::Json{{"params", {{"eventtime", 2.0}, {"status", status}}}}.dump());
}

TEST(WatchedHeaters, ToolsThenChamberBedAndTheRadiatorSensor) {
  EXPECT_EQ(WatchedHeaters(OneToolWithBed(true)),
            (std::vector<std::string>{"extruder tool_0", "heater_generic chamber", "heater_bed", "temperature_sensor rtd3"}));
  hwdata::Printer bare;
  bare.Toolheads.push_back(hwdata::CreateJetSwitchToolhead(nullptr, false));
  EXPECT_EQ(WatchedHeaters(bare), (std::vector<std::string>{"extruder tool_0", "extruder tool_1", "temperature_sensor rtd3"}));
}

TEST(ZeltoReactor, TheFullStateFirstThenOnlyWhatThePushesChange) {
  ScriptedPeer peer;
  ZeltoReactor reactor;
  reactor.Start(peer.path(), OneToolWithBed(false));
  ASSERT_TRUE(peer.Accept());
  const common::Json query = Frame(peer);
  EXPECT_EQ(query["method"], "objects/query");
  EXPECT_EQ(query["params"]["objects"].dump(),
            R"({"extruder tool_0":null,"heater_bed":null,"temperature_sensor rtd3":null})");
  peer.WriteFrame(common::Json{{"id", query["id"]},
                               {"result",
                                {{"eventtime", 1.0},
                                 {"status",
                                  {{"extruder tool_0", {{"temperature", 24.5}, {"target", 0}, {"power", 0}}},
                                   {"heater_bed", {{"temperature", 23}, {"target", 60}}},
                                   // Not there yet: no fields, so no state.
                                   {"temperature_sensor rtd3", common::Json::object()}}}}}}
                      .dump());
  const common::Json subscribe = Frame(peer);
  EXPECT_EQ(subscribe["method"], "objects/subscribe");
  EXPECT_EQ(subscribe["params"], query["params"]);
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState().size() == 2; }));
  // The subscription's answer is the state as it is then: the bed warmed meanwhile.
  peer.WriteFrame(
      common::Json{{"id", subscribe["id"]}, {"result", {{"status", {{"heater_bed", {{"temperature", 23.5}}}}}}}}.dump());
  ASSERT_TRUE(WaitFor([&] { return reactor.Subscriptions() == 1; }));
  EXPECT_EQ(reactor.GetAllHeatersState()["heater_bed"], (HeaterData{23.5, 60}));

  // A push with the bed's temperature alone keeps its target; other fields and other
  // objects are ignored.
  Push(peer, {{"heater_bed", {{"temperature", 31.25}, {"power", 1}}},
              {"temperature_sensor rtd3", {{"temperature", 40}}},
              {"fan", {{"speed", 1}}}});
  const Cache want{{"extruder tool_0", {24.5, 0}}, {"heater_bed", {31.25, 60}}, {"temperature_sensor rtd3", {40, 0}}};
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState() == want; }));
  // A frame without params changes nothing.
  peer.WriteFrame(R"({"something":"else"})");
  Push(peer, {{"extruder tool_0", {{"target", 210}}}});
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState()["extruder tool_0"] == HeaterData{24.5, 210}; }));
}

TEST(ZeltoReactor, AfterTheMotionHostIsBackItSubscribesAgainAndUnknownMeanwhile) {
  ScriptedPeer peer;
  ZeltoReactor reactor;
  reactor.Start(peer.path(), OneToolWithBed(false));
  Subscribe(peer, {{"heater_bed", {{"temperature", 23}, {"target", 0}}}});
  ASSERT_TRUE(WaitFor([&] { return reactor.Subscriptions() == 1 && !reactor.GetAllHeatersState().empty(); }));

  // The motion host goes away: nothing is known any more, not the last reading.
  peer.Drop();
  peer.StopListening();
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState().empty(); }));

  // It comes back: a new full query and a new subscription, and the pushes move the
  // cache again.
  peer.Listen();
  Subscribe(peer, {{"heater_bed", {{"temperature", 25}, {"target", 0}}}});
  ASSERT_TRUE(WaitFor([&] { return reactor.Subscriptions() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState() == Cache{{"heater_bed", {25, 0}}}; }));
  Push(peer, {{"heater_bed", {{"temperature", 26}}}});
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState() == Cache{{"heater_bed", {26, 0}}}; }));
}

TEST(ZeltoReactor, AQueryThatIsNeverAnsweredOrRefusedIsTriedAgainOnANewConnection) {
  ScriptedPeer peer;
  common::FakeClock clock;
  ZeltoReactor reactor(clock, 2s);
  reactor.Start(peer.path(), OneToolWithBed(false));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(peer.ReadFrame());  // the full query, left unanswered
  // The reply time passes; the reactor gives the connection up and pauses before the
  // next dial.
  std::thread ticker([&] {
    for (int i = 0; i < 40 && reactor.Subscriptions() == 0; ++i) {
      clock.Advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
  });
  peer.Drop();
  // The motion host is starting: it refuses the query, which counts as no subscription.
  const common::Json refused = NextFrameOnANewConnection(peer);
  peer.WriteFrame(common::Json{{"id", refused["id"]}, {"error", {{"message", "not ready"}}}}.dump());
  peer.Drop();
  Subscribe(peer, {{"heater_bed", {{"temperature", 20}, {"target", 0}}}});
  ticker.join();
  EXPECT_TRUE(WaitFor([&] { return reactor.Subscriptions() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return reactor.GetAllHeatersState() == Cache{{"heater_bed", {20, 0}}}; }));
}

}  // namespace
}  // namespace varnod::modules::hw_interaction
