#include "gui/entry/gui.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "common/flags.h"
#include "common/format.h"
#include "gui/bootstrap/command_server.h"
#include "gui/bootstrap/protocol.h"
#include "gui/bootstrap/screen.h"
#include "gui/glimra/autotest/autotest.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/renderer/color_cube.h"
#include "gui/glimra/renderer/log.h"
#include "gui/log/log.h"
#include "gui/screens/panic.h"
#include "gui/screens/screen_manager.h"
#include "gui/theme/theme.h"
#include "gui/screens/system/codes.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/dravik_manager/api_client/exchange.h"

namespace varnod::gui {

namespace {

namespace g = glimra;
using namespace std::chrono_literals;

constexpr double kStartWidth = 800, kStartHeight = 480;

struct Options {
  std::string remote_ip;
  bool bootstrap = false;
  bool test = false;
  // For end-to-end tests only: the remote test hook, the resolver, the system manager,
  // the crash handler and the bootstrap command server on private ports.
  long long autotest_port = -1;
  std::string bootstrap_address;
  long long resolver_port = 0;
  std::string system_manager;
  long long crash_handler_port = 0;
};

// The session bus the window system's library asks for when it starts. Without an address
// the bus library's default ends in "autolaunch:", which forks a helper from inside the
// toolkit's start; by then the GUI's tasks are running, and a child forked while one of
// them holds the allocator's lock can never reach its exec, so the parent reads its pipe
// for ever and the first frame is never drawn. The per-user bus is kept where the session
// has one; a session without any bus simply goes without. Must run before any thread.
void KeepSessionBusFromAutolaunching() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:runtime=yes", 0);
}

// The remote test hook of an end-to-end test, for both modes and across the hand-over.
std::unique_ptr<g::autotest::AutoTestServer> StartTestHook(g::Glimra& root, const Options& options) {
  if (options.autotest_port < 0 || options.autotest_port > 65535) return nullptr;
  g::autotest::Options hook;
  hook.port = static_cast<int>(options.autotest_port);
  auto server = std::make_unique<g::autotest::AutoTestServer>(root, hook);
  server->Run();
  if (server->IsRunning()) {
    std::printf("autotest listening on 127.0.0.1:%d\n", server->Port());
    std::fflush(stdout);
  }
  return server;
}

std::unique_ptr<screens::ScreenManager> NewScreenManager(g::Glimra& root) {
  auto sm = std::make_unique<screens::ScreenManager>(&root);
  sm->Start(kStartWidth, kStartHeight);
  return sm;
}

common::Status runScreenManager(g::Glimra& root) {
  auto sm = NewScreenManager(root);
  auto st = root.Run();
  sm->Stop();
  return st;
}

common::Status runBootstrap(g::Glimra& root, const std::string& address) {
  auto views = std::make_shared<bootstrap::ViewStore>();
  auto screen = std::make_shared<bootstrap::BootstrapScreen>(&root, views);
  root.AddElementToRoot(screen->Create({kStartWidth, kStartHeight}, theme::CreateGTheme()));

  // The command server's task asks for the hand-over; the render thread performs it at
  // the start of a frame, once.
  auto handover = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<screens::ScreenManager> sm;
  bool handedOver = false;
  root.AddLayoutUpdateCallback([&root, &sm, &handedOver, handover](double, g::Point2D) {
    if (handedOver || !handover->load()) return;
    handedOver = true;
    root.ClearRoot();
    root.ClearLayoutUpdateCallbacks();
    sm = NewScreenManager(root);
  });
  root.AddLayoutUpdateCallback([&handedOver, screen](double dt, g::Point2D size) {
    // The callbacks of the frame of the hand-over still run once.
    if (!handedOver) screen->Update(dt, size, {});
  });

  auto server = std::make_shared<bootstrap::BootstrapCommandServer>(address, views);
  std::thread([server, handover] {
    const common::Status st = server->Serve();
    if (st) return;
    GUI_LOGF("bootstrap command server stopped: %v", st.error());
    if (st.error().Is(bootstrap::kExitIntoGui)) handover->store(true);
  }).detach();

  auto st = root.Run();
  if (sm) sm->Stop();
  return st;
}

// Drives the command server through a whole hand-over, as the system manager would.
void handoffTester(const std::string& address) {
  const bootstrap::BootstrapAPI api{address, {}};
  std::this_thread::sleep_for(1s);
  bootstrap::BootstrapRequest set;
  set.Cmd = "set_bootstrap_view";
  set.View = bootstrap::BootstrapView{1, "ready", std::nullopt, "success", "Handoff crash test", {}, ""};
  while (!api.Request(set)) {
  }
  set.View->Message = "Handoff crash test1";
  (void)api.Request(set);
  std::this_thread::sleep_for(1s);
  bootstrap::BootstrapRequest launch;
  launch.Cmd = "bootstrap_launch_app";
  if (auto r = api.Request(launch); !r) std::fprintf(stderr, " %s\n", r.error().Message().c_str());
  std::this_thread::sleep_for(5s);
}

common::Status run(const std::vector<std::string>& args) {
  g::SetGuiLogSink([](std::string_view) {});

  Options options;
  common::FlagSet flags("gui");
  flags.String("remote-ip", &options.remote_ip, "127.0.0.1", "");
  flags.Bool("bootstrap", &options.bootstrap, false, "run the pre-server bootstrap UI");
  flags.Bool("test", &options.test, false, "");
  flags.Int("autotest_port", &options.autotest_port, -1, "start the remote test hook on this port (0: any free port)");
  flags.Int("resolver_port", &options.resolver_port, 0, "port of the module resolver (0: the server's own)");
  flags.String("bootstrap_address", &options.bootstrap_address, bootstrap::kCommandServerAddress,
               "listen address of the bootstrap command server");
  flags.String("system_manager", &options.system_manager, "", "host:port of the system manager (empty: the server's own)");
  flags.Int("crash_handler_port", &options.crash_handler_port, 0, "port of the crash handler (0: the server's own)");
  theme::RegisterFlags(flags);
  screens::RegisterCodeFlags(flags);
  const std::span<const std::string> rest(args.data() + std::min<std::size_t>(1, args.size()),
                                          args.size() - std::min<std::size_t>(1, args.size()));
  switch (flags.Parse(rest, std::cerr)) {
    case common::FlagSet::Outcome::kHelp:
      std::exit(0);
    case common::FlagSet::Outcome::kError:
      std::exit(2);
    case common::FlagSet::Outcome::kOk:
      break;
  }
  requests::SetServerHost(options.remote_ip);
  if (options.resolver_port > 0 && options.resolver_port <= 65535) {
    modframe::SetResolverPortForTesting(static_cast<int>(options.resolver_port));
  }
  if (!options.system_manager.empty()) modules::dravik_manager::SetDefaultAddressForTesting(options.system_manager);
  if (options.crash_handler_port > 0 && options.crash_handler_port <= 65535) {
    screens::SetCrashHandlerPortForTesting(static_cast<int>(options.crash_handler_port));
  }

  g::Glimra root;
  // The built-in table: the identity cube, 16 steps a channel (the renderer shows the
  // scene as it is while this one is installed).
  const auto cube = g::IdentityColorCube(16);
  RETURN_IF_ERROR(root.SetColorAdjustLUT(16, cube));

  if (options.test) {
    options.bootstrap = true;
    std::thread(handoffTester, options.bootstrap_address).detach();
  } else {
    auto fd = log::UseLogFile(log::LogFilePath());
    if (!fd) return common::Fail(common::Errorf(common::kGenericError, "unable to set logfile: %w", fd.error()));
    // The lines of the server's clients (the resolver, the requests) and a fatal end go
    // to the same file.
    modframe::SetLogFd(*fd);
    log::Line(options.remote_ip);
  }
  const auto hook = StartTestHook(root, options);
  common::Status st = options.bootstrap ? runBootstrap(root, options.bootstrap_address) : runScreenManager(root);
  if (hook) hook->Stop();
  return st;
}

}  // namespace

common::Status Run(const std::vector<std::string>& args) {
  KeepSessionBusFromAutolaunching();
  g::LimitSoftwareRasterThreads();
  RETURN_IF_ERROR(run(args));
  log::Line("done");
  return common::Ok();
}

}  // namespace varnod::gui
