// The boot-time hand-over of the pending mileage into the board's counters.
#include "server/modules/mileage/module/mileage_sync.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A hand-over record that a damaged store no longer makes sense of is dropped: the
// amounts still pending go to the board, and every later start syncs again.
TEST(SyncPendingMileage, ADamagedHandOverRecordIsDroppedAndThePendingAmountsStillMove) {
  const std::vector<std::pair<const char*, common::Json>> cases = {
      {"not a record", "garbage"},
      {"a text for an amount", {{"filament_meters", "lots"}, {"print_time_seconds", 4}}},
      {"a negative amount", {{"filament_meters", -3}, {"print_time_seconds", 4}}},
      {"a negative board reading", {{"filament_meters", 1}, {"print_time_seconds", 4}, {"board_mileage", -1}}},
  };
  for (const auto& [name, handover] : cases) {
    SCOPED_TRACE(name);
    storage::Storage store;
    store.LoadFromDump(
        {{"pending_mileage", {{"filament_meters", 2.0}, {"print_time_seconds", 30.0}, {"handover", handover}}}});
    // What the printer shows before the start's sync counts the amounts still pending.
    ASSERT_TRUE(store.GetPendingMileage()) << store.GetPendingMileage().error().Message();
    FakeMileageBoard board;
    auto info = SyncPendingMileage(board, store);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(board.added, (std::vector<std::pair<double, std::int64_t>>{{2.0, 30}}));
    EXPECT_EQ(store.GetMileageHandover().value(), std::nullopt);
    // The next start finds nothing to hand over and nothing in its way.
    FakeMileageBoard next;
    ASSERT_TRUE(SyncPendingMileage(next, store));
    EXPECT_TRUE(next.added.empty());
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

// Where a boot is cut off (the power fails): around the board's add, between the
// store's write of the hand-over and its end. A lost reply is an add that reached the
// board whose answer did not come back.
enum class Cut { kNone, kBeforeTheAdd, kAfterTheAdd, kLostReply };

// The board's counters, in memory that the boots (each a process of its own) share, so
// that what a cut boot added stays on the board.
struct BoardCounters {
  double mileage = 100;
  std::int64_t print_time = 50;
};

// One boot's cut, at its `at_add`th add (a boot that completes an earlier hand-over adds
// twice).
struct BootCut {
  Cut cut = Cut::kNone;
  int at_add = 1;
};

class CutBoard : public BootMileageClient {
 public:
  CutBoard(BoardCounters& counters, BootCut cut) : counters_(counters), cut_(cut) {}
  common::Status AddFramRunMileage(double filament, std::int64_t seconds) override {
    const Cut cut = ++adds_ == cut_.at_add ? cut_.cut : Cut::kNone;
    if (cut == Cut::kBeforeTheAdd) ::_exit(kCutExit);
    counters_.mileage += filament;
    counters_.print_time += seconds;
    if (cut == Cut::kAfterTheAdd) ::_exit(kCutExit);
    if (cut == Cut::kLostReply) return common::Fail(common::ErrorKind{"test"}, "timeout");
    return common::Ok();
  }
  common::Result<bootloader::FramBootInfo> GetFramBootInfo() override {
    return bootloader::FramBootInfo{
        .State = "ok", .Serial = "S", .Mileage = counters_.mileage, .PrintTime = counters_.print_time};
  }
  static constexpr int kCutExit = 42;

 private:
  BoardCounters& counters_;
  BootCut cut_;
  int adds_ = 0;
};

// A boot: a process of its own opens the store's files and hands the pending mileage
// over; a cut ends it on the spot, with nothing closed or flushed. Its exit status: 0
// when the hand-over succeeded, 1 when it failed, kCutExit when it was cut.
int Boot(const std::string& dir, BoardCounters& counters, BootCut cut) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    storage::Storage store;
    if (!store.Open(dir)) ::_exit(2);
    CutBoard board(counters, cut);
    const bool ok = SyncPendingMileage(board, store).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// However boots are cut during the hand-over, the next ones complete it: every amount
// reaches the board's counters exactly once, and what was counted between boots too.
TEST(SyncPendingMileage, ACutAtAnyStepCountsEveryAmountOnce) {
  struct Case {
    const char* name;
    std::vector<BootCut> boots;  // an uncut boot follows them
    std::vector<int> exits;
  };
  constexpr int kCut = CutBoard::kCutExit;
  const std::vector<Case> cases = {
      {"no cut", {}, {}},
      {"cut before the add", {{Cut::kBeforeTheAdd}}, {kCut}},
      {"cut after the add", {{Cut::kAfterTheAdd}}, {kCut}},
      {"reply lost", {{Cut::kLostReply}}, {1}},
      {"cut before, then after completing the add", {{Cut::kBeforeTheAdd}, {Cut::kAfterTheAdd}}, {kCut, kCut}},
      {"reply lost, then cut after completing the add", {{Cut::kLostReply}, {Cut::kAfterTheAdd}}, {1, kCut}},
      // The second boot completes the first one's hand-over, then begins its own.
      {"cut before, then before the next add", {{Cut::kBeforeTheAdd}, {Cut::kBeforeTheAdd, 2}}, {kCut, kCut}},
      {"reply lost at two boots", {{Cut::kLostReply}, {Cut::kLostReply}}, {1, 1}},
      {"cut after, then after the next add", {{Cut::kAfterTheAdd}, {Cut::kAfterTheAdd}}, {kCut, kCut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/mileage-cut-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    void* shared = ::mmap(nullptr, sizeof(BoardCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counters = new (shared) BoardCounters;
    // Printing between boots: the server of each boot counts on.
    const auto print = [&](double meters, double seconds) {
      storage::Storage store;
      ASSERT_TRUE(store.Open(dir));
      ASSERT_TRUE(store.AddPendingMileage(meters, seconds));
      ASSERT_TRUE(store.Close());
    };
    ASSERT_NO_FATAL_FAILURE(print(5, 100.5));
    std::vector<int> exits;
    for (const BootCut& cut : c.boots) {
      exits.push_back(Boot(dir, *counters, cut));
      ASSERT_NO_FATAL_FAILURE(print(1, 10));
    }
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(Boot(dir, *counters, {}), 0);

    const double printed_between = static_cast<double>(c.boots.size());
    EXPECT_DOUBLE_EQ(counters->mileage, 100 + 5 + printed_between);
    EXPECT_EQ(counters->print_time, 50 + 100 + 10 * static_cast<std::int64_t>(c.boots.size()));
    storage::Storage store;
    ASSERT_TRUE(store.Open(dir));
    EXPECT_EQ(store.GetMileageHandover().value(), std::nullopt);
    EXPECT_NEAR(store.GetPendingMileage().value().FilamentMeters, 0, 1e-9);
    EXPECT_NEAR(store.GetPendingMileage().value().PrintTimeSeconds, 0.5, 1e-9) << "the fraction stays";
    ASSERT_TRUE(store.Close());
    ::munmap(shared, sizeof(BoardCounters));
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace varnod::modules::mileage
