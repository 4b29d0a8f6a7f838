// The printer program: one executable, three modes chosen by the first argument.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/entry/gui.h"
#include "server/dravserver/dravserver.h"

namespace {

[[noreturn]] void FatalUsage() {
  std::fputs("usage: varnod --gui [gui arguments] | --server [server arguments]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) FatalUsage();
  const std::string mode = args[1];
  if (mode == "--server") {
    args.erase(args.begin() + 1);
    return varnod::dravserver::Run(args);
  }
  if (mode == "--panic-handler") {
    // The option parser reads the mode word itself as the option that selects the crash handler.
    return varnod::dravserver::Run(args);
  }
  if (mode == "--gui") {
    args.erase(args.begin() + 1);
    if (auto st = varnod::gui::Run(args); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  FatalUsage();
}
