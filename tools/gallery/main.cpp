// The gallery: the toolkit page and a page per group of touchscreen widgets at 800 × 480,
// built from the real widgets against the modules that the resolver names. With
// --demo_farm it starts the fake module farm in-process with the demonstration script
// (the same script serves the sim_module_farm program), so every page has data without a
// printer. Every click and every answer of a widget is written to standard output ("click:
// <name>", "input: <kind> <value>", "page: <name>", ...); commands come in on standard
// input ("page NAME", "where TEXT", "redraw check"), and the remote UI test hook is served, so the pages
// can be driven from outside exactly as the printer's screen is.
//
// --still_after=S makes a run repeatable for screenshots: the toolkit clock moves 16 ms a
// frame (the loop runs a frame a tick until then) from a fixed date and stops after S
// seconds, and the random source is seeded.
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/flags.h"
#include "common/format.h"
#include "common/json.h"
#include "gui/glimra/autotest/autotest.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/random.h"
#include "gui/glimra/redraw.h"
#include "gui/notifications/notifications.h"
#include "gui/theme/theme.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/dravik_manager/api_client/exchange.h"
#include "sim/module_farm/farm.h"
#include "tools/gallery/demo_farm.h"
#include "tools/gallery/pages.h"

namespace g = varnod::gui::glimra;

namespace {

void Out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class SeededRandom : public g::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t Uint64() override { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// Lines from standard input, taken by the render thread.
class Commands {
 public:
  void Start() {
    std::thread([this] {
      for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
    }).detach();
  }
  std::deque<std::string> Take() {
    std::lock_guard lock(mu_);
    std::deque<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("gallery");
  std::string autotest_address;
  long long autotest_port = 0;
  std::string lut;
  long long frames = 0;
  bool fps = false;
  std::string page;
  long long resolver_port = 0;
  bool demo_farm = false;
  std::string system_manager;
  long long still_after = 0;
  long long seed = 1;
  bool commands = false;
  flags.String("autotest_address", &autotest_address, "127.0.0.1", "listen address of the remote UI test hook (loopback only)");
  flags.Int("autotest_port", &autotest_port, g::autotest::kPort, "port of the remote UI test hook (0: any free port)");
  flags.String("lut", &lut, "", "colour-adjust table, a PNG strip N*N pixels wide and N high");
  flags.Int("frames", &frames, 0, "quit after this many frames (0: run until Escape)");
  flags.Bool("fps", &fps, false, "write the frame rate once a second");
  flags.String("page", &page, "toolkit", "the page shown first");
  flags.Int("resolver_port", &resolver_port, 0, "port of the module resolver (0: the server's own)");
  flags.Bool("demo_farm", &demo_farm, false, "serve the modules from the fake module farm's demonstration script");
  flags.String("system_manager", &system_manager, "", "host:port of the system manager (empty: the server's own)");
  flags.Int("still_after", &still_after, 0, "seconds after which a repeatable clock stops (0: the real clock)");
  flags.Int("seed", &seed, 1, "seed of the random source of a repeatable run");
  flags.Bool("commands", &commands, false, "read commands from standard input");
  varnod::gui::theme::RegisterFlags(flags);
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp:
      return 0;
    case common::FlagSet::Outcome::kError:
      return 2;
    case common::FlagSet::Outcome::kOk:
      break;
  }
  if (resolver_port < 0 || resolver_port > 65535 || still_after < 0) {
    std::cerr << "gallery: --resolver_port is a port and --still_after is not negative\n";
    return 2;
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm;
  if (demo_farm) {
    auto started = sim::module_farm::ModuleFarm::Start(common::JsonParse(varnod::tools::gallery::DemoFarmScript()).value());
    if (!started) {
      std::cerr << "gallery: " << started.error().Message() << "\n";
      return 1;
    }
    farm = std::move(*started);
    resolver_port = farm->ResolverPort();
    if (system_manager.empty()) system_manager = common::Sprintf("127.0.0.1:%d", farm->SystemManagerPort());
  }
  if (resolver_port > 0) varnod::modframe::SetResolverPortForTesting(static_cast<int>(resolver_port));
  if (!system_manager.empty()) varnod::modules::dravik_manager::SetDefaultAddressForTesting(system_manager);

  // A repeatable run: a fixed date, 16 ms a frame, then still; seeded randomness. Both
  // live to the end of the process: tasks may still be asleep on the clock at exit.
  auto& still_clock = *new common::FakeClock(common::Clock::WallTime(std::chrono::seconds(1717243200)));
  auto& random = *new SeededRandom(static_cast<std::uint64_t>(seed));
  if (still_after > 0) {
    still_clock.Advance(std::chrono::seconds(1000));  // the zero time means "never" to several elements
    g::SetToolkitClock(&still_clock);
    g::SetProcessRandom(&random);
  }
  const auto still_at = std::chrono::seconds(1000 + still_after);

  g::Glimra root;
  root.WindowTitle = "Glimra gallery";
  root.WindowWidth = 800;
  root.WindowHeight = 480;
  varnod::gui::notifications::NotificationsManager notifications;
  varnod::tools::gallery::PageContext ctx;
  ctx.theme = varnod::gui::theme::CreateGTheme();
  ctx.notifications = &notifications;
  ctx.emit = [](const std::string& line) { Out(line + "\n"); };
  varnod::tools::gallery::Gallery gallery(root, ctx);
  if (!gallery.Show(page)) {
    std::cerr << "gallery: no page " << page << "\n";
    return 2;
  }
  Commands input;
  if (commands) input.Start();

  if (!lut.empty()) {
    if (auto st = root.SetColorAdjustLUTPNGFile(lut); !st) {
      std::cerr << "gallery: " << st.error().Message() << "\n";
      return 1;
    }
  }

  // Frames are drawn only when something changed: the counts are of drawn frames.
  double second = 0;
  std::uint64_t at_second = 0;
  root.AddLayoutUpdateCallback([&](double dt, g::Point2D screen) {
    for (const auto& line : input.Take()) gallery.Command(line);
    gallery.Update(dt, screen);
    if (still_after > 0 && still_clock.Now().time_since_epoch() < still_at) {
      still_clock.Advance(std::chrono::milliseconds(16));
      // A tick a frame until the clock stops: an idle loop ticks far less often, and the
      // repeatable clock would crawl (a page's once-a-second poll would come every few
      // seconds of real time).
      g::RequestAnimationFrame();
    }
    const auto drawn = static_cast<long long>(root.FramesDrawn());
    if (frames > 0 && drawn >= frames) root.Quit();
    if (!fps) return;
    second += dt;
    if (second >= 1) {
      Out(common::Sprintf("fps: %.1f\n", static_cast<double>(root.FramesDrawn() - at_second) / second));
      second = 0;
      at_second = root.FramesDrawn();
    }
  });

  g::autotest::Options hook;
  hook.listen_address = autotest_address;
  hook.port = static_cast<int>(autotest_port);
  hook.out = Out;
  g::autotest::AutoTestServer server(root, hook);
  server.Run();
  if (server.IsRunning()) Out(common::Sprintf("autotest listening on %s:%d\n", autotest_address, server.Port()));

  auto st = root.Run();
  server.Stop();
  gallery.Leave();
  if (farm) farm->Stop();
  if (!st) {
    std::cerr << "gallery: " << st.error().Message() << "\n";
    return 1;
  }
  Out(common::Sprintf("gallery: %d frames drawn\n", root.FramesDrawn()));
  return 0;
}
