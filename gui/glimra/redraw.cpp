/*
 * Collects the reasons to draw a frame in two atomics, a request flag and the earliest deadline,
 * which TakeDue checks and clears. Requests may come from other threads; those off the loop thread
 * also call the waker.
 */
#include "gui/glimra/redraw.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace varnod::gui::glimra {
namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The first frame is always drawn.
std::atomic<bool> g_requested{true};
std::atomic<std::int64_t> g_deadline{kNoDeadline};
thread_local bool tl_drawing = false;
thread_local bool tl_loop = false;

struct Waker {
  void (*wake)(void*) = nullptr;
  void* arg = nullptr;
};
std::mutex g_wakerMu;
Waker g_waker;

std::int64_t Ticks(common::Clock::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

void RequestRedraw() {
  // Setters called while a frame is drawn must not ask for another one.
  if (tl_drawing) return;
  g_requested.store(true, std::memory_order_release);
  if (tl_loop) return;
  // The waker runs under the lock, so once SetWaker returns the former one is no longer being
  // called.
  std::lock_guard lock(g_wakerMu);
  if (g_waker.wake) g_waker.wake(g_waker.arg);
}

// Works during drawing too, which is how an animation asks for its next frame.
void RequestAnimationFrame() { g_requested.store(true, std::memory_order_release); }

void RequestRedrawAt(common::Clock::TimePoint at) {
  const std::int64_t t = Ticks(at);
  std::int64_t cur = g_deadline.load(std::memory_order_relaxed);
  // Only an earlier deadline replaces the stored one; a failed exchange reloads cur, and the
  // comparison is made again.
  while (t < cur && !g_deadline.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
  }
}

namespace redraw {

bool TakeDue(common::Clock::TimePoint now) {
  // A request made after this exchange stays set for the next call.
  bool due = g_requested.exchange(false, std::memory_order_acq_rel);
  const std::int64_t deadline = g_deadline.load(std::memory_order_relaxed);
  if (deadline != kNoDeadline && deadline <= Ticks(now)) {
    // A later deadline asked for meanwhile stays.
    std::int64_t expected = deadline;
    g_deadline.compare_exchange_strong(expected, kNoDeadline, std::memory_order_relaxed);
    due = true;
  }
  return due;
}

std::optional<common::Clock::TimePoint> NextDeadline() {
  const std::int64_t t = g_deadline.load(std::memory_order_relaxed);
  if (t == kNoDeadline) return std::nullopt;
  return common::Clock::TimePoint(common::Clock::Duration(t));
}

void BeginDrawing() { tl_drawing = true; }
void EndDrawing() { tl_drawing = false; }
bool Pending() { return g_requested.load(std::memory_order_acquire); }

void SetWaker(void (*wake)(void*), void* arg) {
  std::lock_guard lock(g_wakerMu);
  g_waker = Waker{wake, arg};
}

void SetLoopThread(bool on) { tl_loop = on; }

}  // namespace redraw
}  // namespace varnod::gui::glimra
