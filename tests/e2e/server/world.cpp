/*
 * Moves the test process into its own user, mount and network namespaces with a rebuilt root, and
 * provides the tools to run programs there. EnterPrivateWorld comes first: it assembles the root
 * under /mnt, changes into it, brings up loopback and sets the flag without which ResetWorld does
 * nothing. Spawn starts programs as children of this process; cleanup finds them by scanning
 * /proc, kills them and then empties /tmp and /storage. Waiting on conditions and logs is done by
 * polling through WaitFor.
 */
#include "tests/e2e/server/world.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

namespace fs = std::filesystem;

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // The flush pushes the buffered text out, so the result covers the write itself. The short texts
  // for /proc reach the kernel in one write, which the id map files require.
  return static_cast<bool>(f.flush());
}

// Finds the direct children of this process through the parent id in /proc/<pid>/stat. Zombies are
// listed too, since the state is read but not tested, and this lets KillAllBut reap them.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that has
    // gone meanwhile yields an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Brings the namespace's loopback interface up and gives it a second, non-loopback
// address (an alias, so no netlink and no external tool is needed).
bool SetUpLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that the others are kept. If the read fails, `ok` stops
  // the write below, which would otherwise set flags built from a zeroed structure.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &up) == 0;
  up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &up) == 0;
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
  ::inet_pton(AF_INET, kOwnAddress, &addr->sin_addr);
  ok = ok && ::ioctl(s, SIOCSIFADDR, &alias) == 0;
  ::close(s);
  return ok;
}

// Set once this process is inside its private world: what empties the world's folders
// must never reach the machine's own /tmp, as it would when a test that could not enter
// (or never tried) still tears its world down.
bool in_private_world = false;

}  // namespace

bool EnterPrivateWorld(std::string* why, const std::vector<std::string>& programs) {
  // -1 means not tried, 0 failed and 1 inside. Namespaces cannot be entered halfway and retried,
  // so the first outcome is remembered and repeated to later callers, whose `programs` are then
  // ignored. It is set to 0 before the work starts so that every early return counts as a failure.
  static int entered = -1;
  static std::string reason;
  if (entered >= 0) {
    *why = reason;
    return entered == 1;
  }
  entered = 0;
  // The ids must be read before unshare: in the new user namespace they show as the overflow id
  // until the maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The kernel refuses a new user namespace to a process with several threads, so this has to run
  // before any thread is started.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    reason = std::string("unshare: ") + std::strerror(errno);
    *why = reason;
    return false;
  }
  // An unprivileged process may write gid_map only after setgroups is denied. The maps make the
  // caller root inside: uid 1000 gives "0 1000 1", one id, with inner 0 standing for outer 1000.
  WriteText("/proc/self/setgroups", "deny");
  WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  // Keeps the mounts made below from spreading to the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason = std::string("private mounts: ") + std::strerror(errno);
    *why = reason;
    return false;
  }
  // The new root lives on a tmpfs over /mnt, in this mount namespace only.
  const std::string root = "/mnt";
  if (::mount("none", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    reason = std::string("tmpfs: ") + std::strerror(errno);
    *why = reason;
    return false;
  }
  for (const auto& entry : fs::directory_iterator("/")) {
    const std::string name = entry.path().filename();
    // mnt holds the new root itself, and tmp and storage are created empty below instead of
    // showing the machine's.
    if (name == "mnt" || name == "tmp" || name == "storage") continue;
    const std::string target = root + "/" + name;
    if (entry.is_symlink()) {
      // Links are recreated as links, so one such as /lib into /usr later follows whatever is
      // mounted over /usr in this world. Plain files directly under / are not carried over.
      fs::create_symlink(fs::read_symlink(entry.path()), target);
    } else if (entry.is_directory()) {
      fs::create_directory(target);
      ::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
  }
  fs::create_directory(root + "/tmp");
  ::chmod((root + "/tmp").c_str(), 01777);
  fs::create_directory(root + "/storage");
  fs::create_directory(root + "/e2e-bin");
  // The server finds the program that checks a backup beside its own, as installed: the
  // build tree's copy may be out of sight as well.
  if (!ShowProgram(VARNOD_PATH, root + VarnodPath(), &reason) ||
      !ShowProgram(VARNOD_BACKUP_CHECK_PATH, root + WorldProgram(VARNOD_BACKUP_CHECK_PATH), &reason)) {
    *why = reason;
    return false;
  }
  for (const std::string& program : programs) {
    // This must happen before the chroot, while the machine's paths still resolve; a build tree
    // under /tmp is out of sight afterwards.
    if (!ShowProgram(program, root + WorldProgram(program), &reason)) {
      *why = reason;
      return false;
    }
  }
  // The chdir belongs to the chroot: without it the working directory would still lie outside the
  // new root.
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
    reason = std::string("chroot: ") + std::strerror(errno);
    *why = reason;
    return false;
  }
  if (!SetUpLoopback()) {
    reason = std::string("cannot set up the loopback interface: ") + std::strerror(errno);
    *why = reason;
    return false;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Reached only when every step worked. As a subreaper, this process now also inherits orphaned
  // descendants, which is how Children comes to see them.
  entered = 1;
  in_private_world = true;
  return true;
}

// `from` is looked up in the root in force at the call: the machine's before the chroot, the
// world's after it.
bool ShowProgram(const std::string& from, const std::string& path, std::string* why) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The mount point: an empty file (the bind needs a file to cover).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  // A plain bind ignores the read-only flag, so a second call remounts it read-only. Programs in
  // the world thus cannot alter the original file.
  if (::mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    *why = "cannot show " + from + " at " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Only the file name is kept, so "/build/sim/board" becomes "/e2e-bin/board", and two programs of
// the same name would claim the same place.
std::string WorldProgram(const std::string& path) { return "/e2e-bin/" + fs::path(path).filename().string(); }

const std::string& VarnodPath() {
  static const std::string path = "/e2e-bin/varnod";
  return path;
}

// argv[0] must be present and be a path, as PATH is not searched. Input and standard output go to
// /dev/null, while standard error stays that of the test. Returns -1 if the start fails; otherwise
// the child has to be reaped by WaitExit or KillAllBut.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the raw wait status, to be read with WIFEXITED and its kin: exit code 3 arrives as 768
// on Linux. -1 means the time ran out, with the process still running, or that there is no such
// child, as after an earlier successful wait.
int WaitExit(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LogShows(const std::string& text, int seconds) {
  // Text logged before the call counts as well, since each poll reads the whole log.
  return WaitFor([&] { return ReadFile(kServerLog).find(text) != std::string::npos; }, std::chrono::seconds(seconds));
}

// A file that cannot be opened reads as empty, which lets callers poll for a log that does not
// exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LogTail(const std::string& path, std::size_t bytes) {
  const std::string text = ReadFile(path);
  // Comparing first avoids unsigned wrap-around: 250 bytes with a limit of 100 start at 150, and a
  // shorter text is returned whole.
  return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit. A slow condition is not interrupted and can stretch the wait past `within`.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // The link must equal `exe` exactly. Links that cannot be read, as with processes that just
    // ended, give an empty path, and the error check keeps that from matching an empty `exe`.
    if (fs::read_symlink(entry.path() / "exe", link_ec) == exe && !link_ec) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

void KillAllBut(const std::vector<pid_t>& keep) {
  // What a killed process leaves behind comes to us, the world's first process: a few
  // rounds reach the grandchildren too.
  for (int round = 0; round < 5; ++round) {
    std::vector<pid_t> kids;
    for (pid_t p : Children()) {
      if (std::find(keep.begin(), keep.end(), p) == keep.end()) kids.push_back(p);
    }
    if (kids.empty()) break;
    for (pid_t p : kids) ::kill(p, SIGKILL);
    // Once a child is reaped, its own children have passed to this process, so the next round
    // finds them: first the server, then what it had started. The children of a kept process are
    // left alone.
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  }
}

void ResetWorld() {
  if (!in_private_world) return;
  // Processes go first, so that none can write into the folders while they are emptied. Only the
  // entries are removed; /tmp and /storage themselves stay.
  KillAllBut({});
  for (const char* dir : {"/tmp", "/storage"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace e2e
