#include <functional>
#include <map>

#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/settings/module/settings.h"
#include "server/modules/settings/module/settings_module.h"

namespace varnod::modules::settings {

namespace {

// What a change of these settings implies beyond the store.
const std::map<std::string, std::function<common::Status()>>& postApplyActions() {
  static const auto* actions = new std::map<std::string, std::function<common::Status()>>{
      {"night_mode", applyNightMode},
      {"night_mode_light", applyNightMode},
      {"night_mode_silent", applyNightMode},
      {"speedmode", applySpeedModeTravel},
  };
  return *actions;
}

void RaiseWithCode(webengine::Context& c, const common::Error& err, int code) {
  requests::RequestError envelope = requests::CastToRequestError(err);
  envelope.InitialCode = code;
  c.Error(envelope.ToError());
}

common::Result<RequestSettingsApply> DecodeApply(const std::string& body) {
  const common::Json parsed = TRY(common::JsonParse(body));
  if (!parsed.is_object()) return common::Fail(kSettingsError, "request body must be a JSON object");
  try {
    return parsed.get<RequestSettingsApply>();
  } catch (const std::exception& e) {
    return common::Fail(kSettingsError, e.what());
  }
}

}  // namespace

common::Status SettingsModule::applyValue(const std::string& key, const common::Json& value) {
  const std::optional<registeredSettingsSetter> record = lookupSetter(key);
  if (!record) return common::Fail(kSettingsError, kNoSetter);
  RETURN_IF_ERROR(record->setter(value));
  if (auto action = postApplyActions().find(key); action != postApplyActions().end()) {
    return action->second();
  }
  if (record->entry.OnEditHook) return record->entry.OnEditHook(value);
  return common::Ok();
}

void SettingsModule::Start(int port, env::Environment env) {
  env_ = std::move(env);
  engine_ = webengine::NewModuleEngine(kModuleName);
  storage::Storage& store = storage::SharedStorage();

  const SettingsList list = getSettings(env_, store, true);
  for (const auto& group : list) {
    for (const SettingsEntry& entry : group) {
      if (!entry.OnEditHook) continue;
      if (auto st = entry.OnEditHook(entry.Value); !st) {
        SERVER_LOGF("settings: startup hook for %q failed: %v", entry.ID, st.error());
      }
    }
  }

  using webengine::Docs;
  auto r = engine_.docs->Routes();
  r.GET("/", [](webengine::Context& c) { c.JSON(200, fileutil::ModuleStatus{0, nullptr}); },
        Docs::Doc("Module status", {{200, "ModuleStatus"}}));
  r.GET("/settings", [this](webengine::Context& c) {
    c.JSON(200, getSettings(env_, storage::SharedStorage(), true));
  }, Docs::Doc("The settings list", {{200, "SettingsList"}}));
  r.POST("/apply_setting", [this](webengine::Context& c) {
    auto request = DecodeApply(c.Body());
    if (!request) return RaiseWithCode(c, request.error(), 404);
    if (auto st = applyValue(request->Key, request->Value); !st) return RaiseWithCode(c, st.error(), 400);
    c.Status(200);
  }, Docs::Doc("Applies one setting (RequestSettingsApply)", {{200, "applied"}, {400, "refused"}, {404, "not decodable"}}));

  (void)engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port));
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<SettingsModule>(); }

}  // namespace varnod::modules::settings
