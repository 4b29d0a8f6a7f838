// The services module ("services", module 9): runs one interactive maintenance or
// calibration procedure at a time on a task of its own (the runner, runner.cpp), holds
// the catalogue and the main menu, and answers the touchscreen's requests for the
// current form and its button presses over HTTP and the form stream "/ws".
//
// A start takes the motion host's G-code queue for "services" under the module's lock,
// so two starts cannot both pass the busy check, and the runner gives it back before
// the module becomes idle, so the next start never meets the queue still held.
//
// Every call a run makes (a line or request to the motion host, a call to another
// module) waits at most as long as its kind of work can take (CallLimits), and a press
// of the current form's "cancel" ends a call still waiting after a short grace; a call
// that got no answer either way fails the run with its failure event, and the run's end
// steps and restores put the heaters back, each of their calls bounded too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/core/hwdata/printer.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/services_queue.h"

namespace varnod::modules::services {

// The event-log source of the module.
inline constexpr std::uint8_t kEventSource = 83;
// The start of a procedure (message 1) and a failed procedure (error 600).
inline constexpr std::uint32_t kEventServiceStarted = 0x4000;
inline constexpr std::uint32_t kEventServiceFailed = 0x80960000;

inline constexpr char kNoServiceRunning[] = "there is no service running currently";
inline constexpr char kUINotReady[] = "service UI is not ready";
inline constexpr char kInvalidGroup[] = "invalid service group";
inline constexpr char kInvalidServiceID[] = "invalid service ID";
inline constexpr char kNoFormInTime[] = "service did not produce a form within one second";
inline constexpr char kStoppedAfterInteraction[] = "the service stopped after the interaction";
// A start or an answer of a hidden procedure from another host.
inline constexpr char kPrinterOnly[] = "this service can only be run from the printer itself";

// How long a start waits for the first form and an interaction for the next one.
inline constexpr std::chrono::seconds kFormWait{1};

struct ServicesModuleOptions {
  // Procedures placed into the catalogue besides (or instead of) the shipped ones.
  std::vector<ExtraService> extra;
  // The registry name of the G-code queue module (tests run their own).
  std::string queue_name = zelto_gcode_queue::kName;
  // Whether requests from other hosts are admitted (tests switch it without a store).
  webengine::RemoteAccessSetting remote_access = webengine::RemoteAccessFromSettings;
  // Makes the action library of one run over the printer model; the printer's own
  // (CreateMRDQParser's, with the clients of the real modules) when not given. Tests
  // give one on the recording printer.
  std::function<std::shared_ptr<services_base::Library>(const hwdata::Printer&)> library_factory;
  // How long the calls of a run may wait, and the grace a cancel gives a waiting call
  // (tests shorten them).
  CallLimits limits;
};

// The cancel of a run's waiting call: a press of "cancel" while a call of the run waits
// gives the calls waiting then `grace` to answer; any still waiting is interrupted (and
// fails the run). A call begun after the press is spared.
class RunCancel {
 public:
  RunCancel(common::Interrupter& calls, std::chrono::milliseconds grace);
  ~RunCancel();
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;
  void Pressed();

 private:
  void run();

  common::Interrupter& calls_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable changed_;
  // The newest waiting call at each press, and when its grace ends.
  std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> presses_;
  bool stop_ = false;
  std::thread thread_;
};

class servicesWSServer;

class ServicesModule : public modframe::IDravModule, public std::enable_shared_from_this<ServicesModule> {
 public:
  explicit ServicesModule(ServicesModuleOptions options = {});
  ~ServicesModule() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // The current procedure and the start counter of its run, taken together.
  struct Snapshot {
    std::shared_ptr<IService> service;
    std::uint64_t generation = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Current() const;

  // A procedure of the hidden group: development tools (the limit tester's thousands of
  // hard moves, heaters switched off at will, experimental calibrations) and what the
  // server itself starts by id. Only the printer itself may start or answer one,
  // whatever remote access admits.
  bool PrinterOnly(const IService* service) const;

  // The first procedure of any group, in group order, that has exactly this id.
  std::shared_ptr<IService> GetServiceBySpecialID(const std::string& id) const;
  // The "/list" answer in the current language.
  ServicesList List() const;
  const GroupedServicesList& Catalogue() const { return services_list; }
  const std::vector<MenuSlot>& Menu() const { return services_menu; }

 private:
  void routes();
  void handleStart(webengine::Context& c, const std::shared_ptr<IService>& service);
  void serviceRunner(std::shared_ptr<IService> service);
  // Runs `step`, turning whatever it throws into an entry of `failures`.
  void guarded(const char* what, const std::function<void()>& step, std::vector<common::Error>& failures);

  // An answer pressed "cancel" on the current form: the waiting call of the run ends.
  void cancelPressed();

  ServicesModuleOptions options_;
  hwdata::Printer Printer;
  // The calls of the run that wait, which a cancel may end; it outlives the queue.
  common::Interrupter runCalls_;
  std::unique_ptr<RunCancel> cancel_;
  std::shared_ptr<ServicesGCodeQueue> kgq;
  mutable std::shared_mutex currentServiceMu;
  std::shared_ptr<IService> currentService;
  std::uint64_t currentServiceGeneration = 0;
  GroupedServicesList services_list;
  std::vector<MenuSlot> services_menu;
  std::unique_ptr<logger::NamedLoggerApiClient> loggerClient;
  webengine::ModuleEngine engine_;
  std::unique_ptr<servicesWSServer> ws_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::services
