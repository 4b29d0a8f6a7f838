/*
 * Builds an engine with the shared request steps and keeps an OpenAPI description of the routes
 * registered through its Docs. Routes added through a Docs group reach a recorder, which stores
 * them in the shared state and drops the cached text. The next request for the JSON builds that
 * text again under the mutex, and later ones read it without locking. The export directory is
 * separate, process-wide state behind its own mutex.
 */
#include "server/core/webengine/module_engine.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <mutex>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/stacktrace.h"
#include "server/core/env/environment.h"
#include "server/core/fileutil/misc.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"

namespace varnod::webengine {

namespace {

// Guards g_export_dir. The accessors copy the string in or out under the lock, so no reference to
// it escapes.
std::mutex g_export_mu;
std::string g_export_dir;

void WriteStderr(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    // write may take only part of the text, so the loop resumes at `off`. An error or a zero
    // return drops the rest, so a closed stderr cannot keep the caller looping.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// "/a/:id/*rest" -> "/a/{id}/{rest}", the OpenAPI form of a path.
std::string OpenApiPath(const std::string& pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // A mark counts only at the start of a segment: "/a:b" passes unchanged.
    if ((pattern[i] == ':' || pattern[i] == '*') && (i == 0 || pattern[i - 1] == '/')) {
      std::size_t j = pattern.find('/', i);
      if (j == std::string::npos) j = pattern.size();
      out += "{" + pattern.substr(i + 1, j - i - 1) + "}";
      i = j;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  // Each input character is looked at once, so the "&" of an entity just written is not escaped
  // again. Single quotes pass unchanged, so the result fits element text and double-quoted
  // attributes.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------

Handler NoCacheMiddleware() {
  return [](Context& c) {
    // Set before Next, so that the headers are in place when later steps or handlers reply.
    c.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c.SetHeader("Pragma", "no-cache");
    c.SetHeader("Expires", "0");
    c.Next();
  };
}

Handler RecoveryMiddleware() {
  return [](Context& c) {
    try {
      // Only what runs inside this Next is covered, so steps that can throw must be installed
      // after this one.
      c.Next();
    } catch (...) {
      // The stack has been unwound by now: the trace logged below shows where the exception was
      // caught, not where it was thrown.
      auto err = common::ErrorFromException(std::current_exception());
      WriteStderr(common::Sprintf("[Recovery] %s %s: handler failed: %s\n%s\n", c.Method(), c.Path(),
                                  err.Message(), common::CurrentStackTrace(1)));
      c.Abort();
      // A reply the handler had begun is replaced: half a reply would read as success.
      c.Status(500);
    }
  };
}

Handler CorsMiddleware() {
  return [](Context& c) {
    if (c.Header("Origin").empty()) return;  // not a cross-origin request
    c.SetHeader("Access-Control-Allow-Origin", "*");
    // A preflight is answered here and goes no further, so it reaches neither the remote-access
    // gate nor a route. The browser may keep the answer for 43200 seconds, which is 12 hours.
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
      c.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
      c.SetHeader("Access-Control-Max-Age", "43200");
      c.Status(204);
      c.Abort();
    }
  };
}

bool IsLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  // Parses only, without a name lookup, so "localhost" yields an error and does not count as
  // loopback.
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

bool RemoteAccessFromSettings() {
  auto v = storage::SharedStorage().GetRemoteAccess();
  return v.has_value() && *v;
}

Handler RemoteAccessMiddleware(RemoteAccessSetting remote_access) {
  return [remote_access = std::move(remote_access)](Context& c) {
    auto [host, port] = SplitHostPort(c.RemoteAddr());
    // Local requests are admitted before the setting is asked, so they do not depend on the
    // settings store.
    if (IsLoopbackHost(host)) return;
    // An empty function counts as remote access being off.
    if (remote_access && remote_access()) return;
    requests::RequestError refusal{403, kRemoteAccessDisabled, {}, nullptr};
    c.Error(refusal.ToError());
    c.Abort();
  };
}

Handler PrivateAuthValidator(std::string token) {
  return [token = std::move(token)](Context& c) {
    // The mark is written for a mismatch too, as false, and the request goes on either way.
    c.Set(kPrivateAuthKey, fileutil::TokensEqual(c.Header("Token"), token));
  };
}

bool HasPrivateAuth(const Context& c) { return c.GetBool(kPrivateAuthKey); }

// ---- The engine ---------------------------------------------------------------------------

ModuleEngine NewModuleEngine(const std::string& title, RemoteAccessSetting remote_access) {
  auto engine = std::make_shared<Engine>();
  engine->Use(NoCacheMiddleware());
  // Stands before the steps below, so that an exception from them, for instance from
  // `remote_access`, also becomes a 500.
  engine->Use(RecoveryMiddleware());
  engine->Use(CorsMiddleware());
  engine->Use(RemoteAccessMiddleware(std::move(remote_access)));
  // Docs keeps a plain reference to the engine, so whoever registers routes through it must keep
  // the engine alive. The returned pair holds both.
  auto docs = std::make_shared<Docs>(*engine, title, env::BuildVersion());
  return {engine, docs};
}

// ---- Documentation ---------------------------------------------------------------------------

struct Docs::Shared {
  mutable std::mutex mu;
  std::string title;
  std::string version;
  common::Json paths = common::Json::object();
  // The description as served, written once after the last route was recorded and read
  // without the lock: every engine serves it on every request of a load test.
  std::atomic<std::shared_ptr<const std::string>> text;
};

Docs::Docs(Engine& engine, std::string title, std::string version)
    : shared_(std::make_shared<Shared>()), engine_(engine), title_(title) {
  shared_->title = std::move(title);
  shared_->version = std::move(version);
  // The handlers live in the engine and may outlast this object. They hold the state weakly and
  // answer with an empty object once it is gone.
  std::weak_ptr<Shared> weak = shared_;
  auto describe = [weak]() -> common::Json {
    auto s = weak.lock();
    if (!s) return common::Json::object();
    std::lock_guard lock(s->mu);
    return common::Json{{"openapi", "3.0.3"},
                        {"info", {{"title", s->title}, {"version", s->version}}},
                        {"paths", s->paths}};
  };
  auto routes = engine.Routes();
  // Both read only the recorded description: answered on the connection's thread.
  routes.GET("/docs/openapi.json", [weak](Context& c) {
    auto s = weak.lock();
    if (!s) return c.JSON(200, common::Json::object());
    // The loaded pointer shares ownership, so the text stays valid while it is sent even if a new
    // route resets the cache.
    auto text = s->text.load();
    if (!text) {
      std::lock_guard lock(s->mu);
      // Another request may have built the text while this one waited for the lock.
      text = s->text.load();
      if (!text) {
        auto marshalled = common::JsonMarshal(common::Json{
            {"openapi", "3.0.3"}, {"info", {{"title", s->title}, {"version", s->version}}}, {"paths", s->paths}});
        if (!marshalled) return c.Error(marshalled.error());
        text = std::make_shared<const std::string>(std::move(*marshalled));
        // Stored under the lock that the recorder holds when it resets the cache, so a text built
        // from older paths cannot overwrite a later reset.
        s->text.store(text);
      }
    }
    c.Data(200, "application/json; charset=utf-8", *text);
  }, {}, {.non_blocking = true});
  routes.GET("/docs", [describe](Context& c) {
    // Works on a copy, so the lock is not held while the page is rendered.
    common::Json d = describe();
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                       HtmlEscape(d["info"]["title"].get<std::string>()) +
                       "</title></head><body><h1>" + HtmlEscape(d["info"]["title"].get<std::string>()) + " " +
                       HtmlEscape(d["info"]["version"].get<std::string>()) +
                       "</h1><p><a href=\"/docs/openapi.json\">openapi.json</a></p><table>";
    for (auto& [path, ops] : d["paths"].items()) {
      for (auto& [method, op] : ops.items()) {
        std::string summary = op.contains("summary") ? op["summary"].get<std::string>() : "";
        std::string replies;
        for (auto& [code, r] : op["responses"].items()) {
          replies += code + " " + r.value("description", "") + "; ";
        }
        std::string m = method;
        // toupper is undefined for a negative char, hence the cast through unsigned char.
        for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        page += "<tr><td><b>" + HtmlEscape(m) + "</b></td><td><code>" + HtmlEscape(path) + "</code></td><td>" +
                HtmlEscape(summary) + "</td><td>" + HtmlEscape(replies) + "</td></tr>";
      }
    }
    page += "</table></body></html>";
    c.Data(200, "text/html; charset=utf-8", std::move(page));
  }, {}, {.non_blocking = true});
}

common::Json Docs::Doc(std::string summary, std::vector<std::pair<int, std::string>> replies) {
  common::Json doc = common::Json::object();
  if (!summary.empty()) doc["summary"] = std::move(summary);
  common::Json responses = common::Json::object();
  // A code listed twice keeps its last description. With no replies the object stays empty, and
  // the recorder puts in a default one.
  for (auto& [code, description] : replies) responses[std::to_string(code)] = {{"description", description}};
  doc["responses"] = std::move(responses);
  return doc;
}

RouteGroup Docs::Routes() { return Group(""); }

RouteGroup Docs::Group(std::string_view prefix, std::vector<Handler> steps) {
  std::weak_ptr<Shared> weak = shared_;
  RouteGroup::Recorder recorder = [weak](const std::string& method, const std::string& path, const common::Json& doc) {
    auto s = weak.lock();
    if (!s) return;
    common::Json op = doc.is_object() ? doc : common::Json::object();
    // OpenAPI requires responses for an operation, so a route without documented ones gets a
    // placeholder.
    if (!op.contains("responses") || op["responses"].empty()) {
      op["responses"] = {{"default", {{"description", "reply"}}}};
    }
    std::string m = method;
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::lock_guard lock(s->mu);
    // GET "/a/:id" is stored under "/a/{id}" and "get". Registering the same pair again replaces
    // the earlier entry.
    s->paths[OpenApiPath(path)][m] = std::move(op);
    s->text.store(nullptr);
  };
  return RouteGroup(&engine_, "", {}, std::move(recorder)).Group(prefix, std::move(steps));
}

common::Json Docs::Description() const {
  std::lock_guard lock(shared_->mu);
  return common::Json{{"openapi", "3.0.3"},
                      {"info", {{"title", shared_->title}, {"version", shared_->version}}},
                      {"paths", shared_->paths}};
}

void SetOpenApiExportDir(std::string dir) {
  std::lock_guard lock(g_export_mu);
  g_export_dir = std::move(dir);
}

std::string OpenApiExportDir() {
  std::lock_guard lock(g_export_mu);
  return g_export_dir;
}

void WriteSchemaToFileIfNeeded(const Docs& docs, const std::string& name) {
  // One copy serves both the check and the path, so a change of directory meanwhile cannot come
  // between them.
  const std::string dir = OpenApiExportDir();
  if (dir.empty()) return;
  auto text = common::JsonMarshalIndent(docs.Description(), "", "  ");
  if (!text) return;
  (void)common::WriteFileAtomic(common::Sprintf("%s/%s_api.json", dir, name), *text, 0644);
}

}  // namespace varnod::webengine
