// A damaged settings file costs its data, never the opening of the store: the file is
// set aside under a dated name and the store starts from its newest sound copy, or empty.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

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

constexpr std::size_t kPage = 4096;

std::string ReadAll(const std::string& path) { return common::ReadFileText(path).value_or(""); }

void Overwrite(const std::string& path, std::size_t at, const std::string& bytes) {
  std::string data = ReadAll(path);
  ASSERT_LE(at + bytes.size(), data.size());
  data.replace(at, bytes.size(), bytes);
  ASSERT_TRUE(common::WriteFileAtomic(path, data, 0600));
}

// Values spread over many pages of the file, and a few the copy holds.
void Fill(Storage& s, const std::string& tag) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(T::Set(s, "key_" + std::to_string(i), tag + std::string(150, static_cast<char>('a' + i % 26))));
  }
  ASSERT_TRUE(s.SaveZOffset(0.25));
}

std::vector<std::string> DamagedFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("storage.db.damaged-")) out.push_back(e.path().string());
  }
  return out;
}

const struct Damage {
  const char* name;
  std::function<void(const std::string& file)> apply;
  const char* says;  // part of the reason the report gives
} kDamages[] = {
    {"zeroed", [](const std::string& f) { ASSERT_TRUE(common::WriteFileAtomic(f, std::string(8 * kPage, '\0'), 0600)); },
     ""},
    {"text", [](const std::string& f) { ASSERT_TRUE(common::WriteFileAtomic(f, std::string(9000, 'x'), 0600)); },
     "MDB_INVALID"},
    {"emptied", [](const std::string& f) { ASSERT_TRUE(common::WriteFileAtomic(f, "", 0600)); }, "empty"},
    {"cut in half",
     [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(ReadAll(f).size() / 2)), 0); },
     "truncated"},
    {"first page overwritten", [](const std::string& f) { Overwrite(f, 0, std::string(kPage, '\x5a')); }, "MDB_INVALID"},
    {"a directory",
     [](const std::string& f) {
       std::filesystem::remove(f);
       std::filesystem::create_directory(f);
     },
     "not a regular file"},
};

class DamageTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File("storage.db"); }
  TempDir dir_;
};

TEST_F(DamageTest, ADamagedFileIsSetAsideAndTheNewestSoundCopyTaken) {
  for (const bool with_copy : {true, false}) {
    for (const auto& d : kDamages) {
      SCOPED_TRACE(std::string(d.name) + (with_copy ? ", with a copy" : ", without a copy"));
      TempDir dir;
      const std::string file = dir.File("storage.db");
      {
        Storage s;
        ASSERT_TRUE(s.Open(dir.path()));
        Fill(s, "copied ");
        if (with_copy) {
          ASSERT_TRUE(s.KeepStartCopy());
        }
        ASSERT_TRUE(s.SaveCurrentTool(1)) << "changed after the copy";
      }
      d.apply(file);
      std::string damaged_bytes;
      if (std::filesystem::is_regular_file(file)) damaged_bytes = ReadAll(file);

      Storage s;
      auto report = s.Open(dir.path());
      ASSERT_TRUE(report) << report.error().Message();
      ASSERT_TRUE(report->damage);
      EXPECT_THAT(*report->damage, HasSubstr(d.says));
      EXPECT_THAT(report->damaged_kept_as, StartsWith(file + ".damaged-"));
      EXPECT_EQ(DamagedFiles(dir.path()), std::vector<std::string>{report->damaged_kept_as});
      if (!damaged_bytes.empty()) {
        EXPECT_EQ(ReadAll(report->damaged_kept_as), damaged_bytes) << "kept unchanged";
      }
      EXPECT_TRUE(s.IsOpen());
      if (with_copy) {
        EXPECT_EQ(report->restored_from, dir.File("storage.db.backup"));
        EXPECT_EQ(s.GetZOffset(), 0.25);
        EXPECT_EQ(T::Cast<std::string>(s, "key_299").value_or(""), "copied " + std::string(150, 'a' + 299 % 26));
        EXPECT_FALSE(T::Get(s, "current_tool")) << "a change after the copy is lost";
      } else {
        EXPECT_EQ(report->restored_from, "");
        EXPECT_TRUE(s.GetDump().empty());
      }

      // The new file works and the next opening is clean.
      ASSERT_TRUE(s.SaveCurrentTool(2));
      auto again = s.Open(dir.path());
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->Clean());
      EXPECT_EQ(s.GetCurrentTool(), 2);
      EXPECT_EQ(DamagedFiles(dir.path()).size(), 1u);
    }
  }
}

// No page of the file can make the opening fault or fail: whatever page is overwritten,
// the store opens, either with every value or with the damage reported.
TEST_F(DamageTest, EveryPageOverwrittenInTurn) {
  {
    Storage s;
    ASSERT_TRUE(s.Open(dir_.path()));
    Fill(s, "v ");
  }
  const std::string sound = ReadAll(File());
  ASSERT_GT(sound.size(), 10 * kPage);
  int found = 0;
  for (std::size_t page = 0; page < sound.size() / kPage; ++page) {
    for (const char fill : {'\0', '\xff'}) {
      SCOPED_TRACE("page " + std::to_string(page) + (fill == '\0' ? " zeroed" : " set"));
      std::string data = sound;
      data.replace(page * kPage, kPage, std::string(kPage, fill));
      for (const auto& f : DamagedFiles(dir_.path())) std::filesystem::remove(f);
      ASSERT_TRUE(common::WriteFileAtomic(File(), data, 0600));
      Storage s;
      auto report = s.Open(dir_.path());
      ASSERT_TRUE(report) << report.error().Message();
      if (report->damage) {
        ++found;
        continue;
      }
      // A page nothing refers to (a free one) costs nothing.
      EXPECT_EQ(s.GetDump().size(), 301u);
    }
  }
  EXPECT_GT(found, 0);
}

// The newest copy that passes the full check is taken: a damaged newest one is passed
// over for the older.
TEST_F(DamageTest, ADamagedCopyIsPassedOver) {
  {
    Storage s;
    ASSERT_TRUE(s.Open(dir_.path()));
    ASSERT_TRUE(s.SaveZOffset(0.1));
    ASSERT_TRUE(s.KeepStartCopy());
    ASSERT_TRUE(s.SaveZOffset(0.2));
    ASSERT_TRUE(s.KeepStartCopy());
    ASSERT_TRUE(s.SaveZOffset(0.3));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("storage.db.backup.2"))) << "two copies are kept";
  ASSERT_TRUE(common::WriteFileAtomic(dir_.File("storage.db.backup"), std::string(9000, 'x'), 0600));
  ASSERT_TRUE(common::WriteFileAtomic(File(), "", 0600));
  Storage s;
  auto report = s.Open(dir_.path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->restored_from, dir_.File("storage.db.backup.1"));
  EXPECT_EQ(s.GetZOffset(), 0.1);
}

// What the copy never holds: the printer's own keys and the job state are not brought
// back from it, whatever it was made from.
TEST_F(DamageTest, TheCopyBringsBackNoJobStateAndNoPendingMileage) {
  {
    Storage s;
    ASSERT_TRUE(s.Open(dir_.path()));
    ASSERT_TRUE(s.SaveZOffset(0.1));
    ASSERT_TRUE(s.SetPrintInProgress(true));
    ASSERT_TRUE(s.AddPendingMileage(3, 60));
    ASSERT_TRUE(s.KeepStartCopy());
  }
  ASSERT_TRUE(common::WriteFileAtomic(File(), "", 0600));
  Storage s;
  ASSERT_TRUE(s.Open(dir_.path()));
  EXPECT_EQ(s.GetZOffset(), 0.1);
  EXPECT_FALSE(s.GetPrintInProgress());
  EXPECT_FALSE(s.GetPendingMileage());
}

}  // namespace
}  // namespace varnod::storage
