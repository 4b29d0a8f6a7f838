/*
 * Serves the hardware model, the tools and the heater cache from memory, and forwards object
 * queries to the motion host. Start copies the printer, registers the routes, starts the reactor
 * and the query connection when a motion host is configured, and begins serving last. Heater reads
 * come from the reactor, while both object routes go through motionHostResult on a separate
 * connection. Whatever goes wrong there reaches the HTTP caller as a 502 with a fixed message.
 */
#include "server/modules/hw_interaction/module/hw_interaction.h"

#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

namespace varnod::modules::hw_interaction {

namespace {

using webengine::Docs;

// Only the fixed message is sent; the underlying cause from motionHostResult is dropped by the
// routes.
common::Error WrongResults(const char* message) {
  return requests::RequestError{502, message, {}, nullptr}.ToError();
}

// The names of a QueryObejcts body; a body that does not bind asks for nothing.
std::vector<std::string> RequestedNames(const std::string& body) {
  // Two stages can fail: text that is no JSON object is caught by the check, and an object whose
  // "objects" has the wrong type throws in get. Both end as an empty list.
  const common::Json parsed = common::JsonParseOrDiscarded(body);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  try {
    return parsed.get<QueryObejcts>().Objects;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<PrinterToolResponse> getPrinterTools(const hwdata::Printer& printer) {
  std::vector<PrinterToolResponse> out;
  // The id runs on across heads, while `head` counts null entries too. Heads with one and two
  // tools give (id 0, head 0), (id 1, head 1), (id 2, head 1); a null first head would shift the
  // head indexes but not the ids.
  int id = 0;
  for (std::size_t head = 0; head < printer.Toolheads.size(); ++head) {
    if (!printer.Toolheads[head]) continue;
    for (const hwdata::HeaterToolPtr& tool : printer.Toolheads[head]->GetTools()) {
      out.push_back(PrinterToolResponse{id++, tool->GetSectionName(), static_cast<int>(head)});
    }
  }
  return out;
}

HwInteractionModule::HwInteractionModule(common::Clock& clock, std::chrono::nanoseconds reply_timeout)
    : reactor_(clock, reply_timeout), fast_req_zconn_(clock, reply_timeout) {}

HwInteractionModule::~HwInteractionModule() {
  // The route handlers capture `this` and read the members, so the engine is closed before any
  // member is destroyed. The pointer is null if Start never ran.
  if (engine_.engine) engine_.engine->Close();
}

std::string HwInteractionModule::GetName() const { return kModuleName; }

common::Result<common::Json> HwInteractionModule::motionHostResult(common::Json request) {
  // Answers at once when there is no motion host, without touching a connection that was never
  // started.
  if (!has_motion_host_) return common::Fail(kNotConnected, "no motion host on the skip-mechanic route");
  common::Json reply = TRY(fast_req_zconn_.Request(std::move(request)));
  const auto result = reply.find("result");
  // An error reply carries no "result" and so becomes a failure here.
  if (!reply.is_object() || result == reply.end()) return common::Fail(common::Error("the motion host answered no result"));
  return std::move(*result);
}

void HwInteractionModule::registerRoutes() {
  // The four routes marked non_blocking answer from data already in the process. The two object
  // routes leave the mark off because they wait for the motion host.
  auto r = engine_.docs->Routes();
  r.GET("/", [](webengine::Context& c) { c.JSON(200, fileutil::ModuleStatus{0, nullptr}); },
        Docs::Doc("Module status (ModuleStatus)", {{200, "ModuleStatus"}}), {.non_blocking = true});
  r.GET("/printer", [this](webengine::Context& c) { c.JSON(200, hwdata::ToJson(printer_)); },
        Docs::Doc("The printer's hardware model (Printer)", {{200, "Printer"}}), {.non_blocking = true});
  r.GET("/heaters", [this](webengine::Context& c) { c.JSON(200, HeatersData{reactor_.GetAllHeatersState()}); },
        Docs::Doc("The heaters whose state is known (HeatersData)", {{200, "HeatersData"}}), {.non_blocking = true});
  r.GET("/tools", [this](webengine::Context& c) { c.JSON(200, getPrinterTools(printer_)); },
        Docs::Doc("The tools of the hardware model ([]PrinterToolResponse)", {{200, "[]PrinterToolResponse"}}),
        {.non_blocking = true});
  r.PUT("/objects", [this](webengine::Context& c) {
    common::Json objects = common::Json::object();
    // A null value asks for all fields of that object: ["toolhead"] becomes {"toolhead": null}.
    // Repeated names collapse into one key, and an empty list is still sent as an empty object.
    for (const std::string& name : RequestedNames(c.Body())) objects[name] = nullptr;
    auto result = motionHostResult(common::Json{{"method", "objects/query"}, {"params", {{"objects", objects}}}});
    if (!result) return c.Error(WrongResults(kMechanicWrongResults));
    c.JSON(200, *result);
  }, Docs::Doc("Queries motion-host objects (QueryObejcts -> objects/query result)",
               {{200, "eventtime and status"}, {502, kMechanicWrongResults}}));
  r.GET("/objects", [this](webengine::Context& c) {
    auto result = motionHostResult(common::Json{{"method", "objects/list"}});
    if (!result) return c.Error(WrongResults(kCoreWrongResults));
    c.JSON(200, *result);
  }, Docs::Doc("Lists the motion-host objects (objects/list result)", {{200, "objects"}, {502, kCoreWrongResults}}));
}

void HwInteractionModule::Start(int port, env::Environment env) {
  // Set before the routes are served, because the handlers read it.
  printer_ = env.Printer;
  engine_ = webengine::NewModuleEngine(GetName());
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  // An empty path means the skip-mechanic route: neither connection is started, and the model and
  // tools are still served.
  has_motion_host_ = !env.ZeltoSettings.ZeltoPath.empty();
  if (has_motion_host_) {
    const std::string& socket = env.ZeltoSettings.ZeltoSocketPath;
    reactor_.Start(socket, printer_);
    // A failed first connection is only logged, so the HTTP server still comes up.
    if (!fast_req_zconn_.Start(socket)) SERVER_LOGF("[hw] unable to connect to %s; object queries dial again", socket);
  }
  // Serving comes after the routes are registered. A failure is logged and not returned, since
  // Start has no result.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<HwInteractionModule>(); }

}  // namespace varnod::modules::hw_interaction
