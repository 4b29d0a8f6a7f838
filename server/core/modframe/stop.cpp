#include "server/core/modframe/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"

namespace varnod::modframe {

namespace {

struct Step {
  std::string name;
  StopStep run;
};

std::mutex& StepsMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Step>& Steps() {
  static std::vector<Step> steps;
  return steps;
}

int g_wake_write = -1;

void OnStopSignal(int sig) {
  // Only async-signal-safe calls here: the stop's thread does the work.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  if (g_wake_write >= 0) [[maybe_unused]] auto n = ::write(g_wake_write, &byte, 1);
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

[[noreturn]] void EndBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal's default action ends the process
}

}  // namespace

void OnStop(std::string name, StopStep step) {
  std::lock_guard lock(StepsMutex());
  Steps().push_back({std::move(name), std::move(step)});
}

bool RunStopSteps(int signal, std::chrono::milliseconds within) {
  std::vector<Step> steps;
  {
    std::lock_guard lock(StepsMutex());
    steps = Steps();
  }
  const auto deadline = std::chrono::steady_clock::now() + within;
  SERVER_LOGF("Stop requested by %s: switching the printer off within %d ms before the exit", SignalName(signal),
              static_cast<int>(within.count()));
  // Shared with the thread that runs the steps, which may outlive this call when a step
  // overruns the deadline.
  struct Run {
    std::vector<Step> steps;
    common::Signal done;
    std::mutex mu;
    std::string current;
  };
  auto run = std::make_shared<Run>();
  run->steps = std::move(steps);
  common::StartThread("server-stop", [run, deadline] {
    for (const Step& step : run->steps) {
      {
        std::lock_guard lock(run->mu);
        run->current = step.name;
      }
      SERVER_LOGF("Stop: %s", step.name);
      try {
        step.run(deadline);
      } catch (const std::exception& e) {
        SERVER_LOGF("Stop: %s failed: %s", step.name, e.what());
      }
    }
    run->done.Fire();
  }).detach();
  if (run->done.WaitUntil(deadline + kStopGrace)) {
    SERVER_LOGF("Stop done; the server exits");
    return true;
  }
  std::string current;
  {
    std::lock_guard lock(run->mu);
    current = run->current;
  }
  SERVER_LOGF("Stop: %s did not end within the deadline; the server exits all the same", current);
  return false;
}

void HandleStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SERVER_LOGF("Unable to handle stop signals: pipe: %s", std::string(std::strerror(errno)));
    return;
  }
  // A burst of signals must never block the handler on a full pipe: one byte is enough.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_write = fds[1];
  const int wake_read = fds[0];
  common::StartThread("stop-signals", [wake_read] {
    unsigned char byte = 0;
    ssize_t n;
    while ((n = ::read(wake_read, &byte, 1)) < 0 && errno == EINTR) {
    }
    const int sig = n == 1 ? byte : SIGTERM;
    (void)RunStopSteps(sig);
    EndBy(sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace varnod::modframe
