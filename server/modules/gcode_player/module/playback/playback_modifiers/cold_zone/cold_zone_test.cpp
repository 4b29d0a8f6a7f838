#include "server/modules/gcode_player/module/playback/playback_modifiers/cold_zone/cold_zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using namespace std::chrono_literals;

// A slicer job whose material allows the heat sink 52 °C.
class ColdZoneTest : public gh::mrdq::testing::MrdqParserTest {
 protected:
  ColdZoneTest() {
    ColdZoneOptions o;
    o.record_event = [this](std::uint32_t code) {
      std::lock_guard lock(mu);
      events.push_back(code);
    };
    cold = std::make_unique<ColdZoneControl>(o);
  }
  ~ColdZoneTest() override { cold.reset(); }

  void HeatSink(double t) { printer->SetHeater(kColdZoneSensor, {t, 0}); }
  std::size_t EventCount() {
    std::lock_guard lock(mu);
    return events.size();
  }

  std::mutex mu;
  std::vector<std::uint32_t> events;
  std::unique_ptr<ColdZoneControl> cold;
};

TEST_F(ColdZoneTest, TriggersOnlyAboveTheLowestHeatSinkLimit) {
  cold->OnStart(parser.get());
  cold->OnFinish(parser.get());  // the readings below come from the test alone
  struct Case {
    double temperature;
    bool triggers;
  } cases[] = {{25, false}, {52, false}, {52.01, true}};
  for (const Case& c : cases) {
    HeatSink(c.temperature);
    cold->Check();
    EXPECT_EQ(cold->Triggered(), c.triggers) << c.temperature;
  }
}

TEST_F(ColdZoneTest, WithoutTheHeatSinkSensorNothingTriggers) {
  auto state = State();
  state.heaters.erase(kColdZoneSensor);
  WithState(state);
  cold->OnStart(parser.get());
  cold->OnFinish(parser.get());
  cold->Check();
  EXPECT_FALSE(cold->Triggered());
}

TEST_F(ColdZoneTest, AHotHeatSinkInsertsOneCoolingPauseBeforeTheNextCommand) {
  HeatSink(60);
  cold->OnStart(parser.get());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cold->Triggered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cold->Triggered());
  // Further readings above the limit change nothing: one pause, one event.
  cold->Check();

  std::vector<std::optional<double>> lifts;
  lib->LiftRecorder = [&](std::optional<double> lift) { lifts.push_back(lift); };
  const auto events_seen = Play({"G1 X10 Y10"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(rec::Count(events_seen, "state: Ожидание нагрева активного сопла"), 1u) << "the pause ran to its end";
  EXPECT_GE(rec::Count(events_seen, "line: G0 Z1.000000 F600.000000"), 1u) << "the head was lifted";
  // The lift is held and recorded while the heat sink cools (a pause comes back to it, a
  // power cut goes on at the job's height), and the way back ends it.
  EXPECT_EQ(lifts, (std::vector<std::optional<double>>{std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(lib->HeldLift, 0);
  EXPECT_FALSE(cold->Triggered()) << "the pause's last action clears the trigger";
  EXPECT_EQ(EventCount(), 1u);
  EXPECT_EQ(events[0], (logger::EventCode{logger::LogLevel::kWarning, 14, 3, 0}.Pack()));
  EXPECT_EQ(lib->GetTimePenalty() > common::Clock::Duration{}, true) << "the pause is no print time";
  cold->OnFinish(parser.get());
}

TEST_F(ColdZoneTest, PauseAndResumeClearAPendingTrigger) {
  HeatSink(60);
  cold->OnStart(parser.get());
  cold->Check();
  ASSERT_TRUE(cold->Triggered());
  cold->OnFinish(parser.get());
  EXPECT_FALSE(cold->Triggered());
  HeatSink(25);
  cold->OnStart(parser.get());
  EXPECT_FALSE(cold->Triggered());
  const auto seen = Play({"G1 X10 Y10"});
  EXPECT_EQ(rec::Count(seen, "line: G0 Z1.000000"), 0u);
  EXPECT_EQ(EventCount(), 0u);
  cold->OnFinish(parser.get());
}

TEST_F(ColdZoneTest, PlainJobsAreNotWatched) {
  auto plain = gh::CreateGCodeParser(printer_model, printer->Controls(), lib);
  HeatSink(60);
  cold->OnStart(plain.get());
  std::this_thread::sleep_for(kColdZonePeriod * 2);  // a reading would have come by now
  EXPECT_FALSE(cold->Triggered());
  cold->OnFinish(plain.get());
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
