/*
 * Checks the summing on its own with a table of sample sequences, then the collector's handling of
 * tools and failures against a scripted source. The table calls SumSamples directly with no
 * earlier reference. The collector tests queue samples in the fake, call Pop or Reset, and compare
 * both the travels and the exact order of requests. Values are chosen so that a wrongly kept or
 * lost reference gives a different travel.
 */
#include "server/modules/helpers/filament_control_helper/encoder_data_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace varnod::modules::filament_control_helper {
namespace {

// A source without hardware: each request is logged before its failure flag is looked at, so
// failed requests show up in the log too. It ignores the tool number when handing out samples, so
// whatever is queued goes to the next flush of any tool.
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
    // The swap leaves the queue empty, so a second flush returns nothing unless the test queues
    // more.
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

// The empty unit makes SumSamples treat the value as an angle, and the missing presence value
// leaves HasFilament as it was.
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
    // These defaults fit a plain row with travel, so such rows end after the two travel pairs.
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
    // Pop sets this before summing as well; samples without a presence signal do not touch it, so
    // it must start as true.
    data.HasFilament = true;
    const bool fresh = SumSamples(c.samples, last, data);
    EXPECT_EQ(fresh, c.fresh);
    // The angle rows go through a factor based on pi, so encoder travel is compared with a
    // tolerance. The extruder steps in the table are exact in binary and can be compared for
    // equality.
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
  // Only one sample is queued, so the travel of 2 can come only from the step 1 to 3 across the
  // two flushes.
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
  // The sample at 6 becomes the reference and 7 - 6 gives 1; a reference kept from before the
  // reset would have given 7.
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
  // The end of tool 0 has to come before the start of tool 1, and the flush that was popped
  // belongs to the new tool.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"start 0", "flush 0", "end 0", "start 1", "flush 1"}));
  ASSERT_TRUE(collector.Stop());
  ASSERT_TRUE(collector.Stop());  // nothing left to end
  EXPECT_EQ(source.calls.back(), "end 1");
  // The second Stop finds the collector inactive and sends no request, yet still reports success.
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "end 1"), 1);
}

TEST(EncoderDataCollectorTest, FailuresKeepTheStateTheyLeave) {
  FakeSource source;
  EncoderDataCollector collector(source);
  source.pending = {Mm(1, 0, 0)};
  ASSERT_TRUE(collector.Pop(0));

  // A failed end keeps tool 0 active: the next Pop of tool 0 starts nothing.
  source.endFails = true;
  // Pop gives up at the failed end, before any start or flush, so tool 0 stays selected.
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
  // The sample at 5 only becomes a reference; had the one at 1 been kept, this Pop would have been
  // fresh with 4 mm.
  EXPECT_FALSE(after->second);

  // A failed start leaves the collector inactive: the next call starts again.
  source.startFails = true;
  // Here tool 0 is ended successfully and only the start of tool 1 fails.
  EXPECT_FALSE(collector.Pop(1));
  source.startFails = false;
  source.calls.clear();
  ASSERT_TRUE(collector.Pop(1));
  // No "end" comes first, because the failed start left no collection active.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"start 1", "flush 1"}));
}

}  // namespace
}  // namespace varnod::modules::filament_control_helper
