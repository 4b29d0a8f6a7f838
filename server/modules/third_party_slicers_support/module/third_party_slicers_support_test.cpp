#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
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
  // `prepare` is given the jobs folder before the module starts.
  explicit Bench(bool keyFromSettings = false, const std::function<void(const std::string&)>& prepare = {}) {
    char tmpl[] = "/tmp/tpss-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env::Environment env;
    env.Storage.PersistantPath = dir + "/persist";
    env.Storage.CompatStoragePath = dir + "/storage";
    fs::create_directories(env.Storage.PersistantPath);
    if (prepare) {
      fs::create_directories(dir + "/storage/printlists");
      prepare(dir + "/storage/printlists");
    }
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
  // Switched off, nothing answers at all: the connection closes.
  b.enabled = false;
  auto off = http.Get("/api/version", {{"X-Api-Key", "k3y"}});
  EXPECT_FALSE(off) << off->status;
  auto up = b.Upload("a.gcode", "G28\n");
  EXPECT_FALSE(up) << up->status;
  EXPECT_TRUE(b.All().empty());
  EXPECT_EQ(b.Jobs(), 0u);
}

// A socket that sends what a test writes and reads what comes back, for requests that
// no HTTP client would send (a head whose body never follows).
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { Close(); }
  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The head of the reply, or "closed" when the peer closed without one, or "timeout".
  std::string Answer() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got.empty() ? "timeout" : got;
      if (n <= 0) return got.empty() ? "closed" : got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::size_t FilesIn(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

// Nothing of a refused upload reaches the disk: the switch, the key and the room are
// judged from the head, and the answer comes while the body has not been sent.
TEST(ThirdPartyUploadTest, UploadsAreRefusedFromTheirHeadBeforeAByteIsStored) {
  Bench b;
  const auto head = [](const std::string& key, const std::string& length) {
    return "POST /api/files/local HTTP/1.1\r\nHost: printer\r\nX-Api-Key: " + key +
           "\r\nContent-Type: multipart/form-data; boundary=zz\r\n" + length + "\r\n";
  };
  const auto length = [](std::uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::uint64_t room = 8ull << 30;
  struct Case {
    std::string name;
    bool enabled;
    std::uint64_t free;
    std::string request;
    std::string answer;
  } cases[] = {
      {"switched off", false, room, head("k3y", length(kMaxUpload)), "closed"},
      {"wrong key", true, room, head("nope", length(kMaxUpload)), "HTTP/1.1 401 Unauthorized"},
      {"no declared length", true, room, head("k3y", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 411 Length Required"},
      {"past the room", true, 1ull << 30, head("k3y", length((1ull << 30) - kReserve + 1)),
       "HTTP/1.1 500 Internal Server Error"},
      {"past the cap", true, room, head("k3y", length(kMaxUpload + 1)), "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    b.enabled = c.enabled;
    b.free = c.free;
    Raw raw(b.module->Port());
    ASSERT_TRUE(raw.Send(c.request)) << c.name;
    EXPECT_EQ(raw.Answer(), c.answer) << c.name;
    EXPECT_EQ(FilesIn(b.module->JobsDir()), 0u) << c.name;
  }
  EXPECT_TRUE(b.All().empty());

  // An accepted body that stops half-way: its temporary goes with the connection.
  b.enabled = true;
  b.free = room;
  Raw cut(b.module->Port());
  ASSERT_TRUE(cut.Send(head("k3y", length(kMaxUpload)) + "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.gcode\"\r\n\r\n" +
                       std::string(1u << 20, 'G')));
  const auto wait_for = [&](std::size_t files) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FilesIn(b.module->JobsDir()) != files && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FilesIn(b.module->JobsDir());
  };
  ASSERT_EQ(wait_for(1), 1u);
  cut.Close();
  EXPECT_EQ(wait_for(0), 0u);
  EXPECT_EQ(b.Jobs(), 0u);
}

// What a killed server was receiving is gone at the next start; the jobs and other
// files of the folder stay.
TEST(ThirdPartyUploadTest, StartRemovesTheUploadsAKilledServerLeft) {
  std::string folder;
  Bench b(false, [&](const std::string& jobs) {
    folder = jobs;
    for (const std::string& name : {common::TemporaryName(webengine::kSpoolName), common::TemporaryName(webengine::kSpoolName),
                                    std::string(".upload-Ab12Cd"),  // as older versions named them
                                    std::string("kept.gcode"), common::TemporaryName("kept.gcode")}) {
      std::ofstream(jobs + "/" + name) << "G28\n";
    }
  });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(common::IsTemporaryName(left[0]) && left[0].ends_with("-kept.gcode")) << left[0];
  EXPECT_EQ(left[1], "kept.gcode");
}

// A print-list client whose update never comes back: the server is killed while it
// waits, between storing the job and its list holding it.
class StuckLists : public PrintListClient {
 public:
  explicit StuckLists(int ready_fd) : ready_fd_(ready_fd) {}
  common::Status CreatePrintList(const printlist::PrintList&) override { return common::Ok(); }
  common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() override {
    return std::vector<printlist::PrintList>{{kListName, "uploads", {}}};
  }
  common::Status UpdatePrintList(const printlist::PrintList&) override {
    (void)!::write(ready_fd_, "u", 1);
    for (;;) ::pause();
  }

 private:
  int ready_fd_;
};

// A server killed while the print list took in an upload leaves a job no list refers to;
// the next start removes it. A job that made it into a list stays, and so does every
// other file of the folder, the slicer link's older jobs with names like ours included.
TEST(ThirdPartyUploadTest, StartRemovesAJobAKillLeftOutOfItsList) {
  char tmpl[] = "/tmp/tpss-kill-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  env::Environment env;
  env.Storage.PersistantPath = root + "/persist";
  env.Storage.CompatStoragePath = root + "/storage";
  fs::create_directories(env.Storage.PersistantPath);
  const std::string jobs = root + "/storage/printlists";
  // Two uploads, each killed while its list is being updated.
  std::vector<std::string> orphans;
  for (int round = 0; round < 2; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      Options o;
      o.printLists = std::make_shared<StuckLists>(ready[1]);
      o.isEnabled = []() -> common::Result<bool> { return true; };
      o.apiKey = [] { return std::string("k3y"); };
      o.freeSpace = [](const std::string&) -> common::Result<std::uint64_t> { return 1ull << 40; };
      ThirdPartySlicersSupportModule module(o);
      module.Start(0, env);
      webengine::MultipartFile part;
      part.filename = "cut.gcode";
      part.data = "G28\n";
      (void)module.saveUpload(part);
      ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);  // the job is stored, its list not yet updated
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const auto& e : fs::directory_iterator(jobs)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".gcode") &&
          std::find(orphans.begin(), orphans.end(), e.path().string()) == orphans.end()) {
        orphans.push_back(e.path().string());
      }
    }
  }
  ASSERT_EQ(orphans.size(), 2u);
  // The second update had gone through before its kill: the list refers to that job.
  const std::string listed = orphans[1];
  const std::string uid = fs::path(listed).stem().string();
  const std::string unmarked = jobs + "/0f3a6c2e-6b1d-4c51-9c1e-4d2b7a9e8f10.gcode";  // no marker: not ours to judge
  std::ofstream(unmarked) << "G28\n";
  printlist::PrintListModule lists{""};
  lists.Start(0, env);
  ASSERT_TRUE(printlist::PrintlistApiClient{lists.Port()}.CreatePrintList(
      {kListName, "uploads", {{uid, "cut.gcode", listed, 0, 1, 0}}}));

  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(jobs)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = left();
  Options o;
  o.isEnabled = []() -> common::Result<bool> { return true; };
  o.apiKey = [] { return std::string("k3y"); };
  {
    // Print lists that cannot be read decide nothing: everything waits for a start that
    // can read them.
    auto unreadable = std::make_shared<Lists>(0);
    o.printLists = unreadable;
    ThirdPartySlicersSupportModule module(o);
    module.Start(0, env);
    EXPECT_EQ(left(), before);
  }
  o.printLists = std::make_shared<Lists>(lists.Port());
  ThirdPartySlicersSupportModule module(o);
  module.Start(0, env);
  std::vector<std::string> want{unmarked, listed};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left(), want);
  fs::remove_all(root);
}

// From now on the calling process dies at its first rename, as a kill -9 between a
// save's write and its publication leaves it. False when the system cannot filter
// calls (an emulator).
bool DieAtTheNextRename() {
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const long nr : {
#ifdef __NR_rename
           static_cast<long>(__NR_rename),
#endif
#ifdef __NR_renameat2
           static_cast<long>(__NR_renameat2),
#endif
           static_cast<long>(__NR_renameat)}) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A server killed between writing an upload's marker and renaming it into place leaves
// the marker's temporary, empty; the next start removes it. A marker that was published
// stays with its job while the print lists cannot say whether a list holds the job.
TEST(ThirdPartyUploadTest, StartRemovesTheMarkerAKillLeftUnpublished) {
  char tmpl[] = "/tmp/tpss-marker-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  env::Environment env;
  env.Storage.PersistantPath = root + "/persist";
  env.Storage.CompatStoragePath = root + "/storage";
  fs::create_directories(env.Storage.PersistantPath);
  const std::string jobs = root + "/storage/printlists";
  Options o;
  o.isEnabled = []() -> common::Result<bool> { return true; };
  o.apiKey = [] { return std::string("k3y"); };
  o.freeSpace = [](const std::string&) -> common::Result<std::uint64_t> { return 1ull << 40; };

  constexpr int kNoFilter = 3;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    o.printLists = std::make_shared<StuckLists>(-1);
    ThirdPartySlicersSupportModule module(o);
    module.Start(0, env);
    if (!DieAtTheNextRename()) ::_exit(kNoFilter);
    webengine::MultipartFile part;
    part.filename = "cut.gcode";
    part.data = "G28\n";
    (void)module.saveUpload(part);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no system call filter here";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "the upload was not cut at its rename: " << status;

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(jobs)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << "the kill came before the marker's rename, and before the job";
  const std::optional<std::string_view> final_name = common::TemporaryFinalName(left[0]);
  ASSERT_TRUE(final_name && final_name->starts_with(kPendingPrefix)) << left[0];
  EXPECT_EQ(fs::file_size(jobs + "/" + left[0]), 0u);

  const std::string uid = "0f3a6c2e-6b1d-4c51-9c1e-4d2b7a9e8f10";
  const std::string marker = jobs + "/" + kPendingPrefix + uid, job = jobs + "/" + uid + ".gcode";
  std::ofstream(marker).flush();
  std::ofstream(job) << "G28\n";
  const std::string other = jobs + "/" + common::TemporaryName("list.mpl");  // another saver's, not ours
  std::ofstream(other) << "x";
  o.printLists = std::make_shared<Lists>(0);  // print lists that cannot be read
  {
    ThirdPartySlicersSupportModule module(o);
    module.Start(0, env);
  }
  left.clear();
  for (const auto& e : fs::directory_iterator(jobs)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{marker, other, job};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  fs::remove_all(root);
}

// The module's folders are handed to what uses them; the process environment, which
// every other thread reads, is left alone.
TEST(ThirdPartyUploadTest, StartLeavesTheProcessEnvironmentAlone) {
  const char* before = std::getenv("TMPDIR");
  const std::string was = before == nullptr ? "<unset>" : before;
  Bench b;
  const char* after = std::getenv("TMPDIR");
  EXPECT_EQ(after == nullptr ? "<unset>" : std::string(after), was);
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
