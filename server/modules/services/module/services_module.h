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
// module) waits at most as long as its kind of work can take (CallLimits); a call that
// got no answer in time fails the run with its failure event, and the run's end steps
// and restores put the heaters back, each of their calls bounded too. A press of
// "cancel" ends no call: the procedure takes it once the call on its way has answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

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
  // How long the calls of a run may wait (tests shorten them).
  CallLimits limits;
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

  ServicesModuleOptions options_;
  hwdata::Printer Printer;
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
