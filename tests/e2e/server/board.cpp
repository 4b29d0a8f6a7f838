/*
 * Sets up what the printer server expects around it: files served by a bootloader simulator, a
 * simulated board on UDP, extra loopback addresses, and programs and scripts placed under /usr and
 * /e2e-bin. StartReadyPrinter chains the simulators, the configuration and the server, then waits
 * on the server's log and on an HTTP answer. The bootloader's address must exist before that chain
 * starts; InstallMotionHost adds it along with the scripts. Steps report failure through `why` and
 * false, or through a Result that carries the message.
 */
#include "tests/e2e/server/board.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "common/json.h"
#include "tests/e2e/server/world.h"

namespace e2e {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be served right after. An existing file of that name is replaced; the board directory must exist
// already.
void PutBoardFile(const std::string& name, const std::string& content) {
  std::ofstream(std::string(kBoardDir) + "/" + name, std::ios::binary) << content;
}

common::Result<std::unique_ptr<sim::bootloader::BootloaderSim>> StartBoardBootloader(const std::string& fram_boot) {
  std::error_code ec;
  // Starting from an empty directory keeps files that an earlier test added or changed from
  // reaching this board. The error code form does not throw if the removal fails.
  fs::remove_all(kBoardDir, ec);
  fs::create_directories(kBoardDir);
  PutBoardFile("state.txt", R"({"state":"boot","fstate":"ok"})");
  // The explicit length fixes the content at twelve bytes, independent of the literal's
  // terminator.
  PutBoardFile("cpuid.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 12));
  PutBoardFile("fram_type.txt", "14");
  PutBoardFile("driver_type.txt", "0");
  PutBoardFile("fram_boot.json", fram_boot);
  PutBoardFile("start.txt", R"({"state":"ok"})");
  sim::bootloader::Options o;
  o.dir = kBoardDir;
  o.host = "203.0.113.4";
  o.port = 69;
  auto board = std::make_unique<sim::bootloader::BootloaderSim>(o);
  RETURN_IF_ERROR(board->Start());
  return board;
}

bool AddLoopbackAddress(const std::string& label, const std::string& address, std::string* why) {
  // No traffic goes through this socket; the interface ioctl just needs a descriptor to work on.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq alias{};
  // The structure starts zeroed, so copying at most IFNAMSIZ - 1 characters leaves the name
  // terminated, and a longer label is cut.
  std::strncpy(alias.ifr_name, label.c_str(), IFNAMSIZ - 1);
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
  // The ioctl runs only if the text parsed as an IPv4 address. Setting an address on a label such
  // as "lo:2" creates that alias and leaves the address of lo as it is.
  bool ok = ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) == 1 && ::ioctl(s, SIOCSIFADDR, &alias) == 0;
  if (!ok) *why = "cannot add " + address + ": " + std::strerror(errno);
  ::close(s);
  return ok;
}

bool MakeUsrWritable(std::string* why) {
  // The layer's own directories lie on the world's root, which is a tmpfs of its own and
  // survives ResetWorld.
  std::error_code ec;
  fs::create_directories("/e2e-usr/upper", ec);
  fs::create_directories("/e2e-usr/work", ec);
  // /usr is both the lower layer and the mount point: old files stay visible and writes land in
  // upper. The overlay needs its work directory on the same filesystem as upper, so both sit under
  // /e2e-usr. If creating either failed above, this mount fails and reports it.
  if (::mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/e2e-usr/upper,workdir=/e2e-usr/work") != 0) {
    *why = std::string("overlay over /usr: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool InstallExecutable(const std::string& path, const std::string& content, std::string* why) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    // The inner scope closes the file before anyone runs it, since Linux refuses to execute a file
    // that is open for writing. If the directory could not be made, the open fails and the flush
    // check catches it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      *why = "cannot write " + path;
      return false;
    }
  }
  ::chmod(path.c_str(), 0755);
  return true;
}

bool InstallMotionHost(const std::string& program, const std::string& config, std::string* why) {
  // The chain stops at the first failure, so `why` describes that step. MakeUsrWritable must
  // precede the motion host and its start script, as both go under /usr. Each `shift` drops one
  // argument: "start_mechanic.sh generated.cfg -x" runs the motion host with `config` and -x, and
  // "taskset 3 prog a" runs "prog a". `config` is pasted into the script unquoted, so it must be a
  // plain path.
  const bool ready = AddLoopbackAddress("lo:2", "203.0.113.4", why) && AddLoopbackAddress("lo:3", "203.0.113.5", why) &&
                     MakeUsrWritable(why) && ShowProgram(program, kInstalledMotionHost, why) &&
                     InstallExecutable("/e2e-bin/ping", "#!/bin/sh\nexit 0\n", why) &&
                     // The server pins the motion host to two of the board's four cores.
                     // Here that would put the motion hosts of every world running side by
                     // side on the same two cores of the machine, where they start and
                     // answer late; each runs wherever the machine puts it instead.
                     InstallExecutable("/e2e-bin/taskset", "#!/bin/sh\nshift\nexec \"$@\"\n", why) &&
                     InstallExecutable(kMotionHostStartScript,
                                       std::string("#!/bin/sh\nshift\nexec ") + kInstalledMotionHost + " " + config + " \"$@\"\n",
                                       why);
  // Spawn hands this process's environment on, so programs started from now on find these ping and
  // taskset scripts before the system's.
  if (ready) ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  return ready;
}

common::Result<std::unique_ptr<SimBoard>> StartUdpBoard(const std::string& program,
                                                       const std::vector<std::string>& controls) {
  SimBoardOptions o;
  o.program = program;
  o.transport = "udp";
  o.control_path = "/tmp/board-control.sock";
  o.input = false;
  auto board = std::make_unique<SimBoard>(o);
  if (!board->Started() || board->Port() <= 0) return common::Fail(common::kGenericError, "simulated board: " + board->Error());
  for (const std::string& c : controls) {
    // Commands go out in order, and the first answer other than "ok" ends the start, with the
    // refused command in the error. The board is then destroyed with its unique_ptr.
    if (const std::string answer = board->Control(c); answer != "ok") {
      return common::Fail(common::kGenericError, c + ": " + answer);
    }
  }
  return board;
}

const std::vector<std::string>& Type14Thermals() {
  // Built once, on the first call, so the returned reference stays valid. StartUdpBoard sends
  // these strings to the control socket unchanged.
  static const std::vector<std::string> thermals = {
      "thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25", "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25",
      "thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25", "thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25",
      "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"};
  return thermals;
}

common::Result<ReadyPrinter> StartReadyPrinter(const std::string& sim_mcu, const std::string& fram_boot,
                                               const std::string& config_path,
                                               const std::function<std::string(int board_port)>& config,
                                               const std::function<bool()>& before_server) {
  constexpr char kServerLog[] = "/tmp/dravserver.log";
  constexpr int kHeaterWatchdogPort = 28721;
  ReadyPrinter printer;
  // Both simulators run before the server, which talks to them as it starts. If a later step
  // fails, `printer` goes out of scope and takes them down; a server already spawned runs on until
  // ResetWorld kills it.
  printer.bootloader = TRY(StartBoardBootloader(fram_boot));
  printer.board = TRY(StartUdpBoard(sim_mcu, Type14Thermals()));
  // Written only now because the text depends on the port the board received. The file is closed
  // before `before_server` runs, so that hook may still read or change it.
  std::ofstream(config_path) << config(printer.board->Port());
  if (before_server && !before_server()) return common::Fail(common::Error("the settings before the server start failed"));
  if (Spawn({VarnodPath(), "--server"}) <= 0) return common::Fail(common::Error("the server did not start"));
  // The whole log is searched, so a greeting left by an earlier server in the same world would end
  // the wait at once; ResetWorld clears it between tests.
  if (!WaitFor([&] { return ReadFile(kServerLog).find("Happy printing! 🦊\n") != std::string::npos; },
               std::chrono::seconds(90))) {
    return common::Fail(common::Error("the server did not log its start:\n" + ReadFile(kServerLog) +
                                      ReadFile("/tmp/mechanic.log")));
  }
  const bool sensors_known = WaitFor([&] {
    httplib::Client cli("127.0.0.1", kHeaterWatchdogPort);
    cli.set_read_timeout(std::chrono::seconds(30));
    const auto r = cli.Get("/state");
    // A refused connection, another status, invalid JSON or a missing key all mean "not yet" and
    // lead to another try. One request may block for up to 30 seconds on reading, and the 60
    // second limit is checked only between tries.
    if (!r || r->status != 200) return false;
    const auto kinds = common::Json::parse(r->body, nullptr, false);
    return kinds.is_object() && kinds.value("extruder tool_0", "") == "PT1000";
  }, std::chrono::seconds(60));
  if (!sensors_known) {
    return common::Fail(common::Error("the heater watchdog never knew tool 0's sensor:\n" + ReadFile(kServerLog)));
  }
  return printer;
}

}  // namespace e2e
