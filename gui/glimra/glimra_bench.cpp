// The toolkit's frame cost: a typical screen built and submitted, a fling over a 2,000-row
// list, and atlas churn from text textures made and given back while scrolling.
//
// Counters per frame (or per iteration): quads, draw calls, material changes (a draw call
// per change is the best batching allows), bytes uploaded, atlas slots made, GL textures
// made and font faces parsed. With DISPLAY set (an X server with Mesa) the typical frame
// also runs on the GLES 2 backend.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/fonts/fonts.h"
#include "gui/glimra/renderer/gles_backend.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/glimra/renderer/render_context.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/testing/xvfb.h"
#include "gui/glimra/text.h"

namespace varnod::gui::glimra {
namespace {

const TextPreset& Preset() {
  static const TextPreset p = [] {
    TextPreset t;
    t.Name = "List 2";
    t.Font = fonts::RobotoRegular();
    t.SizePx = 19;
    return t;
  }();
  return p;
}

std::shared_ptr<Text> Label(std::string value, Point2D pos, Point2D size) {
  auto t = std::make_shared<Text>();
  t->Value = std::move(value);
  t->Preset = &Preset();
  t->Color_ = Color{255, 255, 255, 255};
  t->Position = pos;
  t->Size = size;
  t->Vertical = AlignMiddle;
  return t;
}

// 20 text rows and 30 rounded buttons at 800 x 480: 20 + 30 x 9 = 290 quads.
ElementList TypicalScreen() {
  ElementList roots;
  for (int i = 0; i < 20; ++i) roots.push_back(Label(common::Sprintf("Parameter %d: value", i), {10, 10.0 + i * 23}, {300, 22}));
  for (int i = 0; i < 30; ++i) {
    auto b = std::make_shared<Button>();
    b->Position = {330.0 + (i % 5) * 92, 10.0 + (i / 5) * 78};
    b->Size = {86, 70};
    b->Color_ = Color{100, 127, static_cast<std::uint8_t>(200 + i % 3 * 20), 255};
    b->CornerRadius = 12;
    roots.push_back(b);
  }
  return roots;
}

int MaterialChanges(const std::vector<QuadCmd>& quads) {
  int changes = 0;
  for (std::size_t i = 0; i < quads.size(); ++i) {
    const bool same = i > 0 && quads[i].materialID == quads[i - 1].materialID &&
                      quads[i].blendMode == quads[i - 1].blendMode &&
                      quads[i].clipEnabled == quads[i - 1].clipEnabled &&
                      (!quads[i].clipEnabled || quads[i].clipRect == quads[i - 1].clipRect);
    changes += !same;
  }
  return changes;
}

void DrawFrame(RenderContext& ctx, const ElementList& roots) {
  (void)ctx.BeginFrame(800, 480);
  ctx.ResetOpacity();
  (void)ctx.SetDrawColor(70, 70, 70, 255);
  (void)ctx.Clear();
  for (const auto& e : roots) e->ReDraw(ctx);
}

void ReportPerFrame(benchmark::State& state, const BackendCounters& before, const BackendCounters& after,
                    std::uint64_t faces) {
  const double n = static_cast<double>(state.iterations());
  state.counters["quads"] = static_cast<double>(after.quads - before.quads) / n;
  state.counters["draw_calls"] = static_cast<double>(after.drawCalls - before.drawCalls) / n;
  state.counters["bytes_uploaded"] =
      static_cast<double>(after.vertexBytesUploaded - before.vertexBytesUploaded + after.texelBytesUploaded -
                          before.texelBytesUploaded) / n;
  state.counters["atlas_slots"] = static_cast<double>(after.texturesCreated - before.texturesCreated) / n;
  state.counters["gl_textures"] = static_cast<double>(after.deviceTexturesCreated - before.deviceTexturesCreated) / n;
  state.counters["faces_opened"] = static_cast<double>(FontFacesOpened() - faces) / n;
}

// A recording backend that draws no pixels (the toolkit's own cost) in a render context,
// with the toolkit's clock replaced by a fake one for the life of the rig.
struct Rig {
  Rig() {
    clock.Advance(std::chrono::seconds(1000));
    SetToolkitClock(&clock);
    RecordingBackend::Options o;
    o.max_texture_size = 4096;
    o.rasterize = false;
    backend = RecordingBackend::Create(o);
    ctx.SetBackend(backend);
  }
  ~Rig() { SetToolkitClock(nullptr); }
  common::FakeClock clock;
  std::shared_ptr<RecordingBackend> backend;
  RenderContext ctx;
};

void BM_TypicalFrame(benchmark::State& state) {
  Rig rig;
  auto& backend = rig.backend;
  auto& ctx = rig.ctx;
  const ElementList roots = TypicalScreen();
  DrawFrame(ctx, roots);  // textures made once
  (void)backend->FlushCommands();
  const BackendCounters before = backend->Counters();
  const std::uint64_t faces = FontFacesOpened();
  int changes = 0;
  for (auto _ : state) {
    DrawFrame(ctx, roots);
    changes = MaterialChanges(backend->Queued());
    (void)backend->FlushCommands();
  }
  ReportPerFrame(state, before, backend->Counters(), faces);
  state.counters["material_changes"] = changes;
}
BENCHMARK(BM_TypicalFrame)->Unit(benchmark::kMicrosecond);

// The same frame through the GLES 2 backend on a real window (Mesa's software renderer
// under Xvfb here, a private one when no display is set); the buffer swap is not part
// of it.
void BM_TypicalFrameGLES(benchmark::State& state) {
  if (auto st = testing::EnsureDisplay(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_Window* w = SDL_CreateWindow("bench", 0, 0, 800, 480, SDL_WINDOW_OPENGL);
  SDL_GLContext gl = w ? SDL_GL_CreateContext(w) : nullptr;
  auto backend = gl ? NewGLESRenderBackend(w) : common::Fail(kRenderError, SDL_GetError());
  if (!backend) {
    state.SkipWithError(backend.error().Message().c_str());
  } else {
    RenderContext ctx;
    ctx.SetBackend(*backend);
    const ElementList roots = TypicalScreen();
    DrawFrame(ctx, roots);
    (void)(*backend)->FlushCommands();
    const BackendCounters before = (*backend)->Counters();
    const std::uint64_t faces = FontFacesOpened();
    for (auto _ : state) {
      DrawFrame(ctx, roots);
      (void)(*backend)->FlushCommands();
    }
    ReportPerFrame(state, before, (*backend)->Counters(), faces);
    for (const auto& e : roots) e->Free();
    ctx.DestroyBackend();
  }
  if (gl) SDL_GL_DeleteContext(gl);
  if (w) SDL_DestroyWindow(w);
  SDL_Quit();
}
BENCHMARK(BM_TypicalFrameGLES)->Unit(benchmark::kMicrosecond);

std::shared_ptr<ScrollElement> Rows(int n) {
  auto list = std::make_shared<ScrollElement>();
  list->Position = Point2D{440, 70};
  list->Size = Point2D{340, 390};
  list->Spacing = 4;
  for (int i = 0; i < n; ++i) {
    auto b = std::make_shared<Button>();
    b->Size = {0, 48};
    b->Color_ = Color{70, 72, 84, 255};
    b->CornerRadius = 8;
    b->Element_ = Label(common::Sprintf("Row %d", i), {}, {});
    list->AddElement(b);
  }
  return list;
}

// A vertical drag on the list at x with the finger moving `step` px per move, `frame`
// called after every move, and a release. Holding still before the release leaves no
// fling; releasing at once flings.
template <typename Frame>
void DragList(ScrollElement& list, common::FakeClock& clock, double x, double from, double to, double step,
              std::chrono::milliseconds per_move, bool fling, Frame&& frame) {
  auto send = [&](std::uint8_t type, double y) {
    SimpleInputEvent e;
    e.Type = type;
    e.X = x;
    e.Y = y;
    list.ProcessInputEvent(e);
  };
  send(EventPress, from);
  for (double y = from - step; y >= to; y -= step) {
    clock.Advance(per_move);
    send(EventMove, y);
    frame();
  }
  if (!fling) clock.Advance(std::chrono::milliseconds(100));
  send(EventRelease, to);
}

void DragList(ScrollElement& list, common::FakeClock& clock, double from, double to, bool fling) {
  DragList(list, clock, 600, from, to, 25, std::chrono::milliseconds(10), fling, [] {});
}

// A steady fling over the 2,000-row list at 2,500 px/s (the fastest fling; deceleration
// near zero keeps it steady), one frame per iteration at 60 frames a second.
void BM_FlingFrame(benchmark::State& state) {
  Rig rig;
  auto& clock = rig.clock;
  auto& backend = rig.backend;
  auto& ctx = rig.ctx;
  auto list = Rows(2000);
  list->ScrollDeceleration = 0.001;
  const ElementList roots = {list};
  DrawFrame(ctx, roots);
  (void)backend->FlushCommands();
  DragList(*list, clock, 440, 100, true);
  const BackendCounters before = backend->Counters();
  const std::uint64_t faces = FontFacesOpened();
  double changes = 0;
  for (auto _ : state) {
    if (list->Velocity() == 0) {  // the end: back to the top and fling again
      state.PauseTiming();
      list->SetScrollPositionNormalized(0);
      DragList(*list, clock, 440, 100, true);
      state.ResumeTiming();
    }
    clock.Advance(std::chrono::microseconds(16667));
    DrawFrame(ctx, roots);
    changes += MaterialChanges(backend->Queued());
    (void)backend->FlushCommands();
  }
  ReportPerFrame(state, before, backend->Counters(), faces);
  state.counters["material_changes"] = changes / static_cast<double>(state.iterations());
  list->Free();
}
BENCHMARK(BM_FlingFrame)->Unit(benchmark::kMicrosecond);

// 500 text textures made and given back while scrolling: the list dragged over 500 rows of
// text in 25 px steps; the atlas free lists must stay short.
void BM_AtlasChurn(benchmark::State& state) {
  Rig rig;
  auto& clock = rig.clock;
  auto& backend = rig.backend;
  auto& ctx = rig.ctx;
  auto list = std::make_shared<ScrollElement>();
  list->Position = Point2D{0, 0};
  list->Size = Point2D{800, 400};
  for (int i = 0; i < 520; ++i) list->AddElement(Label(common::Sprintf("Text row number %d", i), {}, {0, 24}));
  const ElementList roots = {list};
  DrawFrame(ctx, roots);
  (void)backend->FlushCommands();
  std::size_t longest_free_list = 0;
  const BackendCounters before = backend->Counters();
  const std::uint64_t faces = FontFacesOpened();
  for (auto _ : state) {
    // 500 rows of 24 px: 12,000 px in drags of 300 px, a frame after every step.
    for (int drag = 0; drag < 40; ++drag) {
      DragList(*list, clock, 100, 350, 50, 25, std::chrono::milliseconds(16), false, [&] {
        DrawFrame(ctx, roots);
        (void)backend->FlushCommands();
        longest_free_list = std::max(longest_free_list, backend->Atlas().Pool(AtlasClassText)->freeRects.size());
      });
    }
    state.PauseTiming();
    list->SetScrollPositionNormalized(0);
    DrawFrame(ctx, roots);
    (void)backend->FlushCommands();
    state.ResumeTiming();
  }
  const BackendCounters after = backend->Counters();
  state.counters["textures_per_iteration"] =
      static_cast<double>(after.texturesCreated - before.texturesCreated) / static_cast<double>(state.iterations());
  state.counters["longest_free_list"] = static_cast<double>(longest_free_list);
  state.counters["faces_opened"] = static_cast<double>(FontFacesOpened() - faces);
  list->Free();
}
BENCHMARK(BM_AtlasChurn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::gui::glimra
