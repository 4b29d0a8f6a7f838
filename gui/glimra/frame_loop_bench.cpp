// The frame loop on a real window: what a still screen costs and how fast an animated one
// runs, with the GLES 2 backend on Mesa's software renderer at 800 x 480 (the pages of the
// gallery, under the X server in DISPLAY or a private Xvfb started here).
//
// Each case runs the loop for a while after a warm-up and reports:
//   cpu_percent   the process's CPU time over the wall time, in percent of one core
//                 (Mesa's worker threads included)
//   fps           frames drawn per second of wall time
//   cpu_ms_frame  CPU time per drawn frame
//   ratio         cpu_ms_frame over the yardstick's (BM_Yardstick: three lit gears turning
//                 in a window of the same size, on the same driver), so the figure reads
//                 the same on any machine
//   rects_frame, px_frame, quads_frame, draws_frame
//                 the partial redraw's damaged rectangles, their area, the quads and the
//                 draw calls, each per drawn frame
// The targets: a still page under 1 % of a core; an animated page (the pull-down opening
// and closing, a fling over the 2,000-row list, the snow page) at 60 frames a second or
// more and at most 3 times the yardstick's CPU a frame; the screensaver paced to 60
// frames a second at no more than 2.5 ms of CPU a frame.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/glimra/glimra.h"
#include "gui/glimra/pull_down.h"
#include "gui/glimra/renderer/quad_backend.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/testing/gears.h"
#include "gui/glimra/testing/xvfb.h"
#include "gui/notifications/notifications.h"
#include "gui/theme/theme.h"
#include "gui/widgets/screensaver/screensaver.h"
#include "server/core/modframe/resolver.h"
#include "tools/gallery/pages.h"

namespace varnod::gui::glimra {
namespace {

using namespace std::chrono_literals;
namespace gallery = tools::gallery;

double CpuSeconds() { return testing::ProcessCpuSeconds(); }

// A display for the window: the one in DISPLAY, else a private Xvfb for the process.
// The renderer gets the GUI's own raster threads, the yardstick's gears too.
bool EnsureDisplay(benchmark::State& state) {
  LimitSoftwareRasterThreads();
  if (auto st = testing::EnsureDisplay(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return false;
  }
  return true;
}

// The demonstration farm for the pages that show server data, in a process of its own
// (as the server modules are), so that its work is not counted as the screen's.
void EnsureFarm(benchmark::State& state) {
  static pid_t farm = -1;
  if (farm > 0) return;
  const char* program = SIM_MODULE_FARM_PATH;
  const std::string script = std::string("--script=") + DEMO_FARM_SCRIPT;
  int out[2];
  if (::pipe(out) != 0) return;
  farm = ::fork();
  if (farm == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(program, program, script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::atexit([] {
    if (farm > 0) ::kill(farm, SIGTERM);
  });
  // Its first line: "resolver 127.0.0.1:PORT".
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const auto colon = line.rfind(':');
  if (line.rfind("resolver ", 0) != 0 || colon == std::string::npos) {
    state.SkipWithError("the module farm did not start");
    return;
  }
  modframe::SetResolverPortForTesting(std::stoi(line.substr(colon + 1)));
  // The rest of its output (one line a request) is read and dropped.
  std::thread([fd = out[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }).detach();
}

struct Figures {
  double wall = 0, cpu = 0;
  std::uint64_t frames = 0;
  // The backend's work over the measurement (zero where the backend has no counters).
  std::uint64_t rects = 0, pixels = 0, quads = 0, draws = 0;
};

const QuadBackend* Quads(Glimra& root) { return dynamic_cast<const QuadBackend*>(root.Context().GetBackend()); }

// Runs the loop on a page: `warm_up` to settle, then `measure`, with `drive` called every
// tick from the start (seconds since the measurement began; negative while warming up).
Figures RunPage(const std::string& page, std::chrono::milliseconds warm_up, std::chrono::milliseconds measure,
                const std::function<void(Glimra&, double)>& drive) {
  Glimra root;
  root.WindowTitle = "frame loop bench";
  notifications::NotificationsManager notif;
  gallery::PageContext ctx;
  ctx.theme = theme::CreateGTheme();
  ctx.notifications = &notif;
  ctx.emit = [](const std::string&) {};
  gallery::Gallery g(root, ctx);
  g.Show(page);
  Figures out;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> began;
  double cpu0 = 0;
  std::uint64_t frames0 = 0;
  BackendCounters counters0;
  std::uint64_t presented = 0;  // the backend's frame count at the last damage read
  root.AddLayoutUpdateCallback([&](double dt, Point2D screen) {
    g.Update(dt, screen);
    const auto now = std::chrono::steady_clock::now();
    if (!began) {
      if (now - start < warm_up) {
        if (drive) drive(root, -1);
        return;
      }
      began = now;
      cpu0 = CpuSeconds();
      frames0 = root.FramesDrawn();
      if (const QuadBackend* q = Quads(root)) {
        counters0 = q->Counters();
        presented = counters0.frames;
      }
    }
    // The rectangles of the frame drawn since the last tick.
    if (const QuadBackend* q = Quads(root); q && q->Counters().frames != presented) {
      presented = q->Counters().frames;
      out.rects += q->LastDamage().size();
    }
    const double t = std::chrono::duration<double>(now - *began).count();
    if (drive) drive(root, t);
    if (now - *began >= measure) {
      out.wall = t;
      out.cpu = CpuSeconds() - cpu0;
      out.frames = root.FramesDrawn() - frames0;
      if (const QuadBackend* q = Quads(root)) {
        out.pixels = q->Counters().pixelsRedrawn - counters0.pixelsRedrawn;
        out.quads = q->Counters().quads - counters0.quads;
        out.draws = q->Counters().drawCalls - counters0.drawCalls;
      }
      root.Quit();
    }
  });
  (void)root.Run();
  g.Leave();
  return out;
}

// The yardstick's CPU a frame, measured once per run (0 when it could not run).
double YardstickMsPerFrame() {
  static const double ms = [] {
    auto f = testing::RunGears(800, 480, 1s, 4s);
    return f ? f->CpuMsPerFrame() : 0.0;
  }();
  return ms;
}

void Report(benchmark::State& state, const Figures& f) {
  state.SetIterationTime(f.wall);
  state.counters["cpu_percent"] = f.wall > 0 ? 100 * f.cpu / f.wall : 0;
  state.counters["fps"] = f.wall > 0 ? static_cast<double>(f.frames) / f.wall : 0;
  const double ms = f.frames > 0 ? 1000 * f.cpu / static_cast<double>(f.frames) : 0;
  state.counters["cpu_ms_frame"] = ms;
  if (const double yard = YardstickMsPerFrame(); yard > 0 && ms > 0) state.counters["ratio"] = ms / yard;
  if (f.frames > 0) {
    const double n = static_cast<double>(f.frames);
    state.counters["rects_frame"] = static_cast<double>(f.rects) / n;
    state.counters["px_frame"] = static_cast<double>(f.pixels) / n;
    state.counters["quads_frame"] = static_cast<double>(f.quads) / n;
    state.counters["draws_frame"] = static_cast<double>(f.draws) / n;
  }
}

// Three lit gears turning as fast as the swap allows: what a small animated GL scene
// costs a frame on this driver.
void BM_Yardstick(benchmark::State& state) {
  if (!EnsureDisplay(state)) return;
  for (auto _ : state) {
    auto f = testing::RunGears(800, 480, 1s, 4s);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    state.SetIterationTime(f->wall);
    state.counters["cpu_percent"] = f->wall > 0 ? 100 * f->cpu / f->wall : 0;
    state.counters["fps"] = f->wall > 0 ? static_cast<double>(f->frames) / f->wall : 0;
    state.counters["cpu_ms_frame"] = f->CpuMsPerFrame();
  }
}
BENCHMARK(BM_Yardstick)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

template <typename T>
std::shared_ptr<T> Find(const ElementList& roots) {
  std::shared_ptr<T> found;
  std::function<void(const ElementPtr&)> walk = [&](const ElementPtr& e) {
    if (!e || found) return;
    if (auto t = std::dynamic_pointer_cast<T>(e)) {
      found = t;
      return;
    }
    for (const auto& c : e->GetChildren()) walk(c);
  };
  for (const auto& r : roots) walk(r);
  return found;
}

// A page that shows and does nothing: only the loop's idle ticks and its check frame once
// a second. "window" is the list window; "profiles" also polls three modules once a second.
void BM_StillPage(benchmark::State& state, const char* page) {
  if (!EnsureDisplay(state)) return;
  EnsureFarm(state);
  for (auto _ : state) Report(state, RunPage(page, 2s, 5s, nullptr));
}
BENCHMARK_CAPTURE(BM_StillPage, window, "window")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StillPage, profiles, "profiles")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The toolkit page's pull-down panel opening and closing over and over.
void BM_PullDownOpening(benchmark::State& state) {
  if (!EnsureDisplay(state)) return;
  for (auto _ : state) {
    bool open = false;
    Report(state, RunPage("toolkit", 1s, 4s, [&](Glimra& root, double) {
      auto menu = Find<PullDownMenu>(root.Elements);
      if (!menu || menu->Animating()) return;
      open = !open;
      if (open) {
        menu->RequestOpen();
      } else {
        menu->RequestClose();
      }
    }));
  }
}
BENCHMARK(BM_PullDownOpening)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Flings over the toolkit page's 2,000-row list, a new one when the last has stopped.
void BM_ListFling(benchmark::State& state) {
  if (!EnsureDisplay(state)) return;
  for (auto _ : state) {
    int step = -1;
    Report(state, RunPage("toolkit", 1s, 4s, [&](Glimra& root, double) {
      auto list = Find<ScrollElement>(root.Elements);
      if (!list) return;
      if (step < 0 && list->Velocity() != 0) return;
      // A quick drag up the list: a press, ten moves of 30 px, one a tick, and the release.
      if (step < 0) {
        if (list->GetScrollPositionNormalized() > 0.9) list->SetScrollPositionNormalized(0);
        root.QueueInputEvent(EventPress, 600, 420, 1, 0, false);
        step = 0;
      } else if (step < 10) {
        ++step;
        root.QueueInputEvent(EventMove, 600, 420 - 30 * step, 1, 0, false);
      } else {
        root.QueueInputEvent(EventRelease, 600, 120, 1, 0, false);
        step = -1;
      }
    }));
  }
}
BENCHMARK(BM_ListFling)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The snow page: flakes falling over three buttons, resting on them and piling up at the
// bottom until the excavator clears the bank.
void BM_SnowPage(benchmark::State& state) {
  if (!EnsureDisplay(state)) return;
  for (auto _ : state) Report(state, RunPage("snow", 3s, 4s, nullptr));
}
BENCHMARK(BM_SnowPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The screensaver over the list window: the black layer with its card drifting a pixel a
// frame, showing what it shows on an idle printer (its name, "Готов к печати", the clock).
void BM_Screensaver(benchmark::State& state) {
  if (!EnsureDisplay(state)) return;
  for (auto _ : state) {
    widgets::screensaver::ScreenSaverOverlay overlay;
    bool placed = false;
    Report(state, RunPage("window", 2s, 4s, [&](Glimra& root, double) {
      if (!placed) {
        placed = true;
        root.AddElementToRoot(WithZ(overlay.Create({800, 480}), 10000));
        widgets::screensaver::ScreensaverData idle;
        idle.PrinterNetName = "Printer-17";
        overlay.SetData(idle);
        overlay.Configure(true, 1ms);
      }
      overlay.Update(0.016, {800, 480}, root.Elements);
    }));
  }
}
BENCHMARK(BM_Screensaver)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::gui::glimra
