// The engine every server of the printer program uses, with the request steps all of
// them share (no caching, recovery from a failing handler, the cross-origin policy and
// the remote-access gate) and the API description generator bound to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/webengine/engine.h"

namespace varnod::webengine {

// The refusal of a request from another host while remote access is off.
inline constexpr char kRemoteAccessDisabled[] = "Remote access is disabled. Turn it on in the printer settings.";
// The request value set by PrivateAuthValidator.
inline constexpr char kPrivateAuthKey[] = "is_valid_private_auth";

// Records the routes registered through it and describes them as an OpenAPI document.
// Serves the description at "/docs/openapi.json" and a page listing the routes at
// "/docs" on its engine.
class Docs {
 public:
  Docs(Engine& engine, std::string title, std::string version);
  // Routes registered here are served and described.
  RouteGroup Routes();
  RouteGroup Group(std::string_view prefix, std::vector<Handler> steps = {});
  common::Json Description() const;
  const std::string& Title() const { return title_; }

  // A route's documentation: a summary and its documented replies.
  static common::Json Doc(std::string summary, std::vector<std::pair<int, std::string>> replies = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Engine& engine_;
  std::string title_;
};

struct ModuleEngine {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Docs> docs;
};

// Whether requests from other hosts are admitted, asked anew for every request.
using RemoteAccessSetting = std::function<bool()>;
// Reads "remote_access" from the shared settings store; missing or unreadable is off.
bool RemoteAccessFromSettings();

// A bare engine with, in this order: NoCacheMiddleware, recovery, the cross-origin
// policy and RemoteAccessMiddleware; and its Docs titled `title` at the build version.
ModuleEngine NewModuleEngine(const std::string& title,
                             RemoteAccessSetting remote_access = RemoteAccessFromSettings);

Handler NoCacheMiddleware();
Handler RecoveryMiddleware();
Handler CorsMiddleware();
Handler RemoteAccessMiddleware(RemoteAccessSetting remote_access);
// Marks each request whose header "Token" equals `token` (a non-empty token, compared
// in constant time); never refuses by itself.
Handler PrivateAuthValidator(std::string token);
// The mark of PrivateAuthValidator; a privileged handler checks it before acting.
bool HasPrivateAuth(const Context& c);

// Whether `host` is a loopback address (127.0.0.0/8, ::1, or IPv4 loopback mapped into
// IPv6). Anything that is not an address is not loopback.
bool IsLoopbackHost(const std::string& host);

// The directory that receives API descriptions ("openapi-export"); empty for none.
void SetOpenApiExportDir(std::string dir);
std::string OpenApiExportDir();
// Writes the description to "<dir>/<name>_api.json" when the directory is set; a
// failure to write is ignored.
void WriteSchemaToFileIfNeeded(const Docs& docs, const std::string& name);

}  // namespace varnod::webengine
