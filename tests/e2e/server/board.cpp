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

namespace e2e {

namespace fs = std::filesystem;

void PutBoardFile(const std::string& name, const std::string& content) {
  std::ofstream(std::string(kBoardDir) + "/" + name, std::ios::binary) << content;
}

common::Result<std::unique_ptr<sim::bootloader::BootloaderSim>> StartBoardBootloader(const std::string& fram_boot) {
  std::error_code ec;
  fs::remove_all(kBoardDir, ec);
  fs::create_directories(kBoardDir);
  PutBoardFile("state.txt", R"({"state":"boot","fstate":"ok"})");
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
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq alias{};
  std::strncpy(alias.ifr_name, label.c_str(), IFNAMSIZ - 1);
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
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

bool InstallProgram(const std::string& from, const std::string& path, std::string* why) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  fs::copy_file(from, path, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *why = "cannot copy " + from + ": " + ec.message();
    return false;
  }
  ::chmod(path.c_str(), 0755);
  return true;
}

}  // namespace e2e

namespace e2e {

bool InstallMotionHost(const std::string& program, const std::string& config, std::string* why) {
  const bool ready = AddLoopbackAddress("lo:2", "203.0.113.4", why) && AddLoopbackAddress("lo:3", "203.0.113.5", why) &&
                     MakeUsrWritable(why) && InstallProgram(program, kInstalledMotionHost, why) &&
                     InstallExecutable("/e2e-bin/ping", "#!/bin/sh\nexit 0\n", why) &&
                     InstallExecutable(kMotionHostStartScript,
                                       std::string("#!/bin/sh\nshift\nexec ") + kInstalledMotionHost + " " + config + " \"$@\"\n",
                                       why);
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
    if (const std::string answer = board->Control(c); answer != "ok") {
      return common::Fail(common::kGenericError, c + ": " + answer);
    }
  }
  return board;
}

}  // namespace e2e
