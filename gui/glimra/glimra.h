// The root of the touchscreen toolkit: it owns the SDL window, the OpenGL ES 2.0 context
// and the render context, holds the root elements and the per-frame callbacks, and runs
// the frame loop on the render thread. Other tasks reach the loop only through Quit,
// QueueInputEvent, the colour-adjust table setters and CaptureRect.
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/element.h"
#include "gui/glimra/input.h"
#include "gui/glimra/renderer/render_context.h"

namespace varnod::gui::glimra {

// Queued input events waiting at most; more are refused.
inline constexpr std::size_t kMaxQueuedInputEvents = 256;

using LayoutUpdateCallback = std::function<void(double dt, Point2D size)>;

// The requester's deadline and cancellation for a frame capture.
struct CaptureContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const common::Signal* cancel = nullptr;
};

struct captureResult {
  std::vector<std::uint8_t> pixels;
  std::shared_ptr<const common::Error> err;  // none on success
};

struct frameCapture {
  CaptureContext ctx;
  SDL_Rect rect{};
  int remaining = 0;
  bool average = false;
  std::uint64_t sums[3] = {0, 0, 0};
  std::uint64_t count = 0;
  std::shared_ptr<common::Channel<captureResult>> result;
};

struct colorAdjustLUT {
  std::int32_t cubeWidth = 0;
  std::vector<std::uint8_t> rgba;
};

using PixelReader = std::function<common::Result<std::vector<std::uint8_t>>(const SDL_Rect&)>;

// What Run uses of the outside world, so that the loop can be run against a recording
// backend and scripted input in tests.
struct RunEnvironment {
  // Creates the window, the GL context and the GLES backend (the default); a test puts
  // a recording backend in the render context instead.
  std::function<common::Status(class Glimra&, RenderContext&)> startUp;
  std::function<void(RenderContext&)> shutDown;
  InputPlatform* input = nullptr;  // null: SDL's events
  // The window size of each frame; null: SDL's window size.
  std::function<std::pair<int, int>()> windowSize;
};

class Glimra {
 public:
  std::string WindowTitle;  // empty: "drav-gui"
  int WindowWidth = 0;      // below 1: 800
  int WindowHeight = 0;     // below 1: 480
  ElementList Elements;

  Glimra() = default;
  Glimra(const Glimra&) = delete;
  Glimra& operator=(const Glimra&) = delete;

  // Runs the frame loop on the calling thread until Quit, an SDL quit event, the Escape
  // key (after finishing that frame) or a BeginFrame failure.
  common::Status Run();
  common::Status Run(RunEnvironment env);
  // Any thread: the loop ends at the top of its next frame.
  void Quit() {
    quitRequested_.store(true);
    wakeLoop();
  }

  void AddElementToRoot(ElementPtr e) {
    Elements.push_back(std::move(e));
    RequestRedraw();
  }
  void AddElementsToRoot(const ElementList& list) {
    Elements.insert(Elements.end(), list.begin(), list.end());
    RequestRedraw();
  }
  void ClearRoot();
  void AddLayoutUpdateCallback(LayoutUpdateCallback cb);
  void ClearLayoutUpdateCallbacks() { layoutUpdateCallbacks_.clear(); }

  // Puts `next` where `old` is anywhere in the root trees, with old's geometry, and frees
  // old. Returns the number of places replaced.
  int ReplaceElement(const ElementPtr& old, const ElementPtr& next);
  // Exchanges a and b in the root trees; b takes a's geometry; nothing is freed.
  void SwapElement(const ElementPtr& a, const ElementPtr& b);

  // Any thread; delivered in the next input step. Gives the event's ticket for
  // WaitInputDelivered, or 0 when kMaxQueuedInputEvents wait already and the event is
  // refused: a task that queues faster than the loop delivers must not freeze the screen
  // for however long the backlog takes.
  std::uint64_t QueueInputEvent(std::uint8_t type, double x, double y, std::uint8_t button, double scroll,
                                bool consumed);
  // Any thread but the render thread: true once the input step has delivered the event of
  // `ticket`. An event still waiting at the deadline, or when `cancel` fires, is taken back
  // out of the queue and never delivered; false then.
  bool WaitInputDelivered(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline,
                          const common::Signal* cancel = nullptr);
  // The input step: every queued event in order, then, once they are dispatched,
  // MarkQueuedInputDelivered.
  std::vector<SimpleInputEvent> TakeQueuedInputEvents();
  void MarkQueuedInputDelivered();

  // Any thread: validate and queue a colour-adjust table for the render thread.
  common::Status SetColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba);
  common::Status SetColorAdjustLUTPNG(std::span<const std::uint8_t> encoded);
  common::Status SetColorAdjustLUTPNGFile(const std::string& path);

  // Any thread except the render thread: the RGB pixels of a rectangle (raw, one frame)
  // or their mean colour over `frames` frames, as the screen shows them.
  common::Result<std::vector<std::uint8_t>> CaptureRect(const CaptureContext& ctx, SDL_Rect rect, int frames,
                                                        bool average);
  // The render thread's capture step, once per frame inside the present step.
  void captureFrame(const PixelReader& read);

  RenderContext& Context() { return ctx_; }
  // The steps of one tick after the input step, for the loop and for tests that drive
  // frames by hand: callbacks, a pending colour table and, when a frame is due (see
  // redraw.h), the redraw and present.
  common::Status RunFrameAfterInput(int width, int height, double dt);
  // Whether the last tick drew a frame, and how many it has drawn.
  bool DrewLastTick() const { return drewLastTick_; }
  std::uint64_t FramesDrawn() const { return framesDrawn_; }

 private:
  bool applyPendingColorAdjustLUT();
  // Any thread: ends the loop's wait for its next tick.
  void wakeLoop();
  static void wakeFromRedraw(void* self);
  bool hasPendingCaptures();
  common::Status drawFrame(int width, int height);

  std::mutex captureMu_;
  std::vector<std::shared_ptr<frameCapture>> captures_;
  std::vector<LayoutUpdateCallback> layoutUpdateCallbacks_;
  std::mutex colorAdjustMu_;
  std::unique_ptr<colorAdjustLUT> pendingColorAdjustLUT_;
  struct queuedInput {
    std::uint64_t ticket = 0;
    SimpleInputEvent event;
  };
  std::vector<queuedInput> additionalInputQueue_;
  std::mutex additionalInputQueueM_;
  std::condition_variable inputDelivered_;
  std::uint64_t lastTicket_ = 0;       // the last one given out
  std::uint64_t takenThrough_ = 0;     // the last one the input step took
  std::uint64_t deliveredThrough_ = 0;  // the last one it has dispatched
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> wakePending_{false};
  std::mutex waitingMu_;
  InputPlatform* waiting_ = nullptr;  // the running loop's input source
  RenderContext ctx_;
  ElementList drawScratch_;
  int lastWidth_ = -1;
  int lastHeight_ = -1;
  common::Clock::TimePoint lastDraw_{};
  bool drewLastTick_ = false;
  std::uint64_t framesDrawn_ = 0;
};

common::Status validateColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba);
common::Result<colorAdjustLUT> decodeColorAdjustLUTPNG(std::span<const std::uint8_t> encoded);

// Mesa's software renderer starts a raster thread for every core and wakes them all for
// each frame, however little of it changed: a frame of the screensaver cost more in
// handing its few pixels around 15 threads than in drawing them, and every frame took
// all the cores from the motion host beside the screen. Every page keeps its 60 frames
// a second on two, so two is the default; a value in the environment is kept. It only
// sets the environment, before the first window: call it before any thread starts.
void LimitSoftwareRasterThreads();

// Replaces `old` by `next` in a list and in the containers below it; frees old when
// anything was replaced. Returns the number of places replaced.
int ReplaceElementInSlice(ElementList& list, const ElementPtr& old, const ElementPtr& next);

}  // namespace varnod::gui::glimra
