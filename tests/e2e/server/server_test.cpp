// The printer server started for real, in a world of its own.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/process.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

using Json = common::Json;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kCrashFile[] = "/tmp/dravserver-horrible-crash.log";
constexpr char kRemoteRefusal[] =
    R"({"initial_code":403,"message":"Remote access is disabled. Turn it on in the printer settings.","callstack":null})";

// The texts of the log's lines written by the start-up, without their source prefix.
std::vector<std::string> StartupLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "dravserver.cpp:";
    if (line.rfind(prefix, 0) != 0) continue;
    auto sep = line.find(": ");
    out.push_back(line.substr(sep + 2));
  }
  return out;
}

std::string Status(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A test that never entered its world (its entry was refused, or it skipped) still tears
// the world down: that must leave the machine's own /tmp alone. The check runs in a child
// with a /tmp of its own, so that a fault empties only that.
TEST(ResetWorld, OutsideThePrivateWorldLeavesTmpAlone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(2);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      ::_exit(2);
    }
    std::ofstream("/tmp/belongs-to-the-machine") << "x";
    e2e::ResetWorld();
    ::_exit(access("/tmp/belongs-to-the-machine", F_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the machine's /tmp was emptied";
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }
};

const std::vector<std::string> kModuleOrder = {
    "logger", "zelto-gcode-queue", "fs-rw", "fs-streamer", "gcode-player", "mileage", "",
    "hw-interaction-module", "metadata-analyzer", "services", "heater-sensor-watchdog", "pid-calibrator",
    "localization", "material-profiles", "speed-profiles", "usb-mounter", "build_metadata", "settings", "printlist",
    "backup-manager", "update-manager", "meridan-connect", "storage-access", "table-heat-manager", "time-calculator",
    "power-restore", "led-manager", "notification-manager", "third_party_slicers_support", "camera_streamer",
    "mechanic-wd"};

TEST_F(Server, StartsInOrderAndServesEveryModuleOnItsPort) {
  // No board here: the mechanic's start-up (bootloader, motion host) is skipped.
  const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; })) << ReadFile(kLog);

  // The start-up's lines, in order.
  const auto lines = StartupLines(ReadFile(kLog));
  std::vector<std::string> want = {"Initialization...", "DravServer, version ", "Built on ", "Loaded 31 modules.",
                                   "Start logger-module before hooks on 28711 port", "Starting all the modules."};
  for (const auto& name : kModuleOrder) {
    if (!name.empty() && name != "logger") want.push_back("Starting " + name);
  }
  want.push_back("Happy printing! 🦊");
  ASSERT_EQ(lines.size(), want.size()) << ReadFile(kLog);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];

  // The resolver's table.
  httplib::Client resolver("127.0.0.1", 28710);
  auto table_reply = resolver.Post("/", "", "application/json");
  ASSERT_TRUE(table_reply);
  ASSERT_EQ(table_reply->status, 200);
  const Json table = Json::parse(table_reply->body);
  EXPECT_EQ(table.size(), 31u);
  EXPECT_EQ(table["module-resolver"], 28710);
  for (std::size_t i = 0; i < kModuleOrder.size(); ++i) {
    if (kModuleOrder[i].empty()) continue;
    EXPECT_EQ(table[kModuleOrder[i]], 28711 + static_cast<int>(i)) << kModuleOrder[i];
  }
  for (const auto& [name, port] : table.items()) EXPECT_NE(port, 28717) << name;

  // Every module with a server answers on its port with its own description.
  for (std::size_t i = 0; i < kModuleOrder.size(); ++i) {
    const std::string& name = kModuleOrder[i];
    const int port = 28711 + static_cast<int>(i);
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/docs/openapi.json");
    // The USB mounter, the heater-sensor watchdog and the PID calibrator serve only when
    // the mechanic's start-up ran, which this test skips.
    const bool serves = !name.empty() && name != "zelto-gcode-queue" && name != "mechanic-wd" &&
                        name != "camera_streamer" && name != "usb-mounter" && name != "heater-sensor-watchdog" &&
                        name != "pid-calibrator";
    if (!serves) {
      EXPECT_FALSE(r) << name << " on " << port;
      continue;
    }
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(Json::parse(r->body)["info"]["title"], name);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate") << name;
  }

  // The crash handler waits, with nothing to tell. It is a process of its own, which
  // may still be coming up when the server's log says the start is over.
  httplib::Client panic("127.0.0.1", 28700);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(panic.Get("/notification")); }));
  auto none = panic.Get("/notification");
  EXPECT_EQ(none->status, 204);

  // Another host is refused, by every server, unless remote access is on; a pre-flight
  // is still answered.
  for (int port : {28710, 28713, 28700}) {
    httplib::Client remote(e2e::kOwnAddress, port);
    auto r = remote.Post("/", "", "application/json");
    ASSERT_TRUE(r) << port;
    EXPECT_EQ(r->status, 403) << port;
    EXPECT_EQ(r->body, kRemoteRefusal) << port;
    EXPECT_EQ(r->get_header_value("Pragma"), "no-cache");
    auto pre = remote.Options("/", {{"Origin", "http://tablet"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  }
  // The loopback-only module is not reachable from outside at all.
  EXPECT_FALSE(httplib::Client(e2e::kOwnAddress, 28722).Get("/docs"));

  // The crash output is private to the server.
  struct stat st {};
  ASSERT_EQ(::stat(kCrashFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::cout << "idle server: threads" << Status(pid, "Threads") << ", resident" << Status(pid, "VmRSS") << "\n";
  ::kill(pid, SIGKILL);
}

TEST_F(Server, AFailingStartupHookEndsTheServerAndTheCrashIsRecorded) {
  // The board's bootloader answers but has no printer type: the printer cannot be built,
  // so the bootloader hook fails, while the event log, which starts before the hooks,
  // and the settings store, whose hook runs first, open.
  std::string why;
  ASSERT_TRUE(e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why)) << why;
  auto board = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-1","mileage":1,"print_time":2,"hwcfg":1})");
  ASSERT_TRUE(board) << board.error().Message();
  std::filesystem::remove(std::string(e2e::kBoardDir) + "/fram_type.txt");
  const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(pid, 0);
  const int status = e2e::WaitExit(pid, 60);
  ASSERT_NE(status, -1) << "the server did not end";
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));

  httplib::Client panic("127.0.0.1", 28700);
  std::string details;
  ASSERT_TRUE(WaitFor([&] {
    auto r = panic.Get("/");
    if (!r || r->status != 200) return false;
    details = Json::parse(r->body).get<std::string>();
    return true;
  })) << ReadFile(kLog);
  EXPECT_NE(details.find("Аварийное завершение сервера"), std::string::npos) << details;
  EXPECT_NE(ReadFile(kLog).find("bootloader startup: cannot get printer type"), std::string::npos) << ReadFile(kLog);
  auto note = panic.Get("/notification");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 200);
  EXPECT_EQ(Json::parse(note->body)["details"], details);

  const std::string report = ReadFile(kCrashFile);
  EXPECT_EQ(report.rfind("panic: ", 0), 0u) << report;
  const std::string log = ReadFile(kLog);
  EXPECT_NE(log.find("Start logger-module before hooks on 28711 port"), std::string::npos);
  EXPECT_EQ(log.find("Starting all the modules."), std::string::npos) << log;
  // The crash handler answers as soon as it holds the crash; its emergency stop, and
  // the line saying it found no motion host, come after.
  EXPECT_TRUE(e2e::LogShows("Ожидание аварийного отчёта: /tmp/dravserver-horrible-crash.log")) << ReadFile(kLog);
  EXPECT_TRUE(e2e::LogShows("[panic-handler] нет соединения с модулем механики по адресу /tmp/zelto.sock")) << ReadFile(kLog);
}

TEST_F(Server, CommandLineTestModeAndOptionSpelling) {
  struct Case {
    std::vector<std::string> args;
    bool test_mode;
  } cases[] = {
      {{"--server", "-cli"}, true},
      {{"--server", "--cli"}, true},
      {{"--server", "-cli=true", "-openapi-export", "/tmp/api"}, true},
      {{"--server", "cli"}, false},  // a bare word ends the options and is ignored
  };
  for (const auto& c : cases) {
    e2e::ResetWorld();
    std::filesystem::create_directory("/tmp/api");
    std::vector<std::string> argv = {e2e::VarnodPath(), c.args.front(), "-skip-mechanic-init"};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    const std::string what = c.args.back();
    if (c.test_mode) {
      auto r = e2e::RunProcess(argv, std::chrono::seconds(60));
      EXPECT_EQ(r.exit_code, 0) << what << r.err;
      const std::string log = ReadFile(kLog);
      // The server's own start-up ends with the greeting; modules' start-up threads may
      // still log after it.
      const auto happy = log.rfind("Happy printing! 🦊\n");
      ASSERT_NE(happy, std::string::npos) << log;
      EXPECT_EQ(log.find("dravserver.cpp:", happy + 1), std::string::npos) << log;
      EXPECT_FALSE(std::filesystem::exists(kCrashFile)) << what;
      EXPECT_FALSE(httplib::Client("127.0.0.1", 28700).Get("/")) << "no crash handler in the test mode";
    } else {
      const pid_t pid = e2e::Spawn(argv);
      ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; })) << what;
      EXPECT_EQ(e2e::WaitExit(pid, 1), -1) << "the server keeps running";
      EXPECT_TRUE(std::filesystem::exists(kCrashFile));
      EXPECT_TRUE(WaitFor([] { return static_cast<bool>(httplib::Client("127.0.0.1", 28700).Get("/")); }));
    }
  }
  // The export run wrote the resolver's description and one per described module.
  e2e::ResetWorld();
  std::filesystem::create_directory("/tmp/api");
  auto r = e2e::RunProcess({e2e::VarnodPath(), "--server", "-skip-mechanic-init", "-cli", "-openapi-export", "/tmp/api"}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp/api")) {
    ++files;
    const std::string name = entry.path().filename();
    const Json d = Json::parse(ReadFile(entry.path()));
    EXPECT_EQ(name, (d["info"]["title"] == "MDRS" ? std::string("module-resolver") : d["info"]["title"].get<std::string>()) + "_api.json");
  }
  EXPECT_TRUE(std::filesystem::exists("/tmp/api/module-resolver_api.json"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/api/settings_api.json"));
  EXPECT_EQ(files, 24u);  // the resolver and 23 modules (the camera streamer is off)
}

TEST_F(Server, PanicHandlerModeRunsOnlyTheCrashHandler) {
  const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--panic-handler"});
  ASSERT_TRUE(WaitFor([] {
    auto r = httplib::Client("127.0.0.1", 28700).Get("/");
    return r && r->status == 204;
  }));
  EXPECT_FALSE(httplib::Client("127.0.0.1", 28710).Post("/", "", "application/json"));
  EXPECT_TRUE(e2e::LogShows("Ожидание аварийного отчёта: ")) << ReadFile(kLog);
  EXPECT_EQ(e2e::WaitExit(pid, 1), -1);
}

}  // namespace
