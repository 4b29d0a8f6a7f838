#include "server/modules/zelto_gcode_queue/api_client/api_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"

namespace varnod::modules::zelto_gcode_queue {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Frame = testing::FakeMotionHost::Frame;

MotionParams X(double x) {
  MotionParams m;
  m.Set('X', x);
  return m;
}

int CodeOf(const common::Status& s) {
  if (s) return 0;
  const auto* e = s.error().As<requests::RequestErrorDetail>();
  return e ? e->value.InitialCode : -1;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    queue = std::make_shared<ZeltoGcodeQueue>("client-test");
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host.path();
    queue->Start(0, env);
    client = std::make_unique<ZeltoGcodeQueueApi>("client-test", clock);
    client->ConfigureMovementBatching(700ms, 300);
  }

  // The batches that reached the motion host: the number of moves of each, in order.
  std::vector<std::size_t> BatchSizes() const {
    std::vector<std::size_t> out;
    for (const Frame& f : host.Frames()) {
      if (f["method"] == "gcode/batch") out.push_back(f["params"]["commands"].size());
    }
    return out;
  }

  testing::FakeMotionHost host;
  common::FakeClock clock{common::FakeClock::WallTime(std::chrono::hours(1)), /*auto_advance=*/true};
  std::shared_ptr<ZeltoGcodeQueue> queue;
  std::unique_ptr<ZeltoGcodeQueueApi> client;
};

TEST_F(ClientTest, HeldMovesGoOutAsOneBatchBeforeTheNextLine) {
  client->SetLineNumber(57);
  for (double x : {1, 2, 3}) ASSERT_TRUE(client->SendMovement("G1", X(x), 100ms));
  EXPECT_TRUE(host.Frames().empty());
  ASSERT_TRUE(client->SendLine("DRAV_WAIT_MOVES"));
  const auto frames = host.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["method"], "gcode/batch");
  EXPECT_EQ(frames[0]["params"]["commands"],
            (Frame{{{"command", "G1"}, {"params", {{"X", 1.0}, {"line_number", 57}}}},
                  {{"command", "G1"}, {"params", {{"X", 2.0}, {"line_number", 57}}}},
                  {{"command", "G1"}, {"params", {{"X", 3.0}, {"line_number", 57}}}}}));
  EXPECT_EQ(frames[1]["method"], "gcode/script");
  EXPECT_EQ(frames[1]["params"], (Frame{{"line_number", 57}, {"script", "DRAV_WAIT_MOVES"}}));
}

TEST_F(ClientTest, BatchingRules) {
  struct Move {
    std::uint32_t line;
    std::chrono::milliseconds duration;
  };
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<std::size_t> batches_sent;   // sizes, in order, once the moves are given
    std::vector<std::string> singles_sent;   // methods of moves sent alone
  };
  std::vector<Move> three_hundred(300, Move{9, 1ms});
  const Case cases[] = {
      {"one long move goes at once as a batch of one", {{9, 800ms}}, {1}, {}},
      {"a move that would pass the time limit sends the batch first", {{9, 500ms}, {9, 250ms}}, {1}, {}},
      {"time limit reached exactly", {{9, 300ms}, {9, 400ms}}, {2}, {}},
      {"the 300th move sends exactly 300", three_hundred, {300}, {}},
      {"a move without a line number goes alone after the batch", {{9, 10ms}, {0, 10ms}}, {1}, {"gcode/G1"}},
      {"a move of unknown length goes alone", {{9, 0ms}}, {}, {"gcode/G1"}},
  };
  for (const Case& c : cases) {
    client->DiscardMovementBatch();
    host.Clear();
    for (const Move& m : c.moves) {
      client->SetLineNumber(m.line);
      ASSERT_TRUE(client->SendMovement("G1", X(1), m.duration)) << c.name;
    }
    EXPECT_EQ(BatchSizes(), c.batches_sent) << c.name;
    std::vector<std::string> singles;
    for (const Frame& f : host.Frames()) {
      if (f["method"] != "gcode/batch") singles.push_back(f["method"]);
    }
    EXPECT_EQ(singles, c.singles_sent) << c.name;
  }
  // The move sent alone without a line number carries none.
  client->DiscardMovementBatch();
  host.Clear();
  client->SetLineNumber(0);
  ASSERT_TRUE(client->SendMovement("G0", X(4), 10ms));
  EXPECT_EQ(host.Frames().at(0)["params"], (Frame{{"X", 4.0}}));
}

TEST_F(ClientTest, DiscardDropsHeldMovesAndEveryOtherRequestFlushesFirst) {
  client->SetLineNumber(3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->SendMovement("G1", X(i), 10ms));
  client->DiscardMovementBatch();
  ASSERT_TRUE(client->FlushMovementBatch());
  EXPECT_TRUE(host.Frames().empty());

  ASSERT_TRUE(client->SendMovement("G1", X(1), 10ms));
  ASSERT_TRUE(client->SendPayload(Json{{"method", "info"}}));
  ASSERT_TRUE(client->SendMovement("G1", X(2), 10ms));
  const auto before = clock.Now();
  client->Sleep(1500ms);
  EXPECT_EQ(clock.Now() - before, 1500ms);
  ASSERT_TRUE(client->SendMovement("G1", X(3), 10ms));
  ASSERT_TRUE(client->FlushMovementBatch());
  std::vector<std::string> methods;
  for (const Frame& f : host.Frames()) methods.push_back(f["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"gcode/batch", "info", "gcode/batch", "gcode/batch"}));
}

TEST_F(ClientTest, AFailedBatchIsLostAndItsErrorGoesToTheCaller) {
  host.SetAnswer([](const Frame& f) -> std::optional<Frame> {
    if (f["method"] == "gcode/batch") return Frame{{"error", {{"message", "Move out of range"}}}};
    return std::nullopt;
  });
  client->SetLineNumber(5);
  ASSERT_TRUE(client->SendMovement("G1", X(1), 10ms));
  const common::Status got = client->SendLine("M400");
  EXPECT_EQ(CodeOf(got), 400);
  // The line was not sent; the failed moves are not sent again.
  host.SetAnswer({});
  ASSERT_TRUE(client->SendLine("M400"));
  std::vector<std::string> methods;
  for (const Frame& f : host.Frames()) methods.push_back(f["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"gcode/batch", "gcode/script"}));
}

TEST_F(ClientTest, OwnershipThroughTheClient) {
  ZeltoGcodeQueueApi other("client-test", clock);
  ASSERT_TRUE(client->AcquireOwnership("services"));
  EXPECT_EQ(CodeOf(client->AcquireOwnership("services")), 400);
  EXPECT_EQ(CodeOf(other.AcquireOwnership("update-manager")), 403);
  // Nothing of another owner reaches the motion host.
  EXPECT_EQ(CodeOf(other.SendLine("M117 no")), 423);
  ASSERT_TRUE(client->SendLine("M117 yes"));
  ASSERT_TRUE(client->ReleaseOwnership());
  EXPECT_EQ(CodeOf(client->ReleaseOwnership()), 403);
  ASSERT_TRUE(other.AcquireOwnership("update-manager"));
  EXPECT_EQ(CodeOf(client->ReleaseOwnership()), 423);
  EXPECT_EQ(CodeOf(client->SendLine("M117 stale")), 423);
  const auto frames = host.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["params"]["script"], "M117 yes");
}

TEST_F(ClientTest, MovesFromSeveralTasksAllArriveInBatchesWithinTheMotionHostLimit) {
  client->ConfigureMovementBatching(std::chrono::hours(1), 0);
  client->SetLineNumber(1);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(client->SendMovement("G1", X(i), 1ms));
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_TRUE(client->FlushMovementBatch());
  std::size_t total = 0;
  for (std::size_t n : BatchSizes()) {
    EXPECT_LE(n, static_cast<std::size_t>(kMotionHostBatchLimit));
    total += n;
  }
  EXPECT_EQ(total, 1200u);
}

TEST(ClientWithoutQueue, SendsFailUntilTheQueueIsPublished) {
  ZeltoGcodeQueueApi client("client-test-late");
  const common::Status got = client.SendLine("M400");
  EXPECT_EQ(CodeOf(got), 503);
  testing::FakeMotionHost host;
  auto queue = std::make_shared<ZeltoGcodeQueue>("client-test-late");
  env::Environment env;
  env.ZeltoSettings.ZeltoSocketPath = host.path();
  queue->Start(0, env);
  EXPECT_TRUE(client.SendLine("M400"));
}

}  // namespace
}  // namespace varnod::modules::zelto_gcode_queue
