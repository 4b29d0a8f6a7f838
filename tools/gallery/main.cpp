// The toolkit gallery: a page of buttons, text styles, images, a marquee, a pull-down
// panel and a 2,000-row scroll list at 800 × 480. Every click is written to standard
// output as "click: <name>", and the remote UI test hook is served, so the toolkit can be
// driven from outside exactly as later screens will be.
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/format.h"
#include "gui/glimra/autotest/autotest.h"
#include "gui/glimra/glimra.h"
#include "gui/theme/theme.h"
#include "tools/gallery/page.h"

namespace g = varnod::gui::glimra;

namespace {

void Out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("gallery");
  std::string autotest_address;
  long long autotest_port = 0;
  std::string lut;
  long long frames = 0;
  bool fps = false;
  flags.String("autotest_address", &autotest_address, "127.0.0.1", "listen address of the remote UI test hook (loopback only)");
  flags.Int("autotest_port", &autotest_port, g::autotest::kPort, "port of the remote UI test hook (0: any free port)");
  flags.String("lut", &lut, "", "colour-adjust table, a PNG strip N*N pixels wide and N high");
  flags.Int("frames", &frames, 0, "quit after this many frames (0: run until Escape)");
  flags.Bool("fps", &fps, false, "write the frame rate once a second");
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

  g::Glimra root;
  root.WindowTitle = "Glimra gallery";
  root.WindowWidth = 800;
  root.WindowHeight = 480;
  const auto theme = varnod::gui::theme::CreateGTheme();
  auto page = varnod::tools::gallery::BuildPage(theme, [](const std::string& name) { Out("click: " + name + "\n"); });
  root.AddElementsToRoot(page.roots);

  if (!lut.empty()) {
    if (auto st = root.SetColorAdjustLUTPNGFile(lut); !st) {
      std::cerr << "gallery: " << st.error().Message() << "\n";
      return 1;
    }
  }

  // Frames are drawn only when something changed: the counts are of drawn frames.
  double second = 0;
  std::uint64_t at_second = 0;
  root.AddLayoutUpdateCallback([&](double dt, g::Point2D) {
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
  if (!st) {
    std::cerr << "gallery: " << st.error().Message() << "\n";
    return 1;
  }
  Out(common::Sprintf("gallery: %d frames drawn\n", root.FramesDrawn()));
  return 0;
}
