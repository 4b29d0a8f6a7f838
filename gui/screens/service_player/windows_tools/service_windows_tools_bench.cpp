// What a game form costs on the render thread, the heaviest page of these windows: two
// full boards (200 cell buttons and their marks, 40 legend texts) rebuilt from a new
// snapshot, laid out and submitted once at 800 x 480 into a recording backend that draws
// no pixels (the toolkit's own cost; the GPU's is not included). The forms alternate
// between two positions of a game, as the stream sends them after each shot.
//
// Counters per iteration: quads submitted and atlas slots made (text textures of the new
// tree).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/glimra/renderer/render_context.h"
#include "gui/screens/service_player/windows_tools/battleship.h"
#include "gui/theme/theme.h"

namespace varnod::gui::screens::service_player {
namespace {

namespace g = glimra;

// Every kind of cell on both boards, in a different place for each of the two forms.
std::string Board(const char* kinds, int shift) {
  std::string b(kBoardCells, '.');
  const std::string k = kinds;
  for (int i = 0; i < kBoardCells; ++i) b[static_cast<std::size_t>(i)] = k[static_cast<std::size_t>((i + shift) % k.size())];
  return b;
}

Snapshot GameForm(int shift) {
  Snapshot s;
  s.Title = "Ваш ход";
  s.Description = "Соперник: 10.0.0.2";
  s.Buttons = {{"Отменить", false, "cancel"}};
  s.WidgetData = WidgetDataMap(common::Json{{"own", Board("SSx.o.#", shift)},
                                            {"enemy", Board(".x#-o...", shift)},
                                            {"own_tap", false},
                                            {"enemy_tap", true},
                                            {"printer", "Принтер: печатает поле"}});
  s.ScreenTheme = theme::CreateGTheme();
  return s;
}

void Submit(g::RenderContext& ctx, const g::ElementPtr& root) {
  (void)ctx.BeginFrame(800, 480);
  ctx.ResetOpacity();
  (void)ctx.SetDrawColor(0, 0, 0, 255);
  (void)ctx.Clear();
  root->SetPosition({0, 0});
  root->SetSize({800, 480});
  root->ReDraw(ctx);
}

void BM_ApplyGameForm(benchmark::State& state) {
  common::FakeClock clock;
  clock.Advance(std::chrono::seconds(1000));
  g::SetToolkitClock(&clock);
  g::RecordingBackend::Options o;
  o.max_texture_size = 4096;
  o.rasterize = false;
  auto backend = g::RecordingBackend::Create(o);
  g::RenderContext ctx;
  ctx.SetBackend(backend);

  const Snapshot forms[2] = {GameForm(0), GameForm(3)};
  ServicePlayerBattleship window(forms[0], {});
  Submit(ctx, window.Root());
  (void)backend->FlushCommands();
  const g::BackendCounters before = backend->Counters();
  int n = 0;
  for (auto _ : state) {
    window.SetSnapshot(forms[++n % 2]);
    Submit(ctx, window.Root());
    (void)backend->FlushCommands();
  }
  const g::BackendCounters after = backend->Counters();
  const double it = static_cast<double>(state.iterations());
  state.counters["quads"] = static_cast<double>(after.quads - before.quads) / it;
  state.counters["atlas_slots"] = static_cast<double>(after.texturesCreated - before.texturesCreated) / it;
  window.Free();
  g::SetToolkitClock(nullptr);
}
BENCHMARK(BM_ApplyGameForm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnod::gui::screens::service_player
