/*
 * Claims one procedure at a time, hands it to a detached thread and answers the HTTP routes about
 * it. Start fills the catalogue, the queue and the form stream before it serves, and the handlers
 * shown here only read the catalogue after that. A start route leads to handleStart, which sets
 * the current procedure under currentServiceMu and spawns serviceRunner, which clears it again
 * when the run ends. Handlers work on a Snapshot and hold no lock while they read a form or wait.
 * Waiting handlers sleep on the form bell, which also rings at the end of a run.
 */
#include "server/modules/services/module/services_module.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/core/storage/storage.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"
#include "server/modules/services/module/ws_stream.h"

namespace varnod::modules::services {

namespace {

using webengine::Context;
using webengine::Docs;

common::Error Failure(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

// The form is turned into text before anything is sent, so a form that cannot be marshalled still
// gets a clean 500 answer.
void ReplyForm(Context& c, const FullForm& form) {
  auto text = MarshalFullForm(form);
  if (!text) return c.Error(Failure(500, text.error().Message()));
  c.Data(200, "application/json; charset=utf-8", std::move(*text));
}

}  // namespace

ServicesModule::ServicesModule(ServicesModuleOptions options) : options_(std::move(options)) {}

// An exception leaving a destructor would end the process, so closing the engine is wrapped. The
// runner's thread holds a shared pointer to the module, so this cannot run during a procedure, but
// it may run on that thread when it is the last owner.
ServicesModule::~ServicesModule() {
  (void)utils::RunCatching("services: cannot close the engine", [this] {
    // Null when Start was never called.
    if (engine_.engine) engine_.engine->Close();
  });
  // Comes after the engine is closed, because the "/ws" handler dereferences ws_ without a check.
  ws_.reset();  // its destructor lets nothing out
}

// Both values are read under one lock, so they belong to the same run. The catalogue keeps one
// object per procedure, so the pointer alone cannot tell two runs apart: the same procedure
// started as generation 4 and again as 5 gives unequal snapshots.
ServicesModule::Snapshot ServicesModule::Current() const {
  std::shared_lock lock(currentServiceMu);
  return Snapshot{currentService, currentServiceGeneration};
}

std::shared_ptr<IService> ServicesModule::GetServiceBySpecialID(const std::string& id) const {
  for (const auto& [group, list] : services_list) {
    for (const auto& s : list) {
      // Procedures without a special id do not implement this interface and are skipped.
      auto* with_id = dynamic_cast<IServiceWithSpecialID*>(s.get());
      if (with_id != nullptr && with_id->GetSpecialID() == id) return s;
    }
  }
  return nullptr;
}

// Compares by object address, so the pointer must come from the catalogue itself. Null, which the
// form stream passes while no procedure runs, gives false.
bool ServicesModule::PrinterOnly(const IService* service) const {
  const auto hidden = services_list.find(kGroupHidden);
  if (hidden == services_list.end() || service == nullptr) return false;
  return std::any_of(hidden->second.begin(), hidden->second.end(), [&](const auto& s) { return s.get() == service; });
}

ServicesList ServicesModule::List() const {
  const auto loc = localization::GetCurrentLocale();
  ServicesList out;
  for (const auto& [group, list] : services_list) {
    auto& descriptions = out.groups[group];
    for (std::size_t i = 0; i < list.size(); ++i) {
      ServiceDescription d = utils::GetServiceDescription(*list[i], *loc);
      // The position within the group is what "/start" takes back as service_index, so the order
      // here must stay that of services_list.
      d.index = static_cast<std::int32_t>(i);
      descriptions.push_back(std::move(d));
    }
  }
  for (const MenuSlot& slot : services_menu) {
    MenuEntry e{slot.GroupID, std::nullopt};
    // A slot whose index is negative or past the end of its group stays in the menu without a
    // service. In a group of 3, index 2 gets its description, while -1 and 3 get none.
    if (auto group = out.groups.find(slot.GroupID); slot.ServiceIndex >= 0 && group != out.groups.end() &&
                                                      static_cast<std::size_t>(slot.ServiceIndex) < group->second.size()) {
      e.service = group->second[slot.ServiceIndex];
    }
    out.menu.push_back(std::move(e));
  }
  return out;
}

void ServicesModule::Start(int port, env::Environment env) {
  // Print options a template print switched off stay off when the server stopped during
  // that print; they come back before any procedure can start.
  if (auto st = calibration::template_settings::RestoreAfterRestart(storage::SharedStorage(), env.Storage.PersistantPath);
      !st) {
    // A failed restore is only logged; the module still starts.
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
  Printer = env.Printer;
  loggerClient = std::make_unique<logger::NamedLoggerApiClient>(logger::CreateNamedLoggerApiClient(kEventSource));
  std::tie(services_list, services_menu) = CreateGroupedServicesList(env, options_.extra);
  kgq = CreateSGQ(options_.queue_name, options_.limits);
  {
    std::unique_lock lock(currentServiceMu);
    currentService = nullptr;
  }
  engine_ = webengine::NewModuleEngine(GetName(), options_.remote_access);
  ws_ = std::make_unique<servicesWSServer>([this] {
    Snapshot s = Current();
    return servicesWSServer::Run{s.service, s.generation, PrinterOnly(s.service.get())};
  });
  ws_->StartBroadcast();
  routes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

void ServicesModule::routes() {
  auto r = engine_.docs->Routes();
  // The tracker of the current procedure, or the answer that there is none (yet).
  auto tracker_or_reply = [this](Context& c, Snapshot* snap) -> std::shared_ptr<ServiceUiTracker> {
    *snap = Current();
    // A null return means the answer has already been sent, so the caller must simply return. 410
    // says that nothing runs, 425 that a run exists but its tracker has no form to give yet.
    if (!snap->service) {
      c.Error(Failure(410, kNoServiceRunning));
      return nullptr;
    }
    auto tracker = snap->service->GetServiceUiTracker();
    if (!tracker || !tracker->IsReady()) {
      c.Error(Failure(425, kUINotReady));
      return nullptr;
    }
    return tracker;
  };

  r.GET("/", [this](Context& c) {
    c.JSON(200, fileutil::ModuleStatus{static_cast<std::uint8_t>(Current().service ? 2 : 1), nullptr});
  }, Docs::Doc("Module status: 2 while a procedure runs, 1 otherwise (ModuleStatus)", {{200, "ModuleStatus"}}),
        {.non_blocking = true});
  r.GET("/list", [this](Context& c) { c.JSON(200, List()); },
        Docs::Doc("The procedures in groups and the main menu (ServicesList)", {{200, "ServicesList"}}),
        {.non_blocking = true});
  r.GET("/full_form", [tracker_or_reply](Context& c) {
    Snapshot snap;
    if (auto t = tracker_or_reply(c, &snap)) ReplyForm(c, t->GetFullForm());
  }, Docs::Doc("The current form (FullForm)", {{200, "FullForm"}, {410, "RequestError"}, {425, "RequestError"}}),
        {.non_blocking = true});
  r.GET("/current_change_id", [tracker_or_reply](Context& c) {
    Snapshot snap;
    if (auto t = tracker_or_reply(c, &snap)) c.JSON(200, CurrentChangeID{static_cast<std::int32_t>(t->GetUpdateID())});
  }, Docs::Doc("The change id of the current form (CurrentChangeID)",
               {{200, "CurrentChangeID"}, {410, "RequestError"}, {425, "RequestError"}}),
        {.non_blocking = true});
  r.GET("/progress", [tracker_or_reply](Context& c) {
    Snapshot snap;
    auto t = tracker_or_reply(c, &snap);
    if (!t) return;
    auto p = t->GetProgress();
    c.JSON(200, p ? common::Json(*p) : common::Json(nullptr));
  }, Docs::Doc("The progress, stage progress in percent (ProgressTracker or null)",
               {{200, "ProgressTracker"}, {410, "RequestError"}, {425, "RequestError"}}),
        {.non_blocking = true});
  r.POST("/start", [this](Context& c) {
    const auto req = ReadStartService(c.Body());
    // An early answer only: the check that decides is made again under the lock in handleStart.
    if (Current().service) return c.Status(409);
    auto group = services_list.find(req.services_group);
    if (group == services_list.end()) return c.Error(Failure(400, kInvalidGroup));
    // The sign is tested first, so the cast to an unsigned type only sees values from 0 up.
    if (req.service_index < 0 || static_cast<std::size_t>(req.service_index) >= group->second.size()) {
      return c.Error(Failure(400, kInvalidServiceID));
    }
    handleStart(c, group->second[req.service_index]);
  }, Docs::Doc("Starts a procedure by group and index (StartService -> FullForm)",
               {{200, "FullForm"}, {400, "RequestError"}, {403, "RequestError"}, {409, "busy"}, {504, "RequestError"}}));
  r.POST("/start/by-id", [this](Context& c) {
    const auto req = ReadStartServiceBySpecialID(c.Body());
    if (Current().service) return c.Status(409);
    auto service = GetServiceBySpecialID(req.service_id);
    if (!service) return c.Status(404);
    handleStart(c, service);
  }, Docs::Doc("Starts a procedure by its special id (StartServiceBySpecialID -> FullForm)",
               {{200, "FullForm"}, {403, "RequestError"}, {404, "no such id"}, {409, "busy"}, {504, "RequestError"}}));
  r.POST("/interact", [this, tracker_or_reply](Context& c) {
    Snapshot snap;
    auto tracker = tracker_or_reply(c, &snap);
    if (!tracker) return;
    if (PrinterOnly(snap.service.get()) && !FromPrinter(c)) return c.Error(Failure(403, kPrinterOnly));
    const auto answer = ReadSendInteraction(c.Body());
    // Read before the answer is sent: a form shown at once would otherwise count as the old one
    // and the wait would last the full second. With 7 here, form 8 is replied at once.
    const std::int64_t before = tracker->GetUpdateID();
    tracker->SendInteraction(answer.id, answer.updId);
    // The reply goes out as soon as the procedure shows its next form or ends: every
    // form change and the end of a run ring the bell this waits on.
    const ui_tracker::FormBell& bell = ui_tracker::FormChanges();
    const auto deadline = std::chrono::steady_clock::now() + kFormWait;
    for (;;) {
      // The count is taken before the state is looked at, so a ring between that look and the wait
      // is not missed.
      const std::uint64_t rung = bell.Rings();
      const Snapshot now = Current();
      // Also true when the same procedure has been started anew, since the generation differs.
      if (!(now == snap)) return c.Error(Failure(410, kStoppedAfterInteraction));
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto t = now.service->GetServiceUiTracker();
      if (t && t->IsReady() && t->GetUpdateID() > before) return ReplyForm(c, t->GetFullForm());
      bell.WaitAfter(rung, deadline);
    }
    // No new form within the limit is not an error here: the form as it now stands is sent.
    ReplyForm(c, tracker->GetFullForm());
  }, Docs::Doc("Answers the current form (SendInteraction -> FullForm)",
               {{200, "FullForm"}, {403, "RequestError"}, {410, "RequestError"}}));
  // The stream is served but not described.
  engine_.engine->Routes().GET("/ws", [this](Context& c) { ws_->Handle(c); });
}

void ServicesModule::handleStart(Context& c, const std::shared_ptr<IService>& service) {
  if (PrinterOnly(service.get()) && !FromPrinter(c)) return c.Error(Failure(403, kPrinterOnly));
  {
    std::unique_lock lock(currentServiceMu);
    if (currentService) return c.Status(409);
    // Asked while the lock is held, so that two starts cannot both pass the busy check.
    // Only a procedure that sends G-code takes the queue: one that sends none (the nozzle
    // press of a running print) holding it would make a print that starts meanwhile fail
    // when its playback asks for the queue.
    if (service->IsGCodeQueueRequired()) {
      // A refused queue returns before currentService is set, so the module stays idle and can
      // take another start.
      if (auto st = kgq->AcquireOwnership(utils::kQueueOwner); !st) return c.Error(st.error());
    }
    // The wait below must never see the last form of an earlier run.
    if (auto old = service->GetServiceUiTracker()) old->Reset();
    currentService = service;
    ++currentServiceGeneration;
  }
  // The captured shared pointer keeps the module alive until the detached run ends.
  common::StartThread("services-run", [self = shared_from_this(), service] { self->serviceRunner(service); }).detach();
  // The procedure makes its tracker when its run begins: the wait asks for it anew
  // after every ring of the bell.
  const ui_tracker::FormBell& bell = ui_tracker::FormChanges();
  const auto deadline = std::chrono::steady_clock::now() + kFormWait;
  for (;;) {
    const std::uint64_t rung = bell.Rings();
    auto t = service->GetServiceUiTracker();
    // Tested before the deadline, so a form that arrives just as the time runs out is still
    // delivered. An update id of 1 does not yet count as a form.
    if (t && t->IsReady() && t->GetUpdateID() > 1) return ReplyForm(c, t->GetFullForm());
    if (std::chrono::steady_clock::now() >= deadline) break;
    bell.WaitAfter(rung, deadline);
  }
  // The run is not stopped by this answer: it stays the current procedure, and a new start gets
  // 409 until it ends.
  c.Error(Failure(504, kNoFormInTime));
}

// The module must be owned by a shared pointer, because handleStart calls shared_from_this, which
// throws otherwise.
std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<ServicesModule>(); }

}  // namespace varnod::modules::services
