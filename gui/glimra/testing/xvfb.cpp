#include "gui/glimra/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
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

common::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Fail(kXvfbError, "pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The write end must survive exec: Xvfb writes the display number it chose to it. It
  // is duplicated without close-on-exec before the fork, so that the child only executes.
  const int out = ::dup(fds[1]);
  const std::string fd_text = std::to_string(out);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    ::close(fds[0]);
    ::close(fds[1]);
    return common::Fail(kXvfbError, "fork failed");
  }
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  ::close(fds[1]);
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
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return common::Fail(kXvfbError, "Xvfb did not report a display (is the xvfb package installed?)");
  }
  number.pop_back();
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  // The session has no message bus. Without an address, SDL's start asks libdbus for one,
  // and libdbus forks to autolaunch a bus daemon; a child forked from a process whose
  // other threads are inside AddressSanitizer's allocator can deadlock on its first
  // allocation, and SDL_Init waits for that child for ever. An address that refuses at
  // once keeps the start free of children, and the tests free of a desktop's bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
  return std::unique_ptr<Xvfb>(new Xvfb(pid, std::move(display)));
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace varnod::gui::glimra::testing
