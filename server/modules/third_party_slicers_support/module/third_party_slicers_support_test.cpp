#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/printlist/module/printlist.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::third_party_slicers_support {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real print-list module behind a client whose update can be made to fail.
class Lists : public PrintListClient {
 public:
  explicit Lists(int port) : client_{port} {}
  common::Status CreatePrintList(const printlist::PrintList& l) override { return client_.CreatePrintList(l); }
  common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() override { return client_.GetAllPrintLists(); }
  common::Status UpdatePrintList(const printlist::PrintList& l) override {
    if (refuse) return common::Fail(common::kGenericError, "refused");
    return client_.UpdatePrintList(l);
  }
  bool refuse = false;

 private:
  printlist::PrintlistApiClient client_;
};

struct Bench {
  std::string dir;
  printlist::PrintListModule lists{""};
  std::shared_ptr<Lists> client;
  bool enabled = true;
  std::uint64_t free = 1ull << 40;
  std::unique_ptr<ThirdPartySlicersSupportModule> module;
  explicit Bench(bool keyFromSettings = false) {
    char tmpl[] = "/tmp/tpss-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env::Environment env;
    env.Storage.PersistantPath = dir + "/persist";
    env.Storage.CompatStoragePath = dir + "/storage";
    fs::create_directories(env.Storage.PersistantPath);
    lists.Start(0, env);
    client = std::make_shared<Lists>(lists.Port());
    Options o;
    o.printLists = client;
    o.isEnabled = [this]() -> common::Result<bool> { return enabled; };
    if (!keyFromSettings) o.apiKey = [] { return std::string("k3y"); };
    o.freeSpace = [this](const std::string&) -> common::Result<std::uint64_t> { return free; };
    module = std::make_unique<ThirdPartySlicersSupportModule>(o);
    module->Start(0, env);
  }
  ~Bench() { fs::remove_all(dir); }
  httplib::Result Upload(const std::string& filename, const std::string& content, const std::string& key = "k3y",
                         const std::string& field = "file") {
    httplib::Client http("127.0.0.1", module->Port());
    httplib::MultipartFormDataItems items{{field, content, filename, "application/octet-stream"}, {"select", "false", "", ""}};
    return http.Post("/api/files/local", {{"X-Api-Key", key}}, items);
  }
  std::vector<printlist::PrintList> All() { return *client->GetAllPrintLists(); }
  std::size_t Jobs() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(module->JobsDir(), ec)) n += e.path().extension() == ".gcode";
    return n;
  }
};

// Without a key of its own the endpoint takes the one stored in the settings: none
// stored, nobody gets in.
TEST(ThirdPartyUploadTest, TheStoredKeyIsTheOneCompared) {
  Bench b(true);
  ASSERT_TRUE(storage::Initialize(b.dir + "/persist"));
  httplib::Client http("127.0.0.1", b.module->Port());
  const auto status = [&](const std::string& key) {
    auto r = http.Get("/api/version", {{"X-Api-Key", key}});
    return r ? r->status : -1;
  };
  EXPECT_EQ(status(""), 401);
  ASSERT_TRUE(storage::SharedStorage().SetThirdPartySlicersApiKey("s3cret"));
  EXPECT_EQ(status("s3cret"), 200);
  EXPECT_EQ(status("k3y"), 401);
}

TEST(ThirdPartyUploadTest, TheSwitchAndTheKeyGateBothRoutes) {
  Bench b;
  httplib::Client http("127.0.0.1", b.module->Port());
  auto version = http.Get("/api/version", {{"X-Api-Key", "k3y"}});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  const common::Json v = common::Json::parse(version->body);
  EXPECT_EQ(v["api"], "0.1");
  EXPECT_EQ(v["server"], "1.10.3");
  EXPECT_TRUE(v["text"].get<std::string>().ends_with(" 1.10.3"));

  for (const std::string& key : {std::string(""), std::string("k3"), std::string("K3Y")}) {
    auto r = http.Get("/api/version", {{"X-Api-Key", key}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << key;
    auto u = b.Upload("a.gcode", "G28\n", key);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 401);
  }
  b.enabled = false;
  auto off = http.Get("/api/version", {{"X-Api-Key", "k3y"}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 404);
  EXPECT_TRUE(off->body.empty());
  auto up = b.Upload("a.gcode", "G28\n");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 404);
  EXPECT_TRUE(b.All().empty());
  EXPECT_EQ(b.Jobs(), 0u);
}

TEST(ThirdPartyUploadTest, JobsBecomeTheFirstTasksOfTheUploadsList) {
  Bench b;
  auto first = b.Upload("Part.GCODE", "G28\nG1 X10\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = b.Upload("second.gcode", "G28\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  auto lists = b.All();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].name, "Сторонние слайсеры");
  EXPECT_EQ(lists[0].id.size(), 36u);
  ASSERT_EQ(lists[0].tasks.size(), 2u);
  EXPECT_EQ(lists[0].tasks[0].name, "second.gcode");
  const printlist::Task& t = lists[0].tasks[1];
  EXPECT_EQ(t.name, "Part.GCODE");  // the name as sent
  EXPECT_EQ(t.task_path, b.module->JobsDir() + "/" + t.uid + ".gcode");
  EXPECT_EQ(Read(t.task_path), "G28\nG1 X10\n");
  EXPECT_EQ(t.print_qty, 1);
  EXPECT_EQ(t.taskType, 0);
}

TEST(ThirdPartyUploadTest, RefusedUploadsLeaveNoJobBehind) {
  Bench b;
  auto txt = b.Upload("notes.txt", "hello");
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->status, 500);
  ASSERT_EQ(b.All().size(), 1u);  // the list exists all the same
  EXPECT_TRUE(b.All()[0].tasks.empty());

  auto nofile = b.Upload("a.gcode", "G28\n", "k3y", "other");
  ASSERT_TRUE(nofile);
  EXPECT_EQ(nofile->status, 400);

  b.client->refuse = true;
  auto refused = b.Upload("a.gcode", "G28\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  b.client->refuse = false;

  b.free = 1 << 20;  // below the room the storage keeps
  auto full = b.Upload("b.gcode", "G28\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 500);
  // The spooled parts go when their requests end, which may be just after the answer.
  auto spooled = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(b.module->JobsDir())) n += e.is_regular_file();
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (spooled() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(spooled(), 0u);
  EXPECT_EQ(b.Jobs(), 0u);
  EXPECT_TRUE(b.All()[0].tasks.empty());
}

}  // namespace
}  // namespace varnod::modules::third_party_slicers_support
