// When the frame loop draws. A frame is drawn only when something may have changed what
// the screen shows: input, a change made through an element's operations or a widget's
// per-frame step, an animation that asks for its next frame, a pending capture or colour
// table. Everything else is an idle tick that runs the per-frame callbacks and draws
// nothing, so a still screen costs next to nothing.
//
// Asking too often is cheap per frame (the backend compares each frame's quads with the
// last presented ones and draws only where they differ) but not free: a widget that asks
// on every poll whether or not its values changed keeps a still screen drawing. Asking
// too rarely leaves the screen behind, which the loop's periodic check frame bounds
// (kStillCheckInterval).
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace varnod::gui::glimra {

// Any thread: the next tick draws a frame. Requests made while a frame is being drawn
// are dropped (layouts move and size their children as they draw); an animation asks
// with RequestAnimationFrame instead. A request from another task also wakes a loop that
// is waiting for its next tick.
void RequestRedraw();
// Render thread, also while drawing: the next tick draws a frame (an animation step).
void RequestAnimationFrame();
// Render thread, also while drawing: a frame is drawn no later than `at`, on the
// toolkit clock (a marquee that resumes after its pause).
void RequestRedrawAt(common::Clock::TimePoint at);

// Stores a new value in an element's field and asks for a frame: the setters of the
// elements whose geometry and opacity are fields of their own.
template <typename T, typename V>
void StoreAndRedraw(T& field, V&& value) {
  field = std::forward<V>(value);
  RequestRedraw();
}

// A frame is drawn at least this often while nothing asks for one, so that a change
// made without a request shows within this time. Long, because a still screen (the home
// screen of an idle printer, most of its life) should cost next to nothing.
inline constexpr std::chrono::seconds kStillCheckInterval{60};

// The frame loop's side.
namespace redraw {
// Whether a frame is due at `now`; clears the requests it answers.
bool TakeDue(common::Clock::TimePoint now);
// The earliest time asked for with RequestRedrawAt, if any.
std::optional<common::Clock::TimePoint> NextDeadline();
// Marks the drawing of a frame, during which RequestRedraw is ignored.
void BeginDrawing();
void EndDrawing();
// Whether a request is pending (tests).
bool Pending();
// The running loop's wake-up, called when a task other than the loop's asks for a frame
// (null: none, the loop is not running).
void SetWaker(void (*wake)(void*), void* arg);
// Marks the calling thread as the loop's (its requests need no wake-up).
void SetLoopThread(bool on);
}  // namespace redraw

}  // namespace varnod::gui::glimra
