#include "server/core/childproc/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace varnod::childproc {
namespace {

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A listening socket opened the way a library may open one: without close-on-exec.
int InheritableListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

TEST(Spawn, TheChildGetsItsStandardDescriptorsAndNothingElse) {
  const int listener = InheritableListener();
  ASSERT_GE(listener, 0);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);

  // The child's shell tells which of the parent's descriptors it holds.
  std::string script;
  for (int fd : {listener, leaked_pipe[0], leaked_pipe[1], out[1]}) {
    const std::string n = std::to_string(fd);
    script += "if [ -e /proc/$$/fd/" + n + " ]; then echo open " + n + "; fi; ";
  }
  script += "readlink /proc/$$/fd/0; echo to-stderr >&2";
  ChildSpec spec{.program = "sh", .args = {"-c", script}, .stdout_fd = out[1], .stderr_fd = err[1], .stdin_null = true};
  pid_t pid = -1;
  ASSERT_EQ(Spawn(spec, pid), 0);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(ReadAll(out[0]), "/dev/null\n") << "descriptors beyond the standard three reached the child";
  EXPECT_EQ(ReadAll(err[0]), "to-stderr\n");
  const int status = Wait(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (int fd : {listener, leaked_pipe[0], leaked_pipe[1], out[0], err[0]}) ::close(fd);
}

// The signals the child starts with blocked, as its kernel status shows them.
TEST(Spawn, TheChildStartsWithTheStopSignalsHeldWhenAsked) {
  struct Case {
    bool unblock, hold;
    const char* blocked;  // SigBlk: SIGINT is bit 1, SIGTERM bit 14
  } cases[] = {{true, false, "0000000000000000"}, {true, true, "0000000000004002"}};
  for (const Case& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Read by the program itself: a shell sets its own mask as it starts.
    ChildSpec spec{.program = "cat",
                   .args = {"/proc/self/status"},
                   .stdout_fd = out[1],
                   .unblock_signals = c.unblock,
                   .hold_stop_signals = c.hold};
    pid_t pid = -1;
    ASSERT_EQ(Spawn(spec, pid), 0);
    ::close(out[1]);
    const std::string status = ReadAll(out[0]);
    const std::size_t at = status.find("\nSigBlk:");
    ASSERT_NE(at, std::string::npos) << status;
    const std::size_t begin = status.find_first_not_of(" \t", at + 8), end = status.find('\n', begin);
    EXPECT_EQ(status.substr(begin, end - begin), c.blocked) << c.hold;
    ::close(out[0]);
    Wait(pid);
  }
}

TEST(Spawn, AProgramThatCannotStartGivesItsErrorNumber) {
  pid_t pid = -1;
  EXPECT_EQ(Spawn({.program = "/nonexistent/program"}, pid), ENOENT);
  EXPECT_EQ(Spawn({.program = "no-such-program-in-path-e2b7"}, pid), ENOENT);
}

}  // namespace
}  // namespace varnod::childproc
