/*
 * Runs the GUI's render loop on one thread and takes in the work that other tasks hand to it. Run
 * opens the window and the backend; each tick then polls input, runs the layout callbacks and
 * draws a frame only if one is due. After a drawn frame it paces itself to the frame interval,
 * otherwise it waits for an event, a deadline or the idle tick. Queued input and colour tables are
 * stored under their own mutexes and followed by wakeLoop, which cuts that wait short. The replace
 * and swap walks edit the element tree in place.
 */
#include "gui/glimra/glimra.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/fileutil.h"
#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/pull_down.h"
#include "gui/glimra/renderer/color_cube.h"
#include "gui/glimra/renderer/gles_backend.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/renderer/quad_backend.h"
#include "gui/glimra/scroll.h"
#include "gui/image_utils/image_utils.h"
#include "server/core/requests/blocking_calls.h"

namespace varnod::gui::glimra {
namespace {

const char kDefaultTitle[] = "drav-gui";
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 480;
// How often the per-frame callbacks run while nothing is drawn: widgets take their
// background results on these ticks (the quickest of them, the standby screen's home
// check, comes twice a second). Every tick wakes the process, which is most of what a
// still screen costs; input, a frame asked for by another task, a queued event, a capture
// or a colour table end the wait at once.
constexpr std::chrono::milliseconds kIdleTick{100};
// Frames are not drawn faster than the display shows them (the board's panel refreshes
// at 60 Hz): where the buffer swap does not wait for the display (a virtual X server),
// an animation would otherwise draw as fast as the CPU allows.
constexpr std::chrono::microseconds kMinFrameInterval{1'000'000 / 60};

// An unset variable reads as empty, so the log shows both cases alike.
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The SDL window, GL context and GLES backend, released in reverse order on every way out.
class SDLSession {
 public:
  ~SDLSession() { Close(); }

  // Each handle is stored in its member as soon as it exists, so when a later step fails, Close
  // releases just what was made. The context is kept by pointer and must outlive the session.
  common::Status Open(Glimra& g, RenderContext& ctx) {
    ctx_ = &ctx;
    // Hints of this kind are read when the video driver starts, so this comes before SDL_Init.
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
    const int drivers = SDL_GetNumVideoDrivers();
    if (drivers >= 0) {
      std::string text = common::Sprintf("compiled video drivers (%d):\n", drivers);
      for (int i = 0; i < drivers; ++i) text += common::Sprintf("  - %s\n", SDL_GetVideoDriver(i));
      GuiLog(text);
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
      // SDL keeps the error text in a buffer that later SDL calls may overwrite, so it is copied
      // before anything else runs.
      const std::string err = SDL_GetError();
      GuiLog(common::Sprintf("SDL_VIDEODRIVER=%q\n", EnvText("SDL_VIDEODRIVER")));
      GuiLog(common::Sprintf("SDL_KMSDRM_REQUIRE_DRM_MASTER=%q\n", EnvText("SDL_KMSDRM_REQUIRE_DRM_MASTER")));
      GuiLog(err);
      return common::Fail(kRenderError, err);
    }
    sdl_ = true;
    GuiLog("sdl init video ok");
    if (const char* d = SDL_GetCurrentVideoDriver()) GuiLog(common::Sprintf("active video driver: %s\n", d));
    const int touches = SDL_GetNumTouchDevices();
    std::string text = common::Sprintf("touch devices detected by SDL: %d\n", touches);
    for (int i = 0; i < touches; ++i) {
      const SDL_TouchID id = SDL_GetTouchDevice(i);
      text += common::Sprintf("  - touch[%d]: id=%d type=%d\n", i, static_cast<std::int64_t>(id),
                              static_cast<int>(SDL_GetTouchDeviceType(id)));
    }
    GuiLog(text);
    // A refused attribute is logged and start-up goes on. SDL applies these values when it creates
    // the window and the context, so they are set before both.
    auto attr = [](SDL_GLattr a, int v, const char* what) {
      if (SDL_GL_SetAttribute(a, v) != 0) GuiLog(common::Sprintf(what, SDL_GetError()));
    };
    attr(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES, "failed to set GL context profile: %v\n");
    attr(SDL_GL_CONTEXT_MAJOR_VERSION, 2, "failed to set GL major version: %v\n");
    attr(SDL_GL_CONTEXT_MINOR_VERSION, 0, "failed to set GL minor version: %v\n");
    attr(SDL_GL_DOUBLEBUFFER, 1, "failed to request GL double buffer: %v\n");

    const std::string title = g.WindowTitle.empty() ? kDefaultTitle : g.WindowTitle;
    const int w = g.WindowWidth < 1 ? kDefaultWidth : g.WindowWidth;
    const int h = g.WindowHeight < 1 ? kDefaultHeight : g.WindowHeight;
    const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
    window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
    if (window_ == nullptr) {
      GuiLog(common::Sprintf("failed to create OpenGL window, retrying with centered placement: %v\n", SDL_GetError()));
      window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
      if (window_ == nullptr) {
        const std::string err = SDL_GetError();
        GuiLog(err);
        return common::Fail(kRenderError, err);
      }
    }
    GuiLog("create window ok");
    ctx.Window = window_;
    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) {
      const std::string err = SDL_GetError();
      GuiLog(common::Sprintf("failed to create OpenGL ES context: %v\n", err));
      return common::Fail(kRenderError, err);
    }
    ctx.GLContext = gl_;
    // Asks the buffer swap to wait for the display. A refusal is only logged, since Run also paces
    // the frames by time.
    if (SDL_GL_SetSwapInterval(1) != 0) GuiLog(SDL_GetError());
    int profile = 0, major = 0, minor = 0;
    if (SDL_GL_GetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, &profile) == 0) {
      SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
      SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &minor);
      GuiLog(common::Sprintf("GL context active: profile=%d version=%d.%d\n", profile, major, minor));
    }
    auto backend = NewGLESRenderBackend(window_);
    if (!backend) {
      GuiLog(common::Sprintf("failed to initialize GLES renderer core: %v\n", backend.error()));
      return std::unexpected(backend.error());
    }
    ctx.SetBackend(*backend);
    return common::Ok();
  }

  // The backend goes first because it needs a live GL context, then the context, its window and
  // SDL itself. Every handle is cleared afterwards, so the destructor's call after an explicit
  // Close finds nothing left to release.
  void Close() {
    if (ctx_ && ctx_->HasBackend()) ctx_->DestroyBackend();
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
    if (ctx_) {
      ctx_->Window = nullptr;
      ctx_->GLContext = nullptr;
    }
    gl_ = nullptr;
    window_ = nullptr;
    sdl_ = false;
    ctx_ = nullptr;
  }

  // Without a window the result is 0 by 0, which Run replaces with the default size.
  std::pair<int, int> WindowSize() const {
    int w = 0, h = 0;
    if (window_) SDL_GetWindowSize(window_, &w, &h);
    return {w, h};
  }

 private:
  RenderContext* ctx_ = nullptr;
  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
};

// The remainder after the whole seconds is counted as nanoseconds: 1.5 s becomes 1 + 500,000,000 /
// 1e9. A clock that stepped back gives 0, so callbacks get no negative time step.
double SecondsOf(common::Clock::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - s;
  const double dt = static_cast<double>(s.count()) + static_cast<double>(rest.count()) / 1e9;
  return dt < 0 ? 0 : dt;
}

// Compares identity, not content. Two null pointers count as the same, so the walks test for null
// before they ask.
bool Same(const ElementPtr& a, const ElementPtr& b) { return a.get() == b.get(); }

int replaceElementInTree(const ElementPtr& e, const ElementPtr& old, const ElementPtr& next);
int swapElementInSlice(ElementList& list, const ElementPtr& a, const ElementPtr& b);

// Searches inside e and returns how many holders were changed; e itself is not compared, as the
// caller has done that. The first type that matches decides how the children are reached, and an
// element of none of these types counts as a leaf and gives 0. A new kind of container needs a
// branch here and in swapElementInTree, or its children stay out of reach.
int replaceElementInTree(const ElementPtr& e, const ElementPtr& old, const ElementPtr& next) {
  Element* raw = e.get();
  if (auto* l = dynamic_cast<Layout*>(raw)) return ReplaceElementInSlice(l->Elements, old, next);
  if (auto* s = dynamic_cast<ScrollElement*>(raw)) return ReplaceElementInSlice(s->Elements, old, next);
  if (auto* p = dynamic_cast<PullDownMenu*>(raw)) {
    return ReplaceElementInSlice(p->PulleyContent, old, next) + ReplaceElementInSlice(p->MenuContent, old, next);
  }
  if (auto* w = dynamic_cast<WrapperElement*>(raw)) {
    if (w->Element_ && Same(w->Element_, old)) {
      w->Element_ = next;
      return 1;
    }
    return w->Element_ ? replaceElementInTree(w->Element_, old, next) : 0;
  }
  if (auto* b = dynamic_cast<Button*>(raw)) {
    if (b->Element_ && Same(b->Element_, old)) {
      b->Element_ = next;
      return 1;
    }
    return b->Element_ ? replaceElementInTree(b->Element_, old, next) : 0;
  }
  if (auto* m = dynamic_cast<MultiSlotElement*>(raw)) {
    if (m->Element_ && Same(m->Element_, old)) {
      // Without shared state the slot stands alone. With it, each live occupier that holds the old
      // element gets the new one, so slots showing the same element stay in step; expired
      // occupiers are skipped, and the result counts the occupiers changed.
      if (!m->state) {
        m->Element_ = next;
        return 1;
      }
      int n = 0;
      for (auto& weak : m->state->slotOccupiers) {
        if (auto slot = weak.lock(); slot && Same(slot->Element_, old)) {
          slot->Element_ = next;
          ++n;
        }
      }
      return n;
    }
    return m->Element_ ? replaceElementInTree(m->Element_, old, next) : 0;
  }
  return 0;
}

// Swaps a holder's element; true when it held one of the two.
bool SwapHeld(ElementPtr& held, const ElementPtr& a, const ElementPtr& b) {
  if (!held) return false;
  if (Same(held, a)) {
    held = b;
    // Returning at once matters: held now equals b, and the next test would put a back.
    return true;
  }
  if (Same(held, b)) {
    held = a;
    return true;
  }
  return false;
}

// Follows the same branches as replaceElementInTree but trades two elements. Counts are passed
// upwards, so a swap deep in the tree marks each Layout and ScrollElement above it for a new
// layout, not just the one that held the element.
int swapElementInTree(const ElementPtr& e, const ElementPtr& a, const ElementPtr& b) {
  Element* raw = e.get();
  if (auto* l = dynamic_cast<Layout*>(raw)) {
    const int n = swapElementInSlice(l->Elements, a, b);
    if (n > 0) l->NeedLayoutRecalculation = true;
    return n;
  }
  if (auto* s = dynamic_cast<ScrollElement*>(raw)) {
    const int n = swapElementInSlice(s->Elements, a, b);
    if (n > 0) s->MarkLayoutDirty();
    return n;
  }
  if (auto* p = dynamic_cast<PullDownMenu*>(raw)) {
    return swapElementInSlice(p->PulleyContent, a, b) + swapElementInSlice(p->MenuContent, a, b);
  }
  if (auto* w = dynamic_cast<WrapperElement*>(raw)) {
    if (SwapHeld(w->Element_, a, b)) return 1;
    return w->Element_ ? swapElementInTree(w->Element_, a, b) : 0;
  }
  if (auto* bt = dynamic_cast<Button*>(raw)) {
    if (SwapHeld(bt->Element_, a, b)) return 1;
    return bt->Element_ ? swapElementInTree(bt->Element_, a, b) : 0;
  }
  if (auto* m = dynamic_cast<MultiSlotElement*>(raw)) {
    if (m->Element_ && (Same(m->Element_, a) || Same(m->Element_, b))) {
      // Kept as a copy because m can be one of the occupiers: once its own element is swapped, the
      // remaining slots must still be compared with the element from before.
      const ElementPtr current = m->Element_;
      if (!m->state) {
        SwapHeld(m->Element_, a, b);
        return 1;
      }
      int n = 0;
      for (auto& weak : m->state->slotOccupiers) {
        if (auto slot = weak.lock(); slot && Same(slot->Element_, current)) {
          SwapHeld(slot->Element_, a, b);
          ++n;
        }
      }
      return n;
    }
    return m->Element_ ? swapElementInTree(m->Element_, a, b) : 0;
  }
  return 0;
}

// Both elements trade places in a single pass: a list of a, x, b becomes b, x, a with a count of
// 2. An entry that was just swapped is not searched further, so what was put in is not swapped
// again through this entry.
int swapElementInSlice(ElementList& list, const ElementPtr& a, const ElementPtr& b) {
  int n = 0;
  for (auto& entry : list) {
    if (!entry) continue;
    if (SwapHeld(entry, a, b)) {
      ++n;
      continue;
    }
    n += swapElementInTree(entry, a, b);
  }
  return n;
}

}  // namespace

// Replaces old in the list and in the trees below its entries, and returns the number of places
// changed. A replaced entry is not descended into. The element old must not be null, as it is
// freed here after a match; without a match it is left alone.
int ReplaceElementInSlice(ElementList& list, const ElementPtr& old, const ElementPtr& next) {
  int n = 0;
  for (auto& entry : list) {
    if (!entry) continue;
    if (Same(entry, old)) {
      entry = next;
      ++n;
      continue;
    }
    n += replaceElementInTree(entry, old, next);
  }
  if (n > 0) old->Free();
  return n;
}

// The new element takes over the size and position first, so it stands in the right place even
// before any layout runs. Null arguments or twice the same element return 0 and change nothing. A
// result of 0 can also mean that old was not in the tree, and by then next has already been
// resized and moved.
int Glimra::ReplaceElement(const ElementPtr& old, const ElementPtr& next) {
  if (!old || !next || Same(old, next)) return 0;
  next->SetSize(old->GetSize());
  next->SetPosition(old->GetPosition());
  RequestRedraw();
  const ElementPtr keep = old;  // old may lose its last owner inside the walk
  return ReplaceElementInSlice(Elements, keep, next);
}

// Only b takes over a's size and position; a keeps its own. Null arguments or twice the same
// element do nothing.
void Glimra::SwapElement(const ElementPtr& a, const ElementPtr& b) {
  if (!a || !b || Same(a, b)) return;
  b->SetSize(a->GetSize());
  b->SetPosition(a->GetPosition());
  RequestRedraw();
  // The references may point at the very tree slots that the walk overwrites, so copies keep both
  // identities fixed until it ends.
  const ElementPtr keep_a = a, keep_b = b;
  swapElementInSlice(Elements, keep_a, keep_b);
}

void Glimra::ClearRoot() {
  RequestRedraw();
  ElementList roots;
  // The root list is emptied before the first Free, so a Free that reaches back into the tree
  // finds no half-released roots and cannot disturb this loop.
  roots.swap(Elements);
  for (auto& e : roots) {
    if (e) e->Free();
  }
}

void Glimra::AddLayoutUpdateCallback(LayoutUpdateCallback cb) {
  if (cb) layoutUpdateCallbacks_.push_back(std::move(cb));
}

// Returns a ticket for WaitInputDelivered, or 0 when the queue is full and the event is dropped.
// Tickets rise under the same mutex that orders the queue, so a single highest number is enough to
// say which events were taken or delivered.
std::uint64_t Glimra::QueueInputEvent(std::uint8_t type, double x, double y, std::uint8_t button, double scroll,
                                      bool consumed) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(additionalInputQueueM_);
    if (additionalInputQueue_.size() >= kMaxQueuedInputEvents) return 0;
    ticket = ++lastTicket_;
    additionalInputQueue_.push_back(queuedInput{ticket, SimpleInputEvent{type, x, y, button, scroll, consumed}});
  }
  wakeLoop();
  return ticket;
}

// True means that the event was dispatched or is being dispatched; on false it has been withdrawn
// from the queue and will not arrive later. Suppose ticket 4 is delivered and 6 is taken when the
// deadline passes: the waits for 5 and 6 return true, while 7 is erased and its wait returns
// false. Ticket 0, a dropped event, is false at once.
bool Glimra::WaitInputDelivered(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline,
                                const common::Signal* cancel) {
  if (ticket == 0) return false;
  // Short slices, so that a cancel is seen without the signal waking this wait.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  std::unique_lock lock(additionalInputQueueM_);
  for (;;) {
    if (deliveredThrough_ >= ticket) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel != nullptr && cancel->Fired())) {
      // Taken, the event is being dispatched in this very input step.
      if (takenThrough_ >= ticket) return true;
      std::erase_if(additionalInputQueue_, [&](const queuedInput& q) { return q.ticket == ticket; });
      return false;
    }
    // The loop tests everything again after each wake-up, so a spurious one or a notification for
    // an earlier ticket does no harm.
    inputDelivered_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
  }
}

// Counts everything taken so far as delivered, so it must come after the taken events have been
// dispatched. Events queued in the meantime have higher tickets and stay undelivered.
void Glimra::MarkQueuedInputDelivered() {
  {
    std::lock_guard lock(additionalInputQueueM_);
    if (deliveredThrough_ == takenThrough_) return;
    deliveredThrough_ = takenThrough_;
  }
  inputDelivered_.notify_all();
}

// Run clears the flag at the start of a tick and tests it before an idle wait, so a wake-up that
// comes before the wait begins is not lost. The mutex keeps waiting_ from being cleared between
// the test and the call.
void Glimra::wakeLoop() {
  if (wakePending_.exchange(true)) return;  // one wake-up a wait is enough
  std::lock_guard lock(waitingMu_);
  if (waiting_ != nullptr) waiting_->Wake();
}

// A static function with an untyped pointer, because the redraw waker is registered as a function
// and its argument.
void Glimra::wakeFromRedraw(void* self) { static_cast<Glimra*>(self)->wakeLoop(); }

// Empties the queue in ticket order and raises the taken mark to the last ticket. From then on a
// waiter that gives up can no longer withdraw these events.
std::vector<SimpleInputEvent> Glimra::TakeQueuedInputEvents() {
  std::vector<SimpleInputEvent> out;
  std::lock_guard lock(additionalInputQueueM_);
  out.reserve(additionalInputQueue_.size());
  for (const queuedInput& q : additionalInputQueue_) {
    out.push_back(q.event);
    takenThrough_ = q.ticket;
  }
  additionalInputQueue_.clear();
  return out;
}

common::Status validateColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba) {
  static constexpr CubeCheckTexts kTexts{"invalid color adjust LUT cube width %d",
                                         "invalid color adjust LUT byte size for cube width %d",
                                         "invalid color adjust LUT byte size %d, expected %d"};
  return ValidateCubeBytes(cube_width, rgba.size(), kTexts);
}

common::Result<colorAdjustLUT> decodeColorAdjustLUTPNG(std::span<const std::uint8_t> encoded) {
  const image_utils::NRGBA img = TRY(image_utils::decodeToNRGBA(encoded));
  const int W = img.width, H = img.height;
  if (W < 2 || H < 2) {
    return common::Fail(common::Errorf(kRenderError, "invalid color adjust LUT image size %dx%d", W, H));
  }
  // The width must be the square of the height, which is the cube's edge: a cube of 32 needs an
  // image of 1024 x 32. The product is formed in 64 bits, so a large height cannot overflow it.
  if (static_cast<std::int64_t>(W) != static_cast<std::int64_t>(H) * H) {
    return common::Fail(common::Errorf(kRenderError, "invalid color adjust LUT image size %dx%d, expected %dx%d", W, H,
                                       static_cast<std::int64_t>(H) * H, H));
  }
  colorAdjustLUT lut;
  lut.cubeWidth = H;
  lut.rgba.resize(static_cast<std::size_t>(W) * H * 4);
  for (int y = 0; y < H; ++y) {
    // Copies row by row, so the table is tightly packed whatever the distance between the image's
    // rows.
    std::memcpy(&lut.rgba[static_cast<std::size_t>(y) * W * 4], img.At(0, y), static_cast<std::size_t>(W) * 4);
  }
  RETURN_IF_ERROR(validateColorAdjustLUT(lut.cubeWidth, lut.rgba));
  return lut;
}

// The table is checked and copied in the caller's thread, so a bad one is reported at once and the
// caller's bytes need not outlive the call. The loop applies it later; a second table set before
// that replaces the first.
common::Status Glimra::SetColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba) {
  RETURN_IF_ERROR(validateColorAdjustLUT(cube_width, rgba));
  auto lut = std::make_unique<colorAdjustLUT>();
  lut->cubeWidth = cube_width;
  lut->rgba.assign(rgba.begin(), rgba.end());
  {
    std::lock_guard lock(colorAdjustMu_);
    pendingColorAdjustLUT_ = std::move(lut);
  }
  wakeLoop();
  return common::Ok();
}

common::Status Glimra::SetColorAdjustLUTPNG(std::span<const std::uint8_t> encoded) {
  colorAdjustLUT lut = TRY(decodeColorAdjustLUTPNG(encoded));
  return SetColorAdjustLUT(lut.cubeWidth, lut.rgba);
}

common::Status Glimra::SetColorAdjustLUTPNGFile(const std::string& path) {
  auto data = common::ReadFileText(path);
  if (!data) return common::Fail(common::Errorf(kRenderError, "failed to read color adjust LUT PNG: %w", data.error()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(data->data());
  return SetColorAdjustLUTPNG(std::span<const std::uint8_t>(p, data->size()));
}

// The table is taken out under the lock but applied after it, so setters are not held up. True
// means that one was taken, even if applying it failed, and makes a frame due.
bool Glimra::applyPendingColorAdjustLUT() {
  std::unique_ptr<colorAdjustLUT> lut;
  {
    std::lock_guard lock(colorAdjustMu_);
    lut.swap(pendingColorAdjustLUT_);
  }
  if (!lut) return false;
  if (auto st = ctx_.SetColorAdjustLUT(lut->cubeWidth, lut->rgba); !st) {
    GuiLog(common::Sprintf("failed to apply color adjust LUT: %v\n", st.error()));
  }
  return true;
}

bool Glimra::hasPendingCaptures() {
  std::lock_guard lock(captureMu_);
  return !captures_.empty();
}

// The callbacks run on every tick, drawn or not, and before the tests below, so a redraw they ask
// for is met in the same tick.
common::Status Glimra::RunFrameAfterInput(int w, int h, double dt) {
  // Works on a copy, as a callback may register another one and so move the vector's storage. The
  // new one first runs on the next tick.
  const std::vector<LayoutUpdateCallback> callbacks = layoutUpdateCallbacks_;
  for (const auto& cb : callbacks) {
    if (cb) cb(dt, Point2D{static_cast<double>(w), static_cast<double>(h)});
  }
  bool due = applyPendingColorAdjustLUT();
  const auto now = ToolkitClock().Now();
  // TakeDue stands on the left so that it runs even when a frame is already due; the other way
  // round it would be skipped and its request left for a second frame.
  due = redraw::TakeDue(now) || due;
  due = due || w != lastWidth_ || h != lastHeight_ || hasPendingCaptures();
  // Draws a check frame when the last one is old enough, even if nothing asked for it.
  due = due || now - lastDraw_ >= kStillCheckInterval;
  drewLastTick_ = false;
  if (!due) return common::Ok();
  lastDraw_ = now;
  return drawFrame(w, h);
}

common::Status Glimra::drawFrame(int w, int h) {
  if (auto st = ctx_.BeginFrame(w, h); !st) {
    GuiLog(common::Sprintf("begin frame failed: %v\n", st.error()));
    return st;
  }
  lastWidth_ = w;
  lastHeight_ = h;
  ctx_.ResetOpacity();
  (void)ctx_.SetDrawColor(70, 70, 70, 255);
  (void)ctx_.Clear();
  redraw::BeginDrawing();
  const ElementList& order = elementsInDrawOrder(Elements, drawScratch_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The index is tested against the current size and the pointer is copied, so the element being
    // drawn stays alive even if its ReDraw changes the list.
    const ElementPtr e = order[i];
    if (e) e->ReDraw(ctx_);
  }
  redraw::EndDrawing();
  // Only a frame that someone waits to read is presented whole: any other frame that
  // changed nothing is not presented at all, which is most frames of a still screen.
  if (hasPendingCaptures()) {
    ctx_.PresentWithCapture([this] { captureFrame([this](const SDL_Rect& r) { return ctx_.ReadPixels(r); }); });
  } else {
    ctx_.Present();
  }
  drewLastTick_ = true;
  ++framesDrawn_;
  return common::Ok();
}

common::Status Glimra::Run() { return Run(RunEnvironment{}); }

// Loops until a quit is requested, the input poll says stop or a frame fails. Where env supplies
// them, its functions and input replace the SDL ones; with a startUp of its own no SDL window is
// opened here. A failed start returns before the loop is set up, and the session's destructor
// releases what was opened.
common::Status Glimra::Run(RunEnvironment env) {
  // This thread draws every frame: a call that waits on the network here freezes the
  // screen. Every such call checks the mark.
  const requests::NoBlockingCallsHere renderThread;
  SDLSession sdl;
  if (env.startUp) {
    RETURN_IF_ERROR(env.startUp(*this, ctx_));
  } else {
    RETURN_IF_ERROR(sdl.Open(*this, ctx_));
  }
  applyPendingColorAdjustLUT();
  // Frames are drawn when something changed, and then only where it did.
  if (auto* quads = dynamic_cast<QuadBackend*>(ctx_.GetBackend())) quads->SetDamageTracking(true);
  // No window has this size, so the first tick draws in any case.
  lastWidth_ = -1;
  lastHeight_ = -1;
  RequestAnimationFrame();
  GuiLog("render backend: gles\n");
  if (auto st = ctx_.GetBackend() ? ctx_.GetBackend()->RenderSetVSync(true) : common::Status(); !st) {
    GuiLog(st.error().Message());
  }
  SDLInputPlatform sdl_input;
  sdl_input.UseWindow(ctx_.Window);
  InputPlatform& input = env.input ? *env.input : sdl_input;
  auto state = newInputPollingState(input);
  // Tasks that hand the loop work wake it from its wait.
  struct Waking {
    Glimra& g;
    Waking(Glimra& root, InputPlatform& p) : g(root) {
      {
        // The platform is in place before the waker is registered, so the first wake-up already
        // finds it.
        std::lock_guard lock(g.waitingMu_);
        g.waiting_ = &p;
      }
      redraw::SetLoopThread(true);
      redraw::SetWaker(&Glimra::wakeFromRedraw, &g);
    }
    // The object is declared after sdl_input and so destroyed before it: the pointer is gone
    // before the platform it points to.
    ~Waking() {
      redraw::SetWaker(nullptr, nullptr);
      redraw::SetLoopThread(false);
      std::lock_guard lock(g.waitingMu_);
      g.waiting_ = nullptr;
    }
  } waking(*this, input);
  common::Clock& clock = ToolkitClock();
  auto previous = clock.Now();
  auto lastPacedFrame = std::chrono::steady_clock::now();
  for (;;) {
    if (quitRequested_.load()) break;
    // Cleared before the tick looks for work: whatever is handed over later sets it again and
    // prevents the idle wait below.
    wakePending_.store(false);
    auto [w, h] = env.windowSize ? env.windowSize() : sdl.WindowSize();
    if (w < 1 || h < 1) {
      w = kDefaultWidth;
      h = kDefaultHeight;
    }
    const bool keep_going = pollInputEvents(*this, w, h, state.get());
    if (state->eventsTaken > 0) RequestRedraw();
    const auto now = clock.Now();
    const double dt = SecondsOf(now - previous);
    previous = now;
    // The frame still runs when the poll has asked to stop; the loop ends after it.
    if (!RunFrameAfterInput(w, h, dt)) break;
    if (!keep_going) break;
    if (drewLastTick_) {
      // Input cuts the wait short: a touch is answered at once.
      const auto next = lastPacedFrame + kMinFrameInterval;
      for (auto t = std::chrono::steady_clock::now(); t < next; t = std::chrono::steady_clock::now()) {
        // Rounded up, because 0.4 ms cut down to 0 would end the wait early and draw too soon.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - t);
        if (!input.CanWait() || input.WaitForEvent(left) || left.count() <= 0) break;
      }
      // The next frame is due one interval after this one was due, not after the wait
      // ended, so that the waits' overshoot does not lower the rate; a wait that input cut
      // short, or a frame that came late, starts the count afresh.
      const auto now_paced = std::chrono::steady_clock::now();
      // With an interval of 16.666 ms, a wait that ends 0.4 ms late leaves 16.266 ms until the
      // next frame; one that ends 20 ms late starts again from the current time.
      const bool on_time = now_paced >= next && now_paced - next < kMinFrameInterval;
      lastPacedFrame = on_time ? next : now_paced;
    } else {
      // Nothing to draw: wait for input, the next tick or an animation's deadline.
      auto wait = kIdleTick;
      if (const auto at = redraw::NextDeadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - clock.Now());
        // A deadline 30 ms away shortens the wait to 30 ms, one already past makes it 0, and one
        // 500 ms away leaves the idle tick of 100 ms.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      // Work that came in during the tick is looked for first; otherwise it could sit here until
      // the wait runs out.
      if (!redraw::Pending() && !wakePending_.load() && !hasPendingCaptures() && wait.count() > 0) {
        input.WaitForEvent(wait);
      }
    }
  }
  // The tree is freed while the backend still exists, and the backend goes before the window and
  // its context.
  ClearRoot();
  if (env.shutDown) env.shutDown(ctx_);
  if (ctx_.HasBackend()) ctx_.DestroyBackend();
  sdl.Close();
  return common::Ok();
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1; eight cores give
// 2. A value already in the environment is kept. Mesa's software rasteriser reads the variable
// when it starts, so this has to run before a GL context is made.
void LimitSoftwareRasterThreads() {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
}

}  // namespace varnod::gui::glimra
