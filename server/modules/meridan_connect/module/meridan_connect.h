// The slicer link ("meridan-connect"): lets the maker's slicer find the printer on the local
// network (discovery, UDP 49149), read its state and control it over a binary command
// protocol (UDP 54321) and upload jobs (TFTP, UDP 54320). It keeps no data of its own and
// works through the other modules' HTTP APIs; towards the rest of the printer it serves a
// small HTTP API (ready-for-print flag, firmware-updating flag, module status).
//
// Locks: `stateMu` (reader-writer) guards the runtime cache, the ready and updating flags,
// the playback's task path and the discovery profile names; `timeMu` the remaining-time
// estimate; `uploadMu` everything that renames into, imports from or deletes in the upload
// directory. `uploadMu` is taken before `stateMu`; `stateMu` and `timeMu` are never held
// across a call to another module, and `timeMu` is never taken while `stateMu` is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/meridan_connect/models/models.h"
#include "server/modules/meridan_connect/module/runtime_state.h"
#include "server/modules/meridan_connect/module/udp.h"
#include "server/modules/meridan_connect/protocol/log.h"
#include "server/modules/meridan_connect/protocol/protocol.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"
#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::modules::meridan_connect {

inline constexpr int kDiscoveryPort = 49149;
inline constexpr int kCommandPort = 54321;
inline constexpr int kTFTPPort = 54320;

// A module client whose port any task may store (a lazy re-resolve) while others read it.
// `get` hands out a client record on the port of the moment.
template <typename Client>
class ModuleClient {
 public:
  Client get() const {
    Client c{};
    // The clients of the other modules spell the member either way.
    if constexpr (requires { c.port; }) {
      c.port = port_.load(std::memory_order_relaxed);
    } else {
      c.Port = port_.load(std::memory_order_relaxed);
    }
    return c;
  }
  int port() const { return port_.load(std::memory_order_relaxed); }
  void setPort(int port) { port_.store(port, std::memory_order_relaxed); }

 private:
  std::atomic<int> port_{0};
};

// What tests and the start-up may change; every default is the printer's own.
struct Options {
  // UDP ports of the three services; 0 picks a free port (tests).
  int discoveryPort = kDiscoveryPort;
  int commandPort = kCommandPort;
  int tftpPort = kTFTPPort;
  // Name to port of the other modules; the module resolver when unset.
  std::function<int(const std::string& name)> resolve;
  // The time of the remaining-time estimate; the system clock when null.
  common::Clock* clock = nullptr;
  // Whether to start the background tasks and UDP services (off in tests that drive the
  // operations one by one).
  bool startTasks = true;
  // The hardware address of a network interface; the operating system's when unset.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& name)> hardwareAddress;
  // Whether the HTTP API listens on every interface (the printer) or loopback (tests).
  modframe::Listen listen = modframe::Listen::kAll;
};

class MeridanConnect : public modframe::IDravModule {
 public:
  explicit MeridanConnect(Options options = {});
  ~MeridanConnect() override;
  MeridanConnect(const MeridanConnect&) = delete;
  MeridanConnect& operator=(const MeridanConnect&) = delete;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;

  // --- Fields, in the order the module's design lists them ---
  std::mutex uploadMu;
  env::Environment env;
  ModuleClient<printlist::PrintlistApiClient> printListClient;
  std::string activePrintListID;  // command-server task only
  ModuleClient<gcode_player::GCodePlayerApiClient> gcodePlayerClient;
  ModuleClient<fs_streamer::FsStreamerApiClient> fsStreamerClient;
  ModuleClient<metadata_analyzer::MetadataAnalyzerApiClient> metadataAnalyzerClient;
  std::string currentPlaybackTaskPath;  // stateMu
  ModuleClient<hw_interaction::HwInteractionApiClient> hwInteractionClient;
  ModuleClient<services::ServicesApiClient> servicesClient;
  ModuleClient<notification_manager::NotificationManagerApiClient> notificationManagerClient;
  bool preheatEnabled = false;  // stateMu
  ModuleClient<speed_profiles::SpeedProfilesApiClient> speedProfilesClient;
  ModuleClient<material_profiles::MaterialProfilesApiClient> materialProfilesClient;
  ModuleClient<logger::LoggerApiClient> loggerClient;
  ModuleClient<time_calculator::TimeCalculatorApiClient> timeCalculatorClient;
  // Command-server task only.
  std::map<protocol::GUID, std::string> materialProfilePathByGUID;
  std::map<protocol::GUID, std::string> materialProfileDisplayNames;
  std::map<protocol::GUID, bool> materialProfileBuiltIn;
  mutable std::shared_mutex stateMu;
  std::mutex timeMu;
  printTimeEstimateState timeEstimate;  // timeMu
  bool readyForPrint = false;           // stateMu
  bool updating = false;                // stateMu
  gcode_player::Status cachedPlaybackStatus;        // stateMu
  playbackRuntimeState cachedPlaybackRuntime;       // stateMu
  printerTemperatures cachedTemperatures;           // stateMu
  bool cachedServiceActive = false;                 // stateMu
  bool cachedPrintDone = false;                     // stateMu
  std::array<std::string, 2> cachedMaterialProfileNames;  // stateMu

  // The module log ("meridan_connect: " lines; discarded unless a test installs a sink).
  protocol::ModuleLog log;

  // --- The command table: every command code and its handler ---
  protocol::HandlerTable handlers();

  // Print lists and tasks.
  common::Result<protocol::Bytes> handleGetListOfPrintLists(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetPrintListsState(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleSetActivePrintList(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListDeleteTask(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListInsertTask(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintItemQtyChange(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetActivePrintListTasks(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetActivePrintList(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListDeleteList(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintTaskRename(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListRename(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListReset(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePrintListInsertTaskEx(protocol::ByteView packet);
  // Print control.
  common::Result<protocol::Bytes> handlePrintListStartTask(protocol::ByteView packet);
  common::Result<protocol::Bytes> handlePause(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleStop(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleResume(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleManagePreheat(protocol::ByteView packet);
  // Print parameters and material profiles.
  common::Result<protocol::Bytes> handlePrintListPrintParamsSet(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetListOfProfiles(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleExportProfile(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleDeleteProfile(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetProfileByGuid(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleCleanFS(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleRenameProfile(protocol::ByteView packet);
  // Printer state, status, name, search, free space, event log.
  common::Result<protocol::Bytes> handleGetPrinterState(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetPrinterStatus(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleChangeName(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleSearchStart(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleSearchStop(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetFreeSpaceOnUSBDrive(protocol::ByteView packet);
  common::Result<protocol::Bytes> handleGetEventLog(protocol::ByteView packet);

  // The port of module `name` through the resolver (or the injected lookup); 0 when unknown.
  int resolveModule(const std::string& name) const;

  // --- Frame and HTTP API ---
  // "merconn_permanently_ready", else the operator's flag.
  bool isReadyForPrint() const;
  Status getStatus() const;
  // The HTTP API's port once started (tests start it on port 0).
  int HttpPort() const;
  // The UDP ports in use once the services run (0 until then).
  int CommandPort() const { return commandPort_.load(); }
  int DiscoveryPort() const { return discoveryPort_.load(); }
  // Ends the tasks and closes the sockets. The printer never stops the module; tests do.
  void Stop();

  // --- Command server ---
  // Answers one received datagram: the reply to send, or nothing.
  std::optional<protocol::Bytes> dispatchCommand(const protocol::HandlerTable& table, const Datagram& d);

  // --- Discovery and identity ---
  std::optional<protocol::Bytes> answerDiscovery(const Datagram& d, const env::Environment& environment);
  protocol::Bytes makeDiscoveryResponseForSubversion(const env::Environment& environment, std::uint8_t subversion);
  protocol::Bytes makePrinterIdentityPayload(const env::Environment& environment);
  std::array<std::uint8_t, 6> discoveryMAC(const env::Environment& environment);
  std::uint8_t discoveryNozzleDiameter(int tool, std::uint8_t fallback);
  void refreshDiscoveryProfiles();
  std::string fetchDiscoveryToolMaterialProfileName(std::uint8_t tool);
  std::string cachedDiscoveryToolMaterialProfileName(std::uint8_t tool) const;

  // The 8-byte header (`first` two bytes, command 12, `state`, 0, length) and the identity
  // block: the discovery reply and the "status" reply.
  protocol::Bytes identityReply(const env::Environment& environment, std::array<std::uint8_t, 2> first,
                                std::uint8_t state);

  // --- Status commands ---
  protocol::Bytes makePrinterStatusResponse(std::uint8_t first, std::uint8_t second);

  // --- Runtime state ---
  void refreshRuntimeState();
  gcode_player::Status getGCodePlayerStatus();
  playbackRuntimeState getPlaybackRuntimeState(const gcode_player::Status& status);
  struct Temperatures {
    printerTemperatures values;
    bool bedHasTarget = false;
    bool ok = false;
  };
  Temperatures getPrinterTemperatures();
  bool getServiceActive();
  bool hasUnresolvedPrintDoneNotification();
  struct CachedState {
    gcode_player::Status status;
    playbackRuntimeState runtime;
    printerTemperatures temperatures;
    bool preheatEnabled = false;
    bool serviceActive = false;
    bool ready = false;
  };
  CachedState cachedRuntimeState() const;
  protocol::Bytes makePrinterStateResponse(std::uint8_t protocol);
  bool ensureGCodePlayerClient();
  bool ensureHwInteractionClient();
  bool ensureServicesClient();

  // --- Remaining-time estimate ---
  void refreshTimeEstimate(const gcode_player::Status& status);
  std::int32_t stateTimeLeft(const gcode_player::Status& status, float progress);
  // Waits for the estimate tasks started so far (tests).
  void waitEstimateTasks();

  // --- Services of the module's tasks ---
  // The TFTP upload server, the last task Start starts; its placeholder starts nothing.
  void startTFTPServer();
  const Options& options() const { return opts_; }
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::SystemClock(); }
  // Fired by Stop; long waits of the tasks end on it.
  const common::Signal& stopping() const { return stop_; }
  // A long-lived task, joined by Stop; or a short-lived one (an estimate step, a
  // transfer), waited for by Stop.
  void startTask(std::string name, std::function<void()> fn);
  void startTask(std::string name, std::function<void()> fn, bool shortLived);
  struct UdpService {
    std::size_t bufferSize;
    const char* readFailure;   // log text before the receive error
    const char* writeFailure;  // log format of a failed send: sender, error
    std::function<std::optional<protocol::Bytes>(const Datagram&)> answer;
  };
  // Receives one datagram at a time until Stop and sends each answer back from the
  // address the datagram was sent to; Stop closes the socket.
  void serveUdp(UdpSocket& socket, const UdpService& service);

 private:
  void startHTTPServer(int port);
  // PUT of one boolean flag: body {key: bool} required, 400 {"message": refusal} else.
  webengine::Handler flagRoute(bool MeridanConnect::*flag, const char* key, const char* refusal);
  void listenInformation(UdpSocket socket);
  void listenDiscovery(UdpSocket socket, env::Environment environment);
  void refreshRuntimeStateLoop();
  void refreshDiscoveryProfilesLoop();
  // Runs `fn` every `period` (at once first) until Stop.
  void everyPeriod(std::chrono::milliseconds period, const std::function<void()>& fn);
  void startTimeEstimate(const gcode_player::Status& status, const std::string& readingID);
  void calculateTimeEstimate(const std::string& readingID, std::uint64_t generation);
  void finishTimeEstimate(std::uint64_t generation, double printTime, bool ok);
  void finishWithoutTime(std::uint64_t generation);
  void resetTimeEstimate();
  void cancelTimeEstimateSession(const std::string& sessionID);
  Options opts_;
  webengine::ModuleEngine engine_;
  std::atomic<int> commandPort_{0};
  std::atomic<int> discoveryPort_{0};
  common::Signal stop_;
  std::mutex socketsMu_;
  std::vector<UdpSocket*> sockets_;  // socketsMu_; closed by Stop
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;   // tasksMu_; the long-lived tasks
  common::WaitGroup estimateTasks_;  // the short-lived tasks
};

// The printer's name on the link: "merconn_printername" when set, else the serial number,
// else the build version.
std::string discoveryPrinterName(const env::Environment& environment);

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::meridan_connect
