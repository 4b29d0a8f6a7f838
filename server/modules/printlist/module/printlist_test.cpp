/*
 * Runs the real module on a temporary directory and checks both its HTTP answers and what it
 * leaves on disk. Each test builds a Bench, which lays out the folders, starts the module on a
 * free port and points a client at it. The tests often rewrite or read the index file behind the
 * running module's back, which works because the next call reads the file again. Backup and
 * restore are mostly called straight on the repository, past the token, print guard and path
 * checks of the routes; the last test covers those.
 */
#include "server/modules/printlist/module/printlist.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/core/requests/generic_request.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/printlist/module/backup.h"

namespace varnod::modules::printlist {
namespace {

namespace fs = std::filesystem;

// Drops the value of a result, so that a read can stand in one table beside the calls that return
// a plain status.
template <typename T>
common::Status Status(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

// A file that cannot be opened reads as an empty string, so a comparison with known text also
// shows that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The module on a private persistent path, with its upload folder beside it.
struct Bench {
  // The root of everything a test writes; the destructor removes it whole, so tests must keep
  // their files below it.
  std::string dir;
  std::string tasks;
  std::unique_ptr<PrintListModule> module;
  PrintlistApiClient client;
  std::vector<std::pair<std::uint32_t, common::Json>> events;  // what the start told the event log
  // `index`: the print-list index the module finds at its start.
  explicit Bench(const std::optional<std::string>& index = std::nullopt) {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/printlist-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    tasks = dir + "/printlists";
    fs::create_directories(tasks);
    fs::create_directories(dir + "/persist");
    // CompatStoragePath can stay unset because the upload folder is handed to the module directly.
    env::Environment env;
    env.Storage.PersistantPath = dir + "/persist";
    env.Storage.TempPath = dir + "/tmp";
    env.Storage.MediaPath = dir + "/media";
    env.Communication.PrivateCommsToken = "the-private-token";
    // Must be on disk before Start, which is where the repair runs. Writing the whole string in
    // binary keeps NUL bytes, as the "zeros" case needs. An empty string makes an empty file,
    // while nullopt makes none.
    if (index) std::ofstream(Index(), std::ios::binary) << *index;
    // The roots function names the media folder alone, so no USB mounter is asked. The event sink
    // captures this, so a Bench must stay where it was built.
    module = std::make_unique<PrintListModule>(
        tasks, [](const env::Environment& e) { return std::vector<std::string>{e.Storage.MediaPath}; },
        [this](std::uint32_t code, const std::string& data) {
          // Parsing here also checks that the event's data is valid JSON, since parse throws on
          // anything else.
          events.emplace_back(code, common::Json::parse(data));
          return common::Ok();
        });
    // Port 0 lets the system pick a free port, so several benches can run at once; the client can
    // learn the number only after Start.
    module->Start(0, env);
    client.port = module->Port();
  }
  ~Bench() { fs::remove_all(dir); }
  std::string Index() const { return dir + "/persist/printlist.json"; }
  // Creates the parent folders as well and returns the path, so a call can stand directly inside a
  // task's arguments.
  std::string File(const std::string& path, const std::string& text = "G28\n") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // Sets only what the tests vary; the name stays empty, which lets one test see it filled in from
  // the file.
  static Task T(std::string uid, std::string path, int qty = 1) {
    Task t;
    t.uid = std::move(uid);
    t.task_path = std::move(path);
    t.print_qty = qty;
    return t;
  }
};

TEST(PrintListTest, CreateReadAndTheErrorsOfTheIndex) {
  Bench b;
  auto none = b.client.GetAllPrintLists();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(b.Index()));  // reading creates nothing

  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"", "L0", {}}));
  // The name differs and only the id is the same, which shows that ids and not names must be
  // unique.
  auto dup = b.client.CreatePrintList(PrintList{"other name", "L0", {}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("print list with this id already exists"), std::string::npos);

  PrintList l{"Shelf", "L1", {Bench::T("u1", b.File(b.dir + "/jobs/a.gcode"))}};
  ASSERT_TRUE(b.client.CreatePrintList(l));
  auto got = b.client.GetPrintList("L1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tasks.at(0).name, "a.gcode");  // the name defaults to the file's
  // Two entries, L0 and L1: the refused duplicate left nothing behind.
  EXPECT_EQ(common::Json::parse(Read(b.Index())).size(), 2u);

  struct Case {
    common::Status status;
    std::string want;
  };
  // This list is wrong twice, with a repeated uid and an id that is not stored. The expected
  // message tells which check comes first.
  PrintList twice{"x", "nope", {Bench::T("d", b.dir + "/jobs/a.gcode"), Bench::T("d", b.dir + "/jobs/a.gcode")}};
  // All the requests are sent while the table is built, before the first assertion. None of them
  // may change what a later row relies on, which holds because each is refused.
  for (const Case& c : std::vector<Case>{
           {b.client.UpdatePrintList(twice), "duplicate task uid inside print list"},  // before the lookup
           {b.client.DeletePrintList("nope"), "print list not found"},
           {b.client.AddTask("L1", Bench::T("u1", b.dir + "/jobs/a.gcode")), "task with this uid already exists"},
           {b.client.DeleteTask("L1", "zz"), "task not found"},
           {Status(b.client.GetTask("L9", "u1")), "print list not found"},
       }) {
    ASSERT_FALSE(c.status) << c.want;
    EXPECT_NE(c.status.error().Message().find(c.want), std::string::npos) << c.status.error().Message();
  }
  // The body 5 is valid JSON but no object. The typed client cannot send it, so the request is
  // made by hand.
  auto bad = requests::GenericRequest(b.client.port, "/add_task", "PUT", std::optional<common::Json>(common::Json(5)));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid payload"), std::string::npos);
}

// A damaged index would fail every operation at every start; the start sets it aside,
// keeps what still decodes as the API stores it, and tells what was left out.
TEST(PrintListTest, ADamagedIndexCostsItsDamagedPartNotThePrintLists) {
  // The job file does not exist. The task must survive the repair all the same, because a missing
  // file is no damage to the index.
  const std::string sound_task = R"({"uid":"t1","name":"a","task_path":"/nowhere/a.gcode","print_qty":2})";
  const std::string sound = R"({"name":"Shelf","id":"L1","tasks":[)" + sound_task + "]}";
  // Each row gives the index text at the start, the event it must raise, the ids that must remain
  // and the wording of what was left out. Entries with a name are reported by it, others by their
  // position counted from 1: in the row of four entries, 1 and null become #1 and #4. In "cut
  // short", 30 characters end the text inside the key "tasks".
  const struct {
    const char* name;
    std::string index;
    std::uint32_t event;  // 0: none
    std::vector<std::string> kept_ids;
    std::string lost;
  } cases[] = {
      {"sound", "[" + sound + "]", 0, {"L1"}, ""},
      {"empty", "", 0, {}, ""},
      {"text", "this is no index", kIndexLostEvent, {}, ""},
      {"zeros", std::string(64, '\0'), kIndexLostEvent, {}, ""},
      {"cut short", "[" + sound.substr(0, 30), kIndexLostEvent, {}, ""},
      {"an object", R"({"L1":[]})", kIndexLostEvent, {}, ""},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), kIndexLostEvent, {}, ""},
      {"a number beyond an int",
       R"([{"name":"Shelf","id":"L1","tasks":[)" + sound_task + R"(,{"uid":"t2","print_qty":1e30}]}])",
       kIndexPartlyLostEvent, {"L1"}, R"(task #2 of print list "Shelf")"},
      {"entries that are no print lists", "[1," + sound + R"(,{"name":"N","id":""},null])", kIndexPartlyLostEvent,
       {"L1"}, R"(print list #1, print list "N", print list #4)"},
      {"a task without a uid", R"([{"name":"Shelf","id":"L1","tasks":[{"name":"x"},)" + sound_task + "]}]",
       kIndexPartlyLostEvent, {"L1"}, R"(task #1 of print list "Shelf")"},
      {"one id twice", "[" + sound + "," + sound + "]", kIndexPartlyLostEvent, {"L1"}, R"(print list "Shelf")"},
  };
  // Every row gets a bench of its own, because the repair happens once, at the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(c.index);
    std::vector<std::string> kept_aside;
    // The damaged index is kept under a name with a varying end, so it is searched for by its
    // prefix.
    for (const auto& e : fs::directory_iterator(b.dir + "/persist")) {
      if (e.path().filename().string().starts_with("printlist.json.damaged-")) kept_aside.push_back(e.path());
    }
    // Goes through the API, so it also proves that the mended index can be loaded again.
    auto lists = b.client.GetAllPrintLists();
    ASSERT_TRUE(lists) << lists.error().Message();
    std::vector<std::string> ids;
    for (const PrintList& l : *lists) ids.push_back(l.id);
    // Compares the order as well as the ids. With one id stored twice, a single L1 must remain.
    EXPECT_EQ(ids, c.kept_ids);
    // Neither a sound nor an empty index counts as damaged, so there must be no event and no copy
    // set aside.
    if (c.event == 0) {
      EXPECT_TRUE(b.events.empty());
      EXPECT_TRUE(kept_aside.empty());
      continue;
    }
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].first, c.event);
    ASSERT_EQ(kept_aside.size(), 1u);
    EXPECT_EQ(Read(kept_aside[0]), c.index) << "the index as it was is kept";
    // The event names the file without its directory, as repairIndex cuts the path down to its
    // last part.
    EXPECT_EQ(b.events[0].second["file"], fs::path(kept_aside[0]).filename().string());
    if (c.event == kIndexPartlyLostEvent) {
      EXPECT_EQ(b.events[0].second["lost"], c.lost);
      // Holds for each partial row, since the sound task is the last or only one left in its list.
      EXPECT_EQ(lists->at(0).tasks.back().uid, "t1") << "the sound task stays with its list";
    }
    EXPECT_TRUE(b.client.CreatePrintList(PrintList{"new", "L2", {}})) << "the print lists work again";
  }
}

TEST(PrintListTest, TaskPathsMustLieUnderTheJobRoots) {
  Bench b;
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L", {}}));
  // Outside every root, relative, or through a link that leaves the roots.
  fs::create_symlink("/etc", b.dir + "/jobs-link");
  // Each path fails for another reason. The one through jobs-link starts with an allowed folder
  // but resolves to /etc/hostname, and "/tmp/../etc/hostname" leaves its folder by "..".
  for (const std::string& path : {std::string("/etc/hostname"), std::string("jobs/a.gcode"), b.dir + "/jobs-link/hostname",
                                  std::string("/tmp/../etc/hostname")}) {
    auto st = b.client.AddTask("L", Bench::T("u", path));
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().Message().find("task path is not allowed"), std::string::npos) << st.error().Message();
  }
  // The other ways to store a task must judge the path too: inside a new list, and as the
  // replacement of a task.
  EXPECT_FALSE(b.client.CreatePrintList(PrintList{"m", "M", {Bench::T("u", "/etc/hostname")}}));
  EXPECT_FALSE(b.client.UpdateTask("L", Bench::T("u", "/etc/hostname")));
  // Uses the uid "u" of the refused attempts again. It would be a duplicate if one of them had
  // been stored.
  EXPECT_TRUE(b.client.AddTask("L", Bench::T("u", b.File(b.dir + "/jobs/ok.gcode"))));
  EXPECT_TRUE(b.client.AddTask("L", Bench::T("v", b.File(b.tasks + "/up.gcode"))));
}

TEST(PrintListTest, LoadsRenameOnlyInsideThePrintListFolders) {
  Bench b;
  // Each task shows one outcome of the load, which wants a job file to be named after its uid.
  // This one is free to move, from a.gcode to u1.gcode.
  const std::string uploaded = b.File(b.tasks + "/a.gcode");
  const std::string taken = b.File(b.tasks + "/b.gcode");
  // Occupies the name that the second task's file would get, so that b.gcode cannot be moved
  // there.
  b.File(b.tasks + "/u2.gcode", "other");
  const std::string elsewhere = b.File(b.dir + "/usb/job.gcode");
  // The folder name has the form a restore creates, which counts as a print-list folder next to
  // the upload folder.
  const std::string restored = b.File(b.dir + "/persist/printlist-tasks-1/c.MRD");
  const std::string slashed = b.File(b.tasks + "/d.gcode");
  PrintList l{"l", "L",
              {Bench::T("u1", uploaded), Bench::T("u2", taken), Bench::T("u3", elsewhere), Bench::T("u4", restored)}};
  ASSERT_TRUE(b.client.CreatePrintList(l));
  // A uid the API no longer takes, as an index of an older version may hold it.
  common::Json index = common::Json::parse(Read(b.Index()));
  // Written into the file directly, because the API would refuse a uid with a slash. As a file
  // name, "a/b" would point into another directory.
  index[0]["tasks"].push_back(common::Json(Bench::T("a/b", slashed)));
  std::ofstream(b.Index()) << index.dump();
  // The read itself renames the files and returns the new paths.
  auto got = b.client.GetPrintList("L");
  ASSERT_TRUE(got);
  const auto& t = got->tasks;
  EXPECT_EQ(t[0].task_path, b.tasks + "/u1.gcode");  // moved, the path follows
  EXPECT_TRUE(fs::exists(b.tasks + "/u1.gcode"));
  EXPECT_FALSE(fs::exists(uploaded));
  EXPECT_EQ(t[1].task_path, b.tasks + "/u2.gcode");  // the target existed: pointed at it
  // Where the target exists nothing is overwritten, and the task's former file stays in place too.
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_EQ(t[2].task_path, elsewhere);  // a file outside the folders is never renamed
  EXPECT_TRUE(fs::exists(elsewhere));
  // Only the stem changes; the extension keeps its spelling, so c.MRD becomes u4.MRD.
  EXPECT_EQ(t[3].task_path, b.dir + "/persist/printlist-tasks-1/u4.MRD");
  EXPECT_EQ(t[3].taskType, 1);  // ".mrd" in any case
  EXPECT_EQ(t[4].task_path, slashed);  // an unsafe uid names no file
  EXPECT_EQ(t[0].taskType, 0);
}

// An id the backup or the restore would refuse is never stored, so one bad request
// cannot break every later backup; entries an older version stored can still be
// removed, and then the backup works again.
TEST(PrintListTest, TheApiStoresOnlyIdsTheBackupAndTheRestoreTake) {
  Bench b;
  const std::string job = b.File(b.dir + "/jobs/a.gcode");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"Shelf", "L1", {Bench::T("u1", job)}}));
  // The state after the one good request; every refusal below must leave these bytes as they are.
  const std::string index = Read(b.Index());
  // The last uid gets its length of 3 explicitly, since a string built from the bare literal would
  // end at the NUL and be just "a".
  const std::string bad_uids[] = {"", ".", "..", "../../x", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& uid : bad_uids) {
    const Task t = Bench::T(uid, job);
    struct Case {
      std::string route;
      common::Status status;
    };
    // Covers each route that can store a task. The update of the list puts a good task beside the
    // bad one, so one bad uid must refuse the whole list. The update of a task names a uid that is
    // not stored, so the form of the uid is checked before the lookup.
    for (const Case& c : std::vector<Case>{
             {"create_printlist", b.client.CreatePrintList(PrintList{"x", "L2", {t}})},
             {"update_printlist", b.client.UpdatePrintList(PrintList{"Shelf", "L1", {Bench::T("u1", job), t}})},
             {"add_task", b.client.AddTask("L1", t)},
             {"update_task", b.client.UpdateTask("L1", t)},
         }) {
      ASSERT_FALSE(c.status) << c.route << " took uid " << common::Json(uid).dump();
      EXPECT_NE(c.status.error().Message().find("invalid task uid"), std::string::npos) << c.status.error().Message();
    }
  }
  auto no_id = b.client.CreatePrintList(PrintList{"x", "", {}});
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().Message().find("invalid print list id"), std::string::npos) << no_id.error().Message();
  auto twice = b.client.CreatePrintList(PrintList{"x", "L3", {Bench::T("d", job), Bench::T("d", job)}});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Message().find("duplicate task uid inside print list"), std::string::npos);
  // Compares the whole file, so even a rewrite with other formatting would show.
  EXPECT_EQ(Read(b.Index()), index);
  const std::string archive = b.dir + "/media/printlists.zip";
  // Called on the repository directly, so neither the token nor the print guard plays a part.
  ASSERT_TRUE(BackupAll(b.module->Repository(), archive));
  Bench other;
  // The restore has to take what the backup wrote, into a store that knows nothing of the first
  // one.
  ASSERT_TRUE(LoadAll(other.module->Repository(), archive));

  // An older version's index with both kinds of bad id: the backup refuses it whole,
  // naming the id, until the user deletes them through the API.
  common::Json stored = common::Json::parse(index);
  // Two bad ids are added by hand to an index that is otherwise sound: a task uid inside L1 and,
  // after it, a list with an empty id.
  stored[0]["tasks"].push_back(common::Json(Bench::T("../../x", job)));
  stored.push_back(common::Json(PrintList{"blank", "", {}}));
  std::ofstream(b.Index()) << stored.dump();
  auto refused = BackupAll(b.module->Repository(), archive);
  ASSERT_FALSE(refused);
  // The backup stops at the first bad id it meets; the blank list is named only once this task is
  // gone.
  EXPECT_EQ(refused.error().Message(), "invalid task UID \"../../x\"");
  // Deleting must accept an id that storing refuses, or the user could not get rid of the entry.
  ASSERT_TRUE(b.client.DeleteTask("L1", "../../x"));
  refused = BackupAll(b.module->Repository(), archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid printlist ID \"\"");
  ASSERT_TRUE(b.client.DeletePrintList(""));
  // The same archive path serves again after the refused attempts, and the result must hold up as
  // a complete backup.
  ASSERT_TRUE(BackupAll(b.module->Repository(), archive));
  EXPECT_TRUE(ValidateBackup(archive));
}

TEST(PrintListTest, AMissingFileMarksItsTaskUntilTheUserDeletesIt) {
  Bench b;
  // The upper-case extension is deliberate: the type of the task must not depend on the case, not
  // even while the file is away.
  const std::string usb = b.File(b.dir + "/media/job.GCODE");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L", {Bench::T("u1", usb, 2)}}));
  // Renaming the folder stands for unplugging the drive: the stored path stays the same but leads
  // nowhere.
  fs::rename(b.dir + "/media", b.dir + "/media-away");  // the drive is not mounted yet
  auto away = b.client.GetPrintList("L");
  ASSERT_TRUE(away);
  // The task is only marked and not dropped, since the file may come back with the drive.
  ASSERT_EQ(away->tasks.size(), 1u);
  EXPECT_TRUE(away->tasks[0].missing);
  EXPECT_EQ(away->tasks[0].taskType, 0);  // ".GCODE" stays a G-code job
  // The mark is also written to the index, so it is there for a reader of the file and not only in
  // the answer.
  EXPECT_TRUE(common::Json::parse(Read(b.Index()))[0]["tasks"][0]["missing"].get<bool>());
  fs::rename(b.dir + "/media-away", b.dir + "/media");
  auto back = b.client.GetPrintList("L");
  ASSERT_TRUE(back);
  // The next read after the file is back clears the mark without any action by the user.
  EXPECT_FALSE(back->tasks[0].missing);

  // The counter stops at the quantity.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.client.IncrementCompletedTaskCounter("L", "u1"));
  EXPECT_EQ(b.client.GetTask("L", "u1")->printed_qty, 2);
  ASSERT_TRUE(b.client.DeleteTask("L", "u1"));
  EXPECT_TRUE(b.client.GetPrintList("L")->tasks.empty());
  EXPECT_TRUE(fs::exists(usb));  // deleting a task leaves its file
}

TEST(PrintListTest, DeletingAListRemovesOnlyItsOwnEntryOfTheUploadFolder) {
  Bench b;
  // Named exactly like the list's id, so it is the entry that belongs to the list and must go with
  // it.
  b.File(b.tasks + "/L1");
  // Shares only the beginning of the id; a removal by prefix would take this file along.
  const std::string job = b.File(b.tasks + "/L1.gcode");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L1", {}}));
  // Joined to the upload folder, this id leads to the folder "x" beside it, which is outside what
  // a deletion may touch.
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "../x", {}}));
  fs::create_directories(b.dir + "/x");
  ASSERT_TRUE(b.client.DeletePrintList("L1"));
  EXPECT_FALSE(fs::exists(b.tasks + "/L1"));
  EXPECT_TRUE(fs::exists(job));
  ASSERT_TRUE(b.client.DeletePrintList("../x"));
  // The list is gone from the index, yet the folder its id points to is still there.
  EXPECT_TRUE(fs::exists(b.dir + "/x"));
  EXPECT_TRUE(b.client.GetAllPrintLists()->empty());
}

}  // namespace
}  // namespace varnod::modules::printlist

namespace varnod::modules::printlist {
namespace {

// An archive written by hand: (name, content) in order; a name ending in "/" is a
// directory entry.
std::string MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Nothing is checked here: a test with a bad name gets it into the archive as written, and
  // judging it is left to the code under test.
  int code = 0;
  // Truncating replaces an archive left under the same name, so no old entry can mix with the new
  // ones.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(za, name.c_str(), 0);
      continue;
    }
    // libzip reads the data only in zip_close and then frees it, as the last argument of
    // zip_source_buffer asks, so it needs a malloc copy of its own. The extra byte keeps the
    // pointer non-null for empty content.
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, content.size(), 1), 0);
  }
  // The entries are written to disk here; before this call there is no finished archive to open.
  zip_close(za);
  return path;
}

TEST(PrintListBackupTest, BackupAndRestoreRoundTripByteForByte) {
  Bench b;
  // 100004 bytes, so the copy is tested with more than a few bytes of job data.
  const std::string shared = b.File(b.dir + "/jobs/shared.gcode", std::string(100000, 'x') + "G28\n");
  const std::string own = b.File(b.dir + "/jobs/own.mrdq", "MRDQ\n");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"A", "LA", {Bench::T("a1", shared), Bench::T("a2", own)}}));
  // Another list's task shares the job file under another uid.
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"B", "LB", {Bench::T("b1", shared, 3)}}));
  // Read before the backup, to have the names, uids, quantities and paths that the restored lists
  // are compared with.
  auto before = b.module->Repository().GetAllPrintLists();
  ASSERT_TRUE(before);

  // The folder "backup" does not exist yet, so the backup has to create it.
  const std::string archive = b.dir + "/media/backup/printlists.zip";
  ASSERT_TRUE(BackupAll(b.module->Repository(), archive));
  ASSERT_TRUE(ValidateBackup(archive));

  // Restored into another printer's empty store.
  Bench other;
  // Stands for the folder of an earlier restore, which a successful new one must clear away.
  fs::create_directories(other.dir + "/persist/printlist-tasks-old");
  ASSERT_TRUE(LoadAll(other.module->Repository(), archive));
  auto after = other.client.GetAllPrintLists();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_FALSE(fs::exists(other.dir + "/persist/printlist-tasks-old"));  // the earlier restore is gone
  // Compares position by position, so the order of lists and tasks must survive as well.
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ((*after)[l].name, (*before)[l].name);
    ASSERT_EQ((*after)[l].tasks.size(), (*before)[l].tasks.size());
    for (std::size_t t = 0; t < (*after)[l].tasks.size(); ++t) {
      const Task& was = (*before)[l].tasks[t];
      const Task& now = (*after)[l].tasks[t];
      EXPECT_EQ(now.uid, was.uid);
      EXPECT_EQ(now.print_qty, was.print_qty);
      EXPECT_EQ(Read(now.task_path), Read(was.task_path)) << now.task_path;
      // A restored job is named by its uid and its old extension, so shared.gcode of task a1 comes
      // back as a1.gcode.
      EXPECT_EQ(fs::path(now.task_path).filename().string(), now.uid + fs::path(was.task_path).extension().string());
      // Three steps up from the file: a numbered folder, then "tasks", then the restore folder,
      // since the archive keeps its jobs as tasks/0/u1.gcode.
      EXPECT_TRUE(fs::path(now.task_path).parent_path().parent_path().parent_path().filename().string().starts_with(
          "printlist-tasks-"));
    }
  }
  // The next load moves nothing.
  const std::string index = Read(other.Index());
  // The restored files already bear the names a load would give them, so there is nothing to
  // rename and the index must stay the same to the byte.
  ASSERT_TRUE(other.client.GetAllPrintLists());
  EXPECT_EQ(Read(other.Index()), index);

  // Writing the archive here would replace the very index being backed up, so the destination
  // itself is refused.
  auto live = BackupAll(b.module->Repository(), b.Index());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Message(), "backup destination is the live printlist index");
  auto task = BackupAll(b.module->Repository(), own);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().Message(), "backup destination is a live task");
  // The refusal has to come before the destination is opened for writing, or the job would be
  // lost.
  EXPECT_EQ(Read(own), "MRDQ\n");
}

// A task whose job file is away (its drive not plugged in) is left out, and the backup
// of everything else is written; two tasks of one job file and uid share one entry.
TEST(PrintListBackupTest, AwayJobsAreLeftOutAndASharedJobIsStoredOnce) {
  Bench b;
  // Lies under the media folder so that moving that one folder away takes this job and leaves the
  // other.
  const std::string away = b.File(b.dir + "/media/away.gcode");
  const std::string job = b.File(b.dir + "/jobs/cube.gcode", "G1 X1\n");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"A", "LA", {Bench::T("u1", job), Bench::T("u2", away)}}));
  // The same uid and job file as in the first list but with a quantity of 4, so the tasks share
  // content and not settings.
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"B", "LB", {Bench::T("u1", job, 4)}}));
  fs::rename(b.dir + "/media", b.dir + "/media-away");
  // Makes sure the task really counts as missing before the backup runs.
  ASSERT_TRUE(b.client.GetAllPrintLists()->front().tasks[1].missing);

  const std::string archive = b.dir + "/stick/printlists.zip";
  const common::Status made = BackupAll(b.module->Repository(), archive);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(ValidateBackup(archive));
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  // The names are copied into strings, because the pointers libzip returns end with the archive
  // handle.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
  // Closes the archive without writing, as it was only read.
  zip_discard(za);
  // One job entry stands for both tasks of u1, u2 has none, and the manifest comes after the jobs.
  EXPECT_EQ(names, (std::vector<std::string>{"tasks/0/u1.gcode", "printlist.json"}));

  Bench other;
  ASSERT_TRUE(LoadAll(other.module->Repository(), archive));
  auto lists = other.client.GetAllPrintLists();
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  ASSERT_EQ((*lists)[0].tasks.size(), 1u) << "the away task is not in the backup";
  ASSERT_EQ((*lists)[1].tasks.size(), 1u);
  // Both tasks point at one restored file; the quantity below still belongs to each task alone.
  EXPECT_EQ((*lists)[0].tasks[0].task_path, (*lists)[1].tasks[0].task_path);
  EXPECT_EQ(Read((*lists)[0].tasks[0].task_path), "G1 X1\n");
  EXPECT_EQ((*lists)[1].tasks[0].print_qty, 4);
}

TEST(PrintListBackupTest, ArchivesThatDoNotMatchTheirManifestAreRefused) {
  Bench b;
  // The manifest matches the entry in every respect: the path exists in the archive and its stem
  // u1 is the task's uid. The bad cases below change one thing each.
  const std::string ok = R"([{"name":"n","id":"L","tasks":[{"uid":"u1","task_path":"tasks/0/u1.gcode"}]}])";
  const std::pair<std::string, std::string> task{"tasks/0/u1.gcode", "G28\n"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // An empty want marks an archive that must load. The two good ones come first: the first stores
  // a list and the second, with an empty array, removes it again, so a restore replaces the lists
  // and does not add to them. The bad ones follow and must change nothing.
  const std::vector<Case> cases = {
      {{task, {"printlist.json", ok}}, ""},
      {{{"printlist.json", "[]"}}, ""},
      {{task, {"extra.txt", "x"}, {"printlist.json", ok}}, "archive contains unreferenced files"},
      {{task, {"tasks/", ""}, {"printlist.json", ok}}, "invalid archive entry \"tasks/\""},
      {{{"./tasks/0/u1.gcode", "x"}, {"printlist.json", ok}}, "invalid archive entry \"./tasks/0/u1.gcode\""},
      {{{"tasks//0/u1.gcode", "x"}, {"printlist.json", ok}}, "invalid archive entry \"tasks//0/u1.gcode\""},
      {{{"../evil", "x"}, {"printlist.json", ok}}, "invalid archive entry \"../evil\""},
      {{task}, "missing or oversized printlist manifest"},
      {{{"printlist.json", "null"}}, "printlist manifest must be an array"},
      {{{"printlist.json", R"([{"id":""}])"}}, "invalid or duplicate printlist ID"},
      {{{"printlist.json", R"([{"id":"a"},{"id":"a"}])"}}, "invalid or duplicate printlist ID"},
      {{task, {"printlist.json", R"([{"id":"L","tasks":[{"uid":"a/b","task_path":"tasks/0/u1.gcode"}]}])"}},
       "invalid or duplicate task UID"},
      {{task, {"printlist.json", R"([{"id":"L","tasks":[{"uid":"u1","task_path":"/etc/passwd"}]}])"}},
       "missing task \"/etc/passwd\""},
      {{task, {"printlist.json", R"([{"id":"L","tasks":[{"uid":"u2","task_path":"tasks/0/u1.gcode"}]}])"}},
       "task filename does not match its UID"},
  };
  // Gives each archive a file name of its own, a0.zip, a1.zip and so on.
  int n = 0;
  fs::create_directories(b.dir + "/media");
  for (const Case& c : cases) {
    const std::string path = MakeArchive(b.dir + "/media/a" + std::to_string(n++) + ".zip", c.entries);
    // Check and restore must give the same verdict with the same words, so a backup that passes
    // the check is not refused later by the restore.
    auto checked = ValidateBackup(path);
    auto loaded = LoadAll(b.module->Repository(), path);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
      EXPECT_TRUE(loaded) << loaded.error().Message();
      continue;
    }
    ASSERT_FALSE(checked) << c.want;
    EXPECT_EQ(checked.error().Message(), c.want);
    ASSERT_FALSE(loaded) << c.want;
    EXPECT_EQ(loaded.error().Message(), c.want);
  }
  // The last good archive ("[]") left no lists and exactly one restore folder.
  EXPECT_TRUE(b.client.GetAllPrintLists()->empty());
  int folders = 0;
  // The comparison adds 1 for a match and 0 otherwise, so the sum counts the restore folders.
  for (const auto& e : fs::directory_iterator(b.dir + "/persist")) folders += e.path().filename().string().starts_with("printlist-tasks-");
  EXPECT_EQ(folders, 1);

  // Space and reset.
  EXPECT_EQ(*CalculateSpace(b.module->Repository()), static_cast<std::int64_t>(fs::file_size(b.Index())));
  // A folder that no restore made, to show that the reset clears other folders beside the index
  // too.
  fs::create_directories(b.dir + "/persist/merconn-upload");
  ASSERT_TRUE(ResetAll(b.module->Repository()));
  // The reset leaves an index with an empty array and does not delete the file.
  EXPECT_EQ(Read(b.Index()), "[]");
  // Only plain files may remain, so both the restore folder and the upload folder must be gone.
  for (const auto& e : fs::directory_iterator(b.dir + "/persist")) EXPECT_TRUE(e.is_regular_file()) << e.path();
}

TEST(PrintListBackupTest, TheRoutesTakeOnlyTheServersTokenAndPathsOnRemovableMedia) {
  Bench b;
  // Sends the header only for a non-empty token, so one helper covers a missing, a wrong and the
  // right token.
  auto put = [&](const std::string& route, const std::string& path, const std::string& token) {
    requests::Headers headers;
    if (!token.empty()) headers["Token"] = {token};
    return requests::GenericRequest(b.client.port, route, "PUT",
                                    std::optional<common::Json>(common::Json{{"path", path}}), &headers);
  };
  // A missing and a wrong token must get the same refusal, on both routes that take an archive
  // path.
  for (const std::string route : {"/bacukupAll", "/loadAll"}) {
    auto anonymous = put(route, b.dir + "/media/x.zip", "");
    ASSERT_FALSE(anonymous);
    EXPECT_NE(anonymous.error().Message().find("private token required"), std::string::npos);
    auto wrong = put(route, b.dir + "/media/x.zip", "not-the-token");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Message().find("private token required"), std::string::npos);
  }
  // The reset has no body, so it is sent without the helper above.
  auto reset = requests::GenericRequest(b.client.port, "/reset", "POST");
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().Message().find("private token required"), std::string::npos);
  // With the token the print guard answers next (no playback module here: it fails closed).
  auto guarded = put("/bacukupAll", b.dir + "/media/x.zip", "the-private-token");
  // A refusal by the guard and not by the token shows that the token was accepted.
  ASSERT_FALSE(guarded);
  EXPECT_NE(guarded.error().Message().find("Cannot determine whether a print is in progress."), std::string::npos)
      << guarded.error().Message();

  // Archives lie on removable media, with no link on the way.
  const std::string media = b.dir + "/media";
  // Only "sets" exists; the case with new/dir has no folder yet and must still be allowed.
  fs::create_directories(media + "/sets");
  fs::create_symlink(b.dir + "/persist", media + "/link");
  // Here the link is the archive itself, while all the folders above it are real.
  fs::create_symlink(b.Index(), media + "/sets/index.zip");
  const std::vector<std::string> roots{media};
  struct Case {
    std::string path;
    bool allowed;
  };
  // The root itself is refused because an archive must lie below it. The path with ".." begins
  // with the root as text but folds to the persist folder, and the last one is relative.
  for (const Case& c : std::vector<Case>{
           {media + "/sets/a.zip", true},
           {media + "/new/dir/a.zip", true},
           {media, false},
           {b.dir + "/persist/a.zip", false},
           {media + "/../persist/a.zip", false},
           {media + "/link/printlist.json", false},
           {media + "/sets/index.zip", false},
           {"sets/a.zip", false},
       }) {
    // Calls the function directly, because the print guard would stop a request before its path is
    // judged.
    auto where = ArchiveLocation(c.path, roots);
    EXPECT_EQ(where.has_value(), c.allowed) << c.path;
  }
}

}  // namespace
}  // namespace varnod::modules::printlist
