#include "gui/glimra/glimra.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

class Counting : public Separator {
 public:
  int frees = 0;
  int draws = 0;
  void Free() override { ++frees; }
  void ReDraw(RenderContext&) override { ++draws; }
};

class NoInput : public InputPlatform {
 public:
  std::deque<SDL_Event> events;
  bool PollEvent(SDL_Event* e) override {
    if (events.empty()) return false;
    *e = events.front();
    events.pop_front();
    return true;
  }
  void ShowCursor(bool) override {}
  Point2D MousePosition() override { return {}; }
};

// The loop on a recording backend with this input, in an 800 x 480 window (or `size`).
RunEnvironment RecordingRun(std::shared_ptr<RecordingBackend> backend, InputPlatform& input,
                            std::pair<int, int> size = {800, 480}) {
  RunEnvironment env;
  env.startUp = [backend](Glimra&, RenderContext& ctx) {
    ctx.SetBackend(backend);
    return common::Ok();
  };
  env.input = &input;
  env.windowSize = [size] { return size; };
  return env;
}

class RootTest : public ToolkitTest {
 protected:
  // Runs the loop on the recording backend; `frames` callbacks later it asks to quit.
  common::Status RunFrames(int frames, std::pair<int, int> size = {800, 480}) {
    RunEnvironment env = RecordingRun(backend_, input_, size);
    int n = 0;
    root_.AddLayoutUpdateCallback([this, frames, &n](double, Point2D) {
      clock_.Advance(16ms);
      if (++n >= frames) root_.Quit();
    });
    return root_.Run(env);
  }

  Glimra root_;
  NoInput input_;
};

TEST_F(RootTest, CallbacksRunInOrderAndAddedOnesStartNextFrame) {
  std::vector<std::string> calls;
  std::vector<double> dts;
  std::vector<Point2D> sizes;
  root_.AddLayoutUpdateCallback([&](double dt, Point2D size) {
    calls.push_back("a");
    dts.push_back(dt);
    sizes.push_back(size);
    if (calls.size() == 1) root_.AddLayoutUpdateCallback([&](double, Point2D) { calls.push_back("b"); });
  });
  root_.AddLayoutUpdateCallback(nullptr);  // ignored
  ASSERT_TRUE(RunFrames(3, {0, 0}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "a", "b", "a", "b"}));
  EXPECT_EQ(sizes[0], (Point2D{800, 480}));  // a 0x0 window counts as 800x480
  for (double dt : dts) EXPECT_GE(dt, 0);
  EXPECT_NEAR(dts[1], 0.016, 1e-9);
}

TEST_F(RootTest, EscapeFinishesTheFrameThenFreesTheRoots) {
  auto e = std::make_shared<Counting>();
  root_.AddElementToRoot(e);
  SDL_Event esc{};
  esc.type = SDL_KEYDOWN;
  esc.key.keysym.sym = SDLK_ESCAPE;
  input_.events.push_back(esc);
  ASSERT_TRUE(root_.Run(RecordingRun(backend_, input_)));
  EXPECT_EQ(e->draws, 1);
  EXPECT_EQ(e->frees, 1);
  EXPECT_TRUE(root_.Elements.empty());
  EXPECT_EQ(backend_->Presents(), 1);
  EXPECT_EQ(backend_->SwapInterval(), 1);
}

TEST_F(RootTest, FrameClearsToGreyAndDrawsRootsInZOrder) {
  root_.AddElementToRoot(WithZ(NewSimpleRect({0, 0}, {10, 10}, Color{0, 0, 255, 255}), 5));
  root_.AddElementToRoot(NewSimpleRect({0, 0}, {20, 20}, Color{255, 0, 0, 255}));
  ASSERT_TRUE(RunFrames(1));
  EXPECT_EQ(At(5, 5), (testutil::Px{0, 0, 255, 255}));
  EXPECT_EQ(At(15, 15), (testutil::Px{255, 0, 0, 255}));
  EXPECT_EQ(At(100, 100), (testutil::Px{70, 70, 70, 255}));
}

TEST_F(RootTest, ColorAdjustTables) {
  EXPECT_EQ(root_.SetColorAdjustLUT(1, {}).error().Message(), "invalid color adjust LUT cube width 1");
  EXPECT_EQ(root_.SetColorAdjustLUT(2, std::vector<std::uint8_t>(31)).error().Message(),
            "invalid color adjust LUT byte size 31, expected 32");
  EXPECT_EQ(root_.SetColorAdjustLUT(0x7FFFFFFF, {}).error().Message(),
            "invalid color adjust LUT byte size for cube width 2147483647");
  auto png = [](int w, int h) {
    image_utils::NRGBA img(w, h);
    for (auto& v : img.pix) v = 255;
    return image_utils::EncodePNG(img).value();
  };
  EXPECT_EQ(root_.SetColorAdjustLUTPNG(png(10, 4)).error().Message(),
            "invalid color adjust LUT image size 10x4, expected 16x4");
  EXPECT_EQ(root_.SetColorAdjustLUTPNG(png(1, 1)).error().Message(), "invalid color adjust LUT image size 1x1");
  auto lut = decodeColorAdjustLUTPNG(png(16, 4)).value();
  EXPECT_EQ(lut.cubeWidth, 4);
  EXPECT_EQ(lut.rgba.size(), 256u);
  EXPECT_EQ(root_.SetColorAdjustLUTPNGFile("/nonexistent/lut.png").error().Message().rfind(
                "failed to read color adjust LUT PNG: ", 0),
            0u);

  // Two tables in one frame: only the later reaches the backend.
  std::vector<std::uint8_t> green, red;
  for (int i = 0; i < 8; ++i) {
    green.insert(green.end(), {0, 255, 0, 255});
    red.insert(red.end(), {255, 0, 0, 255});
  }
  ASSERT_TRUE(root_.SetColorAdjustLUT(2, green));
  ASSERT_TRUE(root_.SetColorAdjustLUT(2, red));
  ASSERT_TRUE(RunFrames(1));
  EXPECT_EQ(At(400, 200), (testutil::Px{255, 0, 0, 255}));
}

TEST_F(RootTest, ReplacingInsideAGridFreesOnceAndKeepsGeometry) {
  auto old = std::make_shared<Counting>();
  auto fresh = std::make_shared<Counting>();
  auto grid = NewGridLayout({NewSeparator({}, {}), old}, {50, 50}, {20});
  grid->SetPosition({100, 0});
  grid->UpdateLayout();
  grid->NeedLayoutRecalculation = false;
  root_.AddElementToRoot(NewMarginLayout({grid}, {}));
  EXPECT_EQ(root_.ReplaceElement(old, fresh), 1);
  EXPECT_GE(old->frees, 1);  // once per list level; Free is idempotent
  EXPECT_EQ(grid->Elements[1], fresh);
  EXPECT_EQ(fresh->GetPosition(), (Point2D{150, 0}));
  EXPECT_EQ(fresh->GetSize(), (Point2D{50, 20}));
  EXPECT_FALSE(grid->NeedLayoutRecalculation);

  // An element held only by a kind the walk does not know is left alone.
  class Custom : public Separator {
   public:
    ElementPtr held;
    ElementList GetChildren() override { return {held}; }
  };
  auto custom = std::make_shared<Custom>();
  auto hidden = std::make_shared<Counting>();
  custom->held = hidden;
  root_.AddElementToRoot(custom);
  EXPECT_EQ(root_.ReplaceElement(hidden, std::make_shared<Counting>()), 0);
  EXPECT_EQ(hidden->frees, 0);
  EXPECT_EQ(root_.ReplaceElement(fresh, fresh), 0);
}

TEST_F(RootTest, ReplacingInsideWrappersButtonsAndSlots) {
  auto in_button = std::make_shared<Counting>();
  auto button = std::make_shared<Button>();
  button->Element_ = in_button;
  auto shared = std::make_shared<Counting>();
  ElementList slots = WithOccupyMultipleSlots(shared, 3);
  auto grid = NewGridLayout(slots, {10, 10, 10}, {10});
  root_.Elements = {WithID(button, "b"), grid};
  EXPECT_EQ(root_.ReplaceElement(in_button, std::make_shared<Counting>()), 1);
  auto next = std::make_shared<Counting>();
  EXPECT_EQ(root_.ReplaceElement(shared, next), 3);
  for (auto& s : slots) EXPECT_EQ(std::dynamic_pointer_cast<MultiSlotElement>(s)->GetElement(), next);
}

TEST_F(RootTest, SwappingExchangesPlacesAndMarksContainers) {
  auto a = std::make_shared<Counting>();
  auto b = std::make_shared<Counting>();
  a->SetPosition({5, 6});
  a->SetSize({7, 8});
  auto grid = NewGridLayout({a}, {-1}, {-1});
  grid->NeedLayoutRecalculation = false;
  auto list = std::make_shared<ScrollElement>();
  list->Elements = {b};
  root_.Elements = {grid, list};
  root_.SwapElement(a, b);
  EXPECT_EQ(grid->Elements[0], b);
  EXPECT_EQ(list->Elements[0], a);
  EXPECT_TRUE(grid->NeedLayoutRecalculation);
  EXPECT_EQ(b->GetPosition(), (Point2D{5, 6}));
  EXPECT_EQ(b->GetSize(), (Point2D{7, 8}));
  EXPECT_EQ(a->frees + b->frees, 0);
  // With b absent from the tree the swap is a replacement that keeps a alive.
  auto c = std::make_shared<Counting>();
  root_.SwapElement(b, c);
  EXPECT_EQ(grid->Elements[0], c);
  EXPECT_EQ(b->frees, 0);
}

// An element that asks for frames while it draws, as animations do.
class Animated : public Separator {
 public:
  int draws = 0;
  int animateFor = 0;  // frames still to ask for
  bool askWhileDrawing = false;
  void ReDraw(RenderContext&) override {
    ++draws;
    if (askWhileDrawing) RequestRedraw();  // ignored: layouts do this as they draw
    if (animateFor > 0) {
      --animateFor;
      RequestAnimationFrame();
    }
  }
};

TEST_F(RootTest, FramesAreDrawnWhenAskedForAndAtTheStillCheck) {
  auto e = std::make_shared<Animated>();
  e->askWhileDrawing = true;
  root_.AddElementToRoot(e);
  int tick = 0;
  std::vector<int> draws_before;  // draws before each tick's own
  root_.AddLayoutUpdateCallback([&](double, Point2D) {
    ++tick;
    draws_before.push_back(e->draws);
    if (tick == 10) RequestRedraw();                        // new data
    if (tick == 20) RequestRedrawAt(clock_.Now() + 100ms);  // a pause that ends
    if (tick == 40) e->animateFor = 3;
    if (tick == 41) RequestRedraw();
  });
  // Ticks of 16 ms, 60.8 s in all.
  ASSERT_TRUE(RunFrames(3801));
  std::vector<int> drawn;
  for (std::size_t t = 0; t + 1 < draws_before.size(); ++t) {
    if (draws_before[t + 1] > draws_before[t]) drawn.push_back(static_cast<int>(t) + 1);
  }
  // The first frame; the request; the deadline (at 416 ms); the request and the three
  // frames the animation asks for; then nothing until the still check a minute after
  // the last frame.
  EXPECT_EQ(drawn, (std::vector<int>{1, 10, 26, 41, 42, 43, 44, 3794}));
  EXPECT_EQ(root_.FramesDrawn(), 8u);
}

TEST_F(RootTest, AFrameThatChangesNothingIsNotPresented) {
  root_.AddElementToRoot(NewSimpleRect({0, 0}, {20, 20}, Color{255, 0, 0, 255}));
  int tick = 0;
  root_.AddLayoutUpdateCallback([&](double, Point2D) {
    if (++tick == 5) RequestRedraw();  // a widget's poll that brought the same values
  });
  ASSERT_TRUE(RunFrames(10));
  EXPECT_EQ(root_.FramesDrawn(), 2u);
  EXPECT_EQ(backend_->Presents(), 1);
  EXPECT_EQ(backend_->Counters().framesSkipped, 1u);
}

// A source that waits as SDL's does: WaitForEvent sleeps until the timeout or a Wake.
class WaitingInput : public InputPlatform {
 public:
  bool PollEvent(SDL_Event*) override { return false; }
  void ShowCursor(bool) override {}
  Point2D MousePosition() override { return {}; }
  bool CanWait() const override { return true; }
  bool WaitForEvent(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    timeout_ = timeout;
    cv_.notify_all();
    const bool woken = cv_.wait_for(lock, timeout, [this] { return woken_; });
    woken_ = false;
    waiting_ = false;
    if (woken) ++wakes_;
    return woken;
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Blocks until the loop sits in its idle wait. The short wait that paces frames after a
  // drawn one does not count: it may end before a hand-over lands, and a quit that lands
  // between two waits ends the loop without waking any.
  void AwaitIdleWait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_ && timeout_ >= std::chrono::milliseconds(50); });
  }
  int Wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::chrono::milliseconds timeout_{0};
  bool woken_ = false;
  int wakes_ = 0;
};

class Pressed : public Separator {
 public:
  std::atomic<int> presses{0};
  std::atomic<int> draws{0};
  void ProcessInputEvent(SimpleInputEvent& e) override {
    if (e.Type == EventPress) ++presses;
  }
  void ReDraw(RenderContext&) override { ++draws; }
};

class WaitingLoopTest : public ToolkitTest {
 protected:
  common::Status Run() { return root_.Run(RecordingRun(backend_, input_)); }
  Glimra root_;
  WaitingInput input_;
};

// The loop waits up to its idle tick between ticks; what another task hands it (a touch
// of the test hook, a frame asked for, the end) is taken at once, not a tick later.
TEST_F(WaitingLoopTest, WorkFromAnotherTaskEndsTheIdleWait) {
  auto target = std::make_shared<Pressed>();
  target->SetSize({800, 480});
  root_.AddElementToRoot(target);
  std::thread helper([&] {
    input_.AwaitIdleWait();
    root_.QueueInputEvent(EventPress, 10, 10, 0, 0, false);
    while (target->presses.load() == 0) std::this_thread::sleep_for(1ms);
    const int drawn = target->draws.load();
    input_.AwaitIdleWait();
    RequestRedraw();
    while (target->draws.load() == drawn) std::this_thread::sleep_for(1ms);
    input_.AwaitIdleWait();
    root_.Quit();
  });
  ASSERT_TRUE(Run());
  helper.join();
  EXPECT_EQ(target->presses.load(), 1);
  EXPECT_GE(input_.Wakes(), 3);
}

// Where the swap does not wait for the display, an animation that asks for every frame
// is drawn at the board's 60 frames a second, not as fast as the CPU allows.
TEST_F(WaitingLoopTest, AnAnimationIsPacedToSixtyFramesASecond) {
  auto e = std::make_shared<Animated>();
  e->animateFor = 1'000'000;
  root_.AddElementToRoot(e);
  std::optional<std::chrono::steady_clock::time_point> start;
  std::uint64_t first = 0;
  root_.AddLayoutUpdateCallback([&](double, Point2D) {
    const auto now = std::chrono::steady_clock::now();
    if (!start) {
      start = now;
      first = root_.FramesDrawn();
    }
    if (now - *start >= 500ms) root_.Quit();
  });
  ASSERT_TRUE(Run());
  const std::uint64_t frames = root_.FramesDrawn() - first;
  EXPECT_LE(frames, 32u);  // 30 in half a second, and the edges
  EXPECT_GE(frames, 5u);
}

class CaptureTest : public ToolkitTest {
 protected:
  // Feeds the capture step `reads` in order, one per frame, once the request is waiting.
  common::Result<std::vector<std::uint8_t>> Capture(SDL_Rect rect, int frames, bool average,
                                                    std::vector<std::vector<std::uint8_t>> reads,
                                                    CaptureContext ctx = {}) {
    common::Result<std::vector<std::uint8_t>> out = common::Fail(kRenderError, "not run");
    common::Signal done;
    std::thread requester([&] {
      out = root_.CaptureRect(ctx, rect, frames, average);
      done.Fire();
    });
    std::size_t next = 0;
    while (!done.WaitFor(std::chrono::milliseconds(1))) {
      root_.captureFrame([&](const SDL_Rect& r) -> common::Result<std::vector<std::uint8_t>> {
        if (r.x + r.w > 800) return common::Fail(kRenderError, "Capture rectangle is outside the frame or too large.");
        if (next < reads.size()) return reads[next++];
        return reads.back();
      });
    }
    requester.join();
    return out;
  }
  Glimra root_;
};

TEST_F(CaptureTest, AveragesRoundToNearestOverTheFrames) {
  EXPECT_EQ(Capture({0, 0, 1, 1}, 3, true, {{10, 20, 30}, {11, 21, 31}, {12, 22, 32}}).value(),
            (std::vector<std::uint8_t>{11, 21, 31}));
  EXPECT_EQ(Capture({0, 0, 1, 1}, 2, true, {{10, 0, 0}, {11, 0, 0}}).value(), (std::vector<std::uint8_t>{11, 0, 0}));
  EXPECT_EQ(Capture({0, 0, 2, 1}, 1, true, {{0, 0, 0, 255, 255, 255}}).value(),
            (std::vector<std::uint8_t>{128, 128, 128}));
}

TEST_F(CaptureTest, RawCapturesAndErrors) {
  EXPECT_EQ(Capture({0, 0, 2, 1}, 1, false, {{1, 2, 3, 4, 5, 6}}).value(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Capture({799, 0, 2, 1}, 1, false, {{0}}).error().Message(),
            "Capture rectangle is outside the frame or too large.");
  for (auto [frames, average] : {std::pair{0, true}, {10001, true}, {2, false}}) {
    EXPECT_EQ(root_.CaptureRect({}, {0, 0, 1, 1}, frames, average).error().Message(),
              "Frame count must be between 1 and 10000. Raw captures require one frame.");
  }
}

TEST_F(CaptureTest, AnEndedContextWithdrawsTheRequest) {
  common::Signal cancel;
  cancel.Fire();
  CaptureContext ctx;
  ctx.cancel = &cancel;
  EXPECT_EQ(root_.CaptureRect(ctx, {0, 0, 1, 1}, 5, true).error().Message(), "context canceled");
  ctx = {};
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_EQ(root_.CaptureRect(ctx, {0, 0, 1, 1}, 5, true).error().Message(), "context deadline exceeded");
  int reads = 0;
  root_.captureFrame([&](const SDL_Rect&) -> common::Result<std::vector<std::uint8_t>> {
    ++reads;
    return std::vector<std::uint8_t>{0, 0, 0};
  });
  EXPECT_EQ(reads, 0);  // nothing left waiting
}

}  // namespace
}  // namespace varnod::gui::glimra

namespace varnod::gui::glimra {
namespace {

// Another task can queue no more than the loop's backlog allows, and an event the input
// step never took by its waiter's deadline is taken back rather than delivered late.
TEST(InputQueueTest, TheQueueIsBoundedAndAnEventNotTakenInTimeIsWithdrawn) {
  Glimra root;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < kMaxQueuedInputEvents; ++i) {
    last = root.QueueInputEvent(EventMove, 1, 1, 0, 0, false);
    ASSERT_NE(last, 0u);
  }
  EXPECT_EQ(root.QueueInputEvent(EventPress, 1, 1, 0, 0, false), 0u) << "refused while full";
  EXPECT_EQ(root.TakeQueuedInputEvents().size(), kMaxQueuedInputEvents);
  root.MarkQueuedInputDelivered();
  EXPECT_TRUE(root.WaitInputDelivered(last, std::chrono::steady_clock::now()));
  const std::uint64_t late = root.QueueInputEvent(EventPress, 5, 5, 0, 0, false);
  ASSERT_NE(late, 0u);
  EXPECT_FALSE(root.WaitInputDelivered(late, std::chrono::steady_clock::now() + 50ms));
  EXPECT_TRUE(root.TakeQueuedInputEvents().empty());
}

}  // namespace
}  // namespace varnod::gui::glimra
