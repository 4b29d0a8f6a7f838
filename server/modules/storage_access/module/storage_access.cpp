/*
 * Registers the HTTP routes of the settings store on a module engine and then starts serving them.
 * The handlers keep nothing between requests: they go to the shared store each time, so a reply
 * shows its state at that moment. A write checks its body first, answering 400 for bad input, 500
 * when the store fails and a bare 200 on success. Only the nozzle write also asks the print guard.
 */
#include "server/modules/storage_access/module/storage_access.h"

#include "server/core/modframe/log.h"
#include "server/core/printguard/print_guard.h"
#include "server/core/storage/storage.h"
#include "server/modules/storage_access/models/models.h"

namespace varnod::modules::storage_access {

namespace {

using Storage = storage::Storage;

// Returns nothing, like the handlers, so they can answer and leave in one statement.
void Fail(webengine::Context& c, int status, const std::string& text) { c.JSON(status, {{"error", text}}); }

// The body as an object whose listed members, when present, are integers; anything
// else is refused with a decoding error.
common::Result<common::Json> DecodeObject(const std::string& body, std::initializer_list<const char*> integers) {
  common::Json parsed = TRY(common::JsonParse(body));
  if (!parsed.is_object()) return common::Fail(common::kJsonError, "request body must be a JSON object");
  for (const char* key : integers) {
    auto it = parsed.find(key);
    // An absent or null member passes; 0.5 does not, so a fraction is refused and never rounded.
    if (it != parsed.end() && !it->is_null() && !it->is_number_integer()) {
      return common::Fail(common::kJsonError, common::Sprintf("%s must be an integer", key));
    }
  }
  return parsed;
}

// GET and POST of one fan speed on its own key.
void FanSpeedRoutes(webengine::RouteGroup& r, const std::string& path, common::Result<double> (Storage::*get)() const,
                    common::Status (Storage::*set)(double)) {
  // The lambda captures only the pointer to the getter; the store itself is fetched on each
  // request.
  r.GET(path, [get](webengine::Context& c) {
    auto value = (storage::SharedStorage().*get)();
    if (!value) return Fail(c, 500, value.error().Message());
    c.JSON(200, GCodeFanSpeed{*value});
  });
  r.POST(path, [set](webengine::Context& c) {
    auto body = DecodeObject(c.Body(), {});
    // Starts at 0, so a body without a value, or with null, stores 0.
    GCodeFanSpeed speed;
    if (body) {
      auto it = body->find("value");
      if (it != body->end() && !it->is_null() && !it->is_number()) {
        // The error replaces the decoded body, so both kinds of bad input leave through the one
        // 400 below.
        body = common::Fail(common::kJsonError, "value must be a number");
      } else if (it != body->end() && !it->is_null()) {
        speed.value = it->get<double>();
      }
    }
    if (!body) return Fail(c, 400, body.error().Message());
    // Both ends are allowed and fractions are kept: 42.5 is stored, 100.5 refused.
    if (speed.value < 0 || speed.value > 100) return Fail(c, 400, kFanSpeedRange);
    if (auto st = (storage::SharedStorage().*set)(speed.value); !st) return Fail(c, 500, st.error().Message());
    c.Status(200);
  });
}

}  // namespace

void StorageAccess::Start(int port, env::Environment) {
  engine_ = webengine::NewModuleEngine(GetName());
  auto r = engine_.engine->Routes();
  r.GET("/", [](webengine::Context& c) {
    common::Json dump = common::Json::object();
    for (const auto& [key, value] : storage::SharedStorage().GetDump()) dump[key] = value;
    c.JSON(200, dump);
  });
  r.GET("/nozzles", [](webengine::Context& c) {
    std::vector<NozzleSetting> out;
    for (int tool = 0; tool < 2; ++tool) {
      // Reading a type that was never set stores the default, so this GET can change the store.
      auto type = storage::SharedStorage().GetMeridanNozzleType(tool);
      if (!type) return Fail(c, 500, type.error().Message());
      out.push_back({tool, type->value});
    }
    c.JSON(200, out);
  });
  r.POST("/nozzles", [](webengine::Context& c) {
    // Asked before the body is decoded. When it refuses, it has already written the reply.
    if (!printguard::Allow(c)) return;
    auto body = DecodeObject(c.Body(), {"tool", "nozzle_type"});
    if (!body) return Fail(c, 400, body.error().Message());
    const NozzleSetting setting = body->get<NozzleSetting>();
    // Checked while the numbers are still 64 bits wide, so the cast to int below cannot turn a
    // huge tool number into a valid one.
    if (setting.tool < 0 || setting.tool > 1 || setting.nozzle_type < 0 || setting.nozzle_type > 4) {
      return Fail(c, 400, kInvalidNozzle);
    }
    if (auto st = storage::SharedStorage().SetMeridanNozzleType(static_cast<int>(setting.tool), {setting.nozzle_type}); !st) {
      return Fail(c, 500, st.error().Message());
    }
    c.Status(200);
  });
  FanSpeedRoutes(r, "/gcode/intake", &Storage::GetGCcodeChamberIntake, &Storage::SetGCcodeChamberIntake);
  FanSpeedRoutes(r, "/gcode/recirculation", &Storage::GetGCcodeChamberRecirculation, &Storage::SetGCcodeChamberRecirculation);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<StorageAccess>(); }

}  // namespace varnod::modules::storage_access
