// A private world for the services module's tests and benchmarks: the module on its
// own loopback port behind a resolver of its own (a free block of ports below the
// ephemeral range), the real event-log module in a temporary directory, the real
// G-code queue module under a private registry name dialled to a fake motion host,
// and a scripted print playback whose status the test sets. Procedures are built in
// the test and handed to the module as extra procedures; their libraries are made on
// the recording printer.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/resolver.h"
#include "server/core/modframe/testing/port_block.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/module/logger.h"
#include "server/modules/logger/module/logger_test_util.h"
#include "server/modules/services/module/services_module.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::modules::services::testing {

using namespace std::chrono_literals;

// Waits for `cond` up to `limit`.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A non-loopback IPv4 address of this machine (empty when it has none): requests to it
// come from another host as far as the module can tell.
inline std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// A procedure built in a test: its run is `body` on a fresh tracker.
class TestProcedure : public IService, public IServiceWithSpecialID, public IServiceKeepingBedPosition {
 public:
  using Body = std::function<void(ServiceUiTracker&, services_base::Library*)>;
  TestProcedure(std::string id, bool needs_queue, Body body)
      : id_(std::move(id)), needs_queue_(needs_queue), body_(std::move(body)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override {
    std::lock_guard lock(mu_);
    return tracker_;
  }
  std::string GetTitle(const localization::Localization&) override { return "Test " + id_; }
  bool IsGCodeQueueRequired() override { return needs_queue_; }
  std::string GetSpecialID() override { return id_; }
  bool KeepsBedPosition() override { return true; }
  void Start(services_base::Library* lib) override {
    auto t = NewServiceUiTracker();
    {
      std::lock_guard lock(mu_);
      tracker_ = t;
    }
    ++runs;
    body_(*t, lib);
  }
  std::atomic<int> runs{0};

 private:
  std::string id_;
  bool needs_queue_;
  Body body_;
  std::mutex mu_;
  std::shared_ptr<ServiceUiTracker> tracker_;
};

// One page with "continue" and "cancel"; the run ends at the first press.
inline TestProcedure::Body OnePage(std::string title = "page") {
  return [title](ServiceUiTracker& t, services_base::Library*) {
    Layout l;
    l.type = LayoutNotify;
    l.title = title;
    t.SetFullForm(l, {{"Go", false, "continue"}, {"<home>", false, "cancel"}});
    (void)t.WaitUserPressButton();
  };
}

class Named : public modframe::IDravModule {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string GetName() const override { return name_; }
  void Start(int, env::Environment) override {}

 private:
  std::string name_;
};

class ServicesWorld {
 public:
  // `printer_type` from the printer factory (11: one tool, 12: two tools).
  // `own_library`: runs get the printer's own library (CreateMRDQParser's, whose clients
  // find no module here) instead of the recording printer's. `limits`: how long the
  // runs' calls may wait.
  explicit ServicesWorld(std::vector<ExtraService> extra = {}, hwdata::PrinterType printer_type = 11,
                         bool own_library = false, CallLimits limits = {})
      : model(hwdata::PrinterFactories().at(printer_type)()) {
    base = ports_.Base();
    modframe::SetResolverPortForTesting(base);
    modframe::ModuleList list(10);
    list[0] = std::make_shared<Named>(logger::kModuleName);
    list[3] = std::make_shared<Named>("fs-streamer");
    list[4] = std::make_shared<Named>("gcode-player");
    list[9] = std::make_shared<Named>(kModuleName);
    auto prepared = modframe::PrepareResolver(list);
    resolver = prepared.first;
    prepared.second();
    modframe::EnsureResolverAnswersItself();

    logger_module = std::make_shared<logger::Logger>(logger::testing::TestHooks());
    logger_module->Start(base + 1, logger::testing::TestEnv(dir));

    player = webengine::NewModuleEngine("gcode-player", [] { return false; });
    player.docs->Routes().POST("/", [this](webengine::Context& c) {
      while (player_hangs.load()) std::this_thread::sleep_for(5ms);
      c.JSON(200, common::Json{{"is_playing", playing.load()}, {"is_paused", playing.load()}});
    });
    (void)player.engine->Serve("127.0.0.1:" + std::to_string(base + 5));
    // The paused job's file, as the shut-off during a print asks for it.
    streamer = webengine::NewModuleEngine("fs-streamer", [] { return false; });
    streamer.docs->Routes().POST("/file_path", [this](webengine::Context& c) {
      while (streamer_hangs.load()) std::this_thread::sleep_for(5ms);
      c.JSON(200, common::Json{{"file_path", "/job.gcode"}});
    });
    (void)streamer.engine->Serve("127.0.0.1:" + std::to_string(base + 4));

    queue_name = "services-test-queue-" + std::to_string(base);
    queue = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>(queue_name);
    env::Environment qenv;
    qenv.ZeltoSettings.ZeltoSocketPath = host.path();
    queue->Start(0, qenv);

    backing_->recorder =
        std::make_shared<gcode_handling::recording::RecordingPrinter>(gcode_handling::recording::DefaultState(model));
    recorder = backing_->recorder;
    ServicesModuleOptions opts;
    opts.extra = std::move(extra);
    opts.queue_name = queue_name;
    opts.remote_access = [this] { return remote_access.load(); };
    opts.limits = limits;
    // A run outlives a failed start (its runner thread holds the module) and may outlive
    // this world: what its library is made of is shared with it, never borrowed.
    if (!own_library) opts.library_factory = [backing = backing_](const hwdata::Printer& printer) {
      auto plain = gcode_handling::NewActionsLibWith(printer, backing->recorder->Controls(),
                                                     backing->recorder->Services(&backing->store));
      if (backing->decorate) backing->decorate(*plain);
      return std::make_shared<services_base::Library>(std::move(plain));
    };
    module = std::make_shared<ServicesModule>(std::move(opts));
    env::Environment env;
    env.Printer = model;
    module->Start(base + 10, env);
  }
  ~ServicesWorld() {
    player_hangs = false;
    streamer_hangs = false;
    module.reset();
    if (player.engine) player.engine->Close();
    if (streamer.engine) streamer.engine->Close();
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
  }

  int Port() const { return base + 10; }
  // The events of the module's source, oldest first.
  std::vector<logger::LoggerEvent> Events() const {
    logger::LoggerApiClient client{base + 1, ""};
    auto page = client.GetEvents(1000, 0, "id", "asc");
    std::vector<logger::LoggerEvent> out;
    if (!page) return out;
    for (const auto& e : page->events) {
      if (e.source == kEventSource) out.push_back(e);
    }
    return out;
  }
  bool Idle() const { return !module->Current().service; }

  // Declared first, so that the ports stay claimed until every server of the world has
  // closed: the resolver at base, the modules at base + their index.
  modframe::testing::PortBlock ports_{11};
  hwdata::Printer model;
  int base = 0;
  logger::testing::TempDir dir;
  std::shared_ptr<modframe::ModulePortResolver> resolver;
  std::shared_ptr<logger::Logger> logger_module;
  webengine::ModuleEngine player;
  std::atomic<bool> playing{false};
  // The playback takes its status requests in and answers none while this holds.
  std::atomic<bool> player_hangs{false};
  webengine::ModuleEngine streamer;
  // The same for the file streamer's file-path requests.
  std::atomic<bool> streamer_hangs{false};
  // The "remote_access" setting as the module's gate reads it.
  std::atomic<bool> remote_access{false};
  zelto_gcode_queue::testing::FakeMotionHost host;
  std::string queue_name;
  std::shared_ptr<zelto_gcode_queue::ZeltoGcodeQueue> queue;
  struct Backing {
    storage::Storage store;
    std::shared_ptr<gcode_handling::recording::RecordingPrinter> recorder;
    std::function<void(gcode_handling::ActionsLib&)> decorate;
  };
  std::shared_ptr<Backing> backing_ = std::make_shared<Backing>();
  storage::Storage& store = backing_->store;
  std::shared_ptr<gcode_handling::recording::RecordingPrinter> recorder;
  // Changes each run's library before the run (a failing client, say).
  std::function<void(gcode_handling::ActionsLib&)>& decorate_library = backing_->decorate;
  std::shared_ptr<ServicesModule> module;
};

}  // namespace varnod::modules::services::testing
