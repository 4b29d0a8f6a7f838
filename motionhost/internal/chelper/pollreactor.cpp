/*
 * Runs descriptor and timer callbacks on the thread that calls pollreactor_run. Each pass fires
 * the due timers, derives the poll time-out from the earliest wake time left, then dispatches the
 * descriptors that poll reports. next_timer caches that earliest time: pollreactor_update_timer
 * may lower it, and a timer pass works it out anew. Slot numbers are chosen by the caller and are
 * not range-checked.
 */
#include "motionhost/internal/chelper/pollreactor.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"

namespace zelto::chelper {

pollreactor* pollreactor_alloc(int num_fds, int num_timers, void* callback_data) {
  auto* pr = new (std::nothrow) pollreactor{};
  if (pr == nullptr) {
    return nullptr;
  }
  pr->num_fds = num_fds;
  pr->num_timers = num_timers;
  pr->must_exit.store(0);
  pr->callback_data = callback_data;
  pr->next_timer = PR_NEVER;
  pr->fds = static_cast<struct pollfd*>(std::calloc(static_cast<size_t>(num_fds), sizeof(struct pollfd)));
  pr->fd_callbacks = static_cast<pr_fd_callback*>(std::calloc(static_cast<size_t>(num_fds), sizeof(pr_fd_callback)));
  pr->timers = static_cast<pollreactor_timer*>(std::calloc(static_cast<size_t>(num_timers), sizeof(pollreactor_timer)));
  // calloc may return null for a count of zero, so a null array is a failure only when entries
  // were asked for.
  if ((num_fds && (pr->fds == nullptr || pr->fd_callbacks == nullptr)) || (num_timers && pr->timers == nullptr)) {
    pollreactor_free(pr);
    return nullptr;
  }
  // poll skips negative descriptors, so an unregistered slot never reaches its null callback.
  for (int i = 0; i < num_fds; i++) {
    pr->fds[i].fd = -1;
  }
  for (int i = 0; i < num_timers; i++) {
    pr->timers[i].waketime = PR_NEVER;
  }
  return pr;
}

void pollreactor_free(pollreactor* pr) {
  if (pr == nullptr) {
    return;
  }
  std::free(pr->fds);
  std::free(pr->fd_callbacks);
  std::free(pr->timers);
  delete pr;
}

void pollreactor_add_fd(pollreactor* pr, int pos, int fd, pr_fd_callback callback, int write_only) {
  pr->fds[pos].fd = fd;
  pr->fds[pos].events = static_cast<short>(POLLHUP | (write_only ? 0 : POLLIN));
  pr->fds[pos].revents = 0;
  pr->fd_callbacks[pos] = callback;
}

void pollreactor_add_timer(pollreactor* pr, int pos, pr_timer_callback callback) {
  pr->timers[pos].callback = callback;
  pr->timers[pos].waketime = PR_NEVER;
}

double pollreactor_get_timer(pollreactor* pr, int pos) { return pr->timers[pos].waketime; }

void pollreactor_update_timer(pollreactor* pr, int pos, double waketime) {
  pr->timers[pos].waketime = waketime;
  // Moving a timer later leaves next_timer too early, which costs one early timer pass before
  // check_timers corrects it.
  if (waketime < pr->next_timer) {
    pr->next_timer = waketime;
  }
}

int pollreactor_timeout_ms(double next_timer, double eventtime, bool busy) {
  if (busy) {
    return 0;
  }
  const double ms = std::ceil((next_timer - eventtime) * 1000.);
  if (ms < 1.) {
    return 1;
  }
  if (ms > 1000.) {
    return 1000;
  }
  return static_cast<int>(ms);
}

namespace {

void check_timers(pollreactor* pr, double eventtime, bool* busy) {
  if (eventtime < pr->next_timer) {
    return;
  }
  // Must come before the loop: a callback may arm a slot already visited, and the lowering of
  // next_timer by pollreactor_update_timer has to survive.
  pr->next_timer = PR_NEVER;
  for (int i = 0; i < pr->num_timers; i++) {
    pollreactor_timer* timer = &pr->timers[i];
    double t = timer->waketime;
    if (eventtime >= t) {
      *busy = true;
      // The return value replaces any change the callback made to its own slot. Until then
      // waketime holds the value that made it due, which retransmit_event reads.
      t = timer->callback(pr->callback_data, eventtime);
      timer->waketime = t;
    }
    if (t < pr->next_timer) {
      pr->next_timer = t;
    }
  }
}

}  // namespace

void pollreactor_run(pollreactor* pr) {
  double eventtime = get_monotonic();
  bool busy = true;
  while (!pr->must_exit.load(std::memory_order_acquire)) {
    check_timers(pr, eventtime, &busy);
    const int timeout = pollreactor_timeout_ms(pr->next_timer, eventtime, busy);
    const int ret = poll(pr->fds, static_cast<nfds_t>(pr->num_fds), timeout);
    eventtime = get_monotonic();
    if (ret < 0) {
      report_errno("poll", ret);
      pr->must_exit.store(1, std::memory_order_release);
      return;
    }
    busy = ret > 0;
    if (busy) {
      for (int i = 0; i < pr->num_fds; i++) {
        if (pr->fds[i].revents) {
          pr->fd_callbacks[i](pr->callback_data, eventtime);
        }
      }
    }
  }
}

void pollreactor_do_exit(pollreactor* pr) { pr->must_exit.store(1, std::memory_order_release); }

int pollreactor_is_exit(pollreactor* pr) { return pr->must_exit.load(std::memory_order_acquire); }

}  // namespace zelto::chelper
