// The online half against the firmware service stand-in over real TLS: the list and
// its filter, a download streamed and checked, cancelled, refused and installed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/update_manager/api_client/update_manager_client.h"
#include "server/modules/update_manager/module/container.h"
#include "server/modules/update_manager/module/test_support.h"
#include "server/modules/update_manager/module/update_manager.h"
#include "sim/firmware_service/firmware_service.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::modules::update_manager {
namespace {

namespace fs = std::filesystem;
using Json = common::Json;
using namespace std::chrono_literals;
using test_files::FirmwareFile;

// Each test runs a real UpdateManager in this process and talks to it over HTTP, while a simulated
// firmware service, a simulated system manager and three fake modules play its surroundings. SetUp
// starts the surroundings but not the module, so a test can still edit env_ and the service's
// replies before it calls StartModule.
class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart. The same expression is repeated
    // in the initialiser of service_, and the two must stay equal, or the service would use a
    // certificate directory other than the one created here.
    base_ = fs::temp_directory_path() / ("update-online-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "cert");
    // The trailing slash matters, because file names are appended to this string directly, as in
    // TempPath + "online-update.bin".
    env_.Storage.TempPath = (base_ / "tmp/").string();
    // The space and the "-rc1" below are deliberate: the list test expects them to reach the
    // service as "SN+1" and "007.002.000".
    env_.Printer.Serial = "SN 1";
    env_.BuildMetadata.Version = "7.2.0-rc1";
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(manager_.Start());
    dravik_manager::SetDefaultAddressForTesting(manager_.address());
    modules_.Add("gcode-player").POST("/", [](webengine::Context& c) { c.JSON(200, {{"reading_id", ""}}); });
    modules_.Add("led-manager").PUT("/effect", [](webengine::Context& c) { c.Status(200); });
    modules_.Add("meridan-connect").PUT("/updating", [](webengine::Context& c) { c.Status(200); });
  }
  void TearDown() override {
    // The module goes first, while the servers it may still be talking to and the directory it
    // writes to exist.
    module_.reset();
    service_.Stop();
    // The address is set through a free function and not held by the fixture, so it has to be
    // cleared for whatever runs next in this process.
    dravik_manager::SetDefaultAddressForTesting("");
    fs::remove_all(base_);
  }
  // Starts a module from the present env_. An empty ca_file means the service's own CA, so the
  // module trusts the service unless a test passes another file. The printer hooks succeed at once
  // and the sleep hook returns without waiting.
  void StartModule(std::string ca_file = "") {
    UpdateManagerOptions o;
    o.online = OnlineSettings{service_.BaseUrl(), ca_file.empty() ? service_.CaFile() : ca_file};
    o.holdPrinter = [] { return common::Ok(); };
    o.releasePrinter = [] { return common::Ok(); };
    o.disableHeaters = [] { return common::Ok(); };
    o.sleep = [](std::chrono::nanoseconds) {};
    module_ = std::make_unique<UpdateManager>(o);
    module_->Start(0, env_);
    // Each start may get another port, so the client has to be pointed at the new one.
    client_.Port = module_->Port();
  }
  // Returns the status with the parsed body, or status 0 with a null Json when no reply came.
  // Unlike client_, it lets a test see the raw status and error envelope.
  std::pair<int, Json> Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = cli.Get(path);
    return r ? std::pair(r->status, Json::parse(r->body)) : std::pair(0, Json());
  }
  // The state once the download has finished.
  DownloadState Finished() {
    // Polls until the module reports that it is not busy. A failed poll is simply tried again.
    // After 30 s the last answer is returned as it is, possibly still busy or default constructed,
    // so callers must check the result.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto state = client_.GetDownload();
      if ((state && !state->busy) || std::chrono::steady_clock::now() > deadline) return state.value_or(DownloadState{});
      std::this_thread::sleep_for(5ms);
    }
  }
  // Puts a firmware on the service and returns the entry a client would choose from the list. The
  // digest goes to the service only. The module still has to fetch its list before it accepts this
  // entry for download.
  RemoteFirmware Offer(const std::string& id, const std::string& version, std::string bytes,
                       std::optional<std::string> digest = std::nullopt) {
    service_.Offer({id, version, "release", std::move(bytes), std::move(digest)});
    return {id, version, "release"};
  }
  std::vector<std::string> TempEntries() {
    std::vector<std::string> out;
    // With the error code, a directory that does not exist gives an empty result instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env_.Storage.TempPath, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path base_;
  env::Environment env_;
  // Built before SetUp runs, when base_ is still empty, which is why the path is spelled out again
  // here.
  sim::firmware_service::FirmwareServiceSim service_{(fs::temp_directory_path() / ("update-online-" + std::to_string(::getpid())) / "cert").string()};
  sim::sysmgr::SystemManagerSim manager_{{}};
  modules::testing::FakeModules modules_;
  std::unique_ptr<UpdateManager> module_;
  UpdateManagerApiClient client_;
};

// The maker's list carries `Id`, `Version` and `CategoryRelease` only; a digest, where a
// list offers one, must at least be one.
TEST_F(OnlineTest, TheListKeepsInstallableVersionsOfTheRunningMajorNewestFirst) {
  service_.SetListBody(Json{{"data", {{"list", {
      {{"Id", "a"}, {"Version", "7.01.002"}, {"CategoryRelease", "beta"}},
      {{"Id", "b"}, {"Version", "7.3.0"}, {"CategoryRelease", "release"}, {"Sha256", std::string(64, 'A')}},
      {{"Id", "c"}, {"Version", "7.1.2"}, {"CategoryRelease", "release"}},
      {{"Id", "minor16"}, {"Version", "7.16.0"}},
      {{"Id", "patch256"}, {"Version", "7.0.256"}},
      {{"Id", "two"}, {"Version", "7.1"}},
      {{"Id", "word"}, {"Version", "7.a.1"}},
      {{"Id", ""}, {"Version", "7.9.9"}},
      {{"Id", "six"}, {"Version", "6.9.9"}},
      {{"Id", "eight"}, {"Version", "8.0.0"}},
      {{"Id", "bad-digest"}, {"Version", "7.9.0"}, {"Sha256", "not a digest"}},
  }}}}}.dump());
  StartModule();
  auto list = client_.ListOnlineFirmware();
  ASSERT_TRUE(list) << list.error().Message();
  // 7.01.002 comes back as 7.1.2 and so ties with "c"; the tie keeps the order of the service's
  // list. The upper-case digest of "b" is accepted, while a minor of 16 and a patch of 256 are
  // left out.
  EXPECT_EQ(*list, (std::vector<RemoteFirmware>{{"b", "7.3.0", "release"}, {"a", "7.1.2", "beta"}, {"c", "7.1.2", "release"}}));
  ASSERT_EQ(service_.Requests().size(), 1u);
  // Each version part is padded to three digits and the suffix is dropped: 7.2.0-rc1 becomes
  // 007.002.000.
  EXPECT_EQ(service_.Requests()[0], "/api/mvc/CustomerFirmwares/List?currentFW=007.002.000&requestSource=PrinterManual&serialNumber=SN+1");

  // The environment is handed over at start, so a new version needs a new module. The service
  // still sends the same list, and having nothing to offer is a 200 with an empty array, not an
  // error.
  module_.reset();
  env_.BuildMetadata.Version = "6.0.0";
  StartModule();
  EXPECT_EQ(Get("/online/firmwares"), std::pair(200, Json::array()));
}

TEST_F(OnlineTest, ListFailures) {
  struct Case {
    const char* name;
    std::string serial, version;
    std::function<void()> service;
    int status;
    // An empty prefix accepts whatever message comes.
    std::string message;  // a prefix
  };
  // The cases share one service and their order matters: a body, status or redirect set by one
  // stays for the next. That is why the redirect case first puts the status back to 200.
  const std::vector<Case> cases = {
      {"blank serial", "  ", "7.2.0", [] {}, 409, kNoSerial},
      {"unset serial", "set_serial_num", "7.2.0", [] {}, 409, kNoSerial},
      {"two numbers", "SN", "7.2", [] {}, 500, R"(Не удалось определить текущую версию ПО: "7.2")"},
      {"no data", "SN", "7.2.0+build", [this] { service_.SetListBody(R"({"Data":null})"); }, 500, kNoFirmwareList},
      {"not json", "SN", "7.2.0", [this] { service_.SetListBody("<html>"); }, 500, ""},
      {"status", "SN", "7.2.0", [this] { service_.SetStatus(503); }, 500, "firmware server returned HTTP 503"},
      {"http redirect", "SN", "7.2.0", [this] {
         service_.SetStatus(200);
         service_.SetRedirect("http://127.0.0.1:1");
       }, 500, "invalid firmware redirect"},
      {"endless redirect", "SN", "7.2.0", [this] { service_.SetRedirect("https://127.0.0.1:" + std::to_string(service_.port())); }, 500,
       "invalid firmware redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up over all cases, so a case that must not reach the service is checked
    // against the count from just before it.
    const std::size_t before = service_.Requests().size();
    c.service();
    env_.Printer.Serial = c.serial;
    env_.BuildMetadata.Version = c.version;
    module_.reset();
    StartModule();
    auto [status, envelope] = Get("/online/firmwares");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(envelope["message"].get<std::string>().rfind(c.message, 0), 0u) << envelope;
    if (c.status == 409 || c.message.starts_with("Не удалось")) {
      EXPECT_EQ(service_.Requests().size(), before) << "the service was not asked";
    }
  }
  // The three cases with a bad body or status make one request each, the redirect to plain http
  // makes one and is not followed, and the endless redirect stops at ten.
  EXPECT_EQ(service_.Requests().size(), 3u + 1u + 10u) << "a redirect is followed while fewer than ten requests were made";

  // A service whose certificate the printer does not trust is not talked to.
  service_.SetRedirect(std::nullopt);
  module_.reset();
  // The temporary stream closes at the end of this statement, so the empty file exists before the
  // module is given its path.
  std::ofstream(base_ / "other-ca.pem") << "";
  StartModule((base_ / "other-ca.pem").string());
  EXPECT_EQ(Get("/online/firmwares").first, 500);
}

TEST_F(OnlineTest, AnEmptySlotOfTheListIsDropped) {
  // The keys are capitalised here and lower case in the filter test, so both spellings have to be
  // read. The null entry must not spoil the valid one after it.
  service_.SetListBody(Json{{"Data", {{"List", {nullptr, {{"Id", "c"}, {"Version", "7.1.2"}, {"CategoryRelease", "release"}}}}}}}.dump());
  StartModule();
  auto list = client_.ListOnlineFirmware();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<RemoteFirmware>{{"c", "7.1.2", "release"}}));
}

TEST_F(OnlineTest, AListThatTricklesIsCutAtItsTimeLimit) {
  // A service that sends its reply a byte at a time for 15 s.
  httplib::SSLServer slow((base_ / "cert/cert.pem").c_str(), (base_ / "cert/key.pem").c_str());
  // Both atomics are shared between the server's threads and the test's own.
  std::atomic<int> pieces{0};
  std::atomic<bool> stop{false};
  slow.Get(R"(/api/mvc/CustomerFirmwares/List.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // 300 pieces at 50 ms each make the 15 s, unless the test sets stop earlier.
      if (stop || pieces >= 300) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(50ms);
      ++pieces;
      return sink.write(" ", 1);
    });
  });
  // Binding before the thread starts makes the port known here; the loop below then waits until
  // the server really runs, so that neither the request nor the later stop comes too early.
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { slow.listen_after_bind(); });
  while (!slow.is_running()) std::this_thread::sleep_for(1ms);

  // The options are built by hand because the address and the time limit differ from those of
  // StartModule. The port of client_ is not set on this path, so the test uses Get.
  UpdateManagerOptions o;
  o.online = OnlineSettings{"https://127.0.0.1:" + std::to_string(port) + "/api/mvc/CustomerFirmwares", service_.CaFile()};
  o.listTimeLimit = 1s;
  module_ = std::make_unique<UpdateManager>(o);
  module_->Start(0, env_);
  auto [status, envelope] = Get("/online/firmwares");
  // Read before the server is told to stop. A limit of 1 s at 50 ms a piece allows about 20
  // pieces, so the bound of 150 below leaves room for a slow machine and is still half of the full
  // reply.
  const int sent = pieces;
  stop = true;
  slow.stop();
  // The thread uses locals of this test and must be joined before they go; destroying a joinable
  // thread would end the process. No ASSERT may therefore return early between its start and this
  // line.
  serving.join();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(envelope["message"], "time limit exceeded");
  // Cut soon after its limit, not when the service is done.
  EXPECT_LT(sent, 150);
}

TEST_F(OnlineTest, ADownloadIsCheckedKeptAndInstalled) {
  const std::string bytes = FirmwareFile(7, 2, 1, 300'000);
  const RemoteFirmware chosen = Offer("fw-721", "7.2.1", bytes);
  StartModule();
  // The comparison is exact, so an idle state must carry no firmware or error key.
  EXPECT_EQ(Get("/online/download").second, (Json{{"busy", false}, {"downloaded", 0}, {"total", 0}}));
  // Holds the same values as the entry accepted further down, so the refusal can only come from
  // the list not having been fetched yet.
  const RemoteFirmware unlisted = {"fw-721", "7.2.1", "release"};
  auto [refused, envelope] = [&] {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = cli.Post("/online/download", Json(unlisted).dump(), "application/json");
    return std::pair(r->status, Json::parse(r->body));
  }();
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(envelope["message"], kNotInList) << "a download needs the list of this process";

  ASSERT_TRUE(client_.ListOnlineFirmware());
  ASSERT_TRUE(client_.DownloadFirmware(chosen));
  const DownloadState done = Finished();
  ASSERT_TRUE(done.firmware) << done.error;
  const std::string path = env_.Storage.TempPath + "online-update.bin";
  EXPECT_EQ(done.firmware->path, path);
  EXPECT_EQ(done.firmware->sha256, *firmwareDigest(path));
  EXPECT_EQ(done.downloaded, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(done.total, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(SoftwareVersion(done.firmware->header.SW), "7.2.1");
  EXPECT_EQ(TempEntries(), std::vector<std::string>{"online-update.bin"});
  EXPECT_EQ(service_.Requests().back(), "/api/mvc/CustomerFirmwares/Download?id=fw-721");

  // Changed after the download: refused; as downloaded: installed from that file.
  {
    std::string altered = bytes;
    // One flipped bit leaves the size as it was, so comparing sizes would not notice the change.
    altered[100] ^= 1;
    test_files::WriteBytes(path, altered);
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = cli.Post("/update", Json(*done.firmware).dump(), "application/json");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(Json::parse(r->body)["message"], kFirmwareChanged);
    test_files::WriteBytes(path, bytes);
  }
  ASSERT_TRUE(client_.StartUpdate(*done.firmware));
  const auto installs = manager_.Requests("update software");
  // Just one request: the refused update never got as far as the system manager, and the refusal
  // did not stop the later one.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].request["filepath"], path);
  EXPECT_EQ(installs[0].file_sha256, done.firmware->sha256);
}

TEST_F(OnlineTest, ABadDownloadLeavesNothingBehind) {
  std::string not_zip = BuildContainer({0, 3, 2, 14, 0x7201, 1, 0, 0}, std::string(5000, 'x'));
  std::string crc_bad = FirmwareFile(7, 2, 1);
  crc_bad[crc_bad.size() / 2] ^= 0x10;  // inside the compressed data
  struct Case {
    const char* name;
    std::string version, bytes;
    std::optional<std::string> digest;
    // Without a value the service declares no special length; -1 stands for a reply without a
    // length, and 2147483649 is one byte over 2 GiB.
    std::optional<std::int64_t> declared;
    std::string error;  // a prefix
  };
  // In the first case the list says 7.2.2 while the file is built as 7.2.1. The digest of 64 zeros
  // has a valid form, so it passes the list filter and fails only against the downloaded bytes.
  const std::vector<Case> cases = {
      {"other version", "7.2.2", FirmwareFile(7, 2, 1), std::nullopt, std::nullopt,
       "downloaded firmware header does not match selected version or file size"},
      {"digest", "7.2.1", FirmwareFile(7, 2, 1), std::string(64, '0'), std::nullopt,
       "firmware digest does not match the one the server published"},
      {"not an archive", "7.2.1", not_zip, std::nullopt, std::nullopt, "invalid firmware archive: "},
      {"no full CRC", "7.2.1", FirmwareFile(7, 2, 1, 1000, 3), std::nullopt, std::nullopt,
       "firmware container must include a full CRC"},
      {"CRC", "7.2.1", crc_bad, std::nullopt, std::nullopt, "firmware CRC mismatch"},
      {"declared too long", "7.2.1", FirmwareFile(7, 2, 1), std::nullopt, std::int64_t{2147483649}, "firmware exceeds 2 GiB"},
      {"no length declared", "7.2.1", FirmwareFile(7, 2, 1, 200'000), std::nullopt, std::int64_t{-1}, ""},
  };
  StartModule();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, so a case without a value also clears what the one before it declared.
    service_.SetDeclaredLength(c.declared);
    const RemoteFirmware chosen = Offer("id" + std::to_string(n++), c.version, c.bytes, c.digest);
    ASSERT_TRUE(client_.ListOnlineFirmware());
    // Starting succeeds even for a bad file; the failure shows up only in the state that Finished
    // polls.
    ASSERT_TRUE(client_.DownloadFirmware(chosen));
    const DownloadState done = Finished();
    EXPECT_FALSE(done.busy);
    if (c.error.empty()) {
      EXPECT_TRUE(done.firmware) << done.error;
      EXPECT_EQ(done.total, -1);
      // This case succeeds and keeps its file, which has to go before the check for an empty
      // directory that all cases share.
      fs::remove(env_.Storage.TempPath + "online-update.bin");
    } else {
      EXPECT_FALSE(done.firmware);
      EXPECT_EQ(done.error.rfind(c.error, 0), 0u) << done.error;
    }
    EXPECT_TRUE(TempEntries().empty()) << "no temporary file and no online-update.bin";
  }
}

TEST_F(OnlineTest, ARunningDownloadCanBeCancelledAndExcludesAnUpdate) {
  const RemoteFirmware chosen = Offer("big", "7.2.1", FirmwareFile(7, 2, 1, 400'000));
  // Holds the transfer back so that the download is still running during the checks below.
  service_.SetStall(true);
  StartModule();
  EXPECT_EQ(Get("/online/download").first, 200);
  ASSERT_TRUE(client_.CancelDownload()) << "nothing runs: nothing happens";
  ASSERT_TRUE(client_.ListOnlineFirmware());
  ASSERT_TRUE(client_.DownloadFirmware(chosen));
  // Waits for the first bytes, so that the refusals and the cancel meet a download under way.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client_.GetDownload()->downloaded == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

  {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto again = cli.Post("/online/download", Json(chosen).dump(), "application/json");
    EXPECT_EQ(again->status, 409);
    // The path names no firmware, yet the answer is kBusy, so the running download is noticed
    // before the file matters.
    auto update = cli.Post("/update", Json(Firmware{"", "/x", {}}).dump(), "application/json");
    EXPECT_EQ(update->status, 409);
    EXPECT_EQ(Json::parse(update->body)["message"], kBusy);
  }
  // More bytes may arrive between this reading and the cancel, hence the "at least" comparison
  // below.
  const std::int64_t reached = client_.GetDownload()->downloaded;
  ASSERT_TRUE(client_.CancelDownload());
  // Comes before Release on purpose: the cancel has to end the download while the service is still
  // stalling.
  const DownloadState done = Finished();
  service_.Release();
  EXPECT_FALSE(done.busy);
  EXPECT_EQ(done.error, "download cancelled");
  EXPECT_GE(done.downloaded, reached);
  EXPECT_GT(done.total, 0);
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
}  // namespace varnod::modules::update_manager
