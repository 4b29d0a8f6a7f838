/*
 * Starts the board program, talks to it over a pipe and a Unix socket, and answers questions about
 * accepted commands by reading its record file again. The constructor does the whole start and
 * does not return until the endpoint line has come or the start has failed; a failure leaves the
 * address empty and sets the error text. The process id and both descriptors use -1 for "none",
 * which lets the destructor run its steps after an earlier Wait, Kill or CloseInput.
 */
#include "tests/e2e/support/sim_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace e2e {

SimBoard::SimBoard(SimBoardOptions options) : control_path_(options.control_path) { Start(options); }

void SimBoard::Start(const SimBoardOptions& options) {
  if (options.record) {
    record_ = options.record_path;
    if (record_.empty()) {
      char tmpl[] = "/tmp/sim_board_recordXXXXXX";
      // mkstemp creates the file and writes its unique name into `tmpl`. Only the name is needed,
      // since the program opens the file itself.
      const int fd = ::mkstemp(tmpl);
      if (fd < 0) {
        error_ = std::string("record file: ") + std::strerror(errno);
        return;
      }
      ::close(fd);
      record_ = tmpl;
      remove_record_ = true;
    }
  }

  std::vector<std::string> args = {options.program, "-transport=" + options.transport};
  args.insert(args.end(), options.args.begin(), options.args.end());
  if (!record_.empty()) args.push_back("-record=" + record_);
  if (!control_path_.empty()) args.push_back("-control=" + control_path_);
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec, so that programs the test starts later do not hold the board's input
  // open; dup2 clears the flag on the child's own descriptors.
  int in[2] = {-1, -1};
  int out[2];
  if ((options.input && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    // Input pipe made but output pipe failed: both its ends are still owned here. Without an input
    // pipe they are -1.
    if (in[0] >= 0) {
      ::close(in[0]);
      ::close(in[1]);
    }
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Standard error is not redirected, so the program's messages appear among the test's own.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (options.input) {
    ::close(in[0]);
    // The write end is kept, so the program sees no end of input before CloseInput.
    input_ = in[1];
  }
  ::close(out[1]);
  if (rc != 0) {
    // The id is not specified after a failed spawn; -1 keeps Wait and Kill from acting on it.
    // posix_spawn returns its error number, hence strerror(rc) below rather than errno.
    pid_ = -1;
    ::close(out[0]);
    error_ = "cannot start " + options.program + ": " + std::strerror(rc);
    return;
  }

  // The first line names the endpoint. Read byte by byte: nothing after it is ours.
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  bool complete = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    // The time left is worked out anew for each byte, so a program that prints slowly cannot
    // stretch the total wait beyond the start timeout.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    first_line_.push_back(c);
  }
  ::close(out[0]);
  const auto space = first_line_.find(' ');
  // "udp 4000" gives the address "4000"; a line with no second word, or one cut off by the timeout
  // or the program's end, is refused. The process may still be running then, and `pid_` stays set
  // for the destructor to kill it.
  if (!complete || space == std::string::npos || space + 1 == first_line_.size()) {
    error_ = "the board did not name its endpoint: \"" + first_line_ + "\"";
    return;
  }
  address_ = first_line_.substr(space + 1);
}

namespace {

// Whether the test running now (or, between tests, its suite or the program) failed.
bool RunningTestFailed() {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  // HasFailure asks about the current test, so it is used only while there is one. A board shared
  // by a suite can be destroyed after its last test, where the suite's counts answer instead.
  if (unit->current_test_info() != nullptr) return ::testing::Test::HasFailure();
  if (const ::testing::TestSuite* suite = unit->current_test_suite()) {
    return suite->failed_test_count() > 0 || suite->ad_hoc_test_result().Failed();
  }
  return unit->failed_test_count() > 0 || unit->ad_hoc_test_result().Failed();
}

// Reads one number from an answer of "key=value" words. The space in front keeps a key from
// matching the tail of a longer one, and the 2 covers that space and the "=": " late_wakeups=3
// ..." gives 3. A missing key gives -1.
long long Field(const std::string& answer, const std::string& key) {
  const auto at = answer.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + key.size() + 2);
}

}  // namespace

std::string SimBoard::TimingReport() {
  if (pid_ <= 0 || control_path_.empty()) return "";
  const std::string answer = Control("query timing");
  if (!answer.starts_with("timing ")) return "";
  const long long late = Field(answer, "late_wakeups"), worst = Field(answer, "worst_late_ms"),
                  commands = Field(answer, "late_commands");
  std::string report =
      late > 0 ? "the board fell behind the wall clock: " + std::to_string(late) +
                     " wake-ups more than 50 ms late, the worst " + std::to_string(worst) + " ms"
               : "the board kept up with the wall clock (at worst " + std::to_string(worst) + " ms late)";
  report += commands > 0 ? "; " + std::to_string(commands) + " of the host's commands came after their time"
                         : "; the host's commands came in time";
  return report;
}

// The order matters: the report needs a live program and an open control socket, and the temporary
// record is removed only after the program that writes it has been reaped.
SimBoard::~SimBoard() {
  if (RunningTestFailed()) {
    const std::string report = TimingReport();
    if (!report.empty()) std::fprintf(stderr, "simulated board %s: %s\n", first_line_.c_str(), report.c_str());
  }
  if (control_ >= 0) ::close(control_);
  CloseInput();
  Kill();
  if (remove_record_) ::unlink(record_.c_str());
}

int SimBoard::Port() const {
  if (!first_line_.starts_with("udp ")) return 0;
  return std::atoi(address_.c_str());
}

bool SimBoard::Input(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void SimBoard::CloseInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second call do nothing and later Input calls return false.
  input_ = -1;
}

std::string SimBoard::Control(const std::string& line) {
  if (control_path_.empty()) return "error: no control socket";
  // The program listens before it prints its first line; the retries only cover a
  // board that is still starting.
  for (int i = 0; i < 200 && control_ < 0; ++i) {
    // Each attempt takes a new socket. 200 attempts with pauses of 10 ms give a starting board
    // about two seconds.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error: socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control_path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      control_ = fd;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (control_ < 0) return "error: connect";
  const std::string text = line + "\n";
  if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error: write";
  // The answer ends at its newline. Reading single bytes leaves anything after it in the socket
  // for the next call; if the connection ends first, what came so far is returned.
  std::string reply;
  char c;
  while (::read(control_, &c, 1) == 1 && c != '\n') reply.push_back(c);
  return reply;
}

std::vector<std::string> SimBoard::Recorded() const {
  std::vector<std::string> lines;
  if (record_.empty()) return lines;
  std::ifstream f(record_);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

int SimBoard::Count(const std::string& line) const {
  const auto r = Recorded();
  // Whole lines are compared, so a command recorded with other argument values is not counted.
  return static_cast<int>(std::count(r.begin(), r.end(), line));
}

bool SimBoard::WaitCount(const std::string& line, int times, std::chrono::milliseconds timeout) const {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    // More than `times` also counts as reached, since the count may jump past it between two
    // looks.
    if (Count(line) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int SimBoard::StepperOid(const std::string& step_pin, std::chrono::milliseconds timeout) const {
  // The spaces on both sides keep "PD1" from matching "PD10".
  const std::string pin = " step_pin=" + step_pin + " ";
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    for (const auto& line : Recorded()) {
      const auto at = line.find(" oid=");
      if (line.starts_with("config_stepper ") && line.find(pin) != std::string::npos && at != std::string::npos) {
        // The 5 skips " oid=", so "config_stepper oid=3 step_pin=PD0 ..." gives 3.
        return std::stoi(line.substr(at + 5));
      }
    }
    // Checked after the search, so the record is read at least once even with a zero timeout.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int SimBoard::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process, so it is forgotten before a later
  // Kill could signal it.
  pid_ = -1;
  if (got <= 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void SimBoard::Kill() {
  // The guard is essential: kill with -1 would signal every process the test is allowed to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace e2e
