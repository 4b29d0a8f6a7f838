#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "common/fileutil.h"
#include "server/modules/meridan_connect/handlers/print_list_file.h"
#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/handlers/testing/link_bench.h"

namespace varnod::modules::meridan_connect {
namespace {

namespace fs = std::filesystem;
using protocol::Command;
using namespace testing;

Bytes Rec(std::uint16_t tag, const Bytes& value) { return Cat({U16(tag), U16(static_cast<std::uint16_t>(value.size())), value}); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes MplFile(const protocol::GUID& list, const std::string& name, const std::vector<protocol::GUID>& tasks) {
  Bytes out = Rec(kMplListHeader, Cat({Rec(kMplListGUID, B(list)), Rec(kMplName, Text(name))}));
  for (const protocol::GUID& t : tasks) {
    out = Cat({out, Rec(kMplTask, Cat({Rec(kMplTaskGUID, B(t)), Rec(kMplTaskFileType, U16(0)), Rec(kMplQuantity, U16(2))}))});
  }
  return out;
}

void WriteBytes(LinkBench& b, const std::string& path, const Bytes& bytes) {
  b.File(path, std::string(bytes.begin(), bytes.end()));
}

std::size_t ListCount(LinkBench& b) { return ReplyU16(b.Ok(Command::kGetPrintLists), 4); }

TEST(PrintListImport, UploadedListIsImportedOnceAndRemoved) {
  LinkBench b;
  const protocol::GUID list = G(0x10), t1 = G(0x20), t2 = G(0x30);
  b.File(b.uploads + "/" + GuidHex(t1) + ".gcode");
  b.File(b.uploads + "/" + GuidHex(t2) + ".gcode");
  const Bytes file = MplFile(list, "Shelf", {t1, t2});
  WriteBytes(b, b.uploads + "/shelf.MPL", file);

  EXPECT_EQ(ListCount(b), 1u);
  auto got = b.lists().GetPrintList(protocol::guidToID(list));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Shelf");
  ASSERT_EQ(got->tasks.size(), 2u);
  EXPECT_EQ(got->tasks[0].uid, protocol::guidToID(t1));
  EXPECT_EQ(got->tasks[1].task_path, b.uploads + "/" + protocol::guidToID(t2) + ".gcode");
  EXPECT_TRUE(fs::is_regular_file(got->tasks[1].task_path));
  EXPECT_FALSE(fs::exists(b.uploads + "/shelf.MPL"));

  WriteBytes(b, b.uploads + "/again.mpl", file);  // the same list again
  EXPECT_EQ(ListCount(b), 1u);
  EXPECT_FALSE(fs::exists(b.uploads + "/again.mpl"));
}

// A list file that brings a new job for the task being printed is not taken in with the
// old job in its place: it waits, with its upload, for a read after the print.
TEST(PrintListImport, AListWhoseTaskPrintsWaitsForThePrintToEnd) {
  LinkBench b;
  const protocol::GUID list = G(0x11), t = G(0x21), other = G(0x31);
  const std::string upload = b.uploads + "/" + GuidHex(t) + ".gcode";
  const std::string job = b.uploads + "/" + protocol::guidToID(t) + ".gcode";
  const auto read = [](const std::string& path) { return common::ReadFileText(path).value_or("<none>"); };
  const auto playing = [&](const std::string& path) {
    std::unique_lock lock(b.link->stateMu);
    b.link->currentPlaybackTaskPath = path;
  };
  b.File(job, "printing\n");
  b.File(upload, "new\n");
  b.File(b.uploads + "/" + GuidHex(other) + ".gcode", "other\n");
  const Bytes file = MplFile(list, "Shelf", {other, t});
  playing(job);
  WriteBytes(b, b.uploads + "/shelf.mpl", file);
  EXPECT_EQ(ListCount(b), 0u);
  EXPECT_EQ(read(job), "printing\n");
  EXPECT_EQ(read(upload), "new\n");
  EXPECT_TRUE(fs::exists(b.uploads + "/shelf.mpl"));
  EXPECT_TRUE(b.Logged("task \"" + protocol::guidToID(t) + "\" is not replaced while its job prints"));
  EXPECT_EQ(ListCount(b), 0u);  // every read while it prints

  playing("");
  EXPECT_EQ(ListCount(b), 1u);
  EXPECT_EQ(read(job), "new\n");
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_FALSE(fs::exists(b.uploads + "/shelf.mpl"));
  auto got = b.lists().GetPrintList(protocol::guidToID(list));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->tasks.size(), 2u);
  EXPECT_EQ(got->tasks[1].task_path, job);

  // The list sent again with a newer job while that prints: the known list's file waits too.
  b.File(upload, "newer\n");
  playing(job);
  WriteBytes(b, b.uploads + "/again.mpl", file);
  EXPECT_EQ(ListCount(b), 1u);
  EXPECT_EQ(read(job), "new\n");
  EXPECT_TRUE(fs::exists(b.uploads + "/again.mpl"));
  playing("");
  EXPECT_EQ(ListCount(b), 1u);
  EXPECT_EQ(read(job), "newer\n");
  EXPECT_FALSE(fs::exists(b.uploads + "/again.mpl"));
}

TEST(PrintListImport, BrokenOrRefusedFilesStayForTheNextRead) {
  LinkBench b;
  Bytes broken = MplFile(G(1), "x", {});
  broken.push_back(7);  // a stray byte after the last record
  WriteBytes(b, b.uploads + "/broken.mpl", broken);
  EXPECT_EQ(ListCount(b), 0u);
  EXPECT_TRUE(fs::exists(b.uploads + "/broken.mpl"));
  EXPECT_TRUE(b.Logged("failed to parse uploaded printlist"));
  EXPECT_TRUE(b.Logged("truncated printlist TLV header"));
}

TEST(PrintListImport, LegacyListIsImportedAndKeptUntilItsListIsDeleted) {
  LinkBench b;
  const protocol::GUID list = G(0x40);
  WriteBytes(b, b.legacy + "/old.mpl", MplFile(list, "", {}));
  WriteBytes(b, b.legacy + "/other.mpl", MplFile(G(0x50), "Other", {}));
  EXPECT_EQ(ListCount(b), 2u);
  EXPECT_EQ(b.lists().GetPrintList(protocol::guidToID(list))->name, "old");  // named after the file
  EXPECT_EQ(ListCount(b), 2u);  // known now: skipped
  EXPECT_TRUE(fs::exists(b.legacy + "/old.mpl"));

  b.Ok(Command::kDeletePrintList, B(list));
  EXPECT_FALSE(fs::exists(b.legacy + "/old.mpl"));
  EXPECT_TRUE(fs::exists(b.legacy + "/other.mpl"));
  EXPECT_FALSE(b.lists().GetPrintList(protocol::guidToID(list)).has_value());
  EXPECT_EQ(ListCount(b), 1u);  // not imported again
}

TEST(PrintListImport, LegacyTaskPathsMoveToALinkAtTheirGUIDPath) {
  LinkBench b;
  const protocol::GUID t = G(0x60);
  const std::string legacy_file = b.File(b.legacy + "/" + protocol::guidToID(t) + ".gcode");
  ASSERT_TRUE(b.lists().CreatePrintList(
      {"L", protocol::guidToID(G(1)), {{protocol::guidToID(t), "job", legacy_file, 0, 1, 0, false}}}));
  ListCount(b);
  const std::string guid_path = b.uploads + "/" + protocol::guidToID(t) + ".gcode";
  EXPECT_TRUE(fs::is_symlink(guid_path));
  EXPECT_TRUE(fs::is_regular_file(legacy_file));
  EXPECT_EQ(b.lists().GetPrintList(protocol::guidToID(G(1)))->tasks[0].task_path, guid_path);
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
