// The input step of the frame loop: SDL's touch fingers, mouse buttons, motion and wheel
// become the toolkit's one pointer event, the mouse cursor is shown while the mouse moves,
// events queued by other tasks are delivered after SDL's, and each event is offered to the
// element trees topmost first until one consumes it.
#pragma once

#include <SDL.h>

#include <chrono>
#include <memory>

#include "gui/glimra/element.h"

namespace varnod::gui::glimra {

class Glimra;

// Where the input step gets SDL's events and sets the cursor; the frame loop uses SDL
// itself, tests a scripted source.
class InputPlatform {
 public:
  virtual ~InputPlatform() = default;
  virtual bool PollEvent(SDL_Event* event) = 0;
  virtual void ShowCursor(bool show) = 0;
  virtual Point2D MousePosition() = 0;
  // Blocks until an event is waiting or `timeout` has passed; the event stays queued.
  // True when one is waiting. Sources that cannot wait return false at once.
  virtual bool WaitForEvent(std::chrono::milliseconds timeout) {
    (void)timeout;
    return false;
  }
  // Any thread: ends a WaitForEvent in progress (or the next one) early, so that work
  // handed to the loop from another task is taken at once rather than at the next tick.
  virtual void Wake() {}
  // Whether WaitForEvent really waits; the loop paces its frames only on a source that does
  // (a scripted one in a test runs the frames back to back).
  virtual bool CanWait() const { return false; }
};

class SDLInputPlatform final : public InputPlatform {
 public:
  SDLInputPlatform();
  ~SDLInputPlatform() override;
  SDLInputPlatform(const SDLInputPlatform&) = delete;
  SDLInputPlatform& operator=(const SDLInputPlatform&) = delete;

  bool PollEvent(SDL_Event* event) override { return SDL_PollEvent(event) != 0; }
  void ShowCursor(bool show) override { SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE); }
  Point2D MousePosition() override;
  // Sleeps on the window system's connection (where SDL has one we can reach, the X11
  // display) and on a wake-up descriptor that Wake writes, so that another task's
  // hand-over ends the wait. With another video driver it looks at SDL's queue every
  // 10 ms: SDL's own wait does so every millisecond where the driver cannot wait, a
  // thousand wake-ups a second of a still screen.
  bool WaitForEvent(std::chrono::milliseconds timeout) override;
  void Wake() override;
  bool CanWait() const override { return true; }
  // The window whose display connection the wait sleeps on.
  void UseWindow(SDL_Window* window);

 private:
  int wakeFd_ = -1;
  int displayFd_ = -1;
};

struct inputPollingState {
  bool isRegisteringInput = false;
  // The one scratch event filled for every SDL event and every queued event; elements
  // must not keep it after their call returns.
  SimpleInputEvent simpleEvent;
  int showCursor = 0;
  common::Clock::TimePoint timeSinceLastMouseMove{};
  InputPlatform* platform = nullptr;
  // Events taken by the last poll (SDL's and queued ones).
  int eventsTaken = 0;
};

// Hides the cursor at once.
std::unique_ptr<inputPollingState> newInputPollingState(InputPlatform& platform);

// False when the program should stop (an SDL quit event or the Escape key).
bool pollInputEvents(Glimra& root, int width, int height, inputPollingState* state);

// Press and move while registering go through; the event that ends registering becomes a
// release; anything else (hover, a stray button-up, a queued move with nothing down) is
// dropped.
void dispatchSimpleInputEvent(Glimra& root, SimpleInputEvent& event, bool was_registering,
                              bool is_registering);
// A release first finishes every button's active press, then the event goes to the root
// elements topmost first.
void propagateEvent(Glimra& root, SimpleInputEvent& event);

// Calls `fn` on every element of the trees, depth first through GetChildren.
template <typename F>
void WalkTree(const ElementPtr& e, F& fn) {
  if (!e) return;
  fn(e);
  for (const auto& c : e->GetChildren()) WalkTree(c, fn);
}

// Ends, without a click, the press in progress of every button in the trees. A container
// that takes a touch as its own gesture (the pull-down panel dragged, a list scrolled)
// calls it, so that the finger's release clicks nothing it started on: the dispatch
// finishes every active press on a release, wherever it lands.
void cancelButtonPresses(const ElementList& trees);
void cancelButtonPresses(const ElementPtr& tree);

}  // namespace varnod::gui::glimra
