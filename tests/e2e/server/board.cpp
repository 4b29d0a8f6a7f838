#include "tests/e2e/server/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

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

bool StartSimMcuBoard(const std::string& program, SimMcuBoard* board, std::string* why) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = {program, "-transport=udp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&board->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  board->input = in[1];
  if (rc != 0) {
    ::close(out[0]);
    *why = "cannot start " + program + ": " + std::strerror(rc);
    return false;
  }
  // The first line names the endpoint: "udp PORT".
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) == 1) {
    char chunk[64];
    const ssize_t n = ::read(out[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.rfind("udp ", 0) != 0) {
    *why = "the board did not name its port: \"" + line + "\"";
    return false;
  }
  board->port = std::atoi(line.c_str() + 4);
  return board->port > 0;
}

}  // namespace e2e
