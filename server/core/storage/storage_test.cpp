/*
 * Checks the settings store through its effects: what a write leaves in the file, in the in-memory
 * copy and in the revision count, how typed reads convert, and what an opening does with damaged
 * or legacy files. The fixture opens a store on a fresh directory; opening that directory again
 * makes later reads depend on what reached the file. Tests that need a certain starting state
 * plant it with WriteRawDatabase or WriteFileAtomic before the opening. Conversions are tested on
 * a store that was never opened, since it accepts reads and writes as well.
 */
#include "server/core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "server/core/storage/storage_test_util.h"

namespace varnod::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using T = StorageTestAccess;

// std::expected::transform of a later standard library.
template <typename V, typename F>
common::Result<std::string> Map(common::Result<V> r, F f) {
  // The error passes through unchanged, so a test can still check its text and kind. f runs only
  // on a value.
  if (!r) return common::Fail(r.error());
  return f(*r);
}

class StorageTest : public ::testing::Test {
 protected:
  // Opens the same directory again on the store in use, with no Close in between. A failed ASSERT
  // returns only from this helper, so a calling test body records the failure but runs on.
  void Reopen() { ASSERT_TRUE(store_.Open(dir_.path())) << "reopen"; }
  void SetUp() override { Reopen(); }

  // Members are destroyed in reverse order, so the store goes first and the directory is removed
  // after it. Swapping the two would delete the files under a live store.
  TempDir dir_;
  Storage store_;
};

TEST_F(StorageTest, CreatesPrivateDatabaseFile) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("storage.db").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps only the nine permission bits. 0600 is
  // read and write for the owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_.GetName(), "storage");
}

// A program the server starts must not inherit the database: every descriptor of its
// files is closed on exec.
TEST_F(StorageTest, TheDatabaseFilesAreClosedOnExec) {
  int seen = 0;
  // Each entry here is a symbolic link whose name is the number of an open descriptor and whose
  // target is the opened file.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The added slash keeps a directory whose name merely begins like this one from matching.
    // Links that can't be read and descriptors of other files are passed over.
    if (ec || !target.starts_with(dir_.path() + "/")) continue;
    ++seen;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // fcntl gives -1 on failure, and -1 has every bit set, so the sign has to be tested before the
    // flag.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << target << " is inherited by children";
  }
  // Without this count the test would pass when no descriptor matched at all.
  EXPECT_GE(seen, 2) << "the data file and its lock file";
}

TEST_F(StorageTest, LeadingNulCharactersNameTheSameEntry) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL characters in the string; a plain literal would be measured up to
  // its first NUL and arrive empty.
  ASSERT_TRUE(T::Set(store_, "\0\0night_mode"s, true));
  EXPECT_EQ(store_.GetNightModeState().value_or(false), true);
  EXPECT_EQ(T::Get(store_, "\0night_mode"s).value(), Value(true));

  Reopen();
  EXPECT_EQ(store_.GetDump(), (Dump{{"night_mode", true}})) << "stored under the trimmed key";

  // One NUL here against two in the write: deleting trims the key as writing and reading do.
  ASSERT_TRUE(T::Delete(store_, "\0night_mode"s));
  EXPECT_TRUE(store_.GetDump().empty());
  Reopen();
  EXPECT_TRUE(store_.GetDump().empty()) << "the delete reached the file";
}

TEST_F(StorageTest, RevisionGrowsByOnePerChangeAndNotOnFailure) {
  EXPECT_EQ(store_.GetRevision(), 0u);
  ASSERT_TRUE(store_.SaveCurrentTool(1));
  ASSERT_TRUE(store_.SaveCurrentTool(2));
  EXPECT_EQ(store_.GetRevision(), 2u);
  ASSERT_TRUE(T::Delete(store_, "never_written"));
  EXPECT_EQ(store_.GetRevision(), 3u) << "a delete of a missing key counts";
  ASSERT_TRUE(T::Delete(store_, "current_tool"));
  EXPECT_EQ(store_.GetRevision(), 4u);

  // Failed writes change neither the file, the copy nor the revision.
  const struct {
    const char* name;
    std::string key;
    Value value;
    const char* message;
  } failures[] = {
      {"not encodable", "z_offset", std::numeric_limits<double>::quiet_NaN(), "encode key \"z_offset\": "},
      {"key too long for the file", std::string(600, 'k'), 1, "store key \"kkk"},
  };
  // The first case fails while encoding, as JSON has no NaN. The second fails at the file, as 600
  // bytes exceed LMDB's default key limit of 511. After both, the count must still be the 4 that
  // two saves and two deletes produced.
  for (const auto& f : failures) {
    auto st = T::Set(store_, f.key, f.value);
    ASSERT_FALSE(st) << f.name;
    EXPECT_THAT(st.error().Message(), StartsWith(f.message)) << f.name;
    EXPECT_TRUE(st.error().Is(kStorageError)) << f.name;
  }
  EXPECT_EQ(store_.GetRevision(), 4u);
  EXPECT_TRUE(store_.GetDump().empty());
  Reopen();
  EXPECT_TRUE(store_.GetDump().empty());
  EXPECT_EQ(store_.GetRevision(), 0u) << "opening starts the count afresh";
}

TEST_F(StorageTest, MissingKeyIsAnErrorWithAZeroResult) {
  using namespace std::string_literals;
  auto v = T::Get(store_, "\0\0nothing_here"s);
  ASSERT_FALSE(v);
  // The message names the key without its leading NUL characters, that is, in the form under which
  // it was looked up.
  EXPECT_EQ(v.error().Message(), "unable to find key nothing_here");
  EXPECT_TRUE(v.error().Is(kKeyNotFound));

  // The typed getter hands on the lookup's error instead of passing off a missing key as false.
  auto typed = store_.GetHotswapState();
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(), "unable to find key hotswap");
}

TEST_F(StorageTest, NumbersKeepTheirMeaningAcrossAReopen) {
  ASSERT_TRUE(store_.SaveCurrentLayer(42));
  ASSERT_TRUE(T::Set(store_, "displayed_print_time", 2.7));
  ASSERT_TRUE(store_.SetScreenBrightness(0.1));
  // 2^60 needs far more than 32 bits, so a narrowing to int on the way to the file or back would
  // show.
  ASSERT_TRUE(T::Set(store_, "big", std::int64_t{1} << 60));
  // The first pass reads what the writes left in memory. The Reopen at its end makes the second
  // pass read values decoded from the file, and both have to give the same results.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as handed over" : "reloaded from the file");
    EXPECT_EQ(store_.GetCurrentLayer(), 42);
    EXPECT_EQ(T::Cast<double>(store_, "current_layer").value(), 42.0);
    EXPECT_EQ(store_.GetCurrentPrintTimeMin().value(), 2) << "2.7 read as an integer";
    EXPECT_EQ(store_.GetScreenBrightness().value(), 0.1);
    EXPECT_EQ(T::Cast<std::int64_t>(store_, "big").value(), std::int64_t{1} << 60);
    Reopen();
  }
}

TEST(StorageConversionTest, TypedReadsConvertOrFailWithTheQuotedKey) {
  // Each read gives the converted value's text, so one table covers every target type.
  auto as_int = [](const Storage& s) { return Map(T::Cast<std::int64_t>(s, "k"), [](auto v) { return std::to_string(v); }); };
  // std::to_string takes the 8-bit number as an int, so mode 1 prints as "1" and not as a control
  // character.
  auto as_u8 = [](const Storage& s) { return Map(T::Cast<SpeedMode>(s, "k"), [](auto v) { return std::to_string(v.value); }); };
  // Dumping through Value keeps the fraction of a double: a stored 3 comes out as "3.0", which
  // shows that the read really gave a double.
  auto as_double = [](const Storage& s) { return Map(T::Cast<double>(s, "k"), [](auto v) { return Value(v).dump(); }); };
  auto as_bool = [](const Storage& s) { return Map(T::Cast<bool>(s, "k"), [](auto v) { return Value(v).dump(); }); };
  auto as_text = [](const Storage& s) { return T::Cast<std::string>(s, "k"); };
  // The record is turned back into JSON, so its text has the store's own lower-case member names,
  // whatever case the stored object used.
  auto as_mileage = [](const Storage& s) {
    return Map(T::Cast<Mileage>(s, "k"), [](auto m) { return detail::ToValue(m).dump(); });
  };
  auto as_pid = [](const Storage& s) {
    return Map(T::Cast<std::array<double, 3>>(s, "k"), [](auto a) { return Value(a).dump(); });
  };
  using Read = std::function<common::Result<std::string>(const Storage&)>;
  // The failing numbers must be refused, not wrapped or clipped: cut to 8 bits, 300 would become
  // 44 and -1 would become 255, and 1e300 is far above the largest 64-bit integer, about 9.2e18.
  // Null is no failure; it gives the target's zero value.
  const struct {
    const char* name;
    Value stored;
    Read read;
    std::optional<std::string> want;  // none: the read fails
  } cases[] = {
      {"fraction truncates toward zero", 2.7, as_int, "2"},
      {"negative fraction truncates toward zero", -2.7, as_int, "-2"},
      {"integer as a double", 3, as_double, "3.0"},
      {"null gives the zero value", nullptr, as_text, ""},
      {"null record gives zeros", nullptr, as_mileage, R"({"filament_meters":0.0,"print_time_seconds":0.0})"},
      {"record fields match without regard to case", Value{{"Filament_Meters", 1.5}, {"PRINT_TIME_SECONDS", 7}},
       as_mileage, R"({"filament_meters":1.5,"print_time_seconds":7.0})"},
      {"short list fills zeros", Value::array({1, 2}), as_pid, "[1.0,2.0,0.0]"},
      {"speed mode from a number", 1, as_u8, "1"},
      {"text is not a boolean", "yes", as_bool, std::nullopt},
      {"a boolean is not a number", true, as_double, std::nullopt},
      {"a number is not text", 1, as_text, std::nullopt},
      {"a speed mode has 8 bits", 300, as_u8, std::nullopt},
      {"a speed mode is not negative", -1, as_u8, std::nullopt},
      {"an integer does not hold 1e300", 1e300, as_int, std::nullopt},
      {"PID coefficients are at most three", Value::array({1, 2, 3, 4}), as_pid, std::nullopt},
      {"a record comes from an object", 5, as_mileage, std::nullopt},
  };
  // One unopened store serves all cases. Each Set replaces the value of "k", so no case sees the
  // one before it.
  Storage s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(T::Set(s, "k", c.stored));
    auto got = c.read(s);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().Message(), StartsWith("unable to decode key \"k\": "));
      EXPECT_TRUE(got.error().Is(kDecodeError));
    }
  }
}

TEST(InMemoryStorageTest, WritesAndDeletesChangeOnlyMemory) {
  Storage s;
  EXPECT_FALSE(s.IsOpen());
  // The same NaN is refused by a store with a file, where the value has to become JSON.
  ASSERT_TRUE(s.SaveZOffset(std::numeric_limits<double>::quiet_NaN())) << "nothing is encoded in memory";
  ASSERT_TRUE(s.SaveCurrentTool(3));
  ASSERT_TRUE(s.DeleteEncoderCalibraton(0));
  // Two saves and one delete make 3; the delete counts although nothing was stored for it.
  EXPECT_EQ(s.GetRevision(), 3u);
  EXPECT_EQ(s.GetCurrentTool(), 3);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(s.GetZOffset()));
}

TEST_F(StorageTest, DumpLoadsIntoAnInMemoryStore) {
  ASSERT_TRUE(store_.SaveXYOffset(1, 0.5, -2));
  ASSERT_TRUE(store_.SetRGBMapping("rgb"));
  ASSERT_TRUE(store_.SavePID("extruder", 22.5, 1.25, 100));
  // After this the dump comes from the file, so the values compared below have been encoded and
  // decoded once.
  Reopen();
  Storage copy;
  copy.LoadFromDump(store_.GetDump());
  EXPECT_EQ(copy.GetDump(), store_.GetDump());
  EXPECT_EQ(copy.GetXYOffset(1), (std::pair<double, double>{0.5, -2}));
  EXPECT_EQ(copy.GetPID("extruder").value(), (PidCoefficients{22.5, 1.25, 100}));
  // store_ counts from 0 again after the Reopen, so this 3 arises while the dump is loaded and is
  // not taken over from store_.
  EXPECT_EQ(copy.GetRevision(), 3u);
}

// A value that no longer decodes costs its key, never the opening: the key is removed
// from the file, so its default applies, and the others are kept.
TEST_F(StorageTest, ValueThatIsNotJsonCostsOnlyItsKey) {
  ASSERT_TRUE(store_.SaveCurrentTool(1));
  // WriteRawDatabase opens the file in an environment of its own and removes the lock file
  // afterwards. LMDB does not allow one process to have the same file open twice, so the store has
  // to let go first.
  ASSERT_TRUE(store_.Close());
  // Two kinds of undecodable value: "broken" is JSON cut short, while "huge" is well-formed but
  // beyond the range of a double, about 1.8e308. The current_tool entry written above stays in the
  // same bucket.
  WriteRawDatabase(dir_.File("storage.db"), {{"values", {{"broken", "{\"x\":"}, {"huge", "1e400"}}}});

  auto report = store_.Open(dir_.path());
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->dropped_keys, (std::vector<std::string>{"broken", "huge"}));
  // Undecodable values are reported as dropped keys only; the report keeps damage apart from them.
  EXPECT_FALSE(report->damage);
  EXPECT_EQ(store_.GetDump(), (Dump{{"current_tool", 1}}));
  auto again = store_.Open(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Clean()) << "the keys left the file";
  EXPECT_EQ(store_.GetDump(), (Dump{{"current_tool", 1}}));
}

// A store whose file cannot be reached at all opens nothing and says so; the store is
// left closed and empty, to run in memory.
TEST(StorageOpenTest, UnreachableFileFailsTheOpening) {
  TempDir dir;
  // A regular file stands where the store expects its directory, so no path below it can be
  // resolved. Unlike missing permissions, this stops a test run as root too.
  ASSERT_TRUE(common::WriteFileAtomic(dir.File("not-a-directory"), "x", 0600));
  Storage s;
  // This value lives in memory only, and the failed opening has to discard it, as the empty dump
  // below shows.
  ASSERT_TRUE(T::Set(s, "before", 1));
  auto st = s.Open(dir.File("not-a-directory"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("inspect the storage database: "));
  EXPECT_FALSE(s.IsOpen());
  EXPECT_TRUE(s.GetDump().empty());
  EXPECT_TRUE(T::Set(s, "later", 1)) << "the store still works in memory";
}

// The legacy JSON file is imported once, in one transaction, and then removed. One
// that cannot be imported leaves the store as it was and is kept aside, and only the
// members the store can load again are taken.
TEST(LegacyImportTest, Cases) {
  using namespace std::string_literals;
  // The entry in the metadata bucket that marks the import as done. With it present, a legacy file
  // is removed without being parsed.
  const std::map<std::string, std::string> kMigrated = {{"storage.json-migrated", "\x01"}};
  // In the import case, hotswap is true in the database and false in the file and ends as false,
  // speedmode is only in the database and stays 1, and current_tool loses its two leading NUL
  // characters.
  const struct {
    const char* name;
    std::optional<std::string> legacy;  // the file's content; none: no file
    BackupContents database;            // the database before the opening
    std::optional<std::string> refused;  // the start of the refusal
    std::vector<std::string> skipped;    // the start of each member not taken
    Dump expect;
    // True for a refused file, and also for one that was imported with members left out, so that
    // what was not taken can still be found.
    bool kept_aside;
  } cases[] = {
      {"absent", std::nullopt, {{"values", {{"hotswap", "true"}}}}, std::nullopt, {}, {{"hotswap", true}}, false},
      {"present, imported over what is stored",
       "{\"\\u0000\\u0000current_tool\": 1, \"z_offset\": 0.25, \"hotswap\": false}"s,
       {{"values", {{"hotswap", "true"}, {"speedmode", "1"}}}},
       std::nullopt,
       {},
       {{"current_tool", 1}, {"z_offset", 0.25}, {"hotswap", false}, {"speedmode", 1}},
       false},
      {"present with the migrated flag: removed unread", "not even JSON"s,
       {{"values", {{"hotswap", "true"}}}, {"metadata", kMigrated}}, std::nullopt, {}, {{"hotswap", true}}, false},
      {"not an object", "[1, 2]"s, {{"values", {{"hotswap", "true"}}}}, "decode the legacy storage file: "s, {},
       {{"hotswap", true}}, true},
      {"cut short", "{\"a\": "s, {{"values", {{"hotswap", "true"}}}}, "decode the legacy storage file: "s, {},
       {{"hotswap", true}}, true},
      {"NaN", "{\"z_offset\": NaN}"s, {{"values", {{"z_offset", "0.1"}}}}, "decode the legacy storage file: "s, {},
       {{"z_offset", 0.1}}, true},
      {"nested deeper than the reader goes", "{\"a\": "s + std::string(100000, '[') + std::string(100000, ']') + "}",
       {}, "decode the legacy storage file: "s, {}, {}, true},
      {"zeros", std::string(4096, '\0'), {}, "decode the legacy storage file: "s, {}, {}, true},
      {"a number beyond a double: that member alone is left out",
       "{\"chamber_temperature\": 1e400, \"z_offset\": 0.5}"s, {{"values", {{"hotswap", "true"}}}}, std::nullopt,
       {"\"chamber_temperature\": "}, {{"z_offset", 0.5}, {"hotswap", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Empty contents stand for no database file at all, so those cases also cover an opening that
    // has to create one.
    if (!c.database.empty()) WriteRawDatabase(dir.File("storage.db"), c.database);
    if (c.legacy) {
      ASSERT_TRUE(common::WriteFileAtomic(dir.File("storage.json"), *c.legacy, 0644));
    }

    Storage s;
    auto report = s.Open(dir.path());
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(s.GetDump(), c.expect);
    if (c.refused) {
      ASSERT_TRUE(report->legacy_refused);
      EXPECT_THAT(*report->legacy_refused, StartsWith(*c.refused));
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when the optional
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(report->legacy_refused) << *report->legacy_refused;
    }
    // Fatal on purpose: the loop below indexes legacy_skipped up to the size of the expected list.
    ASSERT_EQ(report->legacy_skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_THAT(report->legacy_skipped[i], StartsWith(c.skipped[i]));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("storage.json")));
    if (c.kept_aside) {
      EXPECT_EQ(report->legacy_kept_as, dir.File("storage.json.failed"));
      EXPECT_EQ(common::ReadFileText(dir.File("storage.json.failed")).value_or(""), *c.legacy) << "kept unchanged";
    } else {
      EXPECT_EQ(report->legacy_kept_as, "");
    }

    // What was imported reached the file, the import happens only once, and the next
    // opening is clean.
    if (c.legacy && !c.refused) {
      // The planted file would set hotswap to 5 if it were read, so an unchanged dump proves that
      // it was not. After a refusal none is planted, because a later file is still read then, as
      // RefusedFilesKeepTheirOwnNames shows.
      ASSERT_TRUE(common::WriteFileAtomic(dir.File("storage.json"), "{\"hotswap\": 5}", 0644));
    }
    auto again = s.Open(dir.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Clean());
    EXPECT_EQ(s.GetDump(), c.expect);
    EXPECT_FALSE(std::filesystem::exists(dir.File("storage.json")));
  }
}

// A second refused file does not take the name of the first.
TEST(LegacyImportTest, RefusedFilesKeepTheirOwnNames) {
  TempDir dir;
  for (const char* name : {"storage.json.failed", "storage.json.failed.1"}) {
    SCOPED_TRACE(name);
    // The content is the expected name itself. It is not JSON, so the import refuses it, and it
    // tells the two files apart afterwards.
    ASSERT_TRUE(common::WriteFileAtomic(dir.File("storage.json"), name, 0644));
    Storage s;
    auto report = s.Open(dir.path());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->legacy_kept_as, dir.File(name));
    EXPECT_EQ(common::ReadFileText(dir.File(name)).value_or(""), name);
  }
}

TEST(LegacyImportTest, KeepsNumberTextsExactly) {
  TempDir dir;
  // The integer is above the largest unsigned 64-bit number, about 1.8e19, and a double would
  // round it. Formatting 1e-7 anew could give another spelling, such as 1e-07.
  ASSERT_TRUE(common::WriteFileAtomic(dir.File("storage.json"), "{\"n\": 123456789012345678901, \"f\": 1e-7}", 0644));
  {
    // The inner scope destroys the store before the test opens the same file through LMDB
    // directly.
    Storage s;
    ASSERT_TRUE(s.Open(dir.path()));
  }
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  // Read without the store, because the text of the stored value matters here and a getter would
  // give the parsed number. MDB_NOSUBDIR makes the path name the data file itself.
  ASSERT_EQ(mdb_env_open(env, dir.File("storage.db").c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi values;
  ASSERT_EQ(mdb_dbi_open(txn, "values", 0, &values), 0);
  auto get = [&](std::string key) {
    MDB_val k{key.size(), key.data()}, v;
    EXPECT_EQ(mdb_get(txn, values, &k, &v), 0);
    // LMDB returns a pointer into its memory map that is valid only during the transaction, so the
    // bytes are copied out.
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
  };
  EXPECT_EQ(get("n"), "123456789012345678901");
  EXPECT_EQ(get("f"), "1e-7");
  // A read transaction has nothing to commit; aborting ends it, which must happen before the
  // environment is closed.
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

TEST(SharedStorageTest, InitializeRefillsTheOneStoreInPlace) {
  TempDir dir;
  auto first = Initialize(dir.path());
  ASSERT_TRUE(first);
  // The result refers to the shared object itself, so references taken earlier stay valid when
  // Initialize runs again.
  EXPECT_EQ(&first->get(), &SharedStorage());
  ASSERT_TRUE(SharedStorage().SaveCurrentTool(1));
  auto again = Initialize(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(&again->get(), &SharedStorage());
  EXPECT_EQ(SharedStorage().GetCurrentTool(), 1);
  // The tool number survived while the count went back to 0, so the second call loaded the store
  // anew from the file.
  EXPECT_EQ(SharedStorage().GetRevision(), 0u);
  // The shared store outlives this test, so it is closed before dir removes the files under it.
  ASSERT_TRUE(SharedStorage().Close());
}

}  // namespace
}  // namespace varnod::storage
