#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>

#include "common/civiltime_testing.h"
#include "server/core/storage/storage.h"
#include "server/modules/helpers/slip_trace/slip_trace.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/module/logger.h"
#include "server/modules/logger/module/logger_test_util.h"
#include "server/modules/usb_mounter/module/usb_mounter.h"

namespace varnod::modules::logger {
namespace {

using namespace testing;

std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << path;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_discard(za);
  return out;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The members expected, plus those of the fixed system paths that happen to exist on
// this machine.
std::vector<std::string> With(std::vector<std::string> names) {
  const std::pair<const char*, const char*> fixed[] = {
      {"/tmp/dravserver.log", "tmp/dravserver.log"},
      {"/tmp/dravserver-horrible-crash.log", "tmp/dravserver-horrible-crash.log"},
      {"/storage/settings/dravik-manager.log", "dravik-manager-file.log"}};
  for (const auto& [path, name] : fixed) {
    if (std::filesystem::is_regular_file(path)) names.push_back(name);
  }
  if (std::filesystem::is_regular_file(GuiLogPath())) names.push_back("drav-gui.log");
  std::sort(names.begin(), names.end());
  return names;
}

// The export goes only onto a drive the USB mounter lists: the real mounter reads a
// mount table and a /sys/class/block of the test's own, in which "/dev/sda1" is a USB
// partition mounted at out_/usb (below the media path out_).
class LogExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The export works in the temporary directory; a private one keeps the checks that
    // it leaves nothing behind apart from other tests running beside this one.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(storage::Initialize(store_.path()));
    ASSERT_TRUE(storage::SharedStorage().SetMerconnName("Printer, \"lab\""));
    ASSERT_TRUE(storage::SharedStorage().SaveZOffset(0.25));
    logger_ = std::make_unique<Logger>(TestHooks());
    env::Environment env = TestEnv(dir_);
    env.Storage.TempPath = serverTmp_.path() + "/";
    env.Storage.MediaPath = out_.path() + "/";
    logger_->Start(0, env);
    client_ = LoggerApiClient{logger_->Port(), "secret-token"};
    std::filesystem::create_directories(out_.path() + "/usb");

    const std::string device_dir = drives_.path() + "/devices/pci0000:00/usb1/1-1/1-1:1.0/host0/block/sda/sda1";
    std::filesystem::create_directories(device_dir);
    std::ofstream(device_dir + "/partition") << "1";
    std::filesystem::create_directories(drives_.path() + "/block");
    std::filesystem::create_directory_symlink(device_dir, drives_.path() + "/block/sda1");
    Mount({out_.path() + "/usb"});
    env.ZeltoSettings.ZeltoPath = "zelto";
    usb_ = std::make_unique<usb_mounter::UsbMounter>(
        usb_mounter::SystemPaths{drives_.path() + "/mounts", drives_.path() + "/block"});
    usb_->Start(0, env);
    usb_->Refresh(env.Storage.MediaPath);
    resolver_.Set("usb-mounter", usb_->Port());
  }
  void TearDown() override {
    usb_.reset();
    (void)storage::SharedStorage().Close();
    ::unsetenv("TMPDIR");
  }

  // The mount table lists the USB partition at each of `points`.
  void Mount(const std::vector<std::string>& points) {
    std::ofstream table(drives_.path() + "/mounts");
    table << "proc /proc proc rw 0 0\n";
    for (const auto& p : points) table << "/dev/sda1 " << p << " vfat rw 0 0\n";
    table.close();
    if (usb_) usb_->Refresh(out_.path() + "/");
  }

  TempDir tmp_, dir_, store_, out_, serverTmp_, drives_;
  FakeResolver resolver_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<usb_mounter::UsbMounter> usb_;
  LoggerApiClient client_;
};

TEST_F(LogExport, TheArchiveHoldsCopiesTablesAndLogs) {
  ASSERT_TRUE(client_.AddEvent(80, (2u << 30) | (20u << 14) | (1u << 8), "line 1\nline \"2\""));
  // Free text a spreadsheet would run as a formula.
  for (const char* text : {"=HYPERLINK(\"http://x\")", "+1", "-2", "@SUM(A1)"}) ASSERT_TRUE(client_.AddEvent(80, 1u << 14, text));
  { std::ofstream(dir_ / "mechanic.log") << "Stats 12.0: tool_0: temp=20.0\n"; }

  auto file = client_.Export(out_.path() + "/usb");
  ASSERT_TRUE(file) << file.error().Message();
  const std::string name = std::filesystem::path(*file).filename().string();
  EXPECT_EQ(name.rfind("dravik-logs-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("dravik-logs-31-12-2024_23-59-58.120000000.zip").size()) << name;
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const auto members = ReadZip(*file);
  EXPECT_EQ(Names(members), With({"log.db", "log_csv.csv", "log_sessions_csv.csv", "storage.db", "storage_csv.csv",
                                  "storage_metadata_csv.csv", "tmp/mechanic.log"}));
  const std::string& events = members.at("log_csv.csv");
  // Each table begins with the UTF-8 byte-order mark, then its fixed header.
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(events.rfind(bom + "id,session_id,time_local,elapsed_s,source,code,code_name,data\n1,1,,", 0), 0u) << events;
  EXPECT_NE(events.find(",80,0x80050100,E20N1,\"line 1\nline \"\"2\"\"\"\n"), std::string::npos) << events;
  for (const char* shown : {",M1,\"'=HYPERLINK(\"\"http://x\"\")\"\n", ",M1,'+1\n", ",M1,'-2\n", ",M1,'@SUM(A1)\n"}) {
    EXPECT_NE(events.find(shown), std::string::npos) << shown << "\n" << events;
  }
  EXPECT_EQ(members.at("log_sessions_csv.csv").rfind(bom + "id,last_log_id,time_utc,time_local,boot_id,uptime_s\n1,0,,,boot-1,", 0), 0u);
  EXPECT_EQ(members.at("storage_csv.csv").rfind(bom + "key,value\n", 0), 0u);
  const std::string& values = members.at("storage_csv.csv");
  EXPECT_NE(values.find("\"Printer, \"\"lab\"\"\""), std::string::npos) << values;
  EXPECT_NE(values.find(",0.25\n"), std::string::npos) << values;
  EXPECT_EQ(members.at("tmp/mechanic.log"), "Stats 12.0: tool_0: temp=20.0\n");
  // Nothing of the work is left in the temporary directory.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("dravik-logs-", 0), std::string::npos) << entry.path();
  }
}

// The printer's zone is set while the logger runs: the next export names its archive and
// shows its local times in the new zone.
class LogExportZone : public LogExport {
 protected:
  void SetUp() override {
    zone_ = std::make_unique<common::testing::SystemZoneLink>("Asia/Tokyo");
    LogExport::SetUp();
  }
  void TearDown() override {
    LogExport::TearDown();
    zone_.reset();
  }
  // The session's and the first event's local time in the tables of an archive.
  using Times = std::pair<std::string, std::string>;
  static Times LocalTimes(const std::map<std::string, std::string>& members) {
    const auto column = [](const std::string& table, std::size_t index) {
      const std::string row = table.substr(table.find('\n') + 1);
      std::size_t begin = 0;
      for (std::size_t i = 0; i < index; ++i) begin = row.find(',', begin) + 1;
      return row.substr(begin, row.find(',', begin) - begin);
    };
    return {column(members.at("log_sessions_csv.csv"), 3), column(members.at("log_csv.csv"), 2)};
  }
  std::unique_ptr<common::testing::SystemZoneLink> zone_;
};

TEST_F(LogExportZone, AnExportAfterTheZoneChangedIsInTheNewZone) {
  // An event a little over an hour after its session began at 05:05:09 UTC.
  ASSERT_TRUE(client_.AddEvent(80, 1u << 14, "x"));
  RawDb db(dir_.path() + "/log.db");
  db.Exec("UPDATE sessions SET timestamp = '2025-03-07 05:05:09'; UPDATE logs SET timestamp = 3725000000000");

  auto file = client_.Export(out_.path() + "/usb");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(LocalTimes(ReadZip(*file)), Times("2025-03-07 14:05:09", "2025-03-07 15:07:14"));

  zone_->PointAt("Asia/Kolkata");
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  file = client_.Export(out_.path() + "/usb");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(LocalTimes(ReadZip(*file)), Times("2025-03-07 10:35:09", "2025-03-07 11:37:14"));
  // The archive's name: the local time of the export at +05:30.
  const std::string name = std::filesystem::path(*file).filename().string();
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  ASSERT_EQ(std::sscanf(name.c_str(), "dravik-logs-%2d-%2d-%4d_%2d-%2d-%2d.", &day, &month, &year, &hour, &minute, &second), 6)
      << name;
  const auto named = std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second) - std::chrono::minutes(5 * 60 + 30);
  EXPECT_GE(named, before) << name;
  EXPECT_LE(named, after) << name;
}

TEST_F(LogExport, TheSlipTraceComesFromWhereTheSlipCheckWritesIt) {
  // The check writes into the server's temporary folder; the part rotated out at the
  // size bound is archived beside the current one.
  { std::ofstream(slip_trace::SlipTracePath(serverTmp_.path())) << "{ \"enc+\": 5 }\n"; }
  auto file = client_.Export(out_.path() + "/usb");
  ASSERT_TRUE(file) << file.error().Message();
  auto members = ReadZip(*file);
  ASSERT_TRUE(members.contains("tmp/fss_trace.log")) << ::testing::PrintToString(Names(members));
  EXPECT_EQ(members.at("tmp/fss_trace.log"), "{ \"enc+\": 5 }\n");
  EXPECT_FALSE(members.contains("tmp/fss_trace.log.1"));

  { std::ofstream(slip_trace::SlipTracePreviousPath(serverTmp_.path())) << "older\n"; }
  file = client_.Export(out_.path() + "/usb");
  ASSERT_TRUE(file) << file.error().Message();
  members = ReadZip(*file);
  EXPECT_EQ(members["tmp/fss_trace.log.1"], "older\n");
  EXPECT_EQ(members["tmp/fss_trace.log"], "{ \"enc+\": 5 }\n");
}

TEST_F(LogExport, TheJournalOfTheSystemManagerIsArchivedFromTheJournalCommand) {
  // The command found first on PATH stands in for the system's journal reader; it writes
  // its arguments and whether any descriptor beyond the standard three reached it.
  TempDir bin;
  const std::string script = bin.path() + "/journalctl";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$@\"\nfor fd in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$fd ] && echo \"open $fd\"; done\n"
           "read line && echo \"stdin: $line\"\nexit 0\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  LoggerHooks hooks = TestHooks();
  hooks.journal = nullptr;
  Logger logger(hooks);
  env::Environment env = TestEnv(dir_);
  env.Storage.TempPath = serverTmp_.path() + "/";
  logger.Start(0, env);
  auto file = LoggerApiClient{logger.Port(), "secret-token"}.Export(out_.path() + "/usb");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(file) << file.error().Message();
  const auto members = ReadZip(*file);
  ASSERT_TRUE(members.contains("dravik-manager.log")) << ::testing::PrintToString(Names(members));
  EXPECT_EQ(members.at("dravik-manager.log"), "-u dravik-manager --no-pager\n");
}

TEST_F(LogExport, FailuresLeaveNothingBehind) {
  struct Case {
    std::string directory;
    const char* message_part;
  };
  const Case cases[] = {
      {out_.path() + "/usb/missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto reply = Call(logger_->Port(), "POST", "/export", common::Json{{"path", c.directory}}.dump());
    EXPECT_EQ(reply.status, 500) << c.directory;
    const std::string message = reply.body["message"];
    EXPECT_EQ(message.rfind("Failed to export logs: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  EXPECT_EQ(Call(logger_->Port(), "POST", "/export", R"({"path":""})").status, 400);

  // A log path that is a directory fails the export.
  std::filesystem::create_directories(dir_ / "mechanic.log");
  auto reply = Call(logger_->Port(), "POST", "/export", common::Json{{"path", out_.path() + "/usb"}}.dump());
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body["message"].get<std::string>().find("is not a regular file"), std::string::npos) << reply.raw;
  EXPECT_TRUE(std::filesystem::is_empty(out_.path() + "/usb"));
}

// The archive holds the whole settings store and the event log: it is written onto a
// drive the USB mounter lists now and nowhere else, whatever links or ".." the path holds.
TEST_F(LogExport, TheArchiveGoesOnlyOntoAListedUsbDrive) {
  std::filesystem::create_directories(out_.path() + "/usb/logs");
  std::filesystem::create_directories(out_.path() + "/unlisted");
  std::filesystem::create_directory_symlink(dir_.path(), out_.path() + "/usb/to-storage");
  const std::string refused[] = {
      out_.path(),                  // the media path itself
      out_.path() + "/unlisted",    // beside the drive
      dir_.path(),                  // the persistent path, where the settings live
      "/etc",                       // outside every storage root
      out_.path() + "/usb/..",      // out of the drive by ".."
      out_.path() + "/usb/to-storage",  // out of the drive by a link
      "usb",                        // not absolute
  };
  auto archives = [](const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with("dravik-logs-");
    return n;
  };
  for (const auto& path : refused) {
    auto reply = Call(logger_->Port(), "POST", "/export", common::Json{{"path", path}}.dump());
    EXPECT_EQ(reply.status, 403) << path << " " << reply.raw;
    EXPECT_EQ(reply.body["message"], "Path is not allowed: " + path) << reply.raw;
  }
  for (const auto& dir : {out_.path(), out_.path() + "/unlisted", dir_.path()}) EXPECT_EQ(archives(dir), 0) << dir;

  auto file = client_.Export(out_.path() + "/usb/logs");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(std::filesystem::path(*file).parent_path(), out_.path() + "/usb/logs");
  EXPECT_EQ(archives(out_.path() + "/usb/logs"), 1);

  // A drive taken out is refused, even though its directory is still there.
  Mount({});
  auto reply = Call(logger_->Port(), "POST", "/export", common::Json{{"path", out_.path() + "/usb"}}.dump());
  EXPECT_EQ(reply.status, 403) << reply.raw;
  EXPECT_EQ(archives(out_.path() + "/usb"), 0);
}

TEST_F(LogExport, WithoutTheEventLogTheArchiveHasNoLogTables) {
  // A drop that cannot delete the file leaves the module without its database.
  std::filesystem::remove(dir_ / "log.db");
  std::filesystem::create_directories(dir_ / "log.db/x");
  auto refused = client_.Drop();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Failed to drop logger database: "), std::string::npos);
  // Events are still taken, but not stored, and the queries answer as for an empty log.
  ASSERT_TRUE(client_.AddEvent(80, 1, "lost"));
  EXPECT_EQ(client_.GetEvents(0, 0, "", "")->total, 0);
  EXPECT_EQ(client_.GetSessions()->sessions.size(), 0u);
  EXPECT_EQ(Call(logger_->Port(), "PUT", "/get_session", R"({"id":1})").status, 404);
  auto file = client_.Export(out_.path() + "/usb");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(Names(ReadZip(*file)), With({"storage.db", "storage_csv.csv", "storage_metadata_csv.csv"}));
}

}  // namespace
}  // namespace varnod::modules::logger
