/*
 * Runs timers, descriptor callbacks and jobs from other threads on one thread, in a select loop.
 * Run waits in CheckFdActivity, then hands ready descriptors to DispatchFdEvents and due timers to
 * CheckTimers; both start a callback on a fiber through InvokeCallback. A callback that calls
 * Pause suspends its fiber, and HandleYield gives it a one-shot resume timer, so Completion and
 * Mutex wake a waiter by moving that timer to the present. Other threads reach the loop through
 * async_queue_ and a pipe whose bytes interrupt select. With time_calculator_ set, the clock is a
 * variable that waiting advances.
 */
#include "motionhost/internal/reactor/reactor.h"

#include <fcntl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::reactor {

namespace detail {

// One started callback.
struct Coro {
  std::unique_ptr<Fiber> fiber;
  TimerPtr timer;                 // its current resume timer
  // What runs: the callback of `owner` (a timer, which takes the returned waketime when
  // the callback finishes), or a descriptor callback.
  TimerPtr owner;
  FdCallback fd_callback;
  double start_eventtime = 0;
  double waketime = 0;            // when it suspended: until when
  double resume_eventtime = 0;    // the event time it is resumed with
  bool quit = false;              // set by Finalize
};

}  // namespace detail

namespace {

constexpr double kMinIdle = 0.001;
constexpr double kMaxIdle = 1.0;
constexpr double kMaxSelect = 3600.0;

double RawMonotonic() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A raised value as an error: errors unchanged, anything else as a command error with
// its text.
common::Error ToError(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const common::RaisedError& e) {
    return e.error();
  } catch (const common::Panic& e) {
    return common::Error(errors::kCommandError, e.text());
  } catch (const std::exception& e) {
    return common::Error(errors::kCommandError, e.what());
  } catch (...) {
    return common::Error(errors::kCommandError, "unknown exception");
  }
}

template <typename F>
CallbackRef RefOf(const F& fn) {
  // The type_info has static storage, so the reference stays valid after the callback is
  // destroyed. For a lambda it names the closure type, which tells one registration site from
  // another.
  return CallbackRef{&fn.target_type()};
}

}  // namespace

// --- Completion, Mutex, PreventPause -------------------------------------------------

void Completion::Complete(value::Value result) {
  if (complete_) return;
  result_ = std::move(result);
  complete_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  double now = reactor_->Monotonic();
  // Waiters are scheduled, not run: the resume timer of each becomes due now and CheckTimers
  // resumes it.
  for (const auto& coro : waiting) {
    if (coro->timer) reactor_->UpdateTimer(coro->timer, now);
  }
}

value::Value Completion::Wait(double waketime, value::Value timeout) {
  if (complete_) return result_;
  if (std::shared_ptr<detail::Coro> self = reactor_->current_) {
    waiting_.push_back(self);
    reactor_->Pause(waketime);
    if (!complete_) {
      // A waiter that timed out leaves the list; otherwise a later Complete would cut short
      // whatever unrelated Pause it is in by then.
      std::erase(waiting_, self);
      return timeout;
    }
    return result_;
  }
  // Outside a callback there is no fiber to suspend. A finite waketime gets a single Pause and
  // then the answer; with kNever the flag is polled about every millisecond.
  while (!complete_) {
    reactor_->Pause(waketime);
    if (waketime < kNever) return complete_ ? result_ : timeout;
    // Nothing on this thread can complete it meanwhile; do not spin hot.
    SleepSeconds(0.001);
  }
  return result_;
}

void Mutex::Lock() {
  if (!locked_) {
    locked_ = true;
    return;
  }
  if (reactor_->current_ == nullptr) {
    while (locked_) SleepSeconds(0.001);
    locked_ = true;
    return;
  }
  std::shared_ptr<detail::Coro> self = reactor_->current_;
  // Waiters are served in the order they arrive. Being resumed is not enough to own the lock:
  // Unlock must also have set next_pending_ while this waiter is at the front.
  queue_.push_back(self);
  for (;;) {
    try {
      reactor_->Pause(kNever);
    } catch (...) {
      std::erase(queue_, self);
      throw;
    }
    if (next_pending_ && !queue_.empty() && queue_.front() == self) break;
  }
  next_pending_ = false;
  queue_.pop_front();
}

void Mutex::Unlock() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true while the lock passes to the first waiter, so a Lock call made before that
  // waiter resumes queues up instead of overtaking it.
  next_pending_ = true;
  const auto& first = queue_.front();
  if (first->timer) reactor_->UpdateTimer(first->timer, reactor_->Monotonic());
}

PreventPause::PreventPause(Reactor* reactor) : reactor_(reactor) { ++reactor_->prevent_pause_count_; }

PreventPause& PreventPause::operator=(PreventPause&& other) noexcept {
  if (this != &other) {
    Release();
    reactor_ = std::exchange(other.reactor_, nullptr);
  }
  return *this;
}

void PreventPause::Release() {
  if (reactor_ == nullptr) return;
  --reactor_->prevent_pause_count_;
  reactor_ = nullptr;
}

// --- Reactor ---------------------------------------------------------------------------

Reactor::Reactor(bool time_calculator)
    : time_calculator_(time_calculator),
      idle_callback_([](double, double) { return false; }),
      latency_callback_([](double, double, const std::vector<CallbackRef>&) {}) {}

std::unique_ptr<Reactor> Reactor::New() { return std::unique_ptr<Reactor>(new Reactor(false)); }
std::unique_ptr<Reactor> Reactor::NewTimeCalculator() { return std::unique_ptr<Reactor>(new Reactor(true)); }

Reactor::~Reactor() {
  if (!finalized_) Finalize();
}

double Reactor::Monotonic() const { return time_calculator_ ? virtual_time_ : RawMonotonic(); }

double Reactor::Advance(double waketime) {
  // Virtual time only moves forward: at 5.0, a waketime of 3.0 leaves it at 5.0 and 7.5 sets 7.5.
  // kNever is ignored, as a wait without end has no time to jump to.
  if (waketime < kNever && waketime > virtual_time_) virtual_time_ = waketime;
  return virtual_time_;
}

TimerPtr Reactor::AddTimer(TimerPtr timer) {
  timers_.push_back(timer);
  // next_timer_ lets the loop skip CheckTimers until something can be due, so a new or earlier
  // waketime has to lower it.
  next_timer_ = std::min(next_timer_, timer->waketime_);
  return timer;
}

TimerPtr Reactor::RegisterTimer(TimerCallback callback, double waketime) {
  auto t = std::make_shared<Timer>();
  t->callback_ = std::move(callback);
  t->waketime_ = waketime;
  return AddTimer(std::move(t));
}

void Reactor::RemoveTimer(Timer* timer) {
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerPtr& t) { return t.get() == timer; });
  if (it != timers_.end()) timers_.erase(it);
}

void Reactor::UnregisterTimer(const TimerPtr& timer) {
  if (!timer || timer->removed_) return;
  // The flag stops a pass already under way, which works on its own snapshot, from running the
  // timer, and stops HandleYield from giving it a new waketime.
  timer->removed_ = true;
  timer->waketime_ = kNever;
  RemoveTimer(timer.get());
}

void Reactor::UpdateTimer(const TimerPtr& timer, double waketime) {
  // A timer whose callback is running or suspended ignores updates; the waketime its callback
  // returns decides.
  if (!timer || timer->running_) return;
  timer->waketime_ = waketime;
  next_timer_ = std::min(next_timer_, waketime);
  Wakeup();
}

CompletionPtr Reactor::RegisterCallback(Callback callback, double waketime) {
  auto completion = NewCompletion();
  auto timer = std::make_shared<Timer>();
  // The callback is stored in the timer, so a shared pointer captured here would make the timer
  // own itself and never be freed.
  std::weak_ptr<Timer> weak = timer;
  timer->callback_ = [this, weak, completion, cb = std::move(callback)](double eventtime) {
    // Unregistering first makes this a one-shot even if cb suspends; the kNever returned below is
    // then not used.
    UnregisterTimer(weak.lock());
    completion->Complete(cb(eventtime));
    return kNever;
  };
  timer->waketime_ = waketime;
  AddTimer(std::move(timer));
  return completion;
}

void Reactor::RegisterAsyncCallback(Callback callback, double waketime) {
  PushAsync([this, cb = std::move(callback), waketime]() mutable { RegisterCallback(std::move(cb), waketime); });
}

void Reactor::AsyncComplete(CompletionPtr completion, value::Value result) {
  PushAsync([c = std::move(completion), r = std::move(result)]() mutable { c->Complete(std::move(r)); });
}

FileHandlerPtr Reactor::RegisterFd(int fd, FdCallback read_callback, FdCallback write_callback) {
  auto h = std::make_shared<FileHandler>(FileHandler{fd, std::move(read_callback), std::move(write_callback)});
  fds_[fd] = h;
  SetFdWake(h, true, false);
  return h;
}

void Reactor::UnregisterFd(const FileHandlerPtr& handler) {
  if (!handler) return;
  SetFdWake(handler, false, false);
  auto it = fds_.find(handler->fd);
  if (it != fds_.end() && it->second == handler) fds_.erase(it);
}

void Reactor::SetFdWake(const FileHandlerPtr& handler, bool readable, bool writable) {
  auto apply = [fd = handler->fd](std::vector<int>& list, bool want) {
    bool has = std::find(list.begin(), list.end(), fd) != list.end();
    if (want && !has) list.push_back(fd);
    if (!want && has) std::erase(list, fd);
  };
  apply(read_fds_, readable);
  apply(write_fds_, writable);
}

void Reactor::SetIdleNotifier(IdleNotifier notifier) { idle_callback_ = std::move(notifier); }

void Reactor::SetLatencyNotifier(double threshold, LatencyNotifier notifier) {
  if (time_calculator_) return;
  latency_warning_ = threshold;
  if (notifier) latency_callback_ = std::move(notifier);
}

std::optional<CallbackRef> Reactor::CurrentCallback() const {
  if (recent_callbacks_.empty()) return std::nullopt;
  return recent_callbacks_.back();
}

// --- callbacks as fibers -----------------------------------------------------------------

bool Reactor::InvokeCallback(double eventtime, TimerPtr owner, FdCallback fd_callback) {
  auto coro = std::make_shared<detail::Coro>();
  coro->owner = std::move(owner);
  coro->fd_callback = std::move(fd_callback);
  coro->start_eventtime = eventtime;
  if (idle_fibers_.empty()) {
    coro->fiber = std::make_unique<detail::Fiber>(stacks_);
  } else {
    coro->fiber = std::move(idle_fibers_.back());
    idle_fibers_.pop_back();
  }
  // current_ tells Pause which callback is asking, so it has to be set before the switch and
  // restored after it.
  auto saved = std::move(current_);
  current_ = coro;
  // The raw pointer holds because the coro outlives its body: this call owns it at first, and
  // suspended_ and the resume timer do after a suspend.
  coro->fiber->Start([c = coro.get()] {
    if (c->owner) {
      c->owner->next_waketime_ = c->owner->callback_(c->start_eventtime);
    } else {
      c->fd_callback(c->start_eventtime);
    }
  });
  current_ = std::move(saved);
  return HandleYield(coro);
}

// Runs after each switch back to the loop, whether from Start or Resume, and settles what the
// callback left behind: a finished one gives up its fiber and reschedules its timer, a suspended
// one gets a timer to resume it.
bool Reactor::HandleYield(const std::shared_ptr<detail::Coro>& coro) {
  if (coro->fiber->finished()) {
    std::erase(suspended_, coro);
    coro->timer.reset();
    std::exception_ptr ex = coro->fiber->exception();
    RecycleFiber(std::move(coro->fiber));
    if (ex) {
      fatal_err_ = ToError(ex);
      std::rethrow_exception(ex);
    }
    if (TimerPtr t = std::move(coro->owner)) {
      t->running_ = false;
      if (!t->removed_) {
        t->waketime_ = t->next_waketime_;
        next_timer_ = std::min(next_timer_, t->waketime_);
      }
    }
    coro->fd_callback = nullptr;
    return false;
  }
  auto resume = std::make_shared<Timer>();
  resume->waketime_ = coro->waketime;
  // Timer and coro now own each other. CheckTimers breaks the cycle by moving resume_ out, and
  // Finalize by resetting it.
  resume->resume_ = coro;
  coro->timer = resume;
  AddTimer(std::move(resume));
  if (std::find(suspended_.begin(), suspended_.end(), coro) == suspended_.end()) suspended_.push_back(coro);
  return true;
}

void Reactor::RecycleFiber(std::unique_ptr<detail::Fiber> fiber) {
  // A few idle fibers cover the callbacks that run at once; more would only hold stacks.
  constexpr std::size_t kMaxIdleFibers = 16;
  if (idle_fibers_.size() < kMaxIdleFibers) idle_fibers_.push_back(std::move(fiber));
}

void Reactor::ResumeCoro(const std::shared_ptr<detail::Coro>& coro, double eventtime) {
  auto saved = std::move(current_);
  current_ = coro;
  coro->resume_eventtime = eventtime;
  coro->fiber->Resume();
  current_ = std::move(saved);
  HandleYield(coro);
}

// Inside a callback this suspends the fiber and returns the event time of the pass that resumed
// it, which can be before waketime if a Completion or Mutex woke it. Outside one it blocks the
// thread or, in a time calculator, just moves the clock.
double Reactor::Pause(double waketime) {
  if (detail::Coro* me = current_.get()) {
    if (prevent_pause_count_ > 0) {
      common::Raise(errors::NewReactorError("Internal error - reactor pause disabled"));
    }
    if (me->quit) common::Raise(errors::NewReactorError("reactor finalized"));
    if (time_calculator_ && waketime < kNever) wait_deadlines_.push_back(waketime);
    me->waketime = waketime;
    me->fiber->Suspend();
    if (me->quit) common::Raise(errors::NewReactorError("reactor finalized"));
    if (time_calculator_) {
      auto it = std::find(wait_deadlines_.begin(), wait_deadlines_.end(), waketime);
      if (it != wait_deadlines_.end()) wait_deadlines_.erase(it);
    }
    return me->resume_eventtime;
  }
  if (time_calculator_) {
    return Advance(waketime);
  }
  double now = Monotonic();
  if (waketime < kNever && waketime > now) {
    SleepSeconds(waketime - now);
    now = Monotonic();
  }
  return now;
}

void Reactor::VerifyCanPause() const {
  if (prevent_pause_count_ > 0) {
    common::Raise(errors::NewReactorError("Internal error - reactor pause disabled"));
  }
}

// --- the loop ------------------------------------------------------------------------------

double Reactor::MinWaketime() const {
  double m = kNever;
  for (const auto& t : timers_) m = std::min(m, t->waketime_);
  return m;
}

void Reactor::CheckTimers(double eventtime) {
  next_timer_ = kNever;
  // Timers added during the pass are not examined in it. The snapshot keeps every
  // timer of the pass alive even when a callback unregisters it.
  std::vector<TimerPtr>& snapshot = timer_snapshot_;
  snapshot.assign(timers_.begin(), timers_.end());
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const TimerPtr t = snapshot[i];
    if (t->removed_ || t->running_) continue;
    if (eventtime < t->waketime_) {
      next_timer_ = std::min(next_timer_, t->waketime_);
      continue;
    }
    // Cleared before the call so that MinWaketime does not see an overdue time while the callback
    // is suspended; HandleYield sets the next one.
    t->waketime_ = kNever;
    if (t->resume_) {
      // A resume timer fires once; the callback it resumes keeps its own timer.
      auto coro = std::move(t->resume_);
      t->removed_ = true;
      RemoveTimer(t.get());
      recent_callbacks_.push_back(CallbackRef{&typeid(detail::Coro)});
      ResumeCoro(coro, eventtime);
      continue;
    }
    // Stays set while the callback is suspended, so the timer cannot start a second run on top of
    // the first.
    t->running_ = true;
    recent_callbacks_.push_back(RefOf(t->callback_));
    // A suspend ends the pass. Timers not yet examined keep their waketimes, and IdleSleepTime
    // takes the minimum over all timers again before the loop next sleeps.
    if (InvokeCallback(eventtime, t, nullptr)) break;
  }
  snapshot.clear();
}

double Reactor::IdleSleepTime(double eventtime) {
  recent_callbacks_.push_back(RefOf(idle_callback_));
  bool more = false;
  {
    PreventPause guard = AssertNoPause();
    more = idle_callback_(eventtime, start_busy_time_);
  }
  if (more) return 0;
  next_timer_ = MinWaketime();
  // A timer 0.2 ms away or already due gives 1 ms and one 30 s away gives 1 s. This line never
  // yields 0, which Run takes to mean that the loop is busy.
  return std::clamp(next_timer_ - eventtime, kMinIdle, kMaxIdle);
}

std::vector<Reactor::FdEvent> Reactor::CheckFdActivity(double timeout) {
  if (!time_calculator_ || wait_deadlines_.empty()) return SelectFds(timeout);
  auto events = SelectFds(0);
  if (events.empty()) {
    next_timer_ = MinWaketime();
    double target = next_timer_;
    for (double d : wait_deadlines_) target = std::min(target, d);
    // No descriptor is ready, so virtual time can jump: with the next timer at 5.0 and a callback
    // waiting until 3.2, the clock goes to 3.2 without any sleep.
    Advance(target);
  }
  return events;
}

std::vector<Reactor::FdEvent> Reactor::SelectFds(double timeout) {
  fd_set rset;
  fd_set wset;
  FD_ZERO(&rset);
  FD_ZERO(&wset);
  int maxfd = -1;
  for (int fd : read_fds_) {
    // An fd_set has room for descriptors below FD_SETSIZE; setting a bit beyond it would write
    // outside the set.
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    FD_SET(fd, &rset);
    maxfd = std::max(maxfd, fd);
  }
  for (int fd : write_fds_) {
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    FD_SET(fd, &wset);
    maxfd = std::max(maxfd, fd);
  }
  if (maxfd < 0) {
    if (timeout > 0) {
      if (time_calculator_) {
        Advance(Monotonic() + timeout);
      } else {
        SleepSeconds(timeout);
      }
    }
    return {};
  }
  timeout = std::clamp(timeout, 0.0, kMaxSelect);
  // Rounds up to whole microseconds, so that a very short wait does not become zero: 0.0000004 s
  // gives 1.
  auto usec = static_cast<long long>(std::ceil(timeout * 1e6));
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  int n = ::select(maxfd + 1, &rset, &wset, nullptr, &tv);
  if (n < 0) {
    if (errno != EINTR) logging::Debugf("reactor select error: %v", std::string(std::strerror(errno)));
    return {};
  }
  std::vector<FdEvent> events;
  if (n == 0) return events;
  for (int fd : read_fds_) {
    if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &rset)) events.push_back({fd, false});
  }
  for (int fd : write_fds_) {
    if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &wset)) events.push_back({fd, true});
  }
  return events;
}

bool Reactor::DispatchFdEvents(double eventtime, const std::vector<FdEvent>& events) {
  for (const auto& ev : events) {
    // Looked up anew for each event, because an earlier callback may have unregistered the
    // descriptor.
    auto it = fds_.find(ev.fd);
    if (it == fds_.end()) continue;
    FileHandlerPtr h = it->second;
    FdCallback cb = ev.write ? h->write_callback : h->read_callback;
    if (!cb) continue;
    recent_callbacks_.push_back(RefOf(cb));
    // Events left over after a suspend are not lost: select reports a descriptor again as long as
    // it stays ready.
    if (InvokeCallback(eventtime, nullptr, std::move(cb))) return true;
  }
  return false;
}

void Reactor::DispatchLatencyCallback(double eventtime, double previous) {
  // The callbacks run since the last check are handed over, and the new list starts with the
  // notifier itself, so that a delay it causes can be traced to it.
  std::vector<CallbackRef> handed = std::move(recent_callbacks_);
  recent_callbacks_ = {RefOf(latency_callback_)};
  PreventPause guard = AssertNoPause();
  latency_callback_(eventtime, previous, handed);
}

common::Status Reactor::Run() {
  try {
    std::shared_lock lock(pipe_mu_);
    bool ready = pipe_ready_;
    // A pipe left by an earlier Run is used again. Otherwise SetupAsyncCallbacks takes this mutex
    // exclusively, so the shared lock has to go first.
    lock.unlock();
    if (!ready) SetupAsyncCallbacks();
  } catch (...) {
    return common::Fail(ToError(std::current_exception()));
  }
  process_.store(true);
  running_.store(1);
  prevent_pause_count_ = 0;
  fatal_err_.reset();
  double eventtime = Monotonic();
  recent_eventtime_ = eventtime;
  start_busy_time_ = eventtime;
  recent_callbacks_.clear();
  next_timer_ = MinWaketime();
  bool busy = true;
  common::Status result;
  try {
    while (process_.load()) {
      // After a pass that did something the loop only polls; the idle notifier and the sleep come
      // after a pass that found nothing.
      double timeout = busy ? 0 : IdleSleepTime(eventtime);
      auto events = CheckFdActivity(timeout);
      eventtime = Monotonic();
      if (timeout != 0) start_busy_time_ = eventtime;
      double previous = recent_eventtime_;
      recent_eventtime_ = eventtime;
      bool activity = false;
      // Only passes without a sleep are measured, as the gap would otherwise include the wait.
      // With a threshold of 0.1, a step from 10.00 to 10.25 is reported.
      if (timeout == 0 && eventtime - previous >= latency_warning_) {
        DispatchLatencyCallback(eventtime, previous);
        activity = true;
      } else {
        recent_callbacks_.clear();
      }
      if (!events.empty()) {
        if (DispatchFdEvents(eventtime, events)) {
          busy = true;
          continue;
        }
        activity = true;
      }
      bool ran = false;
      if (eventtime >= next_timer_) {
        CheckTimers(eventtime);
        ran = true;
      }
      busy = ran || activity;
    }
  } catch (...) {
    result = common::Fail(fatal_err_ ? *fatal_err_ : ToError(std::current_exception()));
    process_.store(false);
  }
  current_.reset();
  recent_callbacks_.clear();
  running_.store(0);
  return result;
}

void Reactor::End() {
  process_.store(false);
  Wakeup();
}

void Reactor::Finalize() {
  process_.store(false);
  if (!finalized_) {
    finalized_ = true;
    // Release every suspended callback: its Pause raises "reactor finalized" so that its
    // own guards and clean-up run. A callback that catches that and pauses again gets
    // the same raise at once, so this ends.
    auto suspended = std::move(suspended_);
    suspended_.clear();
    for (const auto& coro : suspended) {
      coro->quit = true;
      if (coro->timer) {
        coro->timer->resume_.reset();
        coro->timer.reset();
      }
      auto saved = std::move(current_);
      current_ = coro;
      while (!coro->fiber->finished()) coro->fiber->Resume();
      coro->fiber.reset();
      current_ = std::move(saved);
    }
  }
  Wakeup();
  {
    // Exclusive, so that no Wakeup on another thread is between its pipe_ready_ check and its
    // write when the descriptors close.
    std::unique_lock lock(pipe_mu_);
    if (pipe_ready_) {
      ::close(pipe_fds_[0]);
      ::close(pipe_fds_[1]);
      pipe_fds_[0] = pipe_fds_[1] = -1;
      pipe_ready_ = false;
    }
  }
  current_.reset();
  idle_fibers_.clear();
  timer_snapshot_.clear();
  for (const auto& t : timers_) t->resume_.reset();
  timers_.clear();
  next_timer_ = kNever;
}

// --- jobs from other threads ---------------------------------------------------------------

void Reactor::SetupAsyncCallbacks() {
  int fds[2];
  // Non-blocking on both ends: GotPipeSignal reads until the pipe is empty without hanging, and
  // Wakeup cannot stall on a full one.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    common::Raise(errors::NewReactorError("unable to create reactor pipe: %s", std::string(std::strerror(errno))));
  }
  {
    std::unique_lock lock(pipe_mu_);
    pipe_fds_[0] = fds[0];
    pipe_fds_[1] = fds[1];
    pipe_ready_ = true;
  }
  RegisterFd(fds[0], [this](double eventtime) { GotPipeSignal(eventtime); });
  // Jobs posted before the pipe existed found nothing to write their wake byte to;
  // without one now they would wait until something else woke the loop. A job posted
  // from now on sees the pipe and writes its own byte.
  bool queued = false;
  {
    std::lock_guard lock(async_mu_);
    queued = !async_queue_.empty();
  }
  if (queued) Wakeup();
}

void Reactor::PushAsync(std::function<void()> job) {
  {
    std::lock_guard lock(async_mu_);
    async_queue_.push_back(std::move(job));
  }
  // The job is queued before the wake byte goes out, so the loop finds it when the byte wakes it.
  Wakeup();
}

void Reactor::Wakeup() {
  std::shared_lock lock(pipe_mu_);
  if (!pipe_ready_) return;
  char b = '.';
  // A write that fails on a full pipe loses nothing: the unread bytes already there will wake the
  // loop.
  ssize_t ignored = ::write(pipe_fds_[1], &b, 1);
  (void)ignored;
}

void Reactor::GotPipeSignal(double) {
  int fd;
  {
    std::shared_lock lock(pipe_mu_);
    fd = pipe_ready_ ? pipe_fds_[0] : -1;
  }
  if (fd >= 0) {
    char buf[4096];
    // Emptied before the queue is read: a job added after this loop leaves a fresh byte behind, so
    // its wake-up is not lost.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(async_mu_);
      if (async_queue_.empty()) break;
      job = std::move(async_queue_.front());
      async_queue_.pop_front();
    }
    // Called without the lock, because a job may queue another one, which takes the same mutex.
    job();
  }
}

}  // namespace zelto::reactor
