#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/encoder_data_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::gcode_player::playback::filament {
namespace {

// A motion host that answers each request with the next scripted reply for its method,
// and {"result": "ok"} after those.
class ScriptedChannel final : public RequestChannel {
 public:
  void CloseConnection() override { closed = true; }
  common::Json MakeRequest(const common::Json& request) override {
    const std::string method = request.at("method").get<std::string>();
    sent.push_back(method);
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

constexpr char kSection[] = "dravik_magnetic_filament_sensor enc_e0";

class SensorTest : public ::testing::Test {
 protected:
  SensorTest() {
    auto ch = std::make_unique<ScriptedChannel>();
    channel = ch.get();
    sensor = std::make_unique<FilamentSensor>(hwdata::PrinterFactories().at(12)(), std::move(ch));
  }
  void Reply(const std::string& op, common::Json reply) {
    channel->replies[std::string(kSection) + "/" + op].push_back(std::move(reply));
  }

  ScriptedChannel* channel;
  std::unique_ptr<FilamentSensor> sensor;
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
  ASSERT_TRUE(sensor->StartSampleCollection(0));
  auto samples = sensor->FlushSampleCollection(0);
  ASSERT_TRUE(samples) << samples.error().Message();
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].ValueUnit, "deg");
  EXPECT_FALSE((*samples)[0].HasFilament.has_value());
  EXPECT_EQ((*samples)[1].HasFilament, std::optional<bool>(false));
  sensor->Close();
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(channel->sent, (std::vector<std::string>{std::string(kSection) + "/fetch",
                                                     std::string(kSection) + "/start_sample_collection",
                                                     std::string(kSection) + "/flush_sample_collection"}));
}

TEST_F(SensorTest, MissingResultsGiveEachOperationsOwnError) {
  const common::Json error_reply = common::Json::parse(R"({"id": 1, "error": {"message": "not ready"}})");
  for (const char* op : {"fetch", "pop", "start_sample_collection", "end_sample_collection",
                         "flush_sample_collection"}) {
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
  Reply("flush_sample_collection", common::Json{{"result", common::Json::array({{{"value", "x"}}})}});
  EXPECT_FALSE(sensor->FlushSampleCollection(0));
}

TEST(SensorWithoutEntryTest, AToolWithoutASensorReadsAsZerosAndCannotCollect) {
  auto ch = std::make_unique<ScriptedChannel>();
  ScriptedChannel* channel = ch.get();
  FilamentSensor sensor(hwdata::PrinterFactories().at(13)(), std::move(ch));
  auto data = sensor.FetchEncoderData(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, EncoderData{});
  EXPECT_EQ(sensor.StartSampleCollection(3).error().Message(), "filament sensor for tool 3 is not configured");
  EXPECT_EQ(sensor.FlushSampleCollection(3).error().Message(), "filament sensor for tool 3 is not configured");
  EXPECT_TRUE(channel->sent.empty());
}

// ---- the collector -----------------------------------------------------------------

class FakeSource final : public EncoderSampleSource {
 public:
  common::Result<EncoderSamples> EndSampleCollection(int tool) override {
    calls.push_back("end " + std::to_string(tool));
    if (endFails) return common::Fail(common::Error("end failed"));
    return EncoderSamples{};
  }
  common::Result<EncoderSamples> FlushSampleCollection(int tool) override {
    calls.push_back("flush " + std::to_string(tool));
    if (flushFails) return common::Fail(common::Error("flush failed"));
    EncoderSamples out;
    std::swap(out, pending);
    return out;
  }
  common::Status StartSampleCollection(int tool) override {
    calls.push_back("start " + std::to_string(tool));
    if (startFails) return common::Fail(common::Error("start failed"));
    return common::Ok();
  }

  EncoderSamples pending;
  std::vector<std::string> calls;
  bool endFails = false, flushFails = false, startFails = false;
};

EncoderSample Angle(double t, double deg, double e) { return {t, deg, "", e, std::nullopt}; }
EncoderSample Mm(double t, double mm, double e) { return {t, mm, "mm", e, std::nullopt}; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegToMm = kWheelCircumference / 360;

TEST(SumSamplesTest, Table) {
  struct Case {
    const char* name;
    EncoderSamples samples;
    std::array<double, 2> encoder;  // back, fwd
    std::array<double, 2> extruder;
    bool has_filament = true;
    bool broken = false;
    bool fresh = true;
    double eventtime = -1;  // not checked when negative
  };
  const Case cases[] = {
      {"no samples", {}, {0, 0}, {0, 0}, true, false, false, 0},
      {"the first sample only becomes the reference", {Angle(1, 100, 0)}, {0, 0}, {0, 0}, true, false, false, 1},
      {"a falling angle is forward travel", {Angle(1, 100, 0), Angle(2, 90, 1)}, {0, 10 * kDegToMm}, {0, 1}},
      {"a rising angle is backward travel", {Angle(1, 100, 1), Angle(2, 110, 0.5)}, {10 * kDegToMm, 0}, {0.5, 0}},
      {"10 then 350 degrees wraps to 20 forward", {Angle(1, 10, 0), Angle(2, 350, 0)}, {0, 20 * kDegToMm}, {0, 0}},
      {"350 then 10 degrees wraps to 20 backward", {Angle(1, 350, 0), Angle(2, 10, 0)}, {20 * kDegToMm, 0}, {0, 0}},
      {"length readings are taken as they are", {Mm(1, 5, 0), Mm(2, 7.5, 2)}, {0, 2.5}, {0, 2}},
      {"an equal timestamp is skipped", {Mm(1, 5, 0), Mm(1, 9, 4), Mm(2, 6, 1)}, {0, 1}, {0, 1}, true, false, true, 2},
      {"an earlier timestamp is skipped", {Mm(2, 5, 0), Mm(1, 9, 4)}, {0, 0}, {0, 0}, true, false, false, 2},
      {"a change of unit breaks the chain", {Mm(1, 5, 0), Angle(2, 90, 1), Angle(3, 80, 2)}, {0, 10 * kDegToMm},
       {0, 1}},
      {"no filament, then only a new reference",
       {Angle(1, 100, 0), Angle(2, 90, 1), Angle(3, -1, 2), Angle(4, 50, 3)}, {0, 10 * kDegToMm}, {0, 1}, false,
       false, true, 4},
      {"a broken wire", {Angle(1, 100, 0), Angle(2, -2, 1)}, {0, 0}, {0, 0}, false, true, true, 2},
      {"-1 mm is a reading, not a signal", {Mm(1, 0, 0), Mm(2, -1, 0)}, {1, 0}, {0, 0}},
      {"an invalid sample breaks the chain", {Mm(1, 0, 0), Mm(2, kNaN, 1), Mm(3, 3, 2), Mm(4, 4, 3)}, {0, 1},
       {0, 1}, true, false, true, 4},
      {"the sample's presence signal", {Mm(1, 0, 0), {2, 1, "mm", 1, false}}, {0, 1}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EncoderSample> last;
    EncoderData data;
    data.HasFilament = true;
    const bool fresh = SumSamples(c.samples, last, data);
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_NEAR(data.EncoderTravel[0], c.encoder[0], 1e-12);
    EXPECT_NEAR(data.EncoderTravel[1], c.encoder[1], 1e-12);
    EXPECT_NEAR(data.EncoderPosition, c.encoder[1] - c.encoder[0], 1e-12);
    EXPECT_EQ(data.ExtruderTravel, c.extruder);
    EXPECT_EQ(data.HasFilament, c.has_filament);
    EXPECT_EQ(data.IsBrokenWire, c.broken);
    if (c.eventtime >= 0) {
      EXPECT_EQ(data.Eventtime, c.eventtime);
    }
  }
}

TEST(EncoderDataCollectorTest, ThePreviousFlushsLastSampleIsTheReference) {
  FakeSource source;
  EncoderDataCollector collector(source);
  source.pending = {Mm(1, 0, 0), Mm(2, 1, 1)};
  auto first = collector.Pop(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.EncoderTravel[1], 1);
  EXPECT_TRUE(first->first.Enabled);
  source.pending = {Mm(3, 3, 3)};
  auto second = collector.Pop(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.EncoderTravel[1], 2);
  EXPECT_EQ(second->first.ExtruderTravel[1], 2);
  // An empty flush: nothing fresh, but still a sensor with filament.
  auto empty = collector.Pop(0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->second);
  EXPECT_TRUE(empty->first.HasFilament);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"start 0", "flush 0", "flush 0", "flush 0"}));
}

TEST(EncoderDataCollectorTest, ResetForgetsTheReference) {
  FakeSource source;
  EncoderDataCollector collector(source);
  source.pending = {Mm(1, 0, 0)};
  ASSERT_TRUE(collector.Pop(0));
  source.pending = {Mm(2, 5, 5)};  // dropped by the reset
  ASSERT_TRUE(collector.Reset(0));
  source.pending = {Mm(3, 6, 6), Mm(4, 7, 7)};
  auto popped = collector.Pop(0);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->first.EncoderTravel[1], 1);
}

TEST(EncoderDataCollectorTest, AnotherToolEndsTheRunningCollectionFirst) {
  FakeSource source;
  EncoderDataCollector collector(source);
  source.pending = {Mm(1, 0, 0)};
  ASSERT_TRUE(collector.Pop(0));
  source.pending = {Mm(2, 10, 10), Mm(3, 11, 11)};
  auto popped = collector.Pop(1);
  ASSERT_TRUE(popped);
  // The reference of tool 0 does not carry over: only the step from 10 to 11 counts.
  EXPECT_EQ(popped->first.EncoderTravel[1], 1);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"start 0", "flush 0", "end 0", "start 1", "flush 1"}));
  ASSERT_TRUE(collector.Stop());
  ASSERT_TRUE(collector.Stop());  // nothing left to end
  EXPECT_EQ(source.calls.back(), "end 1");
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "end 1"), 1);
}

TEST(EncoderDataCollectorTest, FailuresKeepTheStateTheyLeave) {
  FakeSource source;
  EncoderDataCollector collector(source);
  source.pending = {Mm(1, 0, 0)};
  ASSERT_TRUE(collector.Pop(0));

  // A failed end keeps tool 0 active: the next Pop of tool 0 starts nothing.
  source.endFails = true;
  EXPECT_FALSE(collector.Pop(1));
  source.endFails = false;
  source.calls.clear();
  source.pending = {Mm(2, 1, 1)};
  auto kept = collector.Pop(0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first.EncoderTravel[1], 1) << "the reference survived the failed switch";
  EXPECT_EQ(source.calls, (std::vector<std::string>{"flush 0"}));

  // A failed flush forgets the reference and sums nothing.
  source.flushFails = true;
  EXPECT_FALSE(collector.Pop(0));
  source.flushFails = false;
  source.pending = {Mm(3, 5, 5)};
  auto after = collector.Pop(0);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->second);

  // A failed start leaves the collector inactive: the next call starts again.
  source.startFails = true;
  EXPECT_FALSE(collector.Pop(1));
  source.startFails = false;
  source.calls.clear();
  ASSERT_TRUE(collector.Pop(1));
  EXPECT_EQ(source.calls, (std::vector<std::string>{"start 1", "flush 1"}));
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback::filament
