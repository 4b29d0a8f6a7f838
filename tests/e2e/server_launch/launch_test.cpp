// The printer server's start-up against our stand-in board and the real motion host:
// the server identifies the printer through the board's bootloader, generates the
// motion host's configuration, launches the installed motion host and waits for it.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "sim/bootloader/simboot.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kMotionHostDir[] = "/usr/lib/dravik/zelto";
constexpr char kMotionHost[] = "/usr/lib/dravik/zelto/zelto";
// The running processes of the installed motion host.
std::vector<pid_t> MotionHosts() { return e2e::ProcessesOf(kMotionHost); }
constexpr char kStartScript[] = "/usr/lib/dravik/zelto/start_mechanic.sh";
using e2e::kBoardDir;
constexpr char kImportQueue[] = "/storage/dravserver/import-queue";
constexpr char kPingArgs[] = "/e2e-board-ping.args";
const std::vector<std::string> kMotionHostArgs = {"/tmp/.c", "-I", "/tmp/printer.serial", "-l",
                                                  "/tmp/mechanic.log", "-a", "/tmp/zelto.sock"};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The ends of the server's and the motion host's logs, for a start that did not come:
// the first lines of a failure's message are often all that a shortened report keeps.
std::string LogEnds() {
  const auto tail = [](const std::string& text) { return text.size() > 3000 ? text.substr(text.size() - 3000) : text; };
  return "\n--- end of the server's log:\n" + tail(ReadFile(kLog)) + "\n--- end of the motion host's log:\n" +
         tail(ReadFile("/tmp/mechanic.log"));
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

std::string Info(varnod::zeltoconn::ZeltoConnection& conn) {
  auto reply = conn.MakeRequest({{"method", "info"}});
  const auto& c = reply.Content;
  if (c.is_object() && c.contains("result") && c["result"].contains("state")) return c["result"]["state"];
  return "";
}

class ServerLaunch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why_) &&
             e2e::AddLoopbackAddress("lo:3", "203.0.113.5", &why_) && e2e::MakeUsrWritable(&why_) &&
             e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kMotionHost, &why_) &&
             // The board's firmware application answering ping: it records what it was asked.
             e2e::InstallExecutable("/e2e-bin/ping", std::string("#!/bin/sh\necho \"$@\" >> ") + kPingArgs + "\n",
                                    &why_);
    if (ready_) ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    std::error_code ec;
    fs::remove(kStartScript, ec);
    fs::remove(kPingArgs, ec);
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-1","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    board_ = std::move(*started);
  }
  void TearDown() override {
    if (board_) board_->Stop();
    if (ready_) e2e::ResetWorld();
  }


  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> board_;
};

TEST_F(ServerLaunch, GeneratedConfigurationFailsElevenAttemptsThenTheStart) {
  // A bystander that only mentions the motion host's names survives the start.
  const pid_t bystander = e2e::Spawn({"/bin/sh", "-c", "sleep 120; echo start_mechanic.sh zelto.py zelto-go zelto"});
  ASSERT_GT(bystander, 0);

  const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(pid, 0);
  ASSERT_NE(e2e::WaitExit(pid, 120), -1) << ReadFile(kLog);
  const std::string log = ReadFile(kLog);

  // Identified through the board.
  EXPECT_NE(log.find("Printer type:  14\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Printer serial:  E2E-1\n"), std::string::npos);
  EXPECT_NE(ReadFile(kPingArgs).find("-c 1 -W 1 203.0.113.5"), std::string::npos);

  // The model's configuration loads, but its board answers at an address nobody has
  // (a documentation address): the motion host reports the error on every attempt and
  // the start ends.
  EXPECT_EQ(Count(log, "[CORE] State: error\n"), 11) << log;
  EXPECT_NE(log.find("[CORE] Unable to start because of an reoccuring issue"), std::string::npos);
  EXPECT_EQ(log.find("Happy printing!"), std::string::npos);
  // The motion host, started once, took the generated file and found no board there.
  const std::string host_log = ReadFile("/tmp/mechanic.log");
  EXPECT_EQ(Count(host_log, "Starting Zelto..."), 1) << host_log;
  EXPECT_EQ(Count(host_log, "Config error: "), 0) << host_log;
  EXPECT_NE(host_log.find("Failed to connect to MCU 'mcu': mcu 'mcu': Unable to connect"), std::string::npos)
      << host_log;

  const std::string config = ReadFile("/tmp/.c");
  EXPECT_NE(config.find("[printer]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat("/tmp/.c", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Started once, directly, pinned to processors 2 and 3, with the seven arguments.
  const auto hosts = MotionHosts();
  ASSERT_EQ(hosts.size(), 1u);
  std::vector<std::string> want = {kMotionHost};
  want.insert(want.end(), kMotionHostArgs.begin(), kMotionHostArgs.end());
  EXPECT_EQ(CommandLine(hosts[0]), want);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(hosts[0], sizeof(cpus), &cpus), 0);
  EXPECT_EQ(CPU_COUNT(&cpus), 2);
  EXPECT_TRUE(CPU_ISSET(2, &cpus) && CPU_ISSET(3, &cpus));

  EXPECT_EQ(::kill(bystander, 0), 0) << "a process that merely mentions the names was killed";
}

TEST_F(ServerLaunch, StartScriptBringsTheMotionHostToReadyAndConnectionsSurviveARestart) {
  // The board's firmware application, reached over UDP as on the printer (only on the
  // loopback address, where the simulated board answers).
  e2e::SimBoardOptions board;
  board.program = e2e::WorldProgram(SIM_MCU_PATH);
  board.transport = "udp";
  e2e::SimBoard mcu(board);
  ASSERT_TRUE(mcu.Started() && mcu.Port() > 0) << mcu.Error();
  std::string why;

  // The installed start script runs the motion host on a configuration it can load, the
  // main board alone, in place of the generated one (its first argument).
  const std::string ready_cfg = std::string(kMotionHostDir) + "/ready.cfg";
  std::ofstream(ready_cfg) << "[mcu]\nudp_path: udp://127.0.0.1:" << mcu.Port() << "\n";
  ASSERT_TRUE(e2e::InstallExecutable(kStartScript,
                                     std::string("#!/bin/sh\nshift\nexec ") + kMotionHost + " " + ready_cfg +
                                         " \"$@\"\n",
                                     &why))
      << why;

  // A legacy settings file the import cannot read waits in the queue.
  fs::create_directories(kImportQueue);
  std::ofstream(std::string(kImportQueue) + "/settings_tlv.bin") << "not a settings file";

  const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 60s))
      << LogEnds();
  EXPECT_EQ(e2e::WaitExit(pid, 0), -1) << "the server ended";
  EXPECT_NE(ReadFile("/tmp/mechanic.log").find("Configured MCU 'mcu'"), std::string::npos)
      << ReadFile("/tmp/mechanic.log");

  // The migration ran before the launch: the file left the queue but was kept.
  EXPECT_FALSE(fs::exists(std::string(kImportQueue) + "/settings_tlv.bin"));
  EXPECT_EQ(ReadFile(std::string(kImportQueue) + "/settings_tlv.bin.failed"), "not a settings file");
  EXPECT_TRUE(fs::exists(std::string(kImportQueue) + "/imported_settings_ok"));
  const std::string log = ReadFile(kLog);
  const auto migrated = log.find("[Migration] Не удалось разобрать settings_tlv.bin");
  ASSERT_NE(migrated, std::string::npos) << log;
  EXPECT_LT(log.find("203.0.113.5 responded to ping"), migrated);
  EXPECT_LT(migrated, log.find("Starting all the modules."));

  // Started once, through the script, with the seven arguments.
  const auto hosts = MotionHosts();
  ASSERT_EQ(hosts.size(), 1u);
  std::vector<std::string> want = {kMotionHost, ready_cfg};
  want.insert(want.end(), kMotionHostArgs.begin() + 1, kMotionHostArgs.end());
  EXPECT_EQ(CommandLine(hosts[0]), want);

  varnod::zeltoconn::ZeltoConnection conn;
  ASSERT_TRUE(conn.Start("/tmp/zelto.sock"));
  EXPECT_EQ(Info(conn), "ready");

  // The motion host dies and is started again: the same connection redials and works.
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([] { return MotionHosts().empty(); }, 10s));
  std::vector<std::string> relaunch = {kStartScript};
  relaunch.insert(relaunch.end(), kMotionHostArgs.begin(), kMotionHostArgs.end());
  ASSERT_GT(e2e::Spawn(relaunch), 0);
  EXPECT_TRUE(WaitFor([&] { return Info(conn) == "ready"; }, 60s)) << LogEnds();
  EXPECT_EQ(e2e::WaitExit(pid, 0), -1) << "the server ended";
}

// A server killed while its motion host runs (as a crash or the watchdog ends it)
// comes back: nothing it held stays open in the motion host, and a new server serves
// every module on its port.
TEST_F(ServerLaunch, AServerKilledWhileItsMotionHostRunsComesBackOnEveryPort) {
  e2e::SimBoardOptions board;
  board.program = e2e::WorldProgram(SIM_MCU_PATH);
  board.transport = "udp";
  e2e::SimBoard mcu(board);
  ASSERT_TRUE(mcu.Started() && mcu.Port() > 0) << mcu.Error();
  std::string why;
  const std::string ready_cfg = std::string(kMotionHostDir) + "/ready.cfg";
  std::ofstream(ready_cfg) << "[mcu]\nudp_path: udp://127.0.0.1:" << mcu.Port() << "\n";
  ASSERT_TRUE(e2e::InstallExecutable(kStartScript,
                                     std::string("#!/bin/sh\nshift\nexec ") + kMotionHost + " " + ready_cfg +
                                         " \"$@\"\n",
                                     &why))
      << why;
  const auto started = [](int times) {
    return WaitFor([times] { return Count(ReadFile(kLog), "Happy printing! 🦊\n") >= times; }, 90s);
  };

  const pid_t first = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(started(1)) << LogEnds();
  const auto hosts = MotionHosts();
  ASSERT_EQ(hosts.size(), 1u);

  // The motion host holds no listening socket: all it listens on is its own API socket.
  const std::string listening = ReadFile("/proc/" + std::to_string(hosts[0]) + "/net/tcp") +
                                ReadFile("/proc/" + std::to_string(hosts[0]) + "/net/tcp6");
  std::set<std::string> inodes;  // of the TCP sockets in the listening state (0A)
  std::istringstream rows(listening);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream f(row);
    std::vector<std::string> cols{std::istream_iterator<std::string>(f), std::istream_iterator<std::string>()};
    if (cols.size() > 9 && cols[3] == "0A") inodes.insert("socket:[" + cols[9] + "]");
  }
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(hosts[0]) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_EQ(inodes.count(target), 0u) << "the motion host holds a listening socket of the server: fd "
                                        << fd.path().filename().string();
  }

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_NE(e2e::WaitExit(first, 30), -1);

  const pid_t second = e2e::Spawn({e2e::VarnodPath(), "--server"});
  ASSERT_GT(second, 0);
  ASSERT_TRUE(started(2)) << ReadFile(kLog);
  EXPECT_EQ(ReadFile(kLog).find("listen :28710: Address already in use"), std::string::npos) << ReadFile(kLog);

  // Every module that serves HTTP answers on its port, the resolver first (the camera
  // streamer serves only while its setting is on, and it is off here).
  httplib::Client resolver("127.0.0.1", 28710);
  auto table = resolver.Post("/", "", "application/json");
  ASSERT_TRUE(table) << "the resolver does not answer";
  ASSERT_EQ(table->status, 200);
  const auto ports = common::Json::parse(table->body);
  EXPECT_EQ(ports.size(), 31u) << table->body;
  for (const auto& [name, port] : ports.items()) {
    if (name == "zelto-gcode-queue" || name == "mechanic-wd" || name == "camera_streamer" || name == "module-resolver") {
      continue;
    }
    httplib::Client module("127.0.0.1", port.get<int>());
    module.set_read_timeout(10, 0);
    auto docs = module.Get("/docs/openapi.json");
    EXPECT_TRUE(docs) << name << " on " << port << " does not answer";
  }
  EXPECT_EQ(e2e::WaitExit(second, 0), -1) << "the server ended";
}

}  // namespace
