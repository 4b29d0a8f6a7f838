// Starting a child program with only the descriptors it needs.
//
// A child of the server must not inherit the server's descriptors: a listening socket
// held by a child that outlives the server keeps accepting connections nobody answers,
// and a new server cannot listen on that port until the child ends. Every start of a
// child program goes through Spawn, which gives the child its standard input, output
// and error and closes every other descriptor in it, whatever flags they were opened
// with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnod::childproc {

struct ChildSpec {
  // A name without a slash is looked up in PATH.
  std::string program{};
  // The arguments after the program's own name (argv[0] is `program`).
  std::vector<std::string> args{};
  // Descriptors of this process that become the child's standard output and error; -1
  // keeps this process's own.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Standard input from /dev/null instead of this process's own.
  bool stdin_null = false;
  // The child leads a process group of its own (it is not signalled with ours).
  bool own_group = false;
  // The child starts with no signal blocked, whatever the starting thread blocks.
  bool unblock_signals = false;
  // The child starts with SIGTERM and SIGINT blocked (beside what the mask holds
  // otherwise), so that a stop sent before its own first instruction stays pending for
  // it to take when it is ready.
  bool hold_stop_signals = false;
};

// Starts the child and stores its process id in `pid`; the caller waits for it. Returns
// 0, or the error number of the failed start (as posix_spawn does), so that each caller
// words its own message.
int Spawn(const ChildSpec& spec, pid_t& pid);

}  // namespace varnod::childproc
