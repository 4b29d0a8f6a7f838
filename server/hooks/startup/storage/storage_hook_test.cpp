/*
 * Runs the hook against the real store in a temporary directory and catches its events through
 * `add_event`, so no event-log module is needed. The store is the one shared by the whole process,
 * which is why the fixture closes it after each test. The mapping from report to events is tested
 * separately, on a report filled in by hand.
 */
#include "server/hooks/startup/storage/storage_hook.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/fileutil.h"
#include "common/json.h"

namespace varnod::hooks {
namespace {

namespace fs = std::filesystem;

struct Event {
  std::uint32_t code;
  common::Json data;
};

class StorageHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/storage-hook-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_ = env::DefaultEnv();
    env_.Storage.PersistantPath = dir_;
  }
  void TearDown() override {
    (void)storage::SharedStorage().Close();
    // Removed only after the close above, so the shared store no longer has its file open in a
    // directory that is going away.
    fs::remove_all(dir_);
  }
  // Plays one server start and returns its events in the order sent. Calling it again in the same
  // test stands for a restart on the same files.
  std::vector<Event> Run() {
    std::vector<Event> events;
    StorageInitialization hook({.add_event = [&](std::uint32_t code, const std::string& data) -> common::Status {
      events.push_back({code, common::Json::parse(data)});
      return common::Ok();
    }});
    EXPECT_TRUE(hook.OnStart(env_));
    return events;
  }

  std::string dir_;
  env::Environment env_;
};

// A sound start tells nothing and keeps its copy; a start after damage takes it.
TEST_F(StorageHookTest, ASoundStartKeepsItsCopyForADamagedOne) {
  EXPECT_TRUE(Run().empty());
  // Saved after the first start, so only the copy kept by the second start can hold 0.3. Reading
  // 0.3 after the damage therefore shows that a later start renews the copy.
  ASSERT_TRUE(storage::SharedStorage().SaveZOffset(0.3));
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(fs::exists(dir_ + "/storage.db.backup"));
  ASSERT_TRUE(common::WriteFileAtomic(dir_ + "/storage.db", std::string(9000, 'x'), 0600));

  const auto events = Run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kStoreRestoredEvent);
  EXPECT_TRUE(events[0].data["file"].get<std::string>().starts_with("storage.db.damaged-")) << events[0].data;
  EXPECT_FALSE(events[0].data["copy_time"].get<std::string>().empty());
  EXPECT_EQ(storage::SharedStorage().GetZOffset(), 0.3);
}

// A file that cannot be reached at all leaves the store in memory, with an error event,
// and the start goes on.
TEST_F(StorageHookTest, AnUnreachableFileRunsTheStoreInMemory) {
  ASSERT_TRUE(common::WriteFileAtomic(dir_ + "/file", "x", 0600));
  // A regular file stands where the directory should be, so no database can be created beneath it,
  // whatever the permissions.
  env_.Storage.PersistantPath = dir_ + "/file";
  const auto events = Run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kStoreUnusableEvent);
  EXPECT_NE(events[0].data["error"].get<std::string>().find("inspect the storage database"), std::string::npos);
  EXPECT_FALSE(storage::SharedStorage().IsOpen());
  EXPECT_TRUE(storage::SharedStorage().SaveZOffset(0.1)) << "settings still work until the next start";
}

// What each mend costs is told in its own event, with the texts its words show.
TEST(OpenReportEventsTest, OneEventPerMend) {
  storage::OpenReport report;
  // `restored_from` stays empty, so this damage must come out as a reset and not as a restore.
  report.damage = "MDB_INVALID";
  report.damaged_kept_as = "/d/storage.db.damaged-20250101T000000Z";
  report.dropped_keys = {"a", "b"};
  // The quotation marks check that such a text survives being written as JSON and parsed again.
  report.legacy_skipped = {"\"t\": overflow"};
  report.legacy_kept_as = "/d/storage.json.failed";
  const auto events = OpenReportEvents(report);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, kStoreResetEvent);
  EXPECT_EQ(common::Json::parse(events[0].second)["file"], "storage.db.damaged-20250101T000000Z");
  EXPECT_EQ(events[1].first, kStoreKeysDroppedEvent);
  EXPECT_EQ(common::Json::parse(events[1].second)["keys"], "a, b");
  EXPECT_EQ(events[2].first, kLegacyPartialEvent);
  // Comparing the whole object also proves that the event carries no further members.
  EXPECT_EQ(common::Json::parse(events[2].second), (common::Json{{"file", "storage.json.failed"}, {"skipped", "\"t\": overflow"}}));
}

}  // namespace
}  // namespace varnod::hooks
