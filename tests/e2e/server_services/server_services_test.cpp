// The settings, storage access, backup, update and mileage modules in the real printer
// server, booted in a world of its own: the stand-in board, a USB drive the kernel's
// tables describe, the system manager and the firmware service stand-ins, and the
// modules not built yet (slicer link, bed heat manager, print lists) standing in on
// their own ports; the print playback, material and speed profile modules are the real
// ones. The motion host is the test's own socket: these modules need only that it
// answers, and a print played into it takes no time.
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/backup_manager/api_client/backup_manager_client.h"
#include "server/modules/mileage/api_client/mileage_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/update_manager/api_client/update_manager_client.h"
#include "server/modules/update_manager/module/container.h"
#include "server/modules/update_manager/module/test_support.h"
#include "server/modules/update_manager/module/update_manager.h"
#include "sim/bootloader/simboot.h"
#include "sim/firmware_service/firmware_service.h"
#include "sim/sysmgr/simsysmgr.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

namespace fs = std::filesystem;
using Json = common::Json;
using namespace std::chrono_literals;
using namespace varnod::modules;

constexpr char kLog[] = "/tmp/dravserver.log";
using e2e::kBoardDir;
constexpr char kDrive[] = "/media/usb";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kPlayer = 28715, kMileage = 28716, kMaterials = 28724, kSpeedProfiles = 28725, kSettings = 28728,
              kPrintlists = 28729, kBackup = 28730, kUpdate = 28731, kMerconn = 28732, kStorageAccess = 28733,
              kTableHeat = 28734;
// The server's own modules these tests talk to, by port and name.
const std::pair<int, const char*> kRealModules[] = {
    {kPlayer, "gcode-player"}, {kMileage, "mileage"}, {kMaterials, "material-profiles"},
    {kSpeedProfiles, "speed-profiles"},
    {kSettings, "settings"}, {kBackup, "backup-manager"},       {kUpdate, "update-manager"},
    {kStorageAccess, "storage-access"},
};

std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60s);
  auto r = method == "GET"  ? cli.Get(path)
           : method == "PUT" ? cli.Put(path, body.dump(), "application/json")
                             : cli.Post(path, body.dump(), "application/json");
  if (!r) return {0, nullptr};
  return {r->status, r->body.empty() ? Json() : Json::parse(r->body, nullptr, false)};
}

// The motion host's end of "/tmp/zelto.sock": ready at once, every request answered (a
// dwell "G4 P<ms>" after that long), every method recorded.
class MotionHost {
 public:
  MotionHost() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, "/tmp/zelto.sock", sizeof a.sun_path - 1);
    ::unlink(a.sun_path);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    accept_ = std::thread([this] { Accept(); });
  }
  ~MotionHost() {
    stop_ = true;
    accept_.join();
    for (auto& t : peers_) t.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool Saw(const std::string& request) {
    for (const auto& r : Requests()) {
      if (r == request) return true;
    }
    return false;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) peers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buf.find('\x03'); end != std::string::npos; end = buf.find('\x03')) {
        const Json req = Json::parse(buf.substr(0, end), nullptr, false);
        buf.erase(0, end + 1);
        if (!req.is_object() || !req.contains("id")) continue;
        const std::string method = req.value("method", "");
        std::string line = method;
        if (req.contains("params") && req["params"].contains("script")) line += " " + req["params"]["script"].get<std::string>();
        {
          std::lock_guard lock(mu_);
          requests_.push_back(line);
        }
        // A dwell takes its time, as on a printer: the job is still printing meanwhile.
        if (const auto at = line.find("G4 P"); at != std::string::npos) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(line.c_str() + at + 4));
          while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Json result = Json::object();
        if (method == "info") result = {{"state", "ready"}, {"state_message", "Printer is ready"}};
        const std::string reply = Json{{"id", req["id"]}, {"result", result}}.dump() + "\x03";
        (void)!::write(c, reply.data(), reply.size());
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> peers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The modules that are not built yet, each on its own port of the module list; the
// server's placeholder for the port then cannot bind it. A port that something else
// holds already fails the test here.
class StandIns {
 public:
  StandIns() {
    Add(kMerconn, [](varnod::webengine::RouteGroup r) {
      r.PUT("/updating", [](varnod::webengine::Context& c) { c.JSON(200, Json::parse(c.Body())); });
    });
    Add(kTableHeat, [](varnod::webengine::RouteGroup r) {
      r.POST("/set_target", [](varnod::webengine::Context& c) { c.Status(200); });
    });
    Add(kPrintlists, [](varnod::webengine::RouteGroup r) {
      r.PUT("/bacukupAll", [](varnod::webengine::Context& c) {
        std::ofstream(Json::parse(c.Body())["path"].get<std::string>(), std::ios::binary)
            << update_manager::test_files::ZipBytes({{"printlist.json", "[]\n"}});
        c.Status(200);
      });
      r.PUT("/loadAll", [](varnod::webengine::Context& c) { c.Status(200); });
    });
  }
  ~StandIns() {
    for (auto& e : engines_) e.engine->Close();
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(int port, const std::function<void(varnod::webengine::RouteGroup)>& routes) {
    auto e = varnod::webengine::NewModuleEngine("stand-in", [] { return true; });
    e.engine->Use([this, port](varnod::webengine::Context& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(std::to_string(port) + " " + c.Method() + " " + c.Path());
    });
    routes(e.docs->Routes());
    ok_ = ok_ && e.engine->Serve("127.0.0.1:" + std::to_string(port)).has_value();
    engines_.push_back(e);
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<varnod::webengine::ModuleEngine> engines_;
  bool ok_ = true;
};

class ServerServices : public ::testing::Test {
 protected:
  static constexpr char kMotionHostProgram[] = "/usr/lib/dravik/zelto/zelto";
  static constexpr char kStartScript[] = "/usr/lib/dravik/zelto/start_mechanic.sh";

  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    static bool world_ready = e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why) &&
                              e2e::AddLoopbackAddress("lo:3", "203.0.113.5", &why) && e2e::MakeUsrWritable(&why) &&
                              e2e::InstallExecutable(kMotionHostProgram, "#!/bin/sh\nexec sleep 3600\n", &why) &&
                              e2e::InstallExecutable(kStartScript, "#!/bin/sh\nexec sleep 3600\n", &why) &&
                              e2e::InstallExecutable("/e2e-bin/ping", "#!/bin/sh\nexit 0\n", &why) && UsbWorld(&why);
    if (!world_ready) GTEST_SKIP() << "no board world: " << why;
    ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);

    auto board = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-7","mileage":10,"print_time":3600,"hwcfg":1})");
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);

    manager_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"127.0.0.1", 7654, ""});
    ASSERT_TRUE(manager_->Start());
    fs::create_directories("/e2e-cert");
    service_ = std::make_unique<sim::firmware_service::FirmwareServiceSim>("/e2e-cert");
    ASSERT_TRUE(service_->Start());
    ::setenv("VARNOD_FIRMWARE_URL", service_->BaseUrl().c_str(), 1);
    ::setenv("VARNOD_FIRMWARE_CA_FILE", service_->CaFile().c_str(), 1);

    fs::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    motion_ = std::make_unique<MotionHost>();
    ASSERT_TRUE(motion_->ok());
    stand_ins_ = std::make_unique<StandIns>();
    ASSERT_TRUE(stand_ins_->ok());
  }
  void TearDown() override {
    if (server_ > 0) ::kill(server_, SIGKILL);
    e2e::ResetWorld();
    stand_ins_.reset();
    motion_.reset();
    ::umount(kDrive);
    if (service_) service_->Stop();
    if (manager_) manager_->Stop();
    if (board_) board_->Stop();
  }

  void StartServer() {
    ::truncate(kLog, 0);
    server_ = e2e::Spawn({e2e::VarnodPath(), "--server"});
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s)) << ReadFile(kLog);
    // Each port the tests call is held by the server's own module, not by a stand-in
    // or anything else that took it first.
    for (const auto& [port, name] : kRealModules) {
      ASSERT_TRUE(WaitFor([port, name] {
        const auto [status, api] = Call(port, "GET", "/docs/openapi.json");
        return status == 200 && api.is_object() && api["info"].value("title", "") == name;
      }, 60s)) << name << " does not answer on " << port << "\n" << ReadFile(kLog);
    }
  }
  // Ends the server and what it started (its crash handler, the motion host), which
  // this process inherits as their subreaper; the files stay.
  void StopServer() {
    for (int round = 0; round < 5; ++round) {
      std::vector<pid_t> kids;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile(entry.path() / "stat");
        int ppid = 0;
        char state = 0;
        const auto close = stat.rfind(')');
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid()) {
          kids.push_back(static_cast<pid_t>(std::stoi(name)));
        }
      }
      if (kids.empty()) break;
      for (pid_t p : kids) ::kill(p, SIGKILL);
      for (pid_t p : kids) e2e::WaitExit(p, 10);
    }
    server_ = -1;
  }

  // The kernel's block-device links for one USB stick partition, sda1, and a media
  // directory of this world's own.
  static bool UsbWorld(std::string* why) { return e2e::FakeUsbStick(why); }

  pid_t server_ = -1;
  std::unique_ptr<sim::bootloader::BootloaderSim> board_;
  std::unique_ptr<sim::sysmgr::SystemManagerSim> manager_;
  std::unique_ptr<sim::firmware_service::FirmwareServiceSim> service_;
  std::unique_ptr<MotionHost> motion_;
  std::unique_ptr<StandIns> stand_ins_;
};

TEST_F(ServerServices, SettingsAreListedValidatedAndApplied) {
  StartServer();
  const settings::SettingsApiClient client{kSettings};
  auto list = client.GetAllSettings();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& group : *list) {
    for (const auto& e : group) ids.push_back(e.ID);
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), "enc_used_0_used_in_frs"), ids.end()) << "the printer's own tools are listed";
  EXPECT_NE(std::find(ids.begin(), ids.end(), "speedmode"), ids.end());
  // The stored brightness went to the system manager when the module started.
  EXPECT_EQ(manager_->Requests("brightness_set").at(0).request["brightness"], 100);

  ASSERT_TRUE(client.ApplySetting("screenBrightness", 64.5));
  EXPECT_EQ(manager_->Requests("brightness_set").back().request["brightness"], 65);
  auto refused = Call(kSettings, "POST", "/apply_setting", {{"Key", "screenBrightness"}, {"Value", 20}});
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second["message"], "value is out of allowed range");
  // The speed mode reaches the real speed-profiles module, which gives its built-ins
  // the mode's travel speed.
  ASSERT_TRUE(client.ApplySetting("speedmode", 2));
  EXPECT_TRUE(WaitFor([] {
    return ReadFile(kLog).find("[speed-profiles] travel speed updated for speed mode 2") != std::string::npos;
  }, 30s)) << ReadFile(kLog);

  // The store as the touchscreen reads it.
  auto dump = storage_access::StorageAccessApiClient{kStorageAccess}.GetDump();
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->at("screenBrightness"), 64.5);
  EXPECT_EQ(dump->at("speedmode"), 2);
}

TEST_F(ServerServices, ABackupIsMadeListedAndRestored) {
  StartServer();
  ASSERT_TRUE(settings::SettingsApiClient{kSettings}.ApplySetting("night_mode_light", true));
  auto [status, made] = Call(kBackup, "POST", "/backup",
                             {{"settings", true}, {"materials", true}, {"printlists", true}, {"path", kDrive}});
  ASSERT_EQ(status, 200) << made;
  ASSERT_EQ(made["files"].size(), 3u);
  const backup_manager::BackupManagerApiClient client{kBackup};
  auto sets = client.ListBackups(kDrive);
  ASSERT_TRUE(sets) << sets.error().Message();
  ASSERT_EQ(sets->size(), 1u);
  const std::string date = (*sets)[0].date;
  EXPECT_TRUE((*sets)[0].settings && (*sets)[0].materials && (*sets)[0].printlists);

  // Somewhere that is not removable media is refused.
  EXPECT_EQ(Call(kBackup, "POST", "/backup", {{"settings", true}, {"path", "/storage/dravserver/elsewhere"}}).first, 403);
  EXPECT_EQ(Call(kBackup, "GET", "/list_backups?path=/etc").first, 403);

  ASSERT_TRUE(settings::SettingsApiClient{kSettings}.ApplySetting("night_mode_light", false));
  const std::string settings_file = std::string(kDrive) + "/storage-" + date + ".bak";
  const std::string good = ReadFile(settings_file);
  std::ofstream(settings_file, std::ios::binary) << good.substr(0, good.size() / 3);
  auto damaged = Call(kBackup, "PUT", "/backup", {{"path", kDrive}, {"date", date}});
  EXPECT_EQ(damaged.first, 400);
  const storage_access::StorageAccessApiClient store{kStorageAccess};
  EXPECT_EQ(store.GetDump()->at("night_mode_light"), false) << "a damaged set changes nothing";

  std::ofstream(settings_file, std::ios::binary) << good;
  auto restored = client.Load(kDrive, date);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->size(), 3u);
  EXPECT_EQ(store.GetDump()->at("night_mode_light"), true);
}

TEST_F(ServerServices, AUsbFirmwareIsCheckedAndInstalledThroughTheSystemManager) {
  const std::string firmware = update_manager::test_files::FirmwareFile(7, 3, 1, 200'000);
  std::string damaged = firmware;
  damaged[damaged.size() / 2] ^= 0x20;
  update_manager::test_files::WriteBytes(std::string(kDrive) + "/kplatform.bin", damaged);
  StartServer();
  const update_manager::UpdateManagerApiClient client{kUpdate};
  auto found = client.GetFirmware();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->path, std::string(kDrive) + "/kplatform.bin");
  auto refused = Call(kUpdate, "POST", "/update", Json(*found));
  EXPECT_EQ(refused.first, 422);
  EXPECT_TRUE(manager_->Requests("update software").empty());

  update_manager::test_files::WriteBytes(std::string(kDrive) + "/kplatform.bin", firmware);
  found = client.GetFirmware();
  ASSERT_TRUE(found);
  ASSERT_TRUE(client.StartUpdate(*found));
  const auto installs = manager_->Requests("update software");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].request["filepath"], "/tmp/dravserver/usb-update.bin") << "the checked internal copy";
  EXPECT_EQ(installs[0].file_sha256, *update_manager::firmwareDigest(std::string(kDrive) + "/kplatform.bin"));
  EXPECT_EQ(ReadFile("/tmp/dravserver/usb-update.bin"), firmware);
  EXPECT_TRUE(motion_->Saw("gcode/script TURN_OFF_HEATERS")) << "heaters off before the hand-over";
  EXPECT_TRUE(motion_->Saw("dravled/set_fx"));
  const auto calls = stand_ins_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(kMerconn) + " PUT /updating"), calls.end());
  EXPECT_EQ(Call(kUpdate, "POST", "/update", Json(*found)).first, 409) << "one installation per run of the services";
}

// While a procedure holds the printer (its G-code queue) an update is refused with 409,
// before the light turns the update's colour or the slicer link is told; it used to
// answer 500 with the 409 inside and leave the light blue. Once the procedure has ended
// the update goes through.
TEST_F(ServerServices, AnUpdateDuringAProcedureIsRefusedBeforeTheLightIsTouched) {
  const std::string firmware = update_manager::test_files::FirmwareFile(7, 3, 1, 2'000);
  update_manager::test_files::WriteBytes(std::string(kDrive) + "/kplatform.bin", firmware);
  StartServer();
  constexpr int kServices = 28720;
  const update_manager::UpdateManagerApiClient client{kUpdate};
  auto found = client.GetFirmware();
  ASSERT_TRUE(found) << found.error().Message();
  const auto started = Call(kServices, "POST", "/start/by-id", Json{{"service_id", "nozzle_heatup"}});
  ASSERT_EQ(started.first, 200) << started.second.dump();
  const auto lights = [&] {
    const auto requests = motion_->Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& r) { return r.starts_with("dravled/set_fx"); });
  };
  const auto light_before = lights();
  const std::size_t calls_before = stand_ins_->Calls().size();

  const auto [status, envelope] = Call(kUpdate, "POST", "/update", Json(*found));
  EXPECT_EQ(status, 409) << envelope.dump();
  EXPECT_EQ(envelope.value("message", ""), "This operation is unavailable while a service procedure is running.");
  EXPECT_EQ(lights(), light_before) << "the light is left as the procedure has it";
  const auto calls = stand_ins_->Calls();
  EXPECT_EQ(std::find(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(),
                      std::to_string(kMerconn) + " PUT /updating"),
            calls.end())
      << "the slicer link is not told";
  EXPECT_TRUE(manager_->Requests("update software").empty());

  // The procedure ends: the update takes the printer.
  const auto form = Call(kServices, "GET", "/full_form");
  ASSERT_EQ(form.first, 200);
  (void)Call(kServices, "POST", "/interact", Json{{"id", "cancel"}, {"updId", form.second.value("id", 0)}});
  ASSERT_TRUE(WaitFor([&] { return Call(kServices, "GET", "/").second.value("status", 0) == 1; }, 30s));
  ASSERT_TRUE(client.StartUpdate(*found));
  EXPECT_EQ(manager_->Requests("update software").size(), 1u);
  EXPECT_GT(lights(), light_before) << "the update's colour";
}

// The build in this tree carries a version below the firmware line the service offers
// (it lists only firmware of the running major version, 7 or later), so the online half
// runs as its own module of this process with a release version, beside the real
// server whose LED manager, USB mounter and system manager it uses.
TEST_F(ServerServices, OnlineFirmwareIsListedDownloadedAndInstalled) {
  const std::string firmware = update_manager::test_files::FirmwareFile(7, 2, 4, 300'000);
  service_->Offer({"fw-724", "7.2.4", "release", firmware, std::nullopt});
  service_->Offer({"fw-800", "8.0.0", "release", firmware, std::nullopt});
  StartServer();
  varnod::env::Environment env = varnod::env::DefaultEnv();
  env.Storage.TempPath = "/tmp/e2e-online/";
  env.Printer.Serial = "E2E-7";
  env.BuildMetadata.Version = "7.1.0";
  update_manager::UpdateManager online;
  online.Start(0, env);
  const update_manager::UpdateManagerApiClient client{online.Port()};
  auto list = client.ListOnlineFirmware();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(*list, (std::vector<update_manager::RemoteFirmware>{{"fw-724", "7.2.4", "release"}}));
  EXPECT_EQ(service_->Requests().at(0), "/api/mvc/CustomerFirmwares/List?currentFW=007.001.000&requestSource=PrinterManual&serialNumber=E2E-7");
  ASSERT_TRUE(client.DownloadFirmware((*list)[0]));
  update_manager::DownloadState state;
  ASSERT_TRUE(WaitFor([&] {
    auto got = client.GetDownload();
    if (!got) return false;
    state = *got;
    return !state.busy;
  }, 60s));
  ASSERT_TRUE(state.firmware) << state.error;
  EXPECT_EQ(ReadFile("/tmp/e2e-online/online-update.bin"), firmware);
  ASSERT_TRUE(client.StartUpdate(*state.firmware));
  EXPECT_EQ(manager_->Requests("update software").back().request["filepath"], "/tmp/e2e-online/online-update.bin");
  EXPECT_EQ(manager_->Requests("update software").back().file_sha256, state.firmware->sha256);
}

TEST_F(ServerServices, MileageIsKeptAcrossRestarts) {
  StartServer();
  const mileage::MileageApiClient client{kMileage};
  auto boot = client.GetMileage();
  ASSERT_TRUE(boot);
  EXPECT_DOUBLE_EQ(boot->filament_meters, 10) << "the board's counters, nothing pending";
  EXPECT_DOUBLE_EQ(boot->print_time_seconds, 3600);

  // A print feeds 2.5 m and dwells past the module's ten-second poll, which counts its
  // filament and printing time, then pauses itself, so that it is still running when it
  // is cancelled (its paused time counts nothing).
  e2e::WriteFile("/storage/jobs/mileage.gcode", "M83\nG1 E2500 F600\nG4 P12000\nPAUSE\nG1 E0.1 F600\n");
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", {{"path", "/storage/jobs/mileage.gcode"}}).first, 200);
  ASSERT_TRUE(WaitFor([&] {
    const auto m = client.GetMileage().value_or(mileage::Mileage{});
    return m.filament_meters > 12 && m.print_time_seconds > 3600;
  }, 60s)) << ReadFile(kLog);
  ASSERT_EQ(Call(kPlayer, "PUT", "/cancel").first, 200);
  ASSERT_TRUE(WaitFor([] { return Call(kPlayer, "POST", "/").second.value("last_exit_reason", 0) == 1; }, 60s))
      << ReadFile(kLog);
  auto counted = client.GetMileage();
  ASSERT_TRUE(counted);
  EXPECT_DOUBLE_EQ(counted->filament_meters, 12.5);
  EXPECT_GT(counted->print_time_seconds, 3600);
  StopServer();

  // The next boot hands the pending amounts to the board: 2.5 m and the whole seconds.
  StartServer();
  const Json added = Json::parse(ReadFile(std::string(kBoardDir) + "/fram_mileage_add.txt"));
  EXPECT_DOUBLE_EQ(added["filament"].get<double>(), 2.5);
  EXPECT_GE(added["time"].get<std::int64_t>(), 1);
  auto after = client.GetMileage();
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->filament_meters, 10, 1e-9) << "this board stand-in does not add; the pending metres were moved";
  EXPECT_LT(after->print_time_seconds - 3600, 1) << "only the fraction of a second stays pending";
  StopServer();

  // The board as it would be after adding them: the lifetime counters hold them now.
  e2e::PutBoardFile("fram_boot.json", Json{{"state", "ok"}, {"serial", "E2E-7"}, {"mileage", 10 + added["filament"].get<double>()},
                             {"print_time", 3600 + added["time"].get<std::int64_t>()}, {"hwcfg", 1}}
                            .dump());
  fs::remove(std::string(kBoardDir) + "/fram_mileage_add.txt");
  StartServer();
  auto kept = client.GetMileage();
  ASSERT_TRUE(kept);
  EXPECT_DOUBLE_EQ(kept->filament_meters, 12.5);
  EXPECT_NEAR(kept->print_time_seconds, counted->print_time_seconds, 1);
  EXPECT_FALSE(fs::exists(std::string(kBoardDir) + "/fram_mileage_add.txt")) << "nothing was pending";
}

}  // namespace
