// A small concurrency kit for the design's tasks and channels: a bounded channel with
// close and timed send/receive, a one-shot signal, a wait group, the interrupter of
// waits and named threads (each with a stack of its own for signal handlers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/signal_stack.h"

namespace common {

// A bounded FIFO shared by threads. Send blocks while the channel is full; Recv blocks
// while it is empty. After Close, Send fails and Recv drains what is left, then reports
// the end with std::nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed (the value is dropped).
  bool Send(T value) { return SendUntil(std::move(value), std::nullopt); }
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    Push(std::move(value));
    return true;
  }
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> Recv() { return RecvUntil(std::nullopt); }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(std::chrono::steady_clock::now() + timeout);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  bool SendUntil(T value, Deadline deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || items_.size() < capacity_; };
    if (deadline) {
      if (!not_full_.wait_until(lock, *deadline, ready)) return false;
    } else {
      not_full_.wait(lock, ready);
    }
    if (closed_) return false;
    Push(std::move(value));
    return true;
  }

  std::optional<T> RecvUntil(Deadline deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      not_empty_.wait(lock, ready);
    }
    return PopLocked();
  }

  void Push(T value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    // The value goes straight into the optional the caller gets, with no optional moved
    // on the way: GCC 12 takes the payload of such a moved optional for uninitialized
    // when it holds an error (a false warning at -O2).
    const PopFrontOnReturn pop{*this};
    return std::optional<T>(std::in_place, std::move(items_.front()));
  }

  struct PopFrontOnReturn {
    Channel& channel;
    ~PopFrontOnReturn() {
      channel.items_.pop_front();
      channel.not_full_.notify_one();
    }
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-shot event: once fired it stays fired, and every waiter returns.
class Signal {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when the signal fired before the time-out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Waits for a set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Names the calling thread (the kernel keeps at most 15 characters).
void SetThreadName(std::string_view name);

// Starts a thread that carries `name` from its first instruction, with a signal stack
// of its own (ThreadSignalStack), so that a stack overflow on it still ends in a crash
// report.
template <typename F>
std::thread StartThread(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    const ThreadSignalStack signal_stack;
    SetThreadName(name);
    fn();
  });
}

}  // namespace common
