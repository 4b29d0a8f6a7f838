/*
 * Checks the queue end to end: a real ZeltoGcodeQueue talks over a Unix socket to a
 * FakeMotionHost, and the tests compare both the returned errors and the frames that arrived. The
 * fixture starts the host first, because the queue dials the host's path in its Start. A send
 * returns after its reply, and the host stores a frame before it answers, so frames can be read
 * right after a successful send. Tests steer the host through its answer, silence and drop hooks
 * to produce errors, hangs and restarts. The last test runs without a host, to see what a failed
 * dial reports.
 */
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"

namespace varnod::modules::zelto_gcode_queue {
namespace {

using common::Json;
using Frame = testing::FakeMotionHost::Frame;

// Drops the value and keeps the error, so that Acquire and SendPayload fit the same step table as
// the calls that return a plain Status.
template <typename T>
common::Status StatusOf(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

// Gives 0 for success and -1 for an error that carries no RequestErrorDetail, so an error of
// another kind can't pass for an expected code such as 400.
int CodeOf(const common::Status& s) {
  if (s) return 0;
  const auto* e = s.error().As<requests::RequestErrorDetail>();
  return e ? e->value.InitialCode : -1;
}
std::string MessageOf(const common::Status& s) {
  if (s) return "";
  const auto* e = s.error().As<requests::RequestErrorDetail>();
  return e ? e->value.Message : s.error().Message();
}

// Members are destroyed in reverse order, so the fixture lets go of its queue while the host it is
// connected to still runs.
class QueueTest : public ::testing::Test {
 protected:
  // May be called again within a test: the assignment releases the earlier queue, whose destructor
  // removes its registry entry, and Start then publishes the new one under the same name. With no
  // `tokens` the queue falls back to its own random source.
  void StartQueue(std::function<std::string()> tokens = {}) {
    queue = std::make_shared<ZeltoGcodeQueue>("queue-test", std::move(tokens));
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host.path();
    queue->Start(0, env);
  }
  void SetUp() override { StartQueue(); }

  testing::FakeMotionHost host;
  std::shared_ptr<ZeltoGcodeQueue> queue;
};

TEST_F(QueueTest, OneOwnerAtATimeAndOnlyTheCurrentTokenSends) {
  auto first = queue->Acquire("services");
  ASSERT_TRUE(first);
  // 64 random bytes at two hexadecimal digits each make 128 characters.
  EXPECT_EQ(first->size(), 128u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);

  // One call and its expected outcome; code 0 with an empty message means success. The steps share
  // one queue and depend on their order, since each starts from the lock state the previous one
  // left.
  struct Step {
    const char* name;
    std::function<common::Status()> op;
    int code;
    std::string message;
  };
  // The steps capture this by reference and run later, in the loop. It stays empty until the
  // "another owner" step has taken the queue, and then holds the released token of "services".
  std::string stale;
  const Step steps[] = {
      {"same owner twice", [&] { return StatusOf(queue->Acquire("services")); }, 400,
       kAlreadyLockedByYou},
      {"other owner", [&] { return StatusOf(queue->Acquire("update-manager")); }, 403,
       "Already locked by services"},
      {"first token still sends", [&] { return queue->SendCommand("M400", *first); }, 0, ""},
      {"empty token while locked", [&] { return queue->SendCommand("M117 x", ""); }, 423, kWrongKey},
      {"release with a wrong token", [&] { return queue->Release("ab"); }, 423, kWrongKey},
      {"release", [&] { return queue->Release(*first); }, 0, ""},
      {"double release", [&] { return queue->Release(*first); }, 403, kNeverAcquired},
      {"stale token while free", [&] { return queue->SendCommand("M117 stale", *first); }, 423, kWrongKey},
      {"empty token while free", [&] { return queue->SendCommand("M117 free", ""); }, 0, ""},
      {"another owner", [&] {
         auto t = queue->Acquire("gcode-player-7");
         if (t) stale = *first;
         return StatusOf(t);
       }, 0, ""},
      {"stale token of the earlier owner", [&] { return StatusOf(queue->SendPayload(Json{{"method", "info"}}, stale)); },
       423, kWrongKey},
  };
  for (const Step& s : steps) {
    const common::Status got = s.op();
    EXPECT_EQ(CodeOf(got), s.code) << s.name;
    EXPECT_EQ(MessageOf(got), s.message) << s.name;
  }
  // Only the two accepted sends reached the motion host.
  ASSERT_TRUE(host.WaitFrames(2));
  const auto frames = host.Frames();
  // The refused sends return from CheckToken before anything is queued, and the accepted ones have
  // already been answered, so no further frame can still be on its way.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["params"]["script"], "M400");
  EXPECT_EQ(frames[1]["params"]["script"], "M117 free");
}

TEST_F(QueueTest, AFailedRandomSourceRefusesTheQueueInsteadOfLockingItWithoutAToken) {
  // Replaces the queue from SetUp with one whose token source yields an empty text, which is how a
  // failed random source shows itself.
  StartQueue([] { return std::string(); });
  const auto got = queue->Acquire("services");
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(common::Fail(got.error())), 500);
  EXPECT_EQ(MessageOf(common::Fail(got.error())), kNoToken);
  // The queue stayed free: a release finds nothing to release.
  EXPECT_EQ(CodeOf(queue->Release("")), 403);
}

TEST_F(QueueTest, ScriptsAndPayloadsReachTheMotionHostInTheirWireForm) {
  // The length is explicit because the text starts with NULs and would otherwise be read as empty:
  // 2 NULs, 5 characters, a newline and 5 more make 13. The queue strips the leading NULs, leaving
  // 11.
  const std::string script("\0\0G1 X1\nG1 X2", 13);
  ASSERT_TRUE(queue->SendCommand(script, "", 57));
  ASSERT_TRUE(queue->SendCommand("M400", ""));
  const std::uint32_t lines[] = {3, 4};
  ASSERT_TRUE(queue->SendSourceCommands("G1 X1\nG1 X2", lines, ""));
  auto reply = queue->SendPayload(Json{{"method", "objects/query"}, {"params", {{"objects", {{"toolhead", nullptr}}}}}}, "");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], Json::object());

  const auto frames = host.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["method"], "gcode/script");
  EXPECT_EQ(frames[0]["params"], (Frame{{"line_number", 57}, {"script", "G1 X1\nG1 X2"}}));
  // The whole "params" object is compared, so this also shows that no line number member is sent
  // when none was given.
  EXPECT_EQ(frames[1]["params"], (Frame{{"script", "M400"}}));
  EXPECT_EQ(frames[2]["params"], (Frame{{"script", "G1 X1\nG1 X2"}, {"source_line_numbers", {3, 4}}}));
  EXPECT_EQ(frames[3]["method"], "objects/query");
  // The request was passed in without an id, so one is added on the way to the socket; the host
  // would not answer without it.
  EXPECT_TRUE(frames[3].contains("id"));
}

TEST_F(QueueTest, MotionHostErrorsBecome400WithTheClassifiedErrorAttached) {
  struct Case {
    const char* name;
    Json error;
    std::string message;
    // No value means that the error must come back without a ZeltorError attached.
    std::optional<std::int64_t> classified;
  };
  // An id counts when it is a whole number: 12.0 becomes 12, while 2.5 and null attach nothing. An
  // empty message is replaced by the error object's own JSON, whose keys come out sorted, hence
  // "error" before "message". An error that is a bare text becomes the message itself.
  const Case cases[] = {
      {"classified", {{"error", "WebRequestError"}, {"message", "Must home axis first"}, {"classified_error", 303},
                      {"arguments", {1, "x"}}, {"state", "ready"}},
       "Must home axis first", 303},
      {"whole number as float", {{"message", "m"}, {"classified_error", 12.0}}, "m", 12},
      {"unclassified", {{"message", "Unknown command"}, {"classified_error", nullptr}}, "Unknown command", std::nullopt},
      {"fractional id", {{"message", "m"}, {"classified_error", 2.5}}, "m", std::nullopt},
      {"empty message", {{"message", ""}, {"error", "WebRequestError"}},
       R"({"error":"WebRequestError","message":""})", std::nullopt},
      {"connection text", "Invalid zelto response!", "Invalid zelto response!", std::nullopt},
  };
  for (const Case& c : cases) {
    host.SetAnswer([&](const Frame&) { return Frame{{"error", Frame::parse(c.error.dump())}}; });
    const common::Status got = queue->SendCommand("G28", "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got), 400) << c.name;
    EXPECT_EQ(MessageOf(got), c.message) << c.name;
    const requests::ZeltorError* z = requests::FindZeltorError(got.error());
    EXPECT_EQ(z != nullptr, c.classified.has_value()) << c.name;
    if (z && c.classified) {
      EXPECT_EQ(z->ClassifiedError, *c.classified) << c.name;
      EXPECT_EQ(z->Message, c.message) << c.name;
    }
  }
  // Converts the first case directly, without the socket, to check the arguments and state that
  // the loop leaves out.
  const requests::RequestError e = requestErrorFromZeltor(cases[0].error);
  ASSERT_TRUE(e.Zeltor);
  EXPECT_EQ(common::RawJsonText(e.Zeltor->Arguments), R"([1,"x"])");
  EXPECT_EQ(e.Zeltor->State, "ready");
}

// A motion host that takes a line in and never answers it: a bounded send ends at its
// time limit with the queue's 504; the send after it is not stuck behind the lost
// answer but goes out on a fresh connection, each time one is given up on.
TEST_F(QueueTest, ABoundedSendEndsAtItsLimitAndTheNextGoesOnAFreshConnection) {
  host.SetSilence([](const Frame& f) { return f.dump().find("M109") != std::string::npos; });
  auto token = queue->Acquire("services");
  ASSERT_TRUE(token);

  const auto before = std::chrono::steady_clock::now();
  common::Status got = queue->SendCommand("M109 S200", *token, std::nullopt, {std::chrono::milliseconds(200)});
  // Only the lower limit is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNoAnswer)) << got.error().Message();
  EXPECT_EQ(CodeOf(got), 504);
  EXPECT_EQ(MessageOf(got), "the motion host did not answer within 0.2 s: M109 S200");
  // The fake host serves one connection at a time and accepts the next after the current one
  // closes. Success here therefore also shows that the abandoned connection was closed, not just
  // that a new one was dialled.
  EXPECT_TRUE(queue->SendCommand("M104 S0", *token, std::nullopt, {std::chrono::milliseconds(5000)}));

  got = queue->SendCommand("M109 S210", *token, std::nullopt, {std::chrono::milliseconds(100)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNoAnswer)) << got.error().Message();
  EXPECT_EQ(MessageOf(got), "the motion host did not answer within 0.1 s: M109 S210");
  const common::Result<Json> query = queue->SendPayload({{"method", "objects/query"}}, *token, {std::chrono::milliseconds(5000)});
  EXPECT_TRUE(query) << query.error().Message();

  std::vector<std::string> scripts;
  // Names a frame by its script, or by its method when it has no "params", as with the query
  // above.
  for (const Frame& f : host.Frames()) scripts.push_back(f.contains("params") ? f["params"].value("script", "") : f.value("method", ""));
  EXPECT_EQ(scripts, (std::vector<std::string>{"M109 S200", "M104 S0", "M109 S210", "objects/query"}));
  // One connection from Start and one after each of the two sends given up on.
  EXPECT_EQ(host.Connections(), 3u);
}

// A motion host that restarts closes the queue's connection; the first line after it
// meets the closed socket. That line never reached the motion host, so it goes again on
// the connection the queue dials anew, once: a failed run's switch-off after a restart
// used to fail with "Broken pipe" and leave the heaters as they were. A line whose
// answer was lost after it was written may have run, and is not sent again.
TEST_F(QueueTest, ALineThatMetAClosedConnectionIsSentAgainOnANewOne) {
  auto token = queue->Acquire("services");
  ASSERT_TRUE(token);
  ASSERT_TRUE(queue->SendCommand("M104 S0", *token, std::nullopt, {std::chrono::milliseconds(5000)}));
  host.DropConnection();
  const common::Status line = queue->SendCommand("TURN_OFF_HEATERS", *token, std::nullopt, {std::chrono::milliseconds(5000)});
  EXPECT_TRUE(line) << MessageOf(line);
  host.DropConnection();
  const common::Result<Json> query = queue->SendPayload({{"method", "objects/query"}}, *token, {std::chrono::milliseconds(5000)});
  EXPECT_TRUE(query) << query.error().Message();
  // One connection from Start and one after each of the two drops.
  EXPECT_EQ(host.Connections(), 3u);

  // The answer lost after the line was written: the failure stands, the line went once.
  host.SetSilence([](const Frame& f) { return f.dump().find("M109") != std::string::npos; });
  // The drop needs its own thread because SendCommand blocks until it has a reply. Waiting for the
  // fourth frame, after the three sends above, makes sure M109 was received before the connection
  // closes; an earlier drop could leave the line unwritten, and it would be sent again.
  std::thread drop([&] {
    ASSERT_TRUE(host.WaitFrames(4));
    host.DropConnection();
  });
  const common::Status lost = queue->SendCommand("M109 S200", *token, std::nullopt, {std::chrono::milliseconds(5000)});
  drop.join();
  EXPECT_FALSE(lost);
  // The lost connection is reported as a reply with an error, so the send ends with this text and
  // not with the 504 of its time limit.
  EXPECT_EQ(MessageOf(lost), "Invalid zelto response!");

  std::vector<std::string> scripts;
  for (const Frame& f : host.Frames()) scripts.push_back(f.contains("params") ? f["params"].value("script", "") : f.value("method", ""));
  EXPECT_EQ(scripts, (std::vector<std::string>{"M104 S0", "TURN_OFF_HEATERS", "objects/query", "M109 S200"}));
}

TEST(QueueWithoutMotionHost, SendsReportTheMissingConnection) {
  auto queue = std::make_shared<ZeltoGcodeQueue>("queue-test-unconnected");
  env::Environment env;
  // Nothing listens here, so the dial in Start fails; the send dials once more, fails again, and
  // gets its error from the unstarted connection.
  env.ZeltoSettings.ZeltoSocketPath = "/nonexistent/zelto.sock";
  queue->Start(0, env);
  const common::Status got = queue->SendCommand("M400", "");
  EXPECT_EQ(CodeOf(got), 400);
  EXPECT_EQ(MessageOf(got), "Failed to send zelto request: not connected");
  EXPECT_EQ(FindQueue("queue-test-unconnected"), queue);
  // The registry holds only a weak pointer, so this releases the last owner and the destructor
  // removes the entry.
  queue.reset();
  EXPECT_EQ(FindQueue("queue-test-unconnected"), nullptr);
}

}  // namespace
}  // namespace varnod::modules::zelto_gcode_queue
