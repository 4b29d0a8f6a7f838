// The boot-time hand-over of the pending mileage into the board's counters.
#include "server/modules/mileage/module/mileage_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnod::modules::mileage {
namespace {

class FakeMileageBoard : public BootMileageClient {
 public:
  common::Status AddFramRunMileage(double filament, std::int64_t seconds) override {
    added.emplace_back(filament, seconds);
    if (fail_add) return common::Fail(common::ErrorKind{"test"}, "flash busy");
    record.Mileage += filament;
    record.PrintTime += seconds;
    return common::Ok();
  }
  common::Result<bootloader::FramBootInfo> GetFramBootInfo() override {
    ++reads;
    return record;
  }

  bootloader::FramBootInfo record{.State = "ok", .Serial = "S", .Mileage = 100, .PrintTime = 50};
  std::vector<std::pair<double, std::int64_t>> added;
  bool fail_add = false;
  int reads = 0;
};

TEST(SyncPendingMileage, MovesWholeSecondsAndKeepsTheRest) {
  struct Case {
    const char* name;
    double meters, seconds;
    std::vector<std::pair<double, std::int64_t>> moved;
    storage::Mileage left;
  };
  const std::vector<Case> cases = {
      {"fraction stays", 2.5, 12.7, {{2.5, 12}}, {0, 0.7}},
      {"nothing whole", 0, 0.9, {}, {0, 0.9}},
      {"nothing pending", 0, 0, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Storage store;
    if (c.meters > 0 || c.seconds > 0) {
      ASSERT_TRUE(store.AddPendingMileage(c.meters, c.seconds));
    }
    FakeMileageBoard board;
    auto info = SyncPendingMileage(board, store);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(board.added, c.moved);
    EXPECT_EQ(board.reads, 3);
    auto pending = store.GetPendingMileage();
    const storage::Mileage left = pending ? *pending : storage::Mileage{};
    EXPECT_DOUBLE_EQ(left.FilamentMeters, c.left.FilamentMeters);
    EXPECT_NEAR(left.PrintTimeSeconds, c.left.PrintTimeSeconds, 1e-9);
    EXPECT_DOUBLE_EQ(BootMileageSnapshot().FilamentMeters, board.record.Mileage);
    EXPECT_DOUBLE_EQ(BootMileageSnapshot().PrintTimeSeconds, static_cast<double>(board.record.PrintTime));
  }
}

TEST(SyncPendingMileage, InvalidRecordsMoveNothing) {
  storage::Storage store;
  {
    FakeMileageBoard board;
    board.record.State = "uninit";
    ASSERT_TRUE(store.AddPendingMileage(1, 1));
    auto info = SyncPendingMileage(board, store);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), R"(FRAM is not initialized: state="uninit")");
    EXPECT_TRUE(board.added.empty());
  }
  {
    FakeMileageBoard board;
    board.record.PrintTime = -5;
    auto info = SyncPendingMileage(board, store);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "invalid FRAM print time: -5");
  }
  {
    storage::Storage negative;
    ASSERT_TRUE(negative.AddPendingMileage(-1.5, 0));
    FakeMileageBoard board;
    auto info = SyncPendingMileage(board, negative);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "invalid pending mileage: {FilamentMeters:-1.5 PrintTimeSeconds:0}");
    EXPECT_TRUE(board.added.empty());
  }
  {
    // A failed move leaves the pending amounts for the next boot.
    FakeMileageBoard board;
    board.fail_add = true;
    auto info = SyncPendingMileage(board, store);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "add pending mileage: flash busy");
    EXPECT_DOUBLE_EQ(store.GetPendingMileage()->FilamentMeters, 1);
  }
}

// Over boots: what was pending at a backup is handed to the board at the next boot, and
// a restore of that backup (or of another printer's) brings none of it back, nor drops
// what was counted since; a reset of every setting keeps the pending mileage too.
TEST(SyncPendingMileage, ARestoreOrAResetNeitherRepeatsNorLosesMileage) {
  char tmpl[] = "/tmp/mileage-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  storage::Storage store;
  ASSERT_TRUE(store.Open(dir));
  FakeMileageBoard board;
  ASSERT_TRUE(store.AddPendingMileage(5, 100));
  ASSERT_TRUE(store.Backup(dir + "/backup.db"));
  ASSERT_TRUE(SyncPendingMileage(board, store));  // the next boot
  ASSERT_TRUE(store.AddPendingMileage(1, 10));     // printing since
  ASSERT_TRUE(store.RestoreBackup(dir + "/backup.db"));
  ASSERT_TRUE(store.Open(dir));
  ASSERT_TRUE(SyncPendingMileage(board, store));  // the boot after the restore
  ASSERT_TRUE(store.AddPendingMileage(2, 20));
  ASSERT_TRUE(store.ResetDatabase({{"speedmode", 1}}));
  ASSERT_TRUE(store.Open(dir));
  ASSERT_TRUE(SyncPendingMileage(board, store));  // the boot after the reset
  EXPECT_EQ(board.added, (std::vector<std::pair<double, std::int64_t>>{{5, 100}, {1, 10}, {2, 20}}));
  EXPECT_DOUBLE_EQ(board.record.Mileage, 108);
  EXPECT_EQ(board.record.PrintTime, 180);
  ASSERT_TRUE(store.Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnod::modules::mileage
