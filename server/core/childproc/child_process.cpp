#include "server/core/childproc/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace varnod::childproc {

int Spawn(const ChildSpec& spec, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  if (rc == 0 && spec.stdin_null) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
  if (rc == 0 && spec.stderr_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, STDERR_FILENO);
  // Last, after the standard descriptors took their copies: nothing else reaches the
  // child, neither what another thread opens meanwhile without close-on-exec nor what a
  // library opened so.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  sigset_t mask;
  sigemptyset(&mask);
  if (!spec.unblock_signals && spec.hold_stop_signals) ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (spec.hold_stop_signals) {
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
  }
  if (spec.unblock_signals || spec.hold_stop_signals) {
    posix_spawnattr_setsigmask(&attr, &mask);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (spec.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  if (rc == 0) rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace varnod::childproc
