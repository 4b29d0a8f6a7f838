#include <gtest/gtest.h>

#include <algorithm>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/load_cell_samples.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using common::Json;
using recording::Events;
using recording::Count;

constexpr char kEnd[] = "load_cell/end_sample_collection";
// The turning points of type 15: 25 and 20 mm in +Y from tool 0's cleaner (-26.02, 101.65).
constexpr double kX = -26.02, kAY = 126.65, kBY = 121.65;

Json Sample(double t, double value, double x, double y) {
  return {{"timestamp", t}, {"value", value}, {"toolhead_position", {x, y, 2, 0}}};
}
// A shaking that reads 0 g between the turns and `span` at the turn toward B.
Json Shaking(double span) {
  return {{"result", {Sample(1, 0, kX, kAY), Sample(2, span, kX, kBY), Sample(3, 0, kX, kAY + 0.1)}}};
}
Json Noise(double low, double high) {
  return {{"result", {Sample(5, low, 0, 0), Sample(6, high, 0, 0)}}};
}

// Type 15: one simple head with the load cell "lc1".
class LoadCellCalibrationTest : public recording::LibTest {
 protected:
  LoadCellCalibrationTest() : LibTest(recording::JetSwitchPrinter(15)) {}
};

TEST_F(LoadCellCalibrationTest, TheSpanAtTheTurnsSetsTheTriggerForceAndTheDeviationLimit) {
  struct Case {
    double span;
    std::string trigger;
    double deviation;
  };
  const Case cases[] = {{200, "G=125", 400}, {30.7, "G=30", 245.6}, {50, "G=50", 400}};
  for (const Case& c : cases) {
    printer->AddReplies(kEnd, {Shaking(c.span), Noise(1, 3)});
    const Events got = Run(lib->CalibrateProbe(0));
    ASSERT_TRUE(last) << c.span << ": " << last.error().Message();
    EXPECT_EQ(Count(got, "line: LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 " + c.trigger), 1u) << c.span;
    EXPECT_DOUBLE_EQ(*store.GetModelSurfaceDeviation("lc1"), c.deviation) << c.span;
  }
}

TEST_F(LoadCellCalibrationTest, TheHeadShakesBetweenTheTurnsWhileTheCellRecords) {
  printer->AddReplies(kEnd, {Shaking(100), Noise(1, 3)});
  const Events got = Run(lib->CalibrateProbe(0));
  ASSERT_TRUE(last) << last.error().Message();
  const std::string a = "line: G1 X-26.020000 Y126.650000 F3000.000000";
  const std::string b = "line: G1 X-26.020000 Y121.650000 F3000.000000";
  const std::string start = R"(payload: {"method":"load_cell/start_sample_collection","params":{"load_cell":"lc1"}})";
  const std::string end = R"(payload: {"method":"load_cell/end_sample_collection","params":{"load_cell":"lc1"}})";
  ASSERT_GE(got.size(), 46u);
  EXPECT_EQ(Events(got.begin(), got.begin() + 4),
            (Events{a, "line: DRAV_WAIT_MOVES", start, "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.010000"}));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[4 + i], i % 2 == 0 ? a : b) << i;
  EXPECT_EQ(got[44], "line: DRAV_WAIT_MOVES");
  EXPECT_EQ(got[45], "sleep: 200 ms");
  // The noise: recorded a second time, with the head at rest, before the force is set.
  const auto first_end = std::find(got.begin(), got.end(), end);
  ASSERT_NE(first_end, got.end());
  EXPECT_EQ(*(first_end + 1), start);
  EXPECT_EQ(*(first_end + 2), end);
  EXPECT_EQ(*(first_end + 3), "line: LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=100");
  // One wipe over the cleaner, then the speed mode once more.
  // (The tracker has the head at 0, 0: in front of the cleaner and to its right.)
  EXPECT_EQ(*(first_end + 4), "line: G1 X-26.020000 Y91.650000 F1800.000000");
  EXPECT_EQ(*(first_end + 5), "line: G1 X-26.020000 Y101.650000 F1800.000000");
  EXPECT_EQ(*(first_end + 6), "line: G1 X-16.020000 Y101.650000 F1800.000000");
  EXPECT_EQ(got.back(), "line: SET_TMC_FIELD STEPPER=shared_extruder_stepper FIELD=tpwmthrs VELOCITY=999999");
  EXPECT_EQ(Count(got, "payload:"), 4u);
}

TEST_F(LoadCellCalibrationTest, AFailureIsRecordedAndThenMarkedAsNotified) {
  struct Case {
    const char* name;
    std::vector<Json> replies;
    std::string error;
  };
  const Case cases[] = {
      {"noise as large as the span", {Shaking(2), Noise(1, 3)},
       "калибровочные значения тензодатчика не превышают амплитуду шума"},
      {"one turn only", {{{"result", {Sample(1, 5, kX, kAY), Sample(2, 9, kX, kAY + 1)}}}},
       "not enough load cell samples jerking edges"},
      {"no noise samples", {Shaking(50), {{"result", Json::array()}}},
       "load cell noise sample collection returned no samples"},
      {"undecodable samples", {{{"result", {{{"value", "heavy"}}}}}}, "cannot decode load cell samples: "},
  };
  // Level 2 (error), number 16, component origin 3, specification 2.
  const std::uint32_t code = (2u << 30) | (16u << 14) | (3u << 8) | 2u;
  for (const Case& c : cases) {
    printer->AddReplies(kEnd, c.replies);
    const Events got = Run(lib->CalibrateProbe(0));
    ASSERT_FALSE(last) << c.name;
    EXPECT_EQ(last.error().Message().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(requests::IsNotified(last.error())) << c.name;
    EXPECT_EQ(got.back(), common::Sprintf("event: %d %s", code, last.error().Message())) << c.name;
  }
  // When the event log does not take it, the plain error.
  printer->FailEvents(common::Error("logger down"));
  printer->AddReplies(kEnd, {Shaking(2), Noise(1, 3)});
  (void)Run(lib->CalibrateProbe(0));
  ASSERT_FALSE(last);
  EXPECT_FALSE(requests::IsNotified(last.error()));
}

TEST_F(LoadCellCalibrationTest, TheCollectionIsEndedOnEveryWayOut) {
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == kEnd) return common::Error("host gone");
    return std::nullopt;
  });
  const Events got = Run(lib->CalibrateProbe(0));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "cannot end load cell sample collection: host gone");
  // The failed end, then the cleanup's.
  EXPECT_EQ(Count(got, R"(payload: {"method":"load_cell/end_sample_collection")"), 2u);

  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == "load_cell/start_sample_collection") return common::Error("no such cell");
    return std::nullopt;
  });
  const Events refused = Run(lib->CalibrateProbe(0));
  EXPECT_EQ(last.error().Message(), "cannot start load cell sample collection: no such cell");
  EXPECT_EQ(Count(refused, R"(payload: {"method":"load_cell/end)"), 0u);
}

// A procedure's queue raises a payload it could not send instead of returning the error:
// the end that fails is raised to the caller, and the cleanup's second end, on the way out
// of it, lets nothing out.
TEST_F(LoadCellCalibrationTest, AQueueThatRaisesTheEndLeavesTheCleanupQuiet) {
  class RaisingEnd final : public zelto_gcode_queue::GCodeQueue {
   public:
    explicit RaisingEnd(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner) : inner_(std::move(inner)) {}
    common::Status AcquireOwnership(std::string_view owner) override { return inner_->AcquireOwnership(owner); }
    common::Status ReleaseOwnership() override { return inner_->ReleaseOwnership(); }
    common::Status SendLine(std::string_view line) override { return inner_->SendLine(line); }
    common::Result<Json> SendPayload(const Json& request) override {
      if (request.value("method", "") == kEnd) common::Raise(common::Error("the motion host did not answer"));
      return inner_->SendPayload(request);
    }
    void SetLineNumber(std::uint32_t line) override { inner_->SetLineNumber(line); }
    void Sleep(std::chrono::nanoseconds duration) override { inner_->Sleep(duration); }

   private:
    std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
  };
  lib->GCodeQueue = std::make_shared<RaisingEnd>(lib->GCodeQueue);
  EXPECT_THROW((void)Run(lib->CalibrateProbe(0)), common::RaisedError);
}

TEST_F(LoadCellCalibrationTest, NothingToCalibrate) {
  // Print-time estimation, a head index beyond the heads.
  lib->TimeCalculator = true;
  EXPECT_TRUE(Run(lib->CalibrateProbe(0)).empty());
  lib->TimeCalculator = false;
  EXPECT_TRUE(Run(lib->CalibrateProbe(4)).empty());
  EXPECT_TRUE(last);
  // A cell without a cleaner for tool 0 fails before moving or recording.
  printer_model.Cleaners.clear();
  MakeLib(true);
  EXPECT_EQ(Count(Run(lib->CalibrateProbe(0)), "event:"), 1u);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "can't find a cleaner for tool 0 in order to calibrate zhomingmethod");
  // A plain probe needs none.
  printer_model = recording::SimplePrinter();
  MakeLib(true);
  EXPECT_TRUE(Run(lib->CalibrateProbe(0)).empty());
  EXPECT_TRUE(last);
}

TEST(SamplesClosestToJerkingEdges, OneSamplePerStretchNearestItsTurn) {
  // A at (0, 10), B at (0, 0).
  auto s = [](double t, double y) { return LoadCellCollectionSample{t, t * 10, {0, y}}; };
  const std::vector<LoadCellCollectionSample> samples = {
      s(1, 8), s(2, 9.5), s(3, 9.5),  // A: the first of the two nearest
      LoadCellCollectionSample{3.5, 0, {0}},  // no Y: skipped
      s(4, 2), s(5, 0.5),  // B
      s(6, 5),             // halfway: counts for A
  };
  const auto got = samplesClosestToJerkingEdges(samples, 0, 10, 0, 0);
  std::vector<double> times;
  for (const auto& e : got) times.push_back(e.Timestamp);
  EXPECT_EQ(times, (std::vector<double>{2, 5, 6}));
  EXPECT_TRUE(samplesClosestToJerkingEdges({}, 0, 10, 0, 0).empty());
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
