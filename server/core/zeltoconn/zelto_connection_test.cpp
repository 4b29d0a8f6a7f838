#include "server/core/zeltoconn/zelto_connection.h"
#include "server/core/zeltoconn/scripted_peer.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace varnod::zeltoconn {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

ZeltoConnectionMessage Request(common::Json content, ZeltoResponseMode mode = ZeltoResponseMode::kAll) {
  ZeltoConnectionMessage m;
  m.Content = std::move(content);
  m.Callback = NewReplyChannel();
  m.ResponseMode = mode;
  return m;
}

ZeltoConnectionMessage Script(std::string script, bool reply, std::optional<std::uint32_t> line = {},
                              std::vector<std::uint32_t> lines = {}) {
  ZeltoConnectionMessage m;
  m.HasScript = true;
  m.Script = std::move(script);
  m.LineNumber = line;
  m.SourceLineNumbers = std::move(lines);
  if (reply) m.Callback = NewReplyChannel();
  m.ResponseMode = ZeltoResponseMode::kErrorsOnly;
  return m;
}

common::Json Await(const std::shared_ptr<ReplyChannel>& channel) {
  auto got = channel->RecvFor(5s);
  EXPECT_TRUE(got.has_value()) << "no reply delivered";
  return got ? got->Content : common::Json("<none>");
}

class ZeltoConnectionTest : public ::testing::Test {
 protected:
  common::FakeClock clock_;
  ScriptedPeer peer_;
  ZeltoConnection conn_{clock_};

  void SetUp() override {
    ASSERT_TRUE(conn_.Start(peer_.path()));
    ASSERT_TRUE(peer_.Accept());
  }
};

TEST(ZeltoConnectionStart, FailsWithoutSocket) {
  ZeltoConnection conn;
  EXPECT_FALSE(conn.Start("/tmp/zconn-test-no-such-dir/zelto.sock"));
  // A direct read on a connection that never had a socket reports an error.
  EXPECT_FALSE(conn.RecieveZeltoMessage().has_value());
  common::Json info{{"method", "info"}};
  EXPECT_FALSE(conn.SendZeltoMessage(info, false).has_value());
  // A request on it is answered at once instead of waiting for ever.
  EXPECT_EQ(conn.MakeRequest({{"method", "info"}}).Content,
            common::Json({{"error", "Failed to send zelto request: not connected"}}));
}

// A motion host that takes no connection (its socket's backlog full, nothing accepted)
// fails a bounded dial at its deadline, with no task left; once there is room, the next
// bounded dial gets in and the connection works as any other, its writes unbounded.
TEST(ZeltoConnectionStart, ABoundedDialEndsAtItsDeadline) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.FillBacklog());
  ZeltoConnection conn;
  auto dial = std::async(std::launch::async,
                         [&] { return conn.StartUntil(peer.path(), std::chrono::steady_clock::now() + 300ms); });
  const bool ended = dial.wait_for(20s) == std::future_status::ready;
  if (!ended) peer.StopListening();  // ends a dial that nothing bounds
  const common::Status dialled = dial.get();
  ASSERT_TRUE(ended) << "the dial waited past its deadline";
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().Message(), "connect: the socket took no connection in time (its backlog is full)");
  EXPECT_EQ(conn.MakeRequest({{"method", "info"}}).Content,
            common::Json({{"error", "Failed to send zelto request: not connected"}}));

  peer.FreeBacklog();
  const auto dial_deadline = std::chrono::steady_clock::now() + 200ms;
  ASSERT_TRUE(conn.StartUntil(peer.path(), dial_deadline));
  ASSERT_TRUE(peer.Accept());
  // A frame larger than the socket's buffers, which the motion host reads only after the
  // dial's bound has passed: its write waits for it, and is no write fault.
  const std::string big(4 << 20, 'x');
  auto answered = std::async(std::launch::async, [&] {
    return conn.MakeRequestUntil({{"method", "info"}, {"pad", big}}, std::chrono::steady_clock::now() + 30s);
  });
  std::this_thread::sleep_until(dial_deadline + 300ms);
  const auto frame = peer.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), big.size() + 33);
  peer.WriteFrame(R"({"id":0,"result":{"state":"ready"}})");
  const auto reply = answered.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Content["result"]["state"], "ready");

  EXPECT_EQ(ZeltoConnection().StartUntil("/tmp/zconn-test-no-such-dir/zelto.sock", std::chrono::steady_clock::now() + 20s)
                .error()
                .Message(),
            "connect: No such file or directory");
}

// Each queued message as the motion host reads it; messages with a reply channel are
// answered so that the next one is taken.
TEST_F(ZeltoConnectionTest, FrameBytes) {
  struct Case {
    ZeltoConnectionMessage message;
    std::string frame;
  };
  std::vector<Case> cases;
  cases.push_back({Request({{"method", "info"}}), R"({"id":0,"method":"info"})"});
  cases.push_back({Script("G1 X10", false), R"({"method":"gcode/script","params":{"script":"G1 X10"}})"});
  cases.push_back({Script("G1 X10", true, 12),
                   R"({"method":"gcode/script","params":{"script":"G1 X10","line_number":12},"id":1})"});
  cases.push_back({Script("G1 X1\nG1 X2", true, std::nullopt, {7, 8}),
                   R"({"method":"gcode/script","params":{"script":"G1 X1\nG1 X2","source_line_numbers":[7,8]},"id":2})"});
  cases.push_back({Script("M117 \"a\\b\"\n", false),
                   R"({"method":"gcode/script","params":{"script":"M117 \"a\\b\"\n"}})"});
  // Keys go out sorted, whatever order the caller built them in.
  cases.push_back({Request({{"params", {{"z", 1}, {"a", 2}}}, {"method", "objects/query"}}),
                   R"({"id":3,"method":"objects/query","params":{"a":2,"z":1}})"});
  ZeltoConnectionMessage fire;
  fire.Content = {{"method", "gcode/script"}, {"params", {{"script", "M84"}}}};
  cases.push_back({std::move(fire), R"({"method":"gcode/script","params":{"script":"M84"}})"});

  for (auto& c : cases) {
    auto callback = c.message.Callback;
    conn_.QueueMessage(std::move(c.message));
    auto frame = peer_.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << c.frame;
    EXPECT_EQ(*frame, c.frame);
    if (callback) {
      auto id = common::Json::parse(*frame)["id"].get<int>();
      peer_.WriteFrame(common::Sprintf(R"({"id":%d,"result":{}})", id));
      Await(callback);
    }
  }
  EXPECT_EQ(conn_.NextRequestId(), 4u);
}

TEST_F(ZeltoConnectionTest, ReplyMatchedById) {
  auto first = Request({{"method", "info"}});
  auto first_reply = first.Callback;
  conn_.QueueMessage(std::move(first));
  ASSERT_EQ(peer_.ReadFrame(), R"({"id":0,"method":"info"})");
  // A status push and a stale reply arrive before the reply itself.
  peer_.WriteFrame(R"({"params":{"status":{"toolhead":{"homed_axes":"xyz"}}}})");
  peer_.WriteFrame(R"({"id":41,"result":{"state":"stale"}})");
  peer_.WriteFrame(R"({"id":0,"result":{"state":"ready"}})");
  common::Json reply = Await(first_reply);
  EXPECT_EQ(reply["result"]["state"], "ready");

  // The next request gets its own reply, not one off.
  auto second = Request({{"method", "info"}});
  auto second_reply = second.Callback;
  conn_.QueueMessage(std::move(second));
  ASSERT_EQ(peer_.ReadFrame(), R"({"id":1,"method":"info"})");
  peer_.WriteFrame(R"({"id":1,"result":{"state":"shutdown"}})");
  EXPECT_EQ(Await(second_reply)["result"]["state"], "shutdown");

  // The push is not lost: a receive-only message gets it, then the next push.
  for (const char* axes : {"xyz", "xy"}) {
    ZeltoConnectionMessage listen;
    listen.Callback = NewReplyChannel();
    auto pushed = listen.Callback;
    conn_.QueueMessage(std::move(listen));
    if (std::string(axes) == "xy") peer_.WriteFrame(R"({"params":{"status":{"toolhead":{"homed_axes":"xy"}}}})");
    EXPECT_EQ(Await(pushed)["params"]["status"]["toolhead"]["homed_axes"], axes);
  }
  EXPECT_TRUE(peer_.Quiet(50ms)) << "a receive-only message sends nothing";
}

TEST_F(ZeltoConnectionTest, DecodingByMode) {
  struct Case {
    const char* reply;
    ZeltoResponseMode mode;
    const char* want;  // the delivered object as compact JSON
  };
  const Case cases[] = {
      {R"({"id":%d,"result":{}})", ZeltoResponseMode::kErrorsOnly, "null"},
      {R"({"id":%d,"result":{"msg":"\"error\""}})", ZeltoResponseMode::kErrorsOnly, "null"},
      {R"({"id":%d,"result":{"error":"nested"}})", ZeltoResponseMode::kErrorsOnly, "null"},
      // Ordinary numbers become doubles; the error object keeps exact integers.
      {R"({"id":%d,"result":{"n":3}})", ZeltoResponseMode::kAll, R"({"id":0.0,"result":{"n":3.0}})"},
      {R"({"id":%d,"error":{"message":"boom","big":12345678901234567890}})", ZeltoResponseMode::kErrorsOnly,
       R"({"id":0.0,"error":{"message":"boom","big":12345678901234567890}})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    auto request = Request({{"method", "gcode/script"}}, c.mode);
    auto reply = request.Callback;
    conn_.QueueMessage(std::move(request));
    ASSERT_TRUE(peer_.ReadFrame().has_value());
    // A push that overtakes the reply is never taken for it, even one naming "error".
    peer_.WriteFrame(R"({"params":{"status":{"webhooks":{"state":"error","state_message":"x"}}}})");
    peer_.WriteFrame(common::Sprintf(c.reply, id));
    common::Json got = Await(reply);
    if (got.is_object() && got.contains("id")) got["id"] = 0.0;
    EXPECT_EQ(got.dump(), c.want) << c.reply;
    ++id;
  }
}

TEST_F(ZeltoConnectionTest, LargeReplyDeliveredWhole) {
  const std::string head = R"({"id":0,"result":{"data":")";
  const std::string tail = "\"}}";
  const std::string payload(200000 - head.size() - tail.size(), 'x');
  auto request = Request({{"method", "objects/list"}});
  auto reply = request.Callback;
  conn_.QueueMessage(std::move(request));
  ASSERT_TRUE(peer_.ReadFrame().has_value());
  const std::string frame = head + payload + tail;
  ASSERT_EQ(frame.size(), 200000u);
  // Delivered in pieces, as a busy socket would.
  for (std::size_t at = 0; at < frame.size(); at += 70000) peer_.Write(frame.substr(at, 70000));
  peer_.Write("\x03");
  EXPECT_EQ(Await(reply)["result"]["data"].get<std::string>().size(), payload.size());

  // The buffer is reused: the next small reply is not polluted by the large one.
  auto next = Request({{"method", "info"}});
  auto next_reply = next.Callback;
  conn_.QueueMessage(std::move(next));
  ASSERT_TRUE(peer_.ReadFrame().has_value());
  peer_.WriteFrame(R"({"id":1,"result":{"state":"ready"}})");
  EXPECT_EQ(Await(next_reply)["result"]["state"], "ready");
}

// The motion host dies while a reply is awaited, then comes back: the waiting sender
// gets the error, the task redials after its first pause, and the next request goes
// out on the new socket with the id counting on.
TEST_F(ZeltoConnectionTest, RedialAfterPeerGoesAway) {
  auto lost = Request({{"method", "info"}});
  auto lost_reply = lost.Callback;
  conn_.QueueMessage(std::move(lost));
  ASSERT_TRUE(peer_.ReadFrame().has_value());
  peer_.StopListening();
  peer_.Drop();
  EXPECT_EQ(Await(lost_reply), common::Json({{"error", "Invalid zelto response!"}}));

  // The first redial failed at once; the task now pauses 50 ms.
  for (int i = 0; i < 5000 && clock_.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock_.Sleepers(), 1);
  peer_.Listen();
  clock_.Advance(49ms);
  EXPECT_FALSE(peer_.Accept(150ms)) << "redialled before the pause ended";
  clock_.Advance(1ms);
  ASSERT_TRUE(peer_.Accept());

  auto next = Request({{"method", "info"}});
  auto next_reply = next.Callback;
  conn_.QueueMessage(std::move(next));
  EXPECT_EQ(peer_.ReadFrame(), R"({"id":1,"method":"info"})");
  peer_.WriteFrame(R"({"id":1,"result":{"state":"ready"}})");
  EXPECT_EQ(Await(next_reply)["result"]["state"], "ready");
}

// Writing to a socket whose peer has gone is a send error that the sender sees, not a
// success followed by a reply that never comes.
TEST_F(ZeltoConnectionTest, WriteFaultReportedAsSendError) {
  peer_.StopListening();
  peer_.Drop();
  std::this_thread::sleep_for(20ms);
  auto request = Request({{"method", "info"}});
  auto reply = request.Callback;
  conn_.QueueMessage(std::move(request));
  common::Json got = Await(reply);
  ASSERT_TRUE(got.contains("error"));
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("Failed to send zelto request: write: "))
      << got.dump();

  for (int i = 0; i < 5000 && clock_.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  peer_.Listen();
  clock_.Advance(50ms);
  ASSERT_TRUE(peer_.Accept());
  auto again = Request({{"method", "info"}});
  auto again_reply = again.Callback;
  conn_.QueueMessage(std::move(again));
  // The failed send consumed id 0; the counter goes on.
  EXPECT_EQ(peer_.ReadFrame(), R"({"id":1,"method":"info"})");
  peer_.WriteFrame(R"({"id":1,"result":{}})");
  EXPECT_TRUE(Await(again_reply).contains("result"));
}

// A bounded request returns its reply, or nothing at its deadline when the motion host
// keeps silent; the reply that comes after the deadline reaches nobody and does not
// stop the connection from taking the next request's reply.
TEST_F(ZeltoConnectionTest, BoundedRequestGivesUpAtItsDeadline) {
  auto answered = std::async(std::launch::async, [&] {
    return conn_.MakeRequestUntil({{"method", "info"}}, std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_EQ(peer_.ReadFrame(), R"({"id":0,"method":"info"})");
  peer_.WriteFrame(R"({"id":0,"result":{"state":"ready"}})");
  const auto reply = answered.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Content["result"]["state"], "ready");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn_.MakeRequestUntil({{"method", "info"}}, started + 200ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(peer_.ReadFrame(), R"({"id":1,"method":"info"})");
  peer_.WriteFrame(R"({"id":1,"result":{"state":"late"}})");
  auto next = std::async(std::launch::async, [&] {
    return conn_.MakeRequestUntil({{"method", "info"}}, std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_EQ(peer_.ReadFrame(), R"({"id":2,"method":"info"})");
  peer_.WriteFrame(R"({"id":2,"result":{"state":"ready"}})");
  const auto second = next.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Content["result"]["state"], "ready");

  // Without a socket the answer is the send error, at once.
  ZeltoConnection none;
  const auto refused = none.MakeRequestUntil({{"method", "info"}}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->Content.contains("error")) << refused->Content.dump();
}

// The motion host comes back with a socket that takes no connection yet (its backlog
// full, nothing accepted): the task waits for room, as a blocking dial does, and gets in
// once there is room; a connection dropped while its task waits so ends at once.
TEST(ZeltoConnectionRedial, WaitsForRoomOnAFullSocketAndEndsWhenDropped) {
  common::FakeClock clock;
  ScriptedPeer peer;
  auto conn = std::make_unique<ZeltoConnection>(clock);
  ASSERT_TRUE(conn->Start(peer.path()));
  ASSERT_TRUE(peer.Accept());
  // The motion host goes away while a reply is awaited; the first redial finds no socket
  // and the task pauses; the socket is back, full, by the end of the pause.
  const auto lose_the_motion_host = [&] {
    auto lost = Request({{"method", "info"}});
    auto lost_reply = lost.Callback;
    conn->QueueMessage(std::move(lost));
    ASSERT_TRUE(peer.ReadFrame().has_value());
    peer.StopListening();
    peer.Drop();
    EXPECT_EQ(Await(lost_reply), common::Json({{"error", "Invalid zelto response!"}}));
    for (int i = 0; i < 5000 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.Sleepers(), 1);
    peer.Listen();
    ASSERT_TRUE(peer.FillBacklog());
    clock.Advance(ZeltoConnection::kFirstRedialPause);
  };

  lose_the_motion_host();
  peer.FreeBacklog();
  ASSERT_TRUE(peer.Accept());
  auto next = Request({{"method", "info"}});
  auto next_reply = next.Callback;
  conn->QueueMessage(std::move(next));
  EXPECT_EQ(peer.ReadFrame(), R"({"id":1,"method":"info"})");
  peer.WriteFrame(R"({"id":1,"result":{"state":"ready"}})");
  EXPECT_EQ(Await(next_reply)["result"]["state"], "ready");

  lose_the_motion_host();
  auto dropped = std::async(std::launch::async, [&] { conn.reset(); });
  const bool ended = dropped.wait_for(20s) == std::future_status::ready;
  peer.FreeBacklog();  // lets in a dial that nothing ends
  dropped.wait();
  EXPECT_TRUE(ended) << "the connection's end waits for the motion host to take its dial";
}

TEST_F(ZeltoConnectionTest, StopMessageClosesSocket) {
  conn_.CloseConnection();
  EXPECT_FALSE(peer_.ReadFrame().has_value()) << "the socket stays open after the stop message";
}

TEST(ZeltoRequestBuilders, Payloads) {
  EXPECT_EQ(PayloadSwitchSensor("extruder1", "PT1000").dump(),
            R"({"method":"extruder_extruder1/switch_to_another_sensor","params":{"sensor_type":"PT1000"}})");
  EXPECT_EQ(PayloadSwitchSensor("tool head 1", "PT500")["method"],
            "extruder_tool_head_1/switch_to_another_sensor");
  EXPECT_EQ(PayloadZTiltFinalize({{1, 2}, {3.5, 4}}).dump(),
            R"({"method":"ztilt/finalizer","params":{"positions":[[1.0,2.0],[3.5,4.0]]}})");

  struct Case {
    ZeltoMotion motion;
    std::uint32_t line;
    const char* params;
  };
  const Case cases[] = {
      {{.X = 10, .F = 3000}, 0, R"({"X":10.0,"F":3000.0})"},
      {{.Z = 0.2, .E = -1}, 42, R"({"Z":0.2,"E":-1.0,"line_number":42})"},
      {{}, 0, "{}"},
  };
  for (const auto& c : cases) {
    common::Json j = DirectGCodeCommandWithLineNumber("G1", c.motion, c.line);
    EXPECT_EQ(j["command"], "G1");
    EXPECT_EQ(j["params"].dump(), c.params);
  }
}

}  // namespace
}  // namespace varnod::zeltoconn
