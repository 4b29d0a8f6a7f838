// The mileage module's polls of the playback and its route.
#include "server/modules/mileage/module/mileage.h"

#include <gtest/gtest.h>

#include <mutex>

#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/mileage/api_client/mileage_client.h"
#include "server/modules/mileage/module/mileage_sync.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::mileage {
namespace {

using namespace std::chrono_literals;

class MileageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_.Add("gcode-player").POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      if (!answer_) return c.Error(common::Error("playback is restarting"));
      c.JSON(200, {{"is_playing", playing_}, {"is_paused", paused_}, {"reading_id", reading_}, {"filament_used_mm", used_mm_}});
    });
    module_ = std::make_unique<MileageModule>(MileageOptions{&clock_, &store_, false});
    module_->Start(0, env::Environment{});
  }
  void Playback(bool playing, std::string reading, double used_mm, bool answer = true, bool paused = false) {
    std::lock_guard lock(mu_);
    playing_ = playing;
    paused_ = paused;
    reading_ = std::move(reading);
    used_mm_ = used_mm;
    answer_ = answer;
  }
  common::Status PollAfter(common::Clock::Duration d) {
    clock_.Advance(d);
    return module_->poll(clock_.Now());
  }
  storage::Mileage Pending() { return store_.GetPendingMileage().value_or(storage::Mileage{}); }

  std::mutex mu_;
  bool playing_ = false, answer_ = true, paused_ = false;
  std::string reading_;
  double used_mm_ = 0;
  testing::FakeModules modules_;
  common::FakeClock clock_;
  storage::Storage store_;
  std::unique_ptr<MileageModule> module_;
};

TEST_F(MileageTest, PollsAddFilamentAndPrintTime) {
  // The first poll counts the whole filament the job reports, and the time since start.
  Playback(true, "job", 1500);
  ASSERT_TRUE(PollAfter(10s));
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 1.5);
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 10);

  // Loaded but not playing: filament counts, time does not; so with no job loaded.
  Playback(false, "job", 2000);
  ASSERT_TRUE(PollAfter(10s));
  Playback(true, "", 2500);
  ASSERT_TRUE(PollAfter(10'500ms));
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 2.5);
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 10);

  // A new job starts again at 0: nothing at that poll, later growth from there.
  Playback(true, "next", 100);
  ASSERT_TRUE(PollAfter(2500ms));
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 2.5);
  Playback(true, "next", 400);
  ASSERT_TRUE(PollAfter(10s));
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 2.8);
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 22.5);

  // A failed poll loses its interval and keeps the filament mark.
  Playback(true, "next", 900, false);
  EXPECT_FALSE(PollAfter(10s));
  Playback(true, "next", 900);
  ASSERT_TRUE(PollAfter(10s));
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 3.3);
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 32.5);
}

// The playback reports a paused job as playing: a pause of a night is no print time.
TEST_F(MileageTest, APausedPrintCountsNoPrintTime) {
  Playback(true, "job", 1000);
  ASSERT_TRUE(PollAfter(10s));
  Playback(true, "job", 1000, true, /*paused=*/true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PollAfter(10s));
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 10) << "paused time counted";
  Playback(true, "job", 1200);
  ASSERT_TRUE(PollAfter(10s));
  EXPECT_DOUBLE_EQ(Pending().PrintTimeSeconds, 20);
  EXPECT_DOUBLE_EQ(Pending().FilamentMeters, 1.2);
}

TEST_F(MileageTest, TheRouteAddsTheBootSnapshotToThePendingMileage) {
  MileageApiClient client{module_->Port()};
  auto none = client.GetMileage();
  ASSERT_TRUE(none);
  EXPECT_EQ(common::JsonMarshal(common::Json(*none)).value(), R"({"filament_meters":0,"print_time_seconds":0})");

  ASSERT_TRUE(store_.AddPendingMileage(0.25, 12.7));
  // The board's counters after a boot hand-over of nothing.
  struct Board : BootMileageClient {
    common::Status AddFramRunMileage(double, std::int64_t) override { return common::Ok(); }
    common::Result<bootloader::FramBootInfo> GetFramBootInfo() override {
      bootloader::FramBootInfo info;
      info.State = "ok";
      info.Mileage = 100;
      info.PrintTime = 3600;
      return info;
    }
  } board;
  storage::Storage empty;
  ASSERT_TRUE(SyncPendingMileage(board, empty));
  auto total = client.GetMileage();
  ASSERT_TRUE(total);
  EXPECT_DOUBLE_EQ(total->filament_meters, 100.25);
  EXPECT_DOUBLE_EQ(total->print_time_seconds, 3612.7);
}

TEST(MileagePollLoop, TicksEveryTenSecondsAndLogsFailures) {
  testing::FakeModules modules;  // no playback: every poll fails
  common::FakeClock clock;
  storage::Storage store;
  modframe::testing::LogCapture log;
  {
    MileageModule module(MileageOptions{&clock, &store, true});
    module.Start(0, env::Environment{});
    for (int tick = 1; tick <= 2; ++tick) {
      while (clock.Sleepers() == 0) std::this_thread::sleep_for(1ms);
      const long begun = clock.SleepsBegun();
      clock.Advance(10s);
      while (clock.SleepsBegun() == begun) std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(log.Count("[MILEAGE] poll failed: port never got resolved"), 2) << log.Text();
}

}  // namespace
}  // namespace varnod::modules::mileage
