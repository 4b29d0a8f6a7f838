// The printer program: one executable, three modes chosen by the first argument.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/varnod/build_stamp.h"
#include "common/signal_stack.h"
#include "gui/entry/gui.h"
#include "server/core/crashhandler/panic_handler.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/stop.h"
#include "server/dravserver/dravserver.h"

namespace {

// Allocator arenas of the server. The server's modules run on a few dozen threads, and
// the C library gives a thread that finds the arenas in use one of its own, up to eight
// per core; an arena keeps the memory its threads freed as its own reserve. Bursts of
// large transient work (material-profile imports and renames over the slicer link, each
// spread over the profile module's request workers) so left tens of MB resident for the
// life of the server. Two arenas keep that bounded; the server's threads mostly wait on
// sockets, so they seldom meet at the allocator's lock.
constexpr int kServerMallocArenas = 2;

// Must run before the server starts any thread: a thread takes its arena at its first
// allocation and keeps it. The C library accepts any positive count; the sanitizers'
// allocator (the test build) has no arenas and ignores the call, so the result is not
// checked.
void BoundServerArenas() { (void)::mallopt(M_ARENA_MAX, kServerMallocArenas); }

[[noreturn]] void FatalUsage() {
  std::fputs("usage: varnod --gui [gui arguments] | --server [server arguments]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a crash handler started without its server's pid takes its
  // parent now for its server, while that is still most likely the server.
  const pid_t parent_at_start = ::getppid();
  // Every mode builds its environment from this, before its first thread.
  varnod::env::SetBuildTime(varnod::cmd::BuildTimeStamp());
  // The first thread's stack for signal handlers, so that its stack overflowing ends in
  // a crash report (common::StartThread gives one to the threads it starts).
  const common::ThreadSignalStack signal_stack;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) FatalUsage();
  const std::string mode = args[1];
  if (mode == "--server") {
    BoundServerArenas();
    // A stopped server must not leave the printer heating: SIGTERM and SIGINT switch
    // everything off through the motion host before the process ends (the launcher adds
    // that step once it knows the motion host's socket).
    varnod::modframe::HandleStopSignals();
    args.erase(args.begin() + 1);
    return varnod::dravserver::Run(args);
  }
  if (mode == "--panic-handler") {
    auto server = varnod::crashhandler::TakeServerPid(args);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Message().c_str());
      return 2;
    }
    auto crash_file = varnod::crashhandler::TakeCrashFileId(args);
    if (!crash_file) {
      std::fprintf(stderr, "%s\n", crash_file.error().Message().c_str());
      return 2;
    }
    varnod::crashhandler::BeginPanicServerChild(server->value_or(parent_at_start), *crash_file);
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
