// The motion host's event loop.
//
// One reactor per host cycle runs on the main thread. It drives timers on a clock of
// seconds, read and write readiness of descriptors, one-shot callbacks with
// completions, and jobs that other threads post through a self-pipe. Every callback
// runs in a fiber of its own, so it may suspend (Pause, a completion's Wait, a Mutex)
// while the loop dispatches others; only one context runs at any moment, so state
// touched from callbacks needs no locks.
//
// In calculator mode the clock is virtual: it jumps to the next due time instead of
// waiting.
//
// Threads other than the reactor's may only call End, IsRunning, RegisterAsyncCallback
// and AsyncComplete.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/reactor/fiber.h"
#include "motionhost/internal/value/value.h"

namespace zelto::reactor {

// A waketime that is never reached.
inline constexpr double kNever = 1e16;
// Due at once.
inline constexpr double kNow = 0.0;

class Reactor;
class ReactorTestPeer;

namespace detail {
struct Coro;
}

using TimerCallback = std::function<double(double eventtime)>;
using FdCallback = std::function<void(double eventtime)>;
using Callback = std::function<value::Value(double eventtime)>;

class Timer {
 public:
  double waketime() const { return waketime_; }
  // True while its callback runs or is suspended.
  bool running() const { return running_; }

 private:
  friend class Reactor;
  TimerCallback callback_;
  double waketime_ = kNever;
  bool running_ = false;
  bool removed_ = false;
  double next_waketime_ = kNever;
  // Set on the internal timers that resume a suspended callback.
  std::shared_ptr<detail::Coro> resume_;
};
using TimerPtr = std::shared_ptr<Timer>;

struct FileHandler {
  int fd = -1;
  FdCallback read_callback;
  FdCallback write_callback;  // may be empty
};
using FileHandlerPtr = std::shared_ptr<FileHandler>;

// What the latency notifier is told about: the callbacks dispatched since the last
// clear, by the type of the function they were registered with.
struct CallbackRef {
  const std::type_info* type = nullptr;
};

// Anything that can be waited for.
class DripCompletion {
 public:
  virtual ~DripCompletion() = default;
  virtual bool Test() const = 0;
  virtual value::Value Wait(double waketime = kNever, value::Value timeout = {}) = 0;
};

// A one-shot result that callbacks can wait for.
class Completion final : public DripCompletion {
 public:
  explicit Completion(Reactor* reactor) : reactor_(reactor) {}
  bool Test() const override { return complete_; }
  // The first value wins; waiters resume on the next timer pass.
  void Complete(value::Value result);
  // The result, or `timeout` when the waketime passes first.
  value::Value Wait(double waketime = kNever, value::Value timeout = {}) override;

 private:
  Reactor* reactor_;
  value::Value result_;
  bool complete_ = false;
  std::vector<std::shared_ptr<detail::Coro>> waiting_;
};
using CompletionPtr = std::shared_ptr<Completion>;

// A first-come-first-served lock for callbacks. Unlock hands the lock straight to the
// first waiter, so nobody can overtake the queue.
class Mutex {
 public:
  Mutex(Reactor* reactor, bool locked) : reactor_(reactor), locked_(locked) {}
  void Lock();
  void Unlock();
  bool Test() const { return locked_; }

 private:
  Reactor* reactor_;
  bool locked_;
  bool next_pending_ = false;
  std::deque<std::shared_ptr<detail::Coro>> queue_;
};
using MutexPtr = std::shared_ptr<Mutex>;

// Forbids suspension while alive (code that must run to its end). Released by
// Release() or when it goes out of scope; releasing twice does nothing.
class PreventPause {
 public:
  PreventPause() = default;
  explicit PreventPause(Reactor* reactor);
  PreventPause(PreventPause&& other) noexcept : reactor_(std::exchange(other.reactor_, nullptr)) {}
  PreventPause& operator=(PreventPause&& other) noexcept;
  PreventPause(const PreventPause&) = delete;
  PreventPause& operator=(const PreventPause&) = delete;
  ~PreventPause() { Release(); }
  void Release();

 private:
  Reactor* reactor_ = nullptr;
};

class Reactor {
 public:
  using IdleNotifier = std::function<bool(double eventtime, double busy_start)>;
  using LatencyNotifier =
      std::function<void(double eventtime, double previous, const std::vector<CallbackRef>& callbacks)>;

  // The standard reactor on the raw monotonic clock.
  static std::unique_ptr<Reactor> New();
  // Calculator mode: a virtual clock starting at 0.
  static std::unique_ptr<Reactor> NewTimeCalculator();
  ~Reactor();

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  double Monotonic() const;
  bool IsTimeCalculator() const { return time_calculator_; }
  // Virtual clock step: moves the clock forward to `waketime` when it is ahead.
  double Advance(double waketime);

  TimerPtr RegisterTimer(TimerCallback callback, double waketime = kNever);
  void UnregisterTimer(const TimerPtr& timer);
  // Ignored for a timer whose callback is running: that callback sets its next
  // waketime by returning it.
  void UpdateTimer(const TimerPtr& timer, double waketime);

  CompletionPtr RegisterCallback(Callback callback, double waketime = kNow);
  // Any thread, also before the loop first runs: Run then finds what was queued.
  void RegisterAsyncCallback(Callback callback, double waketime = kNow);
  void AsyncComplete(CompletionPtr completion, value::Value result);

  FileHandlerPtr RegisterFd(int fd, FdCallback read_callback, FdCallback write_callback = {});
  void UnregisterFd(const FileHandlerPtr& handler);
  void SetFdWake(const FileHandlerPtr& handler, bool readable, bool writable);

  void SetIdleNotifier(IdleNotifier notifier);
  void SetLatencyNotifier(double threshold, LatencyNotifier notifier);

  CompletionPtr NewCompletion() { return std::make_shared<Completion>(this); }
  MutexPtr NewMutex(bool locked = false) { return std::make_shared<Mutex>(this, locked); }

  // Suspends the calling callback until `waketime` and returns the event time it was
  // resumed at. Outside every callback it sleeps (or moves the virtual clock) instead.
  double Pause(double waketime);
  PreventPause AssertNoPause() { return PreventPause(this); }
  // Raises "Internal error - reactor pause disabled" while a guard is live.
  void VerifyCanPause() const;
  // True inside a reactor callback.
  bool InCallback() const { return current_ != nullptr; }

  // The loop; returns when ended, or with the error of a callback that raised.
  common::Status Run();
  // Any thread: ends the loop within one pass.
  void End();
  bool IsRunning() const { return running_.load() == 1; }
  // Releases every suspended callback ("reactor finalized" is raised inside it), closes
  // the self-pipe and drops the timers. Called on the reactor thread outside callbacks.
  void Finalize();

  std::optional<CallbackRef> CurrentCallback() const;

  // The idle wait of a pass in which nothing is busy: 0 when the idle notifier asks
  // for more work, else the time to the next timer clamped to 0.001 .. 1.0 s.
  double IdleSleepTime(double eventtime);

 private:
  friend class Completion;
  friend class Mutex;
  friend class PreventPause;
  friend class ReactorTestPeer;

  struct FdEvent {
    int fd;
    bool write;
  };

  explicit Reactor(bool time_calculator);

  void CheckTimers(double eventtime);
  // Starts a callback in a fiber of its own; true when it suspended.
  bool InvokeCallback(double eventtime, TimerPtr owner, FdCallback fd_callback);
  // After a fiber handed control back: finish it or give it a resume timer.
  bool HandleYield(const std::shared_ptr<detail::Coro>& coro);
  void RecycleFiber(std::unique_ptr<detail::Fiber> fiber);
  void ResumeCoro(const std::shared_ptr<detail::Coro>& coro, double eventtime);
  TimerPtr AddTimer(TimerPtr timer);
  void RemoveTimer(Timer* timer);
  double MinWaketime() const;

  std::vector<FdEvent> CheckFdActivity(double timeout);
  std::vector<FdEvent> SelectFds(double timeout);
  bool DispatchFdEvents(double eventtime, const std::vector<FdEvent>& events);
  void DispatchLatencyCallback(double eventtime, double previous);

  void SetupAsyncCallbacks();
  void PushAsync(std::function<void()> job);
  void Wakeup();
  void GotPipeSignal(double eventtime);

  // First, so that it outlives every fiber.
  detail::StackPool stacks_;

  std::atomic<bool> process_{false};
  std::atomic<int> running_{0};
  const bool time_calculator_;
  double virtual_time_ = 0;
  std::vector<double> wait_deadlines_;

  std::vector<TimerPtr> timers_;
  std::vector<TimerPtr> timer_snapshot_;
  double next_timer_ = kNever;
  double start_busy_time_ = 0;
  IdleNotifier idle_callback_;

  mutable std::shared_mutex pipe_mu_;
  int pipe_fds_[2] = {-1, -1};
  bool pipe_ready_ = false;
  std::mutex async_mu_;
  std::deque<std::function<void()>> async_queue_;

  std::map<int, FileHandlerPtr> fds_;
  std::vector<int> read_fds_;
  std::vector<int> write_fds_;

  std::shared_ptr<detail::Coro> current_;
  // Fibers whose callback finished, ready for the next one.
  std::vector<std::unique_ptr<detail::Fiber>> idle_fibers_;
  // Suspended callbacks, so that Finalize can release them.
  std::vector<std::shared_ptr<detail::Coro>> suspended_;
  int prevent_pause_count_ = 0;
  bool finalized_ = false;
  std::optional<common::Error> fatal_err_;

  double latency_warning_ = kNever;
  LatencyNotifier latency_callback_;
  double recent_eventtime_ = 0;
  std::vector<CallbackRef> recent_callbacks_;

};

}  // namespace zelto::reactor
