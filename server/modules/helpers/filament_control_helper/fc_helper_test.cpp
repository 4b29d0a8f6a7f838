/*
 * Runs the helper against two scripted doubles: a G-code queue under CreateFcHelperWithGCodeQueue,
 * and a bare channel under CreateFcHelperWithChannel. Both log what they are sent in order, so the
 * tests can compare exact requests, or prove that none was made, as well as check the decoded
 * data. The queue repeats one reply until a test changes it, while the channel uses up its replies
 * method by method. Printer 12 provides tools with sensors, and printer 13 provides the cases
 * without one.
 */
#include "server/modules/helpers/filament_control_helper/fc_helper.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::filament_control_helper {
namespace {

// A queue that answers every request with one scripted reply or error.
class ScriptedQueue final : public zelto_gcode_queue::GCodeQueue {
 public:
  common::Status AcquireOwnership(std::string_view) override { return common::Ok(); }
  common::Status ReleaseOwnership() override {
    // The release goes into the same list as the requests, so one comparison shows both what was
    // sent and whether ownership was given up.
    sent.push_back("release");
    return common::Ok();
  }
  common::Status SendLine(std::string_view line) override {
    sent.emplace_back(line);
    return common::Ok();
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    // The request is logged before the failure is looked at, so a refused one appears in `sent`
    // too. dump() gives compact JSON, which is the form the expected strings use.
    sent.push_back(request.dump());
    if (failure) return common::Fail(*failure);
    return reply;
  }
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds) override {}

  common::Json reply = common::Json::object();
  // While this is set it wins over `reply`, so a test has to clear it before its replies count
  // again.
  std::optional<common::Error> failure;
  std::vector<std::string> sent;
};

class FcHelperTest : public ::testing::Test {
 protected:
  // Shared with the helper, so `sent` can still be read after a temporary helper has been
  // destroyed.
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  hwdata::Printer printer = hwdata::PrinterFactories().at(12)();  // magnetic encoders on both tools
};

TEST_F(FcHelperTest, APopAsksTheToolsSensorSectionAndDecodesItsStatus) {
  // The status leaves out "is_broken_wire" and adds an unknown key: the first must stay false, and
  // the second must not disturb the decoding.
  queue->reply = common::Json::parse(
      R"({"id": 7, "result": {"eventtime": 12.5, "encoder_travel": [0.25, 31.5], "encoder_position": 31.25,
          "extruder_travel": [0, 32], "has_filament": true, "enabled": true, "unknown": "ignored"}})");
  auto helper = CreateFcHelperWithGCodeQueue(printer, queue, false);
  auto data = helper->PopEncoderData(1);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, (EncoderData{12.5, {0.25, 31.5}, 31.25, {0, 32}, true, false, true}));
  // Tool 1 leads to the section ending in enc_e1, and the request holds nothing but the method.
  EXPECT_EQ(queue->sent, std::vector<std::string>{R"({"method":"dravik_magnetic_filament_sensor enc_e1/pop"})"});
}

TEST_F(FcHelperTest, AToolWithoutASensorGivesZerosWithoutARequest) {
  const hwdata::Printer without = hwdata::PrinterFactories().at(13)();
  auto helper = CreateFcHelperWithGCodeQueue(without, queue, false);
  // The queue's default reply is {}, which would make a pop that was really sent fail; success
  // therefore already shows that the lookup stopped it.
  auto data = helper->PopEncoderData(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, EncoderData{});
  EXPECT_TRUE(queue->sent.empty());
}

TEST_F(FcHelperTest, AMissingResultIsTheHelpersErrorWhateverTheCause) {
  struct Case {
    const char* name;
    common::Json reply;
    bool queue_fails;
  };
  // The causes fail at different depths. The array is a present result and gets through request(),
  // to be stopped by the object test in status(); the others have no result at all. In the last
  // case the reply is never used, since the failure comes first.
  const Case cases[] = {
      {"error reply", common::Json{{"error", "unknown method"}}, false},
      {"no result", common::Json{{"id", 1}}, false},
      {"result not an object", common::Json{{"result", common::Json::array()}}, false},
      {"queue refuses (not the owner)", common::Json::object(), true},
  };
  for (const Case& c : cases) {
    queue->reply = c.reply;
    queue->failure = c.queue_fails ? std::optional(common::Error("queue is owned by someone else")) : std::nullopt;
    auto data = CreateFcHelperWithGCodeQueue(printer, queue, false)->PopEncoderData(0);
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error().Message(), "[fch] !fc_section (no result)") << c.name;
  }
  // The last case left a failure set, which would hide the reply below. That reply has an object
  // as its result, so it reaches the decoder and fails on "far", where two numbers belong. Only
  // the error kind is compared, as the text includes the JSON library's message.
  queue->failure.reset();
  queue->reply = common::Json{{"result", {{"encoder_travel", "far"}}}};
  auto data = CreateFcHelperWithGCodeQueue(printer, queue, false)->PopEncoderData(0);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().Is(kFcHelperError));
}

TEST_F(FcHelperTest, TheQueueCarriesTheFetchAndTheSampleCollectionToo) {
  auto helper = CreateFcHelperWithGCodeQueue(printer, queue, false);
  // This one reply serves start, flush and end: start merely needs a result to be there, and the
  // other two decode the same one-sample list.
  queue->reply = common::Json::parse(
      R"({"id": 3, "result": [{"timestamp": 1.5, "value": 4, "value_unit": "mm", "extruder_position": 2}]})");
  ASSERT_TRUE(helper->StartSampleCollection(0));
  auto flushed = helper->FlushSampleCollection(0);
  ASSERT_TRUE(flushed) << flushed.error().Message();
  ASSERT_EQ(flushed->size(), 1u);
  EXPECT_EQ((*flushed)[0].Value, 4);
  EXPECT_EQ((*flushed)[0].ValueUnit, "mm");
  ASSERT_TRUE(helper->EndSampleCollection(0));
  // Fetch needs an object, so the list used so far would give it the missing-result error.
  queue->reply = common::Json::parse(R"({"id": 4, "result": {"has_filament": true, "enabled": true}})");
  auto fetched = helper->FetchEncoderData(0);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_TRUE(fetched->HasFilament);
  const std::string section = "dravik_magnetic_filament_sensor enc_e0";
  EXPECT_EQ(queue->sent, (std::vector<std::string>{
                             R"({"method":")" + section + R"(/start_sample_collection"})",
                             R"({"method":")" + section + R"(/flush_sample_collection"})",
                             R"({"method":")" + section + R"(/end_sample_collection"})",
                             R"({"method":")" + section + R"(/fetch"})",
                         }));
  // A queue the caller does not own: each request has its own missing-result error.
  queue->failure = common::Error("queue is owned by someone else");
  EXPECT_EQ(helper->StartSampleCollection(0).error().Message(), kCollectionNotStarted);
  EXPECT_EQ(helper->FlushSampleCollection(0).error().Message(), kCannotReadSamples);
  EXPECT_EQ(helper->FetchEncoderData(0).error().Message(), kNoStatusResult);
}

TEST_F(FcHelperTest, CloseReleasesTheQueueOnlyWhenMadeTo) {
  // The helper is a temporary that is destroyed after Close, so the empty list also shows that
  // destruction releases nothing.
  CreateFcHelperWithGCodeQueue(printer, queue, false)->Close();
  EXPECT_TRUE(queue->sent.empty());
  CreateFcHelperWithGCodeQueue(printer, queue, true)->Close();
  EXPECT_EQ(queue->sent, std::vector<std::string>{"release"});
}

// ---- the requests of a helper on its own channel ----------------------------------

// A motion host that answers each request with the next scripted reply for its method,
// and {"result": "ok"} after those.
class ScriptedChannel final : public RequestChannel {
 public:
  void CloseConnection() override { closed = true; }
  common::Json MakeRequest(const common::Json& request) override {
    const std::string method = request.at("method").get<std::string>();
    sent.push_back(method);
    // Indexing adds an empty queue for a method not scripted, which then gets the default answer.
    // Its "ok" is enough for a start, but a fetch would reject it as no object and a flush would
    // fail to decode it.
    auto& queue = replies[method];
    if (queue.empty()) return common::Json{{"id", 1}, {"result", "ok"}};
    common::Json reply = queue.front();
    queue.pop_front();
    return reply;
  }

  std::map<std::string, std::deque<common::Json>> replies;
  std::vector<std::string> sent;
  bool closed = false;
};

// The section of tool 0 on printer 12. Reply() builds its keys from it, so scripted replies reach
// requests for that tool only.
constexpr char kSection[] = "dravik_magnetic_filament_sensor enc_e0";

class SensorTest : public ::testing::Test {
 protected:
  SensorTest() {
    auto ch = std::make_unique<ScriptedChannel>();
    // The pointer is taken before the move, since `ch` is null afterwards. It stays valid as long
    // as `sensor`, which owns the channel.
    channel = ch.get();
    sensor = CreateFcHelperWithChannel(hwdata::PrinterFactories().at(12)(), std::move(ch));
  }
  void Reply(const std::string& op, common::Json reply) {
    // The key must equal the method string the helper builds, for example kSection followed by
    // "/fetch". Several replies for one operation are given out in the order they were added.
    channel->replies[std::string(kSection) + "/" + op].push_back(std::move(reply));
  }

  ScriptedChannel* channel;
  std::unique_ptr<FcHelper> sensor;
};

TEST_F(SensorTest, RequestsNameTheToolsSectionAndDecodeTheReplies) {
  Reply("fetch", common::Json::parse(R"({"id": 1, "result": {"eventtime": 3.5, "encoder_travel": [0.5, 10],
      "extruder_travel": [0, 11], "has_filament": true, "enabled": true}})"));
  Reply("flush_sample_collection", common::Json::parse(R"({"id": 2, "result": [
      {"timestamp": 1, "value": 10, "value_unit": "deg", "extruder_position": 2},
      {"timestamp": 2, "value": 5, "value_unit": "mm", "extruder_position": 3, "has_filament": false}]})"));

  auto data = sensor->FetchEncoderData(0);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->EncoderTravel[1], 10);
  EXPECT_TRUE(data->Enabled);
  // Nothing is scripted for the start, so it succeeds on the default "ok".
  ASSERT_TRUE(sensor->StartSampleCollection(0));
  auto samples = sensor->FlushSampleCollection(0);
  ASSERT_TRUE(samples) << samples.error().Message();
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].ValueUnit, "deg");
  // The first sample has no "has_filament" and the second says false; the pair shows that unset
  // and false stay distinct.
  EXPECT_FALSE((*samples)[0].HasFilament.has_value());
  EXPECT_EQ((*samples)[1].HasFilament, std::optional<bool>(false));
  sensor->Close();
  // Close reaches the channel as a call of its own and not as a request, so the list below ends
  // with the flush.
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(channel->sent, (std::vector<std::string>{std::string(kSection) + "/fetch",
                                                     std::string(kSection) + "/start_sample_collection",
                                                     std::string(kSection) + "/flush_sample_collection"}));
}

TEST_F(SensorTest, MissingResultsGiveEachOperationsOwnError) {
  const common::Json error_reply = common::Json::parse(R"({"id": 1, "error": {"message": "not ready"}})");
  for (const char* op : {"fetch", "pop", "start_sample_collection", "end_sample_collection",
                         "flush_sample_collection"}) {
    // One error reply is queued per operation, and each call below uses up its own. The replies
    // added later are therefore next in line for fetch and flush.
    Reply(op, error_reply);
  }
  EXPECT_EQ(sensor->FetchEncoderData(0).error().Message(), kNoStatusResult);
  EXPECT_EQ(sensor->PopEncoderData(0).error().Message(), kNoStatusResult);
  EXPECT_EQ(sensor->StartSampleCollection(0).error().Message(), kCollectionNotStarted);
  EXPECT_EQ(sensor->EndSampleCollection(0).error().Message(), kCollectionNotStopped);
  EXPECT_EQ(sensor->FlushSampleCollection(0).error().Message(), kCannotReadSamples);
  // A status that is no object, and a sample list of the wrong shape.
  Reply("fetch", common::Json{{"result", "ok"}});
  EXPECT_EQ(sensor->FetchEncoderData(0).error().Message(), kNoStatusResult);
  // The text value makes the decoder throw inside samples(), which must come back as an error and
  // not as an exception.
  Reply("flush_sample_collection", common::Json{{"result", common::Json::array({{{"value", "x"}}})}});
  EXPECT_FALSE(sensor->FlushSampleCollection(0));
}

TEST(SensorWithoutEntryTest, AToolWithoutASensorReadsAsZerosAndCannotCollect) {
  auto ch = std::make_unique<ScriptedChannel>();
  ScriptedChannel* channel = ch.get();
  auto sensor = CreateFcHelperWithChannel(hwdata::PrinterFactories().at(13)(), std::move(ch));
  auto data = sensor->FetchEncoderData(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, EncoderData{});
  // If the request were sent, the default "ok" would let the start succeed, so this error can only
  // come from the section lookup. The message names the tool as it was passed in.
  EXPECT_EQ(sensor->StartSampleCollection(3).error().Message(), "filament sensor for tool 3 is not configured");
  EXPECT_EQ(sensor->FlushSampleCollection(3).error().Message(), "filament sensor for tool 3 is not configured");
  EXPECT_TRUE(channel->sent.empty());
}

}  // namespace
}  // namespace varnod::modules::filament_control_helper
