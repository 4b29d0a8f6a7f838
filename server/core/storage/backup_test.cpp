/*
 * Runs backup, restore and reset of a Storage against real files in temporary directories, and its
 * essential-values signature. A change is checked in the copy in memory, through GetDump, and
 * again after a second Open on the same directory, which shows that it reached the file. The
 * revision is read just before an operation, because a whole restore or reset has to count as one
 * change and a refused one as none. Files the store would not write itself come from
 * WriteRawDatabase, and T sets or deletes single keys and replaces the rename call to make file
 * moves fail.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "server/core/storage/storage.h"
#include "server/core/storage/storage_test_util.h"

namespace varnod::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using T = StorageTestAccess;

// A backup of some dozens of pages.
void FillLarge(const std::string& backup) {
  // The entries go through a store and a directory of their own, so the test's own store and its
  // revision stay untouched.
  TempDir d;
  Storage big;
  ASSERT_TRUE(big.Open(d.path()));
  Dump many;
  for (int i = 0; i < 300; ++i) many["model_surface_deviation_" + std::to_string(i)] = i;
  ASSERT_TRUE(big.ResetDatabase(many));
  // A failed ASSERT returns from this function only, so the calling test runs on and shows the
  // failure through its own checks as well.
  ASSERT_TRUE(big.Backup(backup));
}

// Each test starts with an open store of three entries, in a directory of its own. Tests that
// count entries or compare whole dumps rely on exactly these three, so a key added in SetUp
// changes what they have to expect.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Open(dir_.path()));
    store_.LoadFromDump({{"hotswap", true}, {"current_tool", 1}, {"z_offset", 0.25}});
  }
  // Counts the directories a reset works in, by the start of their names and only directly under
  // the store's directory. A finished or rolled back reset has to leave 0.
  int StrayResetDirectories() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      n += e.path().filename().string().starts_with(".storage-reset-");
    }
    return n;
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Keep the directory declared first.
  TempDir dir_;
  Storage store_;
};

TEST_F(BackupTest, RestoreBringsBackTheSavedStateAndItsFlag) {
  const std::string backup = dir_.File("saved.db");
  ASSERT_TRUE(store_.Backup(backup));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner may read
  // and write, nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_.BackupSize().value(), st.st_size);

  const Dump saved = store_.GetDump();
  // One write changes a saved value (current_tool from 1 to 0) and the other adds a key the backup
  // lacks. The restore therefore has to remove keys too, not just write the saved ones over the
  // present ones.
  ASSERT_TRUE(store_.SaveCurrentTool(0));
  ASSERT_TRUE(store_.SetRGBMapping("rgb"));
  // Read after the two writes, so that the step of one further down belongs to the restore alone.
  const auto revision = store_.GetRevision();

  ASSERT_TRUE(store_.RestoreBackup(backup));
  EXPECT_EQ(store_.GetDump(), saved);
  EXPECT_EQ(store_.GetRevision(), revision + 1);
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_EQ(store_.GetDump(), saved) << "the restore reached the file";

  auto contents = readBackup(backup);
  ASSERT_TRUE(contents) << contents.error().Message();
  // The bucket has to be there even when it holds nothing: at() throws for a missing name, and the
  // check refuses a backup without it.
  EXPECT_EQ(contents->at("metadata").size(), 0u) << "this database never imported a legacy file";
  EXPECT_EQ(contents->at("values").at("z_offset"), "0.25");
}

TEST_F(BackupTest, RestoreReplacesTheLegacyImportFlag) {
  const std::string backup = dir_.File("migrated.db");
  WriteRawDatabase(backup, {{"values", {{"hotswap", "false"}}}, {"metadata", {{"storage.json-migrated", "\x01"}}}});
  ASSERT_TRUE(store_.RestoreBackup(backup));
  // Written only after the restore, so the Open that follows is the first to meet it. Without the
  // restored flag that Open would import the file and hotswap would read true instead of false.
  ASSERT_TRUE(common::WriteFileAtomic(dir_.File("storage.json"), "{\"hotswap\": true}", 0644));
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_EQ(store_.GetDump(), (Dump{{"hotswap", false}})) << "the restored flag stops a second import";
}

TEST_F(BackupTest, BackupOverTheLiveDatabaseIsRefused) {
  // The directory has to exist for the spelling with "sub/.." to resolve to the live file.
  std::filesystem::create_directory(dir_.File("sub"));
  std::filesystem::create_directory_symlink(dir_.path(), dir_.File("link"));
  // Four names of one file: plain, through "..", through ".", and through a symbolic link to the
  // directory. Comparing the path text would catch only the first.
  const std::string spellings[] = {
      dir_.File("storage.db"),
      dir_.File("sub/../storage.db"),
      dir_.path() + "/./storage.db",
      dir_.File("link/storage.db"),
  };
  for (const auto& path : spellings) {
    auto st = store_.Backup(path);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Message(), "backup destination is the live database");
    EXPECT_TRUE(st.error().Is(kBackupIsLive));
  }
  EXPECT_EQ(store_.GetDump().size(), 3u);
  // The count in memory would stay 3 even if the file had been overwritten, so the file is read
  // again.
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_EQ(store_.GetDump().size(), 3u);
}

TEST(BackupNotOpenTest, FileOperationsNeedTheFile) {
  TempDir dir;
  // A well-formed backup, so the refusal of the restore can only come from the store not being
  // open.
  WriteRawDatabase(dir.File("b.db"), {{"values", {}}, {"metadata", {}}});
  Storage s;
  const std::function<common::Status()> ops[] = {
      [&] { return s.Backup(dir.File("x.db")); },
      [&]() -> common::Status {
        // BackupSize returns a number or an error. The number is dropped and the error passed on,
        // so that all three operations fit one table of Status functions.
        auto size = s.BackupSize();
        if (!size) return common::Fail(size.error());
        return {};
      },
      [&] { return s.RestoreBackup(dir.File("b.db")); },
  };
  for (const auto& op : ops) {
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "storage database is not open");
  }
}

// Whatever is wrong with a backup, it is refused before the store changes.
TEST_F(BackupTest, BrokenBackupsAreRefusedAndChangeNothing) {
  const std::map<std::string, std::string> kEmpty;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;  // the start of the error
  } cases[] = {
      {"extra bucket",
       [&](const std::string& p) { WriteRawDatabase(p, {{"values", {}}, {"metadata", {}}, {"extra", {}}}); },
       "unknown storage bucket \"extra\""},
      {"no metadata", [&](const std::string& p) { WriteRawDatabase(p, {{"values", {{"a", "1"}}}}); },
       "invalid storage backup"},
      {"value that is not JSON",
       [&](const std::string& p) { WriteRawDatabase(p, {{"values", {{"a", "1"}, {"bad", "{nope"}}}, {"metadata", {}}}); },
       "invalid storage value \"bad\""},
      {"duplicate-key bucket",
       [&](const std::string& p) { WriteRawDatabase(p, {{"values", {}}, {"metadata", {}}}, MDB_DUPSORT); },
       "nested storage buckets are not supported"},
      {"not a database",
       [&](const std::string& p) { ASSERT_TRUE(common::WriteFileAtomic(p, std::string(16384, 'z'), 0600)); },
       "MDB_INVALID"},
      {"missing file", [&](const std::string&) {}, "No such file or directory"},
      {"truncated copy",
       [&](const std::string& p) {
         FillLarge(p);
         // The start of the file, where LMDB keeps its meta pages, stays whole. The file thus
         // still opens as a database and is caught by its length, which is 4096 bytes short.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 4096);
       },
       "file is truncated"},
      {"damaged pages",
       [&](const std::string& p) {
         FillLarge(p);
         const std::string text = common::ReadFileText(p).value();
         std::vector<char> data(text.begin(), text.end());
         // The first 12288 bytes stay whole, and from there every seventh byte is replaced by the
         // low byte of i * 31: offset 12288 gets 0, offset 12295 gets 217. Which fault the check
         // meets first is left open, so the expected message is empty.
         for (std::size_t i = 3 * 4096; i < data.size(); i += 7) data[i] = static_cast<char>(i * 31);
         ASSERT_TRUE(common::WriteFileAtomic(p, std::string_view(data.data(), data.size()), 0600));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of c from the start of the array is its index, giving bad-0.db, bad-1.db and so
    // on. This needs c to be a reference, not a copy. A name of its own per case also keeps the
    // "missing file" path really missing.
    const std::string path = dir_.File(std::string("bad-") + std::to_string(&c - cases) + ".db");
    c.make(path);
    const Dump before = store_.GetDump();
    const auto revision = store_.GetRevision();

    auto st = store_.RestoreBackup(path);
    ASSERT_FALSE(st);
    // The text may stand anywhere in the message, and the empty text of the damaged pages matches
    // any error.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.message));
    EXPECT_EQ(store_.GetDump(), before);
    EXPECT_EQ(store_.GetRevision(), revision);
  }
  // Reopened once after all the cases, to show that none of the refused files reached the live
  // one.
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_EQ(store_.GetDump(), (Dump{{"hotswap", true}, {"current_tool", 1}, {"z_offset", 0.25}}));
}

// A file that went through many writes and deletes still passes its own check.
TEST_F(BackupTest, BackupOfAWellUsedDatabasePassesTheCheck) {
  // Many pages rewritten, freed and reused, in a few commits each round.
  for (int round = 0; round < 12; ++round) {
    Dump defaults;
    for (int i = 0; i < 150; ++i) defaults["enc_" + std::to_string(i)] = round * i;
    // Grows from 5000 characters in round 0 to 8300 in round 11, so the space the value needs
    // changes between rounds.
    defaults["last_print_path"] = std::string(5000 + 300 * round, 'p');  // pages of its own
    ASSERT_TRUE(store_.ResetConfiguration(ResetSelection{.Settings = true}, defaults));
    // Deletes every seventh key from a start that moves with the round: 0, 7, ... 147 in round 0,
    // then 1, 8, ... 148 in round 1. Each delete has to find its key, which holds because the
    // reset just above put all 150 back.
    for (int i = round; i < 150; i += 7) ASSERT_TRUE(T::Delete(store_, "enc_" + std::to_string(i)));
  }
  ASSERT_TRUE(store_.Backup(dir_.File("used.db")));
  auto contents = readBackup(dir_.File("used.db"));
  ASSERT_TRUE(contents) << contents.error().Message();
  // The counts can only agree because this store holds neither an upload key nor pending mileage,
  // which a backup leaves out.
  EXPECT_EQ(contents->at("values").size(), store_.GetDump().size());
}

TEST_F(BackupTest, ResetConfigurationByGroup) {
  const Dump stored = {
      {"xy_offset_tool_0", Value{{"x", 1}, {"y", 1}}}, {"z_offset_tool_1", 0.1}, {"z_offset", 0.2},
      {"xy_offset_cleaner_0", Value{{"x", 2}, {"y", 2}}}, {"pid_extruder", Value::array({1, 2, 3})},
      {"speedmode", 1}, {"enc_0", 5.5}, {"enc_0_used_in_frs", true}, {"meridan_nozzle_0", 3},
      {"current_tool", 1}, {"pending_mileage", Value{{"filament_meters", 1}, {"print_time_seconds", 2}}},
      {"rgb_mapping", "grb"}, {"last_print_path", "/a.gcode"}};
  // Two of these keys are also stored, with other values, and screenBrightness is not. A case can
  // therefore tell a key that was kept from one that was replaced or added: z_offset stays 0.2
  // under a nozzle alignment reset and becomes 0.0 under a settings reset.
  const Dump defaults = {{"speedmode", 0}, {"screenBrightness", 1.0}, {"z_offset", 0.0}};
  // The keys are compared as a sequence, so expect_keys has to be written in the ascending order
  // in which a Dump is walked.
  auto keys = [](const Dump& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    return out;
  };
  using Keys = std::vector<std::string>;
  const struct {
    const char* name;
    ResetSelection selection;
    Dump defaults;
    Keys expect_keys;
    Dump expect_values;  // a few values to check
  } cases[] = {
      {"nozzle alignment",
       {.NozzleAlignment = true},
       defaults,
       {"current_tool", "enc_0", "enc_0_used_in_frs", "last_print_path", "meridan_nozzle_0", "pending_mileage",
        "pid_extruder", "rgb_mapping", "speedmode", "xy_offset_cleaner_0", "z_offset"},
       {{"z_offset", 0.2}}},
      {"system states with a default",
       {.SystemStates = true},
       defaults,
       {"current_tool", "enc_0", "last_print_path", "meridan_nozzle_0", "pending_mileage", "pid_extruder",
        "rgb_mapping", "speedmode", "xy_offset_cleaner_0", "xy_offset_tool_0", "z_offset", "z_offset_tool_1"},
       {{"speedmode", 0}}},
      {"system states without defaults",
       {.SystemStates = true},
       {},
       {"current_tool", "enc_0", "last_print_path", "meridan_nozzle_0", "pending_mileage", "pid_extruder",
        "rgb_mapping", "xy_offset_cleaner_0", "xy_offset_tool_0", "z_offset", "z_offset_tool_1"},
       {}},
      {"settings",
       {.Settings = true, .NozzleAlignment = false},
       defaults,
       {"current_tool", "last_print_path", "pending_mileage", "screenBrightness", "speedmode", "z_offset"},
       {{"speedmode", 0}, {"screenBrightness", 1.0}, {"z_offset", 0.0}, {"current_tool", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Storage s;
    ASSERT_TRUE(s.Open(dir.path()));
    s.LoadFromDump(stored);
    const auto revision = s.GetRevision();
    ASSERT_TRUE(s.ResetConfiguration(c.selection, c.defaults));
    EXPECT_EQ(s.GetRevision(), revision + 1) << "one change for the whole reset";
    // The first pass looks at the copy in memory, and the Open at its end makes the second pass
    // look at what the file holds.
    for (int pass = 0; pass < 2; ++pass) {
      const Dump now = s.GetDump();
      EXPECT_EQ(keys(now), c.expect_keys) << (pass ? "after reopening" : "in memory");
      for (const auto& [k, v] : c.expect_values) EXPECT_EQ(now.at(k), v) << k;
      ASSERT_TRUE(s.Open(dir.path()));
    }
  }
}

// The printer's own keys never leave it: a backup holds neither the key other slicers
// upload with (nowhere in the file's bytes) nor the mileage not yet handed to the board,
// and a restore, also of an older backup that holds them, keeps the printer's own.
TEST_F(BackupTest, ThePrintersOwnKeysStayOnThePrinter) {
  ASSERT_TRUE(store_.SetThirdPartySlicersApiKey("s3cret-upload-key"));
  ASSERT_TRUE(store_.AddPendingMileage(5, 100));
  const std::string backup = dir_.File("saved.db");
  ASSERT_TRUE(store_.Backup(backup));
  // Searches the raw bytes and not just the buckets, since LMDB can leave the bytes of a deleted
  // entry in a page that no bucket reaches any more.
  EXPECT_EQ(common::ReadFileText(backup).value().find("s3cret-upload-key"), std::string::npos);
  auto contents = readBackup(backup);
  ASSERT_TRUE(contents) << contents.error().Message();
  EXPECT_FALSE(contents->at("values").contains("third_party_slicers_api_key"));
  EXPECT_FALSE(contents->at("values").contains("pending_mileage"));
  EXPECT_EQ(contents->at("values").at("z_offset"), "0.25");
  EXPECT_EQ(store_.BackupSize().value(), static_cast<std::int64_t>(std::filesystem::file_size(backup)));

  const std::string older = dir_.File("older.db");
  // Written raw because the store's own Backup leaves these two keys out.
  WriteRawDatabase(older, {{"values",
                            {{"hotswap", "false"},
                             {"third_party_slicers_api_key", "\"another printer's\""},
                             {"pending_mileage", R"({"filament_meters":7,"print_time_seconds":70})"}}},
                           {"metadata", {}}});
  for (const std::string& from : {backup, older}) {
    SCOPED_TRACE(from);
    ASSERT_TRUE(store_.SetThirdPartySlicersApiKey("mine"));
    // Clears what is pending, 5 and 100 in the first round. The larger amounts have to stop at
    // zero, as adding 1 and 10 next must give exactly 1 and 10.
    ASSERT_TRUE(store_.CommitPendingMileage(1000, 1000));
    ASSERT_TRUE(store_.AddPendingMileage(1, 10));  // counted since the backup
    ASSERT_TRUE(store_.RestoreBackup(from));
    for (int reopened = 0; reopened < 2; ++reopened) {
      EXPECT_EQ(store_.GetThirdPartySlicersApiKey().value_or(""), "mine");
      const Mileage pending = store_.GetPendingMileage().value_or(Mileage{});
      EXPECT_DOUBLE_EQ(pending.FilamentMeters, 1);
      EXPECT_DOUBLE_EQ(pending.PrintTimeSeconds, 10);
      ASSERT_TRUE(store_.Open(dir_.path()));
    }
  }
  // A missing value would read as true and fail here. The false can only come from the older file,
  // which is restored last; the other backup holds true.
  EXPECT_EQ(store_.GetHotswapState().value_or(true), false) << "the rest of the older backup came back";

  // A printer without a key of its own takes none from a backup.
  ASSERT_TRUE(T::Delete(store_, "third_party_slicers_api_key"));
  ASSERT_TRUE(store_.RestoreBackup(older));
  EXPECT_FALSE(store_.GetThirdPartySlicersApiKey());
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_FALSE(store_.GetThirdPartySlicersApiKey());
}

// A restore keeps the printer's live job state: the backup's is of a print long over (or
// of none), and restored it would offer a recovery of a print that is gone, or drop the
// one that waits for its recovery.
TEST_F(BackupTest, ARestoreKeepsTheLiveJobState) {
  const std::string older = dir_.File("job_state.db");
  WriteRawDatabase(older, {{"values",
                            {{"hotswap", "false"},
                             {"print_in_progress", "true"},
                             {"current_layer", "41"},
                             {"last_print_path", "\"/media/usb0/long_ago.gcode\""}}},
                           {"metadata", {}}});
  struct Case {
    const char* name;
    bool waiting;  // a print of this printer waits for its recovery
  } cases[] = {{"nothing waits", false}, {"a print waits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The results are ignored because the keys need not be there: the fixture sets none of them.
    for (const char* key : {"print_in_progress", "current_layer", "last_print_path"}) (void)T::Delete(store_, key);
    if (c.waiting) {
      ASSERT_TRUE(T::Set(store_, "print_in_progress", Value(true)));
      ASSERT_TRUE(T::Set(store_, "current_layer", Value(7)));
      ASSERT_TRUE(T::Set(store_, "last_print_path", Value("/storage/now.gcode")));
    }
    ASSERT_TRUE(store_.RestoreBackup(older));
    for (int reopened = 0; reopened < 2; ++reopened) {
      const Dump dump = store_.GetDump();
      // A missing key gives an empty Value, so it shows as a failed comparison instead of an
      // exception.
      const auto at = [&](const char* key) { return dump.contains(key) ? dump.at(key) : Value(); };
      EXPECT_EQ(at("hotswap"), Value(false)) << "the rest came back";
      if (c.waiting) {
        EXPECT_EQ(at("current_layer"), Value(7));
        EXPECT_EQ(at("last_print_path"), Value("/storage/now.gcode"));
        EXPECT_EQ(at("print_in_progress"), Value(true));
      } else {
        for (const char* key : {"print_in_progress", "current_layer", "last_print_path"}) {
          // The older file holds all three keys, so they have to be left out of the restore even
          // when the printer has none to put in their place.
          EXPECT_FALSE(dump.contains(key)) << key;
        }
      }
      ASSERT_TRUE(store_.Open(dir_.path()));
    }
  }
}

// A reset of the whole store keeps, where the defaults have none of them, the job state
// kept for recovery and the mileage not yet handed to the board.
TEST_F(BackupTest, ResetDatabaseLeavesTheDefaultsTheJobStateAndThePendingMileage) {
  ASSERT_TRUE(store_.AddPendingMileage(2.5, 30));
  ASSERT_TRUE(store_.SetLastPrintPath("/jobs/cube.gcode"));
  ASSERT_TRUE(store_.SetPrintInProgress(true));
  ASSERT_TRUE(store_.SaveCurrentLayer(7));
  const Dump defaults = {{"speedmode", 0}, {"screenBrightness", 1.0}, {"rgb_mapping", "rgb"}, {"current_layer", 0}};
  // The expected result is the defaults plus four entries of the live store. current_layer is not
  // among them: the defaults have it, so their 0 replaces the stored 7.
  Dump kept = defaults;
  for (const char* key : {"current_tool", "pending_mileage", "last_print_path", "print_in_progress"}) {
    kept[key] = store_.GetDump().at(key);
  }
  ASSERT_TRUE(store_.ResetDatabase(defaults));
  EXPECT_EQ(store_.GetDump(), kept) << "hotswap and z_offset go; the defaults' layer wins";
  ASSERT_TRUE(store_.Open(dir_.path()));
  EXPECT_EQ(store_.GetDump(), kept);

  // Never opened, so it has no file; the pending mileage has to survive here as well, while "a"
  // goes.
  Storage in_memory;
  in_memory.LoadFromDump({{"a", 1}, {"pending_mileage", kept.at("pending_mileage")}});
  ASSERT_TRUE(in_memory.ResetDatabase({{"b", 2}}));
  EXPECT_EQ(in_memory.GetDump(), (Dump{{"b", 2}, {"pending_mileage", kept.at("pending_mileage")}}));
}

TEST_F(BackupTest, ResetDatabaseLeavesExactlyTheDefaults) {
  // A reset would keep current_tool from the fixture, and the dump would then hold more than the
  // defaults.
  ASSERT_TRUE(T::Delete(store_, "current_tool"));
  const Dump defaults = {{"speedmode", 0}, {"screenBrightness", 1.0}, {"rgb_mapping", "rgb"}};
  const auto revision = store_.GetRevision();
  ASSERT_TRUE(store_.ResetDatabase(defaults));
  EXPECT_EQ(store_.GetDump(), defaults);
  EXPECT_EQ(store_.GetRevision(), revision + 1);
  EXPECT_EQ(StrayResetDirectories(), 0);
  // This write also serves the end of the test: finding current_tool there after the reopening
  // shows that it went to the new file, not to the one moved away.
  ASSERT_TRUE(store_.SaveCurrentTool(1)) << "the new file is live";

  ASSERT_TRUE(store_.Backup(dir_.File("after.db")));
  auto contents = readBackup(dir_.File("after.db"));
  ASSERT_TRUE(contents);
  // The reset sets the import flag itself, although the database before it had none. That is what
  // keeps the storage.json written below from being imported.
  EXPECT_EQ(contents->at("metadata"), (std::map<std::string, std::string>{{"storage.json-migrated", "\x01"}}));

  ASSERT_TRUE(common::WriteFileAtomic(dir_.File("storage.json"), "{\"hotswap\": true}", 0644));
  ASSERT_TRUE(store_.Open(dir_.path()));
  Dump expect = defaults;
  expect["current_tool"] = 1;
  EXPECT_EQ(store_.GetDump(), expect) << "a reset database never imports the legacy file";
}

TEST(ResetDatabaseTest, InMemoryStoreTakesTheDefaults) {
  Storage s;
  s.LoadFromDump({{"a", 1}});
  ASSERT_TRUE(s.ResetDatabase({{"b", 2}}));
  EXPECT_EQ(s.GetDump(), (Dump{{"b", 2}}));
  EXPECT_EQ(s.GetRevision(), 2u);
}

// A reset whose file moves fail puts the old database back, or says where it is.
TEST_F(BackupTest, FailedResetKeepsThePreviousDatabase) {
  // Holds for all the cases, as a failed reset may change nothing and the only write between them
  // sets current_tool to the 1 it already has.
  const Dump before = store_.GetDump();
  const struct {
    const char* name;
    int fail_call;  // which rename fails (1: live away, 2: fresh in, 3: rollback)
    // Calls are counted from 1, so 0 matches none.
    int fail_also;  // a second failing call, or 0
    std::string message;
    bool previous_kept;
  } cases[] = {
      {"moving the live file away", 1, 0, "rename ", false},
      {"moving the fresh file in", 2, 0, "rename ", false},
      {"rolling back too", 2, 3, "reset failed: rename ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int call = 0;
    // The replacement refers to variables of this round, so the real rename has to be put back
    // before the round ends.
    T::SetRename(store_, [&](const char* from, const char* to) {
      ++call;
      if (call == c.fail_call || call == c.fail_also) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    const auto revision = store_.GetRevision();
    auto st = store_.ResetDatabase({{"speedmode", 0}});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.message));
    EXPECT_EQ(store_.GetDump(), before) << "the copy is unchanged";
    EXPECT_EQ(store_.GetRevision(), revision);
    T::SetRename(store_, &::rename);
    if (!c.previous_kept) {
      EXPECT_THAT(st.error().Message(), HasSubstr("Input/output error"));
      EXPECT_EQ(StrayResetDirectories(), 0);
      ASSERT_TRUE(store_.SaveCurrentTool(1)) << "the old file is open again";
      ASSERT_TRUE(store_.Open(dir_.path()));
      EXPECT_EQ(store_.GetDump(), before);
    } else {
      EXPECT_THAT(st.error().Message(), HasSubstr("previous database remains at " + dir_.path() + "/.storage-reset-"));
      // The earlier cases left none, so the one directory is that of this case and holds the
      // previous database.
      EXPECT_EQ(StrayResetDirectories(), 1);
    }
  }
}

TEST(SignatureTest, DigestOfTheThreeEssentialValues) {
  Storage s;
  // SHA-256 of the seven characters [0,0,0].
  EXPECT_EQ(s.GetEssentialValuesSignature(), "2a08979e8002252124e861b2816490b04fe03b6b779f9287fb7c25652bbc4052");
  // A stored false must not count like a missing value, which enters the digest as 0.
  ASSERT_TRUE(s.SetToolhead0InvertedState(false));
  const std::string with_false = s.GetEssentialValuesSignature();
  EXPECT_NE(with_false, "2a08979e8002252124e861b2816490b04fe03b6b779f9287fb7c25652bbc4052");
  ASSERT_TRUE(s.SetSpeedModeState(SpeedMode{1}));
  ASSERT_TRUE(s.SetFastSwitchState(false));
  // The setters run in another order than the values have in the digest, [true,1,false], so the
  // order of the calls must not matter.
  ASSERT_TRUE(s.SetToolhead0InvertedState(true));
  // SHA-256 of [true,1,false].
  EXPECT_EQ(s.GetEssentialValuesSignature(), "af8c4c934948f8e5967d9f98318a8e8caecca65a06904e0a7ccf78405b98363d");
}

// Readers running through a restore or a reset see the old copy or the new one, never an
// empty or half-filled one.
TEST_F(BackupTest, ReadersNeverSeeAPartialCopy) {
  ASSERT_TRUE(T::Delete(store_, "current_tool"));  // which a reset would keep
  Dump a, b;
  for (int i = 0; i < 100; ++i) {
    a["a" + std::to_string(i)] = 1;
    b["b" + std::to_string(i)] = 2;
  }
  // The store goes through b only to make a backup of it, then settles on a. The reader starts
  // after that, so a and b are the only dumps it may meet.
  ASSERT_TRUE(store_.ResetDatabase(b));
  ASSERT_TRUE(store_.Backup(dir_.File("b.db")));
  ASSERT_TRUE(store_.ResetDatabase(a));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const Dump d = store_.GetDump();
      if (d != a && d != b) bad.fetch_add(1);
      seen.fetch_add(1);
    }
  });
  // Collected in a flag, not asserted in the loop: an ASSERT would return while the reader still
  // runs, and destroying a thread that was not joined ends the whole program.
  bool changes_ok = true;
  for (int i = 0; i < 10 && changes_ok; ++i) {
    changes_ok = store_.RestoreBackup(dir_.File("b.db")) && store_.ResetDatabase(a);
  }
  stop.store(true);
  reader.join();
  ASSERT_TRUE(changes_ok);
  EXPECT_EQ(bad.load(), 0);
  // Without a single read, the zero above would prove nothing.
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace varnod::storage
