#include "gui/glimra/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace varnod::gui::glimra::testing {

inline constexpr common::ErrorKind kXvfbError{"xvfb"};

namespace {

// Where Debian's X servers compile their keymaps when they may write there.
constexpr char kKeymapFolder[] = "/var/lib/xkb";

// What the server wrote to its error output, read back from the start of the file.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Ends the server: SIGTERM, and SIGKILL for one that has not gone after five seconds,
// so that no test waits for ever on a server that is stuck.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    ::usleep(10000);
  }
}

struct Launched {
  pid_t pid = -1;
  std::string display;  // empty when the server gave no display
  std::string log;      // its error output when it gave none
};

Launched Launch(const std::string& screen) {
  Launched launched;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    launched.log = "pipe failed";
    return launched;
  }
  // The server's complaints go to an unlinked file of our own, so that a failed start can
  // say why without a path anyone else could see or plant.
  char log_name[] = "/tmp/xvfb-log-XXXXXX";
  const int log = ::mkostemp(log_name, O_CLOEXEC);
  if (log >= 0) ::unlink(log_name);
  // The write end must survive exec: Xvfb writes the display number it chose to it. It
  // is duplicated without close-on-exec before the fork, so that the child only executes.
  const int out = ::dup(fds[1]);
  const std::string fd_text = std::to_string(out);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    ::close(fds[0]);
    ::close(fds[1]);
    if (log >= 0) ::close(log);
    launched.log = "fork failed";
    return launched;
  }
  if (pid == 0) {
    // Run by root, the server compiles its keymap into the system's own keymap folder,
    // and servers that start at the same moment (each test world's takes display 0) then
    // write and read the same file there: one of them fails to compile its keymap and
    // ends. The child gives its server an empty folder of its own in that place. Where
    // the folder is not writable the server uses its private temporary folder anyway.
    if (::access(kKeymapFolder, W_OK) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      (void)::mount("none", kKeymapFolder, "tmpfs", 0, "mode=0755");
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::dup2(log >= 0 ? log : devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  ::close(fds[1]);
  launched.pid = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    Stop(pid);
    launched.pid = -1;
    if (log >= 0) launched.log = ReadAll(log);
  } else {
    number.pop_back();
    launched.display = ":" + number;
  }
  if (log >= 0) ::close(log);
  return launched;
}

}  // namespace

common::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  Launched launched = Launch(screen);
  if (launched.display.empty()) {
    std::string message = "Xvfb did not report a display (is the xvfb package installed?)";
    if (!launched.log.empty()) message += "; it wrote:\n" + launched.log;
    return common::Fail(kXvfbError, message);
  }
  ::setenv("DISPLAY", launched.display.c_str(), 1);
  // The session has no message bus. Without an address, SDL's start asks libdbus for one,
  // and libdbus forks to autolaunch a bus daemon; a child forked from a process whose
  // other threads are inside AddressSanitizer's allocator can deadlock on its first
  // allocation, and SDL_Init waits for that child for ever. An address that refuses at
  // once keeps the start free of children, and the tests free of a desktop's bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
  return std::unique_ptr<Xvfb>(new Xvfb(launched.pid, std::move(launched.display)));
}

Xvfb::~Xvfb() { Stop(pid_); }

common::Status EnsureDisplay() {
  static std::unique_ptr<Xvfb> kept;
  if (std::getenv("DISPLAY") != nullptr) return {};
  auto started = Xvfb::Start();
  if (!started) return common::Fail(started.error());
  kept = std::move(*started);
  return {};
}

}  // namespace varnod::gui::glimra::testing
