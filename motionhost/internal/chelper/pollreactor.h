// A tiny single-threaded event loop of file descriptors and timers; it runs the
// serial queue's background thread. Only the owning thread runs callbacks and changes
// timers; another thread may only request the exit and then wake the poll through one
// of the descriptors.
#pragma once

#include <poll.h>

#include <atomic>

namespace zelto::chelper {

inline constexpr double PR_NOW = 0.;
inline constexpr double PR_NEVER = 9999999999999999.;

using pr_fd_callback = void (*)(void* data, double eventtime);
using pr_timer_callback = double (*)(void* data, double eventtime);

struct pollreactor_timer {
  double waketime;
  pr_timer_callback callback;
};

struct pollreactor {
  int num_fds;
  int num_timers;
  std::atomic<int> must_exit;
  void* callback_data;
  double next_timer;
  struct pollfd* fds;
  pr_fd_callback* fd_callbacks;
  pollreactor_timer* timers;
};

pollreactor* pollreactor_alloc(int num_fds, int num_timers, void* callback_data);
void pollreactor_free(pollreactor* pr);
void pollreactor_add_fd(pollreactor* pr, int pos, int fd, pr_fd_callback callback, int write_only);
void pollreactor_add_timer(pollreactor* pr, int pos, pr_timer_callback callback);
double pollreactor_get_timer(pollreactor* pr, int pos);
void pollreactor_update_timer(pollreactor* pr, int pos, double waketime);
void pollreactor_run(pollreactor* pr);
void pollreactor_do_exit(pollreactor* pr);
int pollreactor_is_exit(pollreactor* pr);

// The poll time-out in milliseconds for the next pass: 0 while busy, otherwise the
// time to the next timer rounded up and kept within 1..1000 ms.
int pollreactor_timeout_ms(double next_timer, double eventtime, bool busy);

}  // namespace zelto::chelper
