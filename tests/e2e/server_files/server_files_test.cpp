// The server's file and device modules in the real printer server, in a world of its
// own: files written, read, listed, copied and deleted through the file module; a job
// streamed line by line, lost and found again on a USB drive; the USB drives that the
// mounter detects.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "sim/bootloader/simboot.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

namespace fs = std::filesystem;
using Json = common::Json;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr int kFsRw = 28713, kFsStreamer = 28714, kUsbMounter = 28726, kBuildMetadata = 28727;

bool ServerUp() { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }

std::string Envelope(int code, const std::string& message) {
  return varnod::requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// The status and body of one call to a module of the server.
std::pair<int, std::string> Call(int port, const std::string& method, const std::string& route, const Json& body = {},
                                 const httplib::Headers& headers = {}) {
  httplib::Client cli("127.0.0.1", port);
  auto r = method == "GET"    ? cli.Get(route, headers)
           : method == "POST" ? cli.Post(route, headers, body.dump(), "application/json")
                              : cli.Put(route, headers, body.dump(), "application/json");
  if (!r) return {0, "no reply"};
  return {r->status, r->body};
}

// The answer of a change that succeeded.
const std::pair<int, std::string> kDone{200, ""};

Json Save(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"file", varnod::modules::fs_rw::EncodeBase64(bytes)}};
}

class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why, {ZELTO_PATH, SIM_MCU_PATH})) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }

  // The server on the skip-mechanic route: no board, no motion host, and the testing
  // environment's storage roots under /testing (besides /tmp/).
  void StartServer() {
    std::error_code ec;
    fs::remove_all("/testing", ec);
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
    ASSERT_TRUE(WaitFor(ServerUp)) << ReadFile(kLog);
  }
};

TEST_F(ServerFiles, FileModuleReadsWritesListsCopiesAndDeletes) {
  StartServer();
  EXPECT_EQ(Call(kFsRw, "GET", "/"), std::pair(200, std::string(R"({"status":1,"message":"fs-rw"})")));

  // Save, with the directories made, mode 0644, and read back.
  const std::string job = "/tmp/dravserver/jobs/cube.gcode";
  EXPECT_EQ(Call(kFsRw, "PUT", "/save", Save(job, "G28\nG1 X10\n")), kDone);
  EXPECT_EQ(ReadFile(job), "G28\nG1 X10\n");
  struct stat st {};
  ASSERT_EQ(::stat(job.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Call(kFsRw, "POST", "/fetch", {{"path", job}}), std::pair(200, std::string("G28\nG1 X10\n")));

  auto listing = Call(kFsRw, "POST", "/list", {{"path", "/tmp/dravserver/jobs"}});
  ASSERT_EQ(listing.first, 200);
  const Json entries = Json::parse(listing.second)["content"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "cube.gcode");
  EXPECT_EQ(entries[0]["path"], job);
  EXPECT_EQ(entries[0]["is_file"], true);
  EXPECT_EQ(entries[0]["read_only"], false);

  auto sum = Call(kFsRw, "PUT", "/checksum", {{"path", job}});
  ASSERT_EQ(sum.first, 200);
  EXPECT_EQ(Json::parse(sum.second)["lines_count"], 2);
  EXPECT_EQ(Json::parse(sum.second)["checksum"].get<std::string>().size(), 44u);

  // Unique names, copy, delete.
  auto saved = Call(kFsRw, "PUT", "/save_increment_if_exist", Save(job, "again\n"));
  EXPECT_EQ(saved, std::pair(200, std::string(R"({"path":"/tmp/dravserver/jobs/cube-001.gcode"})")));
  const std::string copy = "/testing/compat/copies/cube.gcode";
  EXPECT_EQ(Call(kFsRw, "PUT", "/copy", {{"source", job}, {"destination", copy}}), kDone);
  EXPECT_EQ(ReadFile(copy), "G28\nG1 X10\n");
  EXPECT_EQ(Call(kFsRw, "PUT", "/delete", {{"path", copy}}), kDone);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Call(kFsRw, "PUT", "/delete", {{"path", copy}}), std::pair(404, Envelope(404, "File not found")));
  EXPECT_EQ(Call(kFsRw, "POST", "/fetch", {{"path", "/storage/x"}}).first, 403) << "not a root of this environment";

  // The read-only base: only a caller with the process's private token may write it.
  const std::string builtin = "/testing/readonly/pla.json";
  EXPECT_EQ(Call(kFsRw, "PUT", "/save", Save(builtin, "{}")), std::pair(403, Envelope(403, "Path " + builtin + " is readonly")));
  EXPECT_EQ(Call(kFsRw, "PUT", "/force_save", Save(builtin, "{}"), {{"Token", "guess"}}),
            std::pair(403, Envelope(403, "Force save forbidden: " + builtin)));
  EXPECT_FALSE(fs::exists(builtin));

  // Links planted under /tmp/ lead nowhere the roots do not allow, nor to the server's own
  // files.
  fs::create_symlink("/etc/hostname", "/tmp/hostname");
  fs::create_symlink("/testing/dravserver/storage.db", "/tmp/settings");
  fs::create_directory_symlink("/etc", "/tmp/etc");
  for (const std::string path : {"/tmp/hostname", "/tmp/settings", "/tmp/etc/hostname", "/etc/hostname"}) {
    EXPECT_EQ(Call(kFsRw, "POST", "/fetch", {{"path", path}}), std::pair(403, Envelope(403, "Path is not allowed: " + path)));
  }
  EXPECT_EQ(Call(kFsRw, "PUT", "/save", Save("/tmp/etc/evil", "x")).first, 403);
  EXPECT_FALSE(fs::exists("/etc/evil"));

  // A drive with too little room for the copy and its reserve.
  const std::string small = "/testing/media/small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("none", small.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  const std::int64_t free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_bsize);
  const std::int64_t need = static_cast<std::int64_t>(fs::file_size(job)) + (64 << 20);
  EXPECT_EQ(Call(kFsRw, "PUT", "/copy", {{"source", job}, {"destination", small + "/cube.gcode"}}),
            std::pair(507, Envelope(507, "Недостаточно места для копии файла: нужно " + std::to_string(need >> 20) +
                                             " МБ, доступно " + std::to_string(free >> 20) + " МБ")));
  EXPECT_TRUE(fs::is_empty(small)) << "no temporary file is left";
  ::umount(small.c_str());
}

TEST_F(ServerFiles, StreamerAndBuildMetadataAnswerTheirRoutes) {
  StartServer();
  EXPECT_EQ(Call(kFsStreamer, "POST", "/current_line", {{"id", "abc"}}), std::pair(404, Envelope(404, "Unable to find reading.")));
  EXPECT_EQ(Call(kFsStreamer, "POST", "/file_path", {{"id", "abc"}}),
            std::pair(404, Envelope(404, "Unable to find reading with id abc")));

  const auto first = Call(kBuildMetadata, "GET", "/");
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(Call(kBuildMetadata, "GET", "/"), first);
  const Json meta = Json::parse(first.second);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_FALSE(meta["Version"].get<std::string>().empty());
  EXPECT_NE(ReadFile(kLog).find("DravServer, version " + meta["Version"].get<std::string>()), std::string::npos);

  // On the skip-mechanic route the USB mounter does not serve.
  EXPECT_EQ(Call(kUsbMounter, "GET", "/current").first, 0);
  EXPECT_TRUE(e2e::LogShows("usb_mounter exit - skip mechanic")) << ReadFile(kLog);
}

// The playback's side of the streamer: a job saved through the server's file module is
// read line by line, its drive is pulled in the middle of a line, and the reading goes
// on from the copy that turns up on another drive, with the line count the file module
// reports for it.
TEST_F(ServerFiles, AJobIsStreamedLostAndFoundAgain) {
  using namespace varnod::modules::fs_streamer;
  StartServer();
  std::string job;
  for (int i = 0; i < 2000; ++i) job += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 7) + "\n";
  const std::string first = "/testing/media/usb1/job.gcode";
  ASSERT_EQ(Call(kFsRw, "PUT", "/save", Save(first, job)), kDone);
  auto sum = Call(kFsRw, "PUT", "/checksum", {{"path", first}});
  ASSERT_EQ(sum.first, 200);
  const std::int64_t lines = Json::parse(sum.second)["lines_count"];

  // The streamer of this process, over the same storage roots as the server's.
  auto streamer = std::make_shared<FsStreamer>();
  streamer->Start(0, varnod::env::TestingEnv());
  LocalFsStreamerApiClient local;
  FsStreamerApiClient remote{streamer->Port()};

  // The drive goes away while the job is being read: the file ends in the middle of a
  // line.
  const std::size_t cut = job.find('\n', job.size() / 2) + 5;
  const auto complete = static_cast<std::int64_t>(std::count(job.begin(), job.begin() + static_cast<long>(cut), '\n'));
  ASSERT_EQ(Call(kFsRw, "PUT", "/save", Save(first, job.substr(0, cut))), kDone);
  auto creds = local.OpenFile(first);
  ASSERT_TRUE(creds) << creds.error().Message();
  std::int64_t read = 0;
  for (;; ++read) {
    auto line = local.PopNextLine(*creds);
    if (!line) {
      EXPECT_EQ(varnod::requests::CastToRequestError(line.error()).InitialCode, 410);
      break;
    }
    ASSERT_EQ(*line + "\n", job.substr(job.find("G1 X" + std::to_string(read) + " "), line->size() + 1));
  }
  EXPECT_EQ(read, complete);
  EXPECT_EQ(*remote.GetCurrentLine(creds->ID), static_cast<std::uint32_t>(complete));
  EXPECT_EQ(*remote.GetFilePath(creds->ID), first);

  // It is found whole on another drive; the reading resumes with the cut line, whole.
  const std::string found = "/testing/media/usb2/job.gcode";
  ASSERT_EQ(Call(kFsRw, "PUT", "/save", Save(found, job)), kDone);
  ASSERT_TRUE(local.ReattachFile(*creds, found));
  auto resumed = local.PopNextLine(*creds);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, "G1 X" + std::to_string(complete) + " Y" + std::to_string(complete % 7));
  while (local.PopNextLine(*creds)) {
  }
  EXPECT_EQ(*local.GetCurrentLine(creds->ID), static_cast<std::uint32_t>(lines));
  EXPECT_EQ(*remote.GetFilePath(creds->ID), found);
  ASSERT_TRUE(local.CloseFile(*creds));
}

// The full start-up, against the stand-in board and the real motion host, with USB
// drives that the kernel's mount table and block-device links describe: partitions of
// an (imitated) USB disk are mounted below /media, and /sys/class/block is laid out as
// the kernel lays it out for USB storage.
class UsbDrives : public ServerFiles {
 protected:
  static constexpr char kMotionHost[] = "/usr/lib/dravik/zelto/zelto";
  static constexpr char kStartScript[] = "/usr/lib/dravik/zelto/start_mechanic.sh";

  void SetUp() override {
    ServerFiles::SetUp();
    if (IsSkipped()) return;
    std::string why;
    static bool world_ready = e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why) &&
                              e2e::AddLoopbackAddress("lo:3", "203.0.113.5", &why) && e2e::MakeUsrWritable(&why) &&
                              e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kMotionHost, &why) &&
                              e2e::InstallExecutable("/e2e-bin/ping", "#!/bin/sh\nexit 0\n", &why) && FakeBlockDevices(&why);
    if (!world_ready) GTEST_SKIP() << "no board world: " << why;
    ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);

    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-USB","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);

    e2e::SimBoardOptions board;
    board.program = e2e::WorldProgram(SIM_MCU_PATH);
    board.transport = "udp";
    mcu_ = std::make_unique<e2e::SimBoard>(board);
    ASSERT_TRUE(mcu_->Started() && mcu_->Port() > 0) << mcu_->Error();
    const std::string cfg = "/usr/lib/dravik/zelto/ready.cfg";
    std::ofstream(cfg) << "[mcu]\nudp_path: udp://127.0.0.1:" << mcu_->Port() << "\n";
    ASSERT_TRUE(e2e::InstallExecutable(kStartScript, std::string("#!/bin/sh\nshift\nexec ") + kMotionHost + " " + cfg + " \"$@\"\n", &why))
        << why;
  }
  void TearDown() override {
    for (const char* m : {"/media/My Stick", "/media/second", "/media/card"}) ::umount(m);
    mcu_.reset();
    if (bootloader_) bootloader_->Stop();
    ServerFiles::TearDown();
  }


  // Block-device links as the kernel makes them, on a tmpfs over /sys/class/block of
  // this world: sda (a USB stick with two partitions) and mmcblk0 (a memory card).
  static bool FakeBlockDevices(std::string* why) {
    const std::string block = "/sys/class/block";
    if (::mount("none", block.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      *why = std::string("tmpfs over /sys/class/block: ") + std::strerror(errno);
      return false;
    }
    const std::string usb = block + "/.devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/block/sda";
    const std::string card = block + "/.devices/platform/mmc0/block/mmcblk0";
    for (const auto& [dir, link, part] : {std::tuple{usb + "/sda1", "sda1", "1"}, {usb + "/sda2", "sda2", "2"},
                                           {card + "/mmcblk0p1", "mmcblk0p1", "1"}}) {
      fs::create_directories(dir);
      std::ofstream(dir + "/partition") << part << "\n";
      fs::create_directory_symlink(dir, block + "/" + link);
    }
    fs::create_directory_symlink(usb, block + "/sda");
    // The drives' mount points live in this world only.
    std::error_code ec;
    fs::create_directories("/media", ec);
    if (::mount("none", "/media", "tmpfs", 0, "mode=0755") != 0) {
      *why = std::string("tmpfs over /media: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Mounts a small file system below the media path as the automounter would, with the
  // device named in the mount table.
  static void MountDrive(const std::string& device, const std::string& at) {
    fs::create_directories(at);
    ASSERT_EQ(::mount(device.c_str(), at.c_str(), "tmpfs", 0, "size=1m"), 0) << at << ": " << std::strerror(errno);
  }

  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> mcu_;
};

TEST_F(UsbDrives, MounterDetectsTheDriveAndListsItsPartitions) {
  MountDrive("/dev/sda2", "/media/second");
  MountDrive("/dev/sda1", "/media/My Stick");
  MountDrive("/dev/mmcblk0p1", "/media/card");

  ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server"}), 0);
  ASSERT_TRUE(WaitFor(ServerUp, 90s)) << ReadFile(kLog) << ReadFile("/tmp/mechanic.log");

  EXPECT_EQ(Call(kUsbMounter, "GET", "/"), std::pair(200, std::string(R"({"has_devmon":false})")));
  EXPECT_EQ(Call(kUsbMounter, "GET", "/current"), std::pair(200, std::string(R"({"current_dir":"/media/My Stick"})")));
  EXPECT_EQ(Call(kUsbMounter, "GET", "/mounts"),
            std::pair(200, std::string(R"({"mounts":[)"
                                       R"({"device":"/dev/sda1","disk":"sda","partition":"1","label":"My Stick","mountpoint":"/media/My Stick"},)"
                                       R"({"device":"/dev/sda2","disk":"sda","partition":"2","label":"second","mountpoint":"/media/second"}]})")));
  // The mounter's task logs what it found on its own time.
  EXPECT_TRUE(e2e::LogShows("usb_mounter: devmon is unavailable")) << ReadFile(kLog);
  EXPECT_TRUE(e2e::LogShows("usb_mounter: USB mounted: /dev/sda1 at /media/My Stick")) << ReadFile(kLog);

  // The first partition is pulled: the other becomes current within the mounter's second.
  ASSERT_EQ(::umount("/media/My Stick"), 0);
  EXPECT_TRUE(WaitFor([] { return Call(kUsbMounter, "GET", "/current").second == R"({"current_dir":"/media/second"})"; }, 5s));
  EXPECT_TRUE(e2e::LogShows("usb_mounter: USB mounted: /dev/sda2 at /media/second")) << ReadFile(kLog);

  // The files on the drive are in reach of the file module.
  std::ofstream("/media/second/part.gcode") << "G28\n";
  EXPECT_EQ(Call(kFsRw, "POST", "/fetch", {{"path", "/media/second/part.gcode"}}), std::pair(200, std::string("G28\n")));
}

}  // namespace
