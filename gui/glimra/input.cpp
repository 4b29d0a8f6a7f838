/*
 * Collects SDL's events and those queued by other tasks, and passes them through one filter to the
 * element trees. Each poll drains the platform first and the root's queue second, filling the same
 * scratch event each time. The isRegisteringInput flag carries over between polls and tells a drag
 * from a hover, and its change from true to false is what makes a release. The wait is separate
 * from this: it sleeps until SDL has an event, Wake is called or the time is up, and takes no
 * event itself.
 */
#include "gui/glimra/input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "gui/glimra/button.h"
#include "gui/glimra/display_connection.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"

namespace varnod::gui::glimra {

namespace {

// Without a display connection to sleep on, SDL's queue is looked at this often.
constexpr std::chrono::milliseconds kQueueCheck{10};

}  // namespace

// Non-blocking, so neither Wake nor the read after a wait can hang. If the descriptor cannot be
// made it is -1: Wake then does nothing and poll skips the entry.
SDLInputPlatform::SDLInputPlatform() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SDLInputPlatform::~SDLInputPlatform() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SDLInputPlatform::UseWindow(SDL_Window* window) { displayFd_ = DisplayConnectionFd(window); }

void SDLInputPlatform::Wake() {
  if (wakeFd_ < 0) return;
  // The descriptor adds up what is written and stays readable until it is read, so a Wake that
  // comes before the wait is not lost.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool SDLInputPlatform::WaitForEvent(std::chrono::milliseconds timeout) {
  // The deadline is fixed once; rounds that find no event use up the remaining time instead of
  // starting it again.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whatever the connection has brought becomes SDL events first: Xlib may have read
    // it off the socket already, where a wait on the socket would not see it.
    SDL_PumpEvents();
    if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return true;
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {displayFd_, POLLIN, 0}};
    const nfds_t n = displayFd_ >= 0 ? 2 : 1;
    const auto step = displayFd_ >= 0 ? left : std::min(left, kQueueCheck);
    // Activity on the display connection, a timeout and an interrupted poll all go round again,
    // where the pump and the deadline decide.
    if (::poll(fds, n, static_cast<int>(step.count())) > 0 && (fds[0].revents & POLLIN) != 0) {
      // Reading sets the counter back to zero, so several Wakes before this point end one wait,
      // not several.
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
      return true;
    }
  }
}

Point2D SDLInputPlatform::MousePosition() {
  int x = 0;
  int y = 0;
  SDL_GetMouseState(&x, &y);
  return Point2D{static_cast<double>(x), static_cast<double>(y)};
}

std::unique_ptr<inputPollingState> newInputPollingState(InputPlatform& platform) {
  auto s = std::make_unique<inputPollingState>();
  // Kept as a plain pointer: the platform must outlive the state.
  s->platform = &platform;
  s->showCursor = 0;
  s->timeSinceLastMouseMove = ToolkitClock().Now();
  platform.ShowCursor(false);
  return s;
}

void propagateEvent(Glimra& root, SimpleInputEvent& event) {
  if (event.Type == EventRelease) {
    auto finish = [&](const ElementPtr& e) {
      if (auto* b = dynamic_cast<Button*>(e.get())) b->releaseActivePressForEvent(event);
    };
    // A copy, because finishing a press can run button callbacks, and these may change the root's
    // elements during the walk.
    const ElementList roots = root.Elements;
    for (const auto& r : roots) WalkTree(r, finish);
  }
  ElementList scratch;
  // Copied again after the release walk, so elements that the callbacks added or removed are taken
  // into account.
  const ElementList roots = root.Elements;
  const ElementList& order = elementsInDrawOrder(roots, scratch);
  // The scratch event may still carry the flag from an earlier delivery, and a queued event can
  // arrive with it set.
  event.Consumed = false;
  for (std::size_t i = order.size(); i-- > 0;) {
    if (!order[i]) continue;
    order[i]->ProcessInputEvent(event);
    if (event.Consumed) break;
  }
}

void cancelButtonPresses(const ElementPtr& tree) {
  auto cancel = [](const ElementPtr& e) {
    if (auto* b = dynamic_cast<Button*>(e.get())) b->setPressActive(false);
  };
  WalkTree(tree, cancel);
}

void cancelButtonPresses(const ElementList& trees) {
  for (const auto& e : trees) cancelButtonPresses(e);
}

// Down gives (false, true) and passes as it is, a drag gives (true, true), and up gives (true,
// false) and is rewritten to a release whatever its type was. With (false, false) nothing is
// delivered.
void dispatchSimpleInputEvent(Glimra& root, SimpleInputEvent& event, bool was, bool is) {
  if (is) {
    propagateEvent(root, event);
    return;
  }
  if (was) {
    event.Type = EventRelease;
    propagateEvent(root, event);
  }
}

bool pollInputEvents(Glimra& root, int w, int h, inputPollingState* s) {
  if (s == nullptr || s->platform == nullptr) return true;
  const auto now = ToolkitClock().Now();
  if (now - s->timeSinceLastMouseMove > std::chrono::seconds(5)) {
    s->showCursor = 0;
    s->platform->ShowCursor(false);
  }
  bool keep_going = true;
  SimpleInputEvent& ev = s->simpleEvent;
  SDL_Event e;
  s->eventsTaken = 0;
  while (s->platform->PollEvent(&e)) {
    ++s->eventsTaken;
    // The scratch event is reused, so a wheel's scroll amount would otherwise stick to the next
    // press.
    ev.Button = 0;
    ev.Scroll = 0;
    switch (e.type) {
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        const bool was = s->isRegisteringInput;
        ev.X = e.button.x;
        ev.Y = e.button.y;
        // Also set for a button-up; the dispatch turns it into a release.
        ev.Type = EventPress;
        ev.Button = e.button.button;
        s->isRegisteringInput = e.type == SDL_MOUSEBUTTONDOWN;
        dispatchSimpleInputEvent(root, ev, was, s->isRegisteringInput);
        break;
      }
      case SDL_FINGERDOWN:
      case SDL_FINGERMOTION:
      case SDL_FINGERUP: {
        const bool was = s->isRegisteringInput;
        // SDL gives finger positions as fractions of the window: 0.5 across a width of 800 is 400.
        ev.X = w * static_cast<double>(e.tfinger.x);
        ev.Y = h * static_cast<double>(e.tfinger.y);
        s->isRegisteringInput = e.type != SDL_FINGERUP;
        ev.Type = e.type == SDL_FINGERDOWN ? EventPress : EventMove;
        dispatchSimpleInputEvent(root, ev, was, s->isRegisteringInput);
        break;
      }
      case SDL_MOUSEMOTION: {
        if (s->showCursor != 1) {
          s->showCursor = 1;
          s->platform->ShowCursor(true);
        }
        s->timeSinceLastMouseMove = ToolkitClock().Now();
        ev.X = e.motion.x;
        ev.Y = e.motion.y;
        ev.Type = EventMove;
        // Motion never changes the flag, so both arguments are the same and a hover is dropped.
        dispatchSimpleInputEvent(root, ev, s->isRegisteringInput, s->isRegisteringInput);
        break;
      }
      case SDL_MOUSEWHEEL: {
        const Point2D m = s->platform->MousePosition();
        ev.X = m.X;
        ev.Y = m.Y;
        ev.Type = EventMove;
        double amount = e.wheel.preciseY;
        // Without a fractional amount, the whole steps are used.
        if (amount == 0) amount = e.wheel.y;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) amount = -amount;
        ev.Scroll = amount;
        // Goes past the filter, since a wheel turns with no button down and would be dropped
        // there.
        propagateEvent(root, ev);
        break;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        // Only the return value changes; the events behind this one are still delivered.
        if (e.key.keysym.sym == SDLK_ESCAPE) keep_going = false;
        break;
      case SDL_QUIT:
        keep_going = false;
        break;
      default:
        break;
    }
  }
  const std::vector<SimpleInputEvent> queued = root.TakeQueuedInputEvents();
  for (const SimpleInputEvent& q : queued) {
    ++s->eventsTaken;
    const bool was = s->isRegisteringInput;
    // A move leaves the flag alone, so it passes only between a press and a release.
    if (q.Type == EventPress) s->isRegisteringInput = true;
    if (q.Type == EventRelease) s->isRegisteringInput = false;
    ev = q;
    dispatchSimpleInputEvent(root, ev, was, s->isRegisteringInput);
  }
  if (!queued.empty()) root.MarkQueuedInputDelivered();
  return keep_going;
}

}  // namespace varnod::gui::glimra
