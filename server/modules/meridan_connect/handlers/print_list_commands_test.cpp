#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "common/fileutil.h"
#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/handlers/testing/link_bench.h"

namespace varnod::modules::meridan_connect {
namespace {

namespace fs = std::filesystem;
using protocol::Command;
using namespace testing;

// The 74-byte insert payload.
Bytes Insert(const protocol::GUID& from, const protocol::GUID& g, const std::string& name, std::uint16_t type,
             std::uint16_t qty, std::uint16_t printed = 0) {
  return Cat({B(from), B(g), Field(name, 32), U16(type), U32(1234), U16(qty), U16(printed)});
}

struct TaskEntry {
  std::string name;
  protocol::GUID guid{};
  std::uint16_t state = 0, type = 0;
  std::uint32_t size = 0;
  std::uint16_t qty = 0, printed = 0;
};

std::vector<TaskEntry> ActiveTasks(LinkBench& b) {
  const Bytes r = b.Ok(Command::kGetActivePrintListTasks);
  std::vector<TaskEntry> out;
  EXPECT_EQ(ReplyU32(r, 0), 1u);
  const std::uint16_t n = ReplyU16(r, 4);
  EXPECT_EQ(r.size(), 8u + 6 + 60u * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 6 + 60 * i;
    TaskEntry e;
    const Bytes name = ReplySlice(r, at, 32);
    e.name = std::string(name.begin(), std::find(name.begin(), name.end(), 0));
    const Bytes g = ReplySlice(r, at + 32, 16);
    std::copy(g.begin(), g.end(), e.guid.begin());
    e.state = ReplyU16(r, at + 48);
    e.type = ReplyU16(r, at + 50);
    e.size = ReplyU32(r, at + 52);
    e.qty = ReplyU16(r, at + 56);
    e.printed = ReplyU16(r, at + 58);
    out.push_back(e);
  }
  return out;
}

TEST(PrintListCommands, ActiveListOnAnEmptyPrinterIsTheDefaultList) {
  LinkBench b;
  const Bytes r = b.Ok(Command::kGetActivePrintList);
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(ReplyU32(r, 0), 1u);
  EXPECT_EQ(ReplySlice(r, 4, 16), B(kDefaultPrintListGUID));
  auto all = b.lists().GetAllPrintLists();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "default-printlist");
  EXPECT_EQ((*all)[0].id, "2a4f74e8-a420-43a8-b529-3b0f5712a601");

  LinkBench unreachable(false);
  EXPECT_EQ(ReplySlice(unreachable.Ok(Command::kGetActivePrintList), 4, 16), B(kDefaultPrintListGUID));
  EXPECT_TRUE(unreachable.Logged("meridan_connect: printlist module is not available"));
}

TEST(PrintListCommands, InsertPlacesJobFilesAndKeepsTheAnchorOrder) {
  LinkBench b;
  const protocol::GUID a = G(0x10), c = G(0x20), d = G(0x30), e = G(0x40);
  // The slicer uploads each job under its 32 hex digits before inserting its task.
  for (const auto& [g, ext] : {std::pair{a, ".gcode"}, std::pair{c, ".mrdq"}, std::pair{d, ".gcode"}}) {
    b.File(b.uploads + "/" + GuidHex(g) + ext, std::string(100 + g[0], 'x'));
  }
  EXPECT_EQ(ReplyU32(b.Ok(Command::kInsertTask, Insert({}, a, "A", 0, 2)), 0), 1u);
  b.Ok(Command::kInsertTask, Insert(a, c, "", 2, 1));    // after A
  b.Ok(Command::kInsertTask, Insert({}, d, "D", 0, 1));  // at the front
  b.Ok(Command::kInsertTask, Insert(e, e, "E", 0, 1));   // unknown anchor: nothing changes

  std::vector<TaskEntry> tasks = ActiveTasks(b);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].guid, d);
  EXPECT_EQ(tasks[1].guid, a);
  EXPECT_EQ(tasks[2].guid, c);
  // A nameless task shows its file name, cut to the 32-byte field.
  EXPECT_EQ(tasks[2].name, (protocol::guidToID(c) + ".mrdq").substr(0, 32));
  EXPECT_EQ(tasks[2].type, 2);
  EXPECT_EQ(tasks[1].size, 100u + 0x10);
  EXPECT_EQ(tasks[1].qty, 2);
  EXPECT_EQ(tasks[1].state, 2);
  EXPECT_TRUE(fs::is_regular_file(b.uploads + "/" + protocol::guidToID(a) + ".gcode"));
  EXPECT_FALSE(fs::exists(b.uploads + "/" + GuidHex(a) + ".gcode"));
  EXPECT_TRUE(b.Logged("failed to insert task"));

  // Re-inserting a known task moves and replaces it; anchoring it after itself changes nothing.
  b.Ok(Command::kInsertTask, Insert(c, d, "D2", 0, 5));
  tasks = ActiveTasks(b);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2].guid, d);
  EXPECT_EQ(tasks[2].name, "D2");
  EXPECT_EQ(tasks[2].qty, 5);
  b.Ok(Command::kInsertTask, Insert(d, d, "D3", 0, 5));
  EXPECT_EQ(ActiveTasks(b)[2].name, "D2");
}

// The user slices again and the slicer sends the same task with a new upload: the task
// then prints the new job. A job being printed, or one a power cut left to resume, is
// never replaced under its print: the insert is refused as busy and the upload waits.
TEST(PrintListCommands, ATaskSentAgainPrintsItsNewJob) {
  LinkBench b;
  const protocol::GUID g = G(0x50);
  const std::string upload = b.uploads + "/" + GuidHex(g) + ".gcode";
  const std::string job = b.uploads + "/" + protocol::guidToID(g) + ".gcode";
  const auto insert = [&] { return ReplyU32(b.Ok(Command::kInsertTask, Insert({}, g, "T", 0, 1)), 0); };
  const auto task_path = [&] {
    auto lists = b.lists().GetAllPrintLists();
    return lists && !lists->empty() && !(*lists)[0].tasks.empty() ? (*lists)[0].tasks[0].task_path : std::string();
  };
  const auto read = [](const std::string& path) { return common::ReadFileText(path).value_or("<none>"); };

  b.File(upload, "first\n");
  ASSERT_EQ(insert(), 1u);
  b.File(upload, "second\n");
  ASSERT_EQ(insert(), 1u);
  EXPECT_EQ(task_path(), job);
  EXPECT_EQ(read(job), "second\n");
  EXPECT_FALSE(fs::exists(upload));

  // Printing it (as the slicer link saw it last), then resumable after a power cut.
  b.File(upload, "third\n");
  {
    std::unique_lock lock(b.link->stateMu);
    b.link->currentPlaybackTaskPath = job;
  }
  EXPECT_EQ(insert(), static_cast<std::uint32_t>(protocol::ResultCode::kBusy));
  EXPECT_EQ(read(job), "second\n");
  EXPECT_EQ(read(upload), "third\n");
  EXPECT_TRUE(b.Logged("kept the job"));
  {
    std::unique_lock lock(b.link->stateMu);
    b.link->currentPlaybackTaskPath.clear();
  }
  ASSERT_TRUE(storage::SharedStorage().SetLastPrintPath(job));
  ASSERT_TRUE(storage::SharedStorage().SetPrintInProgress(true));
  EXPECT_EQ(insert(), static_cast<std::uint32_t>(protocol::ResultCode::kBusy));
  EXPECT_EQ(read(job), "second\n");

  // Once the print is over the waiting upload goes in.
  ASSERT_TRUE(storage::SharedStorage().SetPrintInProgress(false));
  EXPECT_EQ(insert(), 1u);
  EXPECT_EQ(read(job), "third\n");
  EXPECT_EQ(task_path(), job);
}

TEST(PrintListCommands, ListNamesTotalsAndEdits) {
  LinkBench b;
  const std::string long_name(40, 'n');
  const protocol::GUID l1 = G(0x50), t1 = G(0x70), t2 = G(0x80);
  const std::string f1 = b.File(b.uploads + "/" + protocol::guidToID(t1) + ".gcode");
  const std::string f2 = b.File(b.uploads + "/" + protocol::guidToID(t2) + ".gcode");
  ASSERT_TRUE(b.lists().CreatePrintList({long_name, protocol::guidToID(l1),
                                         {{protocol::guidToID(t1), "t1", f1, 0, 40000, 3, false},
                                          {protocol::guidToID(t2), "t2", f2, 0, 30000, 4, false}}}));
  ASSERT_TRUE(b.lists().CreatePrintList({"abc", "not-a-guid", {}}));

  Bytes r = b.Ok(Command::kGetPrintLists);
  ASSERT_EQ(ReplyU16(r, 4), 2);
  EXPECT_EQ(ReplySlice(r, 6, 32), Field(std::string(32, 'n'), 32));  // cut, no terminator
  EXPECT_EQ(ReplySlice(r, 38, 16), B(l1));
  EXPECT_EQ(ReplySlice(r, 54, 32), Field("abc", 32));
  EXPECT_EQ(ReplySlice(r, 86, 16), B(protocol::guidFromID("not-a-guid")));

  r = b.Ok(Command::kGetPrintListStates);
  ASSERT_EQ(r.size(), 8u + 6 + 22 * 2);
  EXPECT_EQ(ReplyU16(r, 6 + 16), 0);
  EXPECT_EQ(ReplyU16(r, 6 + 18), 65535);  // 70000 clamped
  EXPECT_EQ(ReplyU16(r, 6 + 20), 7);

  // Edits by GUID; a list whose id is not GUID text is reached through its digest.
  const protocol::GUID other = protocol::guidFromID("not-a-guid");
  b.Ok(Command::kRenamePrintList, Cat({B(other), Field("Renamed", 32)}));
  b.Ok(Command::kRenamePrintList, Cat({B(l1), Field("   ", 32)}));  // blanks change nothing
  b.Ok(Command::kRenameTask, Cat({B(t1), Field(std::string(32, 'k'), 32)}));
  EXPECT_EQ(ReplyU32(b.Ok(Command::kChangeTaskQuantity, Cat({B(t2), Bytes{1}})), 0), 1u);  // Qty cut short: 0
  auto l1_now = b.lists().GetPrintList(protocol::guidToID(l1));
  ASSERT_TRUE(l1_now.has_value());
  EXPECT_EQ(l1_now->name, long_name);
  EXPECT_EQ(l1_now->tasks[0].name, std::string(32, 'k'));
  EXPECT_EQ(l1_now->tasks[1].print_qty, 0);
  EXPECT_EQ(l1_now->tasks[1].printed_qty, 4);
  EXPECT_EQ(b.lists().GetPrintList("not-a-guid")->name, "Renamed");

  b.Ok(Command::kDeleteTask, B(t1));
  EXPECT_EQ(b.lists().GetPrintList(protocol::guidToID(l1))->tasks.size(), 1u);
  EXPECT_TRUE(fs::exists(f1));  // the job file stays for the clean-up
  b.Ok(Command::kDeletePrintList, B(other));
  EXPECT_FALSE(b.lists().GetPrintList("not-a-guid").has_value());
  EXPECT_EQ(ReplyU32(b.Ok(Command::kResetPrintList), 0), 1u);
}

TEST(PrintListCommands, ActiveListSelection) {
  LinkBench b;
  ASSERT_TRUE(b.lists().CreatePrintList({"first", protocol::guidToID(G(1)), {}}));
  ASSERT_TRUE(b.lists().CreatePrintList({"second", protocol::guidToID(G(2)), {}}));
  b.Ok(Command::kSetActivePrintList, B(G(2)));
  EXPECT_EQ(ReplySlice(b.Ok(Command::kGetActivePrintList), 4, 16), B(G(2)));
  // An unknown GUID becomes the active id; the next read falls back to the first list.
  EXPECT_EQ(ReplyU32(b.Ok(Command::kSetActivePrintList, B(G(9))), 0), 1u);
  EXPECT_EQ(b.link->activePrintListID, protocol::guidToID(G(9)));
  EXPECT_EQ(ReplySlice(b.Ok(Command::kGetActivePrintList), 4, 16), B(G(1)));

  // 24 into an unknown list creates "Print list" and leaves the active list alone.
  const protocol::GUID t = G(0x33);
  b.File(b.uploads + "/" + GuidHex(t) + ".gcode");
  b.Ok(Command::kInsertTaskIntoPrintList, Cat({Insert({}, t, "T", 0, 1), B(G(7))}));
  auto made = b.lists().GetPrintList(protocol::guidToID(G(7)));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->name, "Print list");
  ASSERT_EQ(made->tasks.size(), 1u);
  EXPECT_EQ(made->tasks[0].uid, protocol::guidToID(t));
  EXPECT_EQ(b.link->activePrintListID, protocol::guidToID(G(1)));
}

TEST(PrintListCommands, ShortLengthMeansNoReplyOnlyForCommandsWithAPayload) {
  LinkBench b;
  for (Command c : {Command::kSetActivePrintList, Command::kDeleteTask, Command::kInsertTask,
                    Command::kChangeTaskQuantity, Command::kDeletePrintList, Command::kRenameTask,
                    Command::kRenamePrintList, Command::kInsertTaskIntoPrintList}) {
    EXPECT_FALSE(b.table.at(c)(Packet(c, Bytes(16, 1), 0, 5)).has_value()) << static_cast<int>(c);
  }
  for (Command c : {Command::kGetPrintLists, Command::kGetPrintListStates, Command::kGetActivePrintListTasks,
                    Command::kGetActivePrintList, Command::kResetPrintList}) {
    EXPECT_TRUE(b.table.at(c)(Packet(c, {}, 0, 5)).has_value()) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
