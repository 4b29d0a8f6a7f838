// The simulated board program (sim_mcu) as a child process of an end-to-end test: its
// first output line names the endpoint the host connects to, control lines go to its
// standard input or its control socket, and every command it accepted is appended,
// decoded, to its record file. The destructor kills the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct SimBoardOptions {
  std::string program;              // the sim_mcu executable
  std::string transport = "pty";    // "pty" or "udp"
  std::vector<std::string> args;    // more arguments, after -transport and before -record/-control
  // Record the accepted commands: to `record_path`, or when that is empty to a temporary
  // file that is removed with the board.
  bool record = false;
  std::string record_path;
  std::string control_path;         // the control socket (-control); empty: none
  // Standard input as a pipe for Input(); otherwise /dev/null. Without a control socket
  // the program ends at the end of its input, so closing the pipe ends it.
  bool input = true;
  std::chrono::milliseconds start_timeout = std::chrono::seconds(10);  // for the first line
};

class SimBoard {
 public:
  explicit SimBoard(SimBoardOptions options);
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // True once the program named its endpoint; otherwise Error() says why.
  bool Started() const { return !address_.empty(); }
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // "pty /dev/pts/N" or "udp PORT", as printed.
  const std::string& FirstLine() const { return first_line_; }
  // Its second word: the pseudo-terminal's path or the UDP port.
  const std::string& Address() const { return address_; }
  // The UDP port, 0 on another transport.
  int Port() const;

  // One line on standard input (false when it cannot be written).
  bool Input(const std::string& line);
  // Closes standard input.
  void CloseInput();

  // One line on the control socket and its answer ("error: ..." when the socket fails).
  // The connection is opened on first use and kept.
  std::string Control(const std::string& line);

  // Whether the board kept up with the wall clock, from its own count (`query timing`):
  // "the board kept up with the wall clock ..." or "the board fell behind the wall
  // clock ...", and whether the host's commands came in time. "" without an answer.
  // The destructor writes it to standard error when the running test has failed, so a
  // real-time case that failed says whether the simulated printer fell behind.
  std::string TimingReport();

  // Every command recorded so far (the program flushes its record every 20 ms).
  std::vector<std::string> Recorded() const;
  // How often `line` was recorded.
  int Count(const std::string& line) const;
  // Waits until `line` has been recorded `times` times.
  bool WaitCount(const std::string& line, int times,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The oid of the stepper configured on `step_pin`, waiting for the record to show it
  // (it is flushed every 20 ms, so it may lag the host's "ready"); -1 when it did not
  // come in time.
  int StepperOid(const std::string& step_pin, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Waits for the program to end: its exit status, 128 + the signal that ended it, or -1.
  int Wait();
  // Kills the program and reaps it.
  void Kill();

 private:
  void Start(const SimBoardOptions& options);

  pid_t pid_ = -1;
  int input_ = -1;
  int control_ = -1;
  std::string control_path_;
  std::string record_;
  bool remove_record_ = false;
  std::string first_line_;
  std::string address_;
  std::string error_;
};

}  // namespace e2e
