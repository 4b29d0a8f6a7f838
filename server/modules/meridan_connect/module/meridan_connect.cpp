#include "server/modules/meridan_connect/module/meridan_connect.h"

#include "server/core/modframe/resolver.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::meridan_connect {

namespace {

constexpr char kReadyMustBeBool[] = "ready_for_print must be a boolean";
constexpr char kUpdatingMustBeBool[] = "updating must be a boolean";
constexpr char kUnsetSerial[] = "set_serial_num";

std::string Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The required boolean member `key` of the request body, or nothing when the body does
// not bind.
std::optional<bool> RequiredBool(webengine::Context& c, const std::string& key) {
  webengine::FieldRule rule;
  rule.name = key;
  rule.type = webengine::JsonType::kBool;
  rule.required = true;
  auto body = c.BindJSON({rule});
  if (!body || !body->contains(key) || !(*body)[key].is_boolean()) return std::nullopt;
  return (*body)[key].get<bool>();
}

}  // namespace

std::string linkSerial(const env::Environment& environment) {
  std::string serial = Trim(environment.Printer.Serial);
  return serial == kUnsetSerial ? std::string() : serial;
}

std::string trimmedText(std::string_view s) { return Trim(s); }

std::string discoveryPrinterName(const env::Environment& environment) {
  if (auto stored = storage::SharedStorage().GetMerconnName(); stored && !stored->empty()) return *stored;
  if (std::string serial = linkSerial(environment); !serial.empty()) return serial;
  return Trim(environment.BuildMetadata.Version);
}

MeridanConnect::MeridanConnect(Options options) : opts_(std::move(options)) {}

MeridanConnect::~MeridanConnect() { Stop(); }

int MeridanConnect::resolveModule(const std::string& name) const {
  if (opts_.resolve) return opts_.resolve(name);
  return modframe::ResolveModule(name);
}

void MeridanConnect::Start(int port, env::Environment environment) {
  env = std::move(environment);
  startHTTPServer(port);
  printListClient.setPort(resolveModule("printlist"));
  gcodePlayerClient.setPort(resolveModule("gcode-player"));
  fsStreamerClient.setPort(resolveModule("fs-streamer"));
  metadataAnalyzerClient.setPort(resolveModule("metadata-analyzer"));
  hwInteractionClient.setPort(resolveModule("hw-interaction-module"));
  servicesClient.setPort(resolveModule("services"));
  notificationManagerClient.setPort(resolveModule("notification-manager"));
  speedProfilesClient.setPort(resolveModule("speed-profiles"));
  materialProfilesClient.setPort(resolveModule("material-profiles"));
  loggerClient.setPort(resolveModule("logger"));
  timeCalculatorClient.setPort(resolveModule("time-calculator"));
  materialProfilePathByGUID.clear();
  materialProfileDisplayNames.clear();
  materialProfileBuiltIn.clear();
  log.SetSink(nullptr);
  if (!opts_.startTasks) return;

  startTask("merconn-refresh", [this] { refreshRuntimeStateLoop(); });
  startTask("merconn-profiles", [this] { refreshDiscoveryProfilesLoop(); });
  auto open = [this](int udpPort, const char* failure) -> std::optional<UdpSocket> {
    auto socket = UdpSocket::Listen(udpPort);
    if (!socket) {
      log.Printf("%s %v", failure, socket.error());
      return std::nullopt;
    }
    return std::move(*socket);
  };
  if (auto socket = open(opts_.commandPort, "failed to listen information UDP:")) {
    startTask("merconn-command", [this, s = std::make_shared<UdpSocket>(std::move(*socket))]() mutable {
      listenInformation(std::move(*s));
    });
  }
  if (auto socket = open(opts_.discoveryPort, "failed to listen discovery UDP:")) {
    startTask("merconn-discover", [this, s = std::make_shared<UdpSocket>(std::move(*socket)), e = env]() mutable {
      listenDiscovery(std::move(*s), std::move(e));
    });
  }
  startTFTPServer();
}

void MeridanConnect::startTask(std::string name, std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(common::StartThread(std::move(name), std::move(fn)));
}

void MeridanConnect::Stop() {
  stop_.Fire();
  {
    std::lock_guard lock(socketsMu_);
    for (UdpSocket* s : sockets_) s->Close();
  }
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
  estimateTasks_.Wait();
  if (engine_.engine) engine_.engine->Close();
}

void MeridanConnect::everyPeriod(std::chrono::milliseconds period, const std::function<void()>& fn) {
  auto next = clock().Now();
  while (!stop_.Fired()) {
    fn();
    next += period;
    // A refresh slower than the period does not pile up ticks: the next one is a period on.
    if (const auto now = clock().Now(); next < now) next = now;
    if (clock().SleepUntil(next, &stop_)) return;
  }
}

bool MeridanConnect::isReadyForPrint() const {
  std::shared_lock lock(stateMu);
  if (auto permanent = storage::SharedStorage().GetMerconnReady(); permanent && *permanent) return true;
  return readyForPrint;
}

Status MeridanConnect::getStatus() const {
  Status s;
  s.status = 1;
  s.printer_name = discoveryPrinterName(env);
  s.ready_for_print = isReadyForPrint();
  return s;
}

int MeridanConnect::HttpPort() const { return engine_.engine ? engine_.engine->Port() : 0; }

webengine::Handler MeridanConnect::flagRoute(bool MeridanConnect::*flag, const char* key, const char* refusal) {
  return [this, flag, key, refusal](webengine::Context& c) {
    auto value = RequiredBool(c, key);
    if (!value) return c.JSON(400, common::Json{{"message", refusal}});
    {
      std::unique_lock lock(stateMu);
      this->*flag = *value;
    }
    // The value sent, not the state in force: the permanent switch may keep the printer ready.
    c.JSON(200, common::Json{{key, *value}});
  };
}

void MeridanConnect::startHTTPServer(int port) {
  engine_ = webengine::NewModuleEngine(kModuleName);
  webengine::RouteGroup r = engine_.docs->Routes();
  r.GET("/", [this](webengine::Context& c) { c.JSON(200, common::Json(getStatus())); },
        webengine::Docs::Doc("module status and the printer's name on the link", {{200, "Status"}}));
  r.GET("/ready_for_print",
        [this](webengine::Context& c) { c.JSON(200, common::Json(ReadyForPrintStatus{isReadyForPrint()})); },
        webengine::Docs::Doc("whether the printer takes jobs from the slicer", {{200, "ReadyForPrintStatus"}}));
  r.PUT("/ready_for_print", flagRoute(&MeridanConnect::readyForPrint, "ready_for_print", kReadyMustBeBool),
        webengine::Docs::Doc("set the operator's ready flag (SetReadyForPrintRequest)",
                             {{200, "ReadyForPrintStatus"}, {400, "message"}}));
  r.POST("/ready_for_print/toggle", [this](webengine::Context& c) {
    {
      std::unique_lock lock(stateMu);
      readyForPrint = !readyForPrint;
    }
    c.JSON(200, common::Json(isReadyForPrint()));
  }, webengine::Docs::Doc("flip the operator's ready flag", {{200, "bool"}}));
  r.PUT("/updating", flagRoute(&MeridanConnect::updating, "updating", kUpdatingMustBeBool),
        webengine::Docs::Doc("announce a firmware update (SetUpdateStatusRequest)", {{200, "UpdateStatus"}, {400, "message"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(opts_.listen, port)); !st) {
    log.Printf("%v", st.error());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<MeridanConnect>(); }

}  // namespace varnod::modules::meridan_connect
