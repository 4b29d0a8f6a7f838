/*
 * Keeps the current language as one shared pointer for the whole process and serves it over HTTP.
 * POST /locale parses the body, then SetLocale looks the code up and swaps the pointer. Both GET
 * routes and in-process callers read that pointer through GetCurrentLocale. A request that fails a
 * check leaves it unchanged.
 */
#include "server/modules/localization/module/localization_module.h"

#include <atomic>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/localization/localizations/localizations.h"

namespace varnod::modules::localization {

namespace {

// Replaced whole with one atomic store; readers load it once and keep a complete
// record of one language.
std::atomic<std::shared_ptr<const Localization>>& Current() {
  // Built on the first call, so even a caller that runs during static initialization finds RU
  // here.
  static std::atomic<std::shared_ptr<const Localization>> current{RU()};
  return current;
}

void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(requests::RequestError{code, std::move(message), {}, nullptr}.ToError());
}

void setLocale(webengine::Context& c) {
  auto parsed = common::JsonParse(c.Body());
  std::string code;
  if (!parsed) {
    Reply(c, 400, common::Sprintf("unable to cast back into string: %s", parsed.error().Message()));
    return;
  }
  // The body must be a quoted JSON string: 5 is valid JSON, yet it is refused here with 400.
  if (!parsed->is_string()) {
    Reply(c, 400, common::Sprintf("unable to cast back into string: the body is a JSON %s, not a string",
                                  std::string(parsed->type_name())));
    return;
  }
  if (!SetLocale(parsed->get<std::string>())) {
    Reply(c, 404, kNoSuchLocale);
    return;
  }
  c.Status(200);
}

}  // namespace

bool SetLocale(const std::string& code) {
  auto record = FindLocale(code);
  if (!record) return false;
  // Readers that loaded the previous record hold their own reference, so the swap can't free it
  // under them.
  Current().store(std::move(record));
  return true;
}

std::shared_ptr<const Localization> GetCurrentLocale() { return Current().load(); }

void LocalizationModule::Start(int port, env::Environment) {
  engine_ = webengine::NewModuleEngine(GetName());
  auto routes = engine_.docs->Routes();
  routes.POST("/locale", setLocale,
              webengine::Docs::Doc("Sets the current locale (a JSON string)", {{200, "set"}, {400, "not a string"},
                                                                               {404, "unknown locale"}}));
  // The temporary pointer lives until the JSON call returns, so a POST that switches the language
  // meanwhile can't pull the record away.
  routes.GET("/locale", [](webengine::Context& c) { c.JSON(200, *GetCurrentLocale()); },
             webengine::Docs::Doc("The current locale record (Localization)", {{200, "Localization"}}));
  routes.GET("/locale/code", [](webengine::Context& c) { c.JSON(200, GetCurrentLocale()->LocaleName); },
             webengine::Docs::Doc("The current locale code (a JSON string)", {{200, "string"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  // A failed Serve is only logged, because Start has no result to return.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kIPv4, port)); !st) {
    modframe::LogLine(GetName() + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<LocalizationModule>(); }

}  // namespace varnod::modules::localization
