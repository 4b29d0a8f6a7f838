#include "server/modules/printlist/module/printlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/requests/generic_request.h"
#include "server/modules/printlist/api_client/printlist_client.h"

namespace varnod::modules::printlist {
namespace {

namespace fs = std::filesystem;

template <typename T>
common::Status Status(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The module on a private persistent path, with its upload folder beside it.
struct Bench {
  std::string dir;
  std::string tasks;
  std::unique_ptr<PrintListModule> module;
  PrintlistApiClient client;
  Bench() {
    char tmpl[] = "/tmp/printlist-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    tasks = dir + "/printlists";
    fs::create_directories(tasks);
    fs::create_directories(dir + "/persist");
    env::Environment env;
    env.Storage.PersistantPath = dir + "/persist";
    env.Storage.TempPath = dir + "/tmp";
    module = std::make_unique<PrintListModule>(tasks);
    module->Start(0, env);
    client.port = module->Port();
  }
  ~Bench() { fs::remove_all(dir); }
  std::string Index() const { return dir + "/persist/printlist.json"; }
  std::string File(const std::string& path, const std::string& text = "G28\n") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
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

  ASSERT_TRUE(b.client.CreatePrintList(PrintList{}));
  auto dup = b.client.CreatePrintList(PrintList{});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("print list with this id already exists"), std::string::npos);

  PrintList l{"Shelf", "L1", {Bench::T("u1", b.File(b.dir + "/jobs/a.gcode"))}};
  ASSERT_TRUE(b.client.CreatePrintList(l));
  auto got = b.client.GetPrintList("L1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tasks.at(0).name, "a.gcode");  // the name defaults to the file's
  EXPECT_EQ(common::Json::parse(Read(b.Index())).size(), 2u);

  struct Case {
    common::Status status;
    std::string want;
  };
  PrintList twice{"x", "nope", {Bench::T("d", b.dir + "/jobs/a.gcode"), Bench::T("d", b.dir + "/jobs/a.gcode")}};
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
  auto bad = requests::GenericRequest(b.client.port, "/add_task", "PUT", std::optional<common::Json>(common::Json(5)));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid payload"), std::string::npos);
}

TEST(PrintListTest, TaskPathsMustLieUnderTheJobRoots) {
  Bench b;
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L", {}}));
  // Outside every root, relative, or through a link that leaves the roots.
  fs::create_symlink("/etc", b.dir + "/jobs-link");
  for (const std::string& path : {std::string("/etc/hostname"), std::string("jobs/a.gcode"), b.dir + "/jobs-link/hostname",
                                  std::string("/tmp/../etc/hostname")}) {
    auto st = b.client.AddTask("L", Bench::T("u", path));
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().Message().find("task path is not allowed"), std::string::npos) << st.error().Message();
  }
  EXPECT_FALSE(b.client.CreatePrintList(PrintList{"m", "M", {Bench::T("u", "/etc/hostname")}}));
  EXPECT_FALSE(b.client.UpdateTask("L", Bench::T("u", "/etc/hostname")));
  EXPECT_TRUE(b.client.AddTask("L", Bench::T("u", b.File(b.dir + "/jobs/ok.gcode"))));
  EXPECT_TRUE(b.client.AddTask("L", Bench::T("v", b.File(b.tasks + "/up.gcode"))));
}

TEST(PrintListTest, LoadsRenameOnlyInsideThePrintListFolders) {
  Bench b;
  const std::string uploaded = b.File(b.tasks + "/a.gcode");
  const std::string taken = b.File(b.tasks + "/b.gcode");
  b.File(b.tasks + "/u2.gcode", "other");
  const std::string elsewhere = b.File(b.dir + "/usb/job.gcode");
  const std::string restored = b.File(b.dir + "/persist/printlist-tasks-1/c.MRD");
  const std::string slashed = b.File(b.tasks + "/d.gcode");
  PrintList l{"l", "L",
              {Bench::T("u1", uploaded), Bench::T("u2", taken), Bench::T("u3", elsewhere), Bench::T("u4", restored),
               Bench::T("a/b", slashed)}};
  ASSERT_TRUE(b.client.CreatePrintList(l));
  auto got = b.client.GetPrintList("L");
  ASSERT_TRUE(got);
  const auto& t = got->tasks;
  EXPECT_EQ(t[0].task_path, b.tasks + "/u1.gcode");  // moved, the path follows
  EXPECT_TRUE(fs::exists(b.tasks + "/u1.gcode"));
  EXPECT_FALSE(fs::exists(uploaded));
  EXPECT_EQ(t[1].task_path, b.tasks + "/u2.gcode");  // the target existed: pointed at it
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_EQ(t[2].task_path, elsewhere);  // a file outside the folders is never renamed
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(t[3].task_path, b.dir + "/persist/printlist-tasks-1/u4.MRD");
  EXPECT_EQ(t[3].taskType, 1);  // ".mrd" in any case
  EXPECT_EQ(t[4].task_path, slashed);  // an unsafe uid names no file
  EXPECT_EQ(t[0].taskType, 0);
}

TEST(PrintListTest, AMissingFileMarksItsTaskUntilTheUserDeletesIt) {
  Bench b;
  const std::string usb = b.File(b.dir + "/media/job.GCODE");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L", {Bench::T("u1", usb, 2)}}));
  fs::rename(b.dir + "/media", b.dir + "/media-away");  // the drive is not mounted yet
  auto away = b.client.GetPrintList("L");
  ASSERT_TRUE(away);
  ASSERT_EQ(away->tasks.size(), 1u);
  EXPECT_TRUE(away->tasks[0].missing);
  EXPECT_EQ(away->tasks[0].taskType, 0);  // ".GCODE" stays a G-code job
  EXPECT_TRUE(common::Json::parse(Read(b.Index()))[0]["tasks"][0]["missing"].get<bool>());
  fs::rename(b.dir + "/media-away", b.dir + "/media");
  auto back = b.client.GetPrintList("L");
  ASSERT_TRUE(back);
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
  b.File(b.tasks + "/L1");
  const std::string job = b.File(b.tasks + "/L1.gcode");
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "L1", {}}));
  ASSERT_TRUE(b.client.CreatePrintList(PrintList{"l", "../x", {}}));
  fs::create_directories(b.dir + "/x");
  ASSERT_TRUE(b.client.DeletePrintList("L1"));
  EXPECT_FALSE(fs::exists(b.tasks + "/L1"));
  EXPECT_TRUE(fs::exists(job));
  ASSERT_TRUE(b.client.DeletePrintList("../x"));
  EXPECT_TRUE(fs::exists(b.dir + "/x"));
  EXPECT_TRUE(b.client.GetAllPrintLists()->empty());
}

}  // namespace
}  // namespace varnod::modules::printlist
