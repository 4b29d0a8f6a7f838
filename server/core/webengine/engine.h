// The HTTP engine every server of the printer program is built on: a router with route
// groups, path and query parameters and request steps (middleware), on Boost.Beast.
//
// All engines of the process share one io_context served by a small pool of I/O
// threads; those threads only read and write. A request's steps and handler run on a
// worker taken from a shared pool that grows when every worker is busy and shrinks when
// they idle, so a handler may block (a call to another module, a long stream) without
// stalling the I/O or any other request.
//
// A handler writes its reply into the Context: a buffered body, a file, a stream
// produced after the handler returns (which notices a client that left), or a WebSocket
// session on the same connection.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::webengine {

inline constexpr common::ErrorKind kEngineError{"webengine"};
// A request body that does not meet the route's rules.
inline constexpr common::ErrorKind kBindError{"webengine bind"};
// The peer of a stream or WebSocket went away.
inline constexpr common::ErrorKind kClientGone{"webengine client gone"};

class Context;
using Handler = std::function<void(Context&)>;

// Writes chunks of a streamed reply. Write gives false once the client has gone; the
// producer should then stop.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view chunk) = 0;
  virtual bool ClientGone() const = 0;
};

// One side of an upgraded connection. Read and Write may be used from two threads at
// once (one reader, any number of writers).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message, or kClientGone when the peer closed or the connection broke.
  virtual common::Result<std::string> Read() = 0;
  virtual common::Status WriteText(std::string_view text) = 0;
  virtual void Close() = 0;
};

// The shape of one member of a JSON body.
enum class JsonType { kAny, kString, kNumber, kInteger, kBool, kObject, kArray };

struct FieldRule {
  std::string name;
  JsonType type = JsonType::kAny;
  bool required = false;
  std::optional<double> min;            // numbers: smallest value
  std::optional<double> max;            // numbers: largest value
  std::optional<std::size_t> max_length;  // texts: most bytes; lists: most entries
  std::vector<std::string> one_of;      // texts: the allowed values
};

struct MultipartFile {
  std::string field;
  std::string filename;  // the base name only: a client cannot choose a directory
  std::string content_type;
  std::string data;
  // Stores the data at `path`, atomically.
  common::Status SaveTo(const std::string& path, unsigned mode = 0644) const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<MultipartFile> files;
  const MultipartFile* File(std::string_view field) const;
  std::optional<std::string> Value(std::string_view field) const;
};

// The readers behind Context::BindJSON and Context::ParseMultipart, on a body and its
// Content-Type header as received.
common::Result<common::Json> BindJSONBody(std::string_view body, const std::vector<FieldRule>& rules = {});
common::Result<MultipartForm> ParseMultipartBody(std::string_view content_type, std::string_view body);

class Context {
 public:
  struct Impl;
  explicit Context(std::unique_ptr<Impl> impl);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- The request ----
  const std::string& Method() const;
  const std::string& Path() const;      // without the query
  const std::string& FullPath() const;  // the pattern of the matched route
  std::string Header(std::string_view name) const;  // empty when absent
  const std::string& Body() const;
  // "ip:port" ("[ip]:port" for IPv6), an IPv4 peer reached over IPv6 in its IPv4 form.
  const std::string& RemoteAddr() const;
  // A path parameter (":name" or "*name" of the route).
  std::string Param(std::string_view name) const;
  // A query parameter, decoded; absent when not given.
  std::optional<std::string> Query(std::string_view name) const;

  // ---- Values the steps hand on ----
  void Set(const std::string& key, std::any value);
  const std::any* Get(const std::string& key) const;
  bool GetBool(const std::string& key) const;

  // ---- Flow ----
  // Runs the remaining steps and the handler; a step that returns without calling it
  // lets them run after it.
  void Next();
  // No later step or handler runs.
  void Abort();
  bool IsAborted() const;

  // ---- The reply ----
  void SetHeader(std::string name, std::string value);
  void Data(int status, std::string content_type, std::string body);
  void String(int status, std::string text);
  void JSON(int status, const common::Json& value);
  // A status without a body.
  void Status(int status);
  // The error envelope for `err`, as module APIs answer errors.
  void Error(const common::Error& err);
  // Serves a file; an error when it cannot be opened (nothing is written then).
  common::Status File(const std::string& path, std::string content_type = "");
  // A chunked reply whose body `producer` writes once the steps have finished.
  void Stream(int status, std::string content_type, std::function<void(StreamWriter&)> producer);
  bool IsWebSocketUpgrade() const;
  // Upgrades the connection once the steps have finished and runs `session` on it.
  void UpgradeWebSocket(std::function<void(WebSocket&)> session);
  bool Written() const;
  int StatusCode() const;

  // ---- Bodies ----
  // The body as a JSON object that meets `rules`.
  common::Result<common::Json> BindJSON(const std::vector<FieldRule>& rules = {}) const;
  // As BindJSON; on failure answers 400 with the envelope and gives nothing.
  std::optional<common::Json> BindJSONOrReply(const std::vector<FieldRule>& rules = {});
  common::Result<MultipartForm> ParseMultipart() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct EngineOptions {
  // Largest request body read into memory.
  std::size_t body_limit = 256u << 20;
};

class Engine;

// Routes under a common prefix with steps of their own, which run after the engine's.
class RouteGroup {
 public:
  // A hook told of every route registered through the group (the document generator).
  using Recorder = std::function<void(const std::string& method, const std::string& path,
                                      const common::Json& doc)>;

  RouteGroup(Engine* engine, std::string prefix, std::vector<Handler> steps, Recorder recorder);

  RouteGroup Group(std::string_view prefix, std::vector<Handler> steps = {}) const;
  void Use(Handler step);
  // `doc` holds the route's documented replies and summary (see Docs).
  void Handle(std::string method, std::string_view path, Handler handler, common::Json doc = {});
  void GET(std::string_view path, Handler h, common::Json doc = {}) { Handle("GET", path, std::move(h), std::move(doc)); }
  void POST(std::string_view path, Handler h, common::Json doc = {}) { Handle("POST", path, std::move(h), std::move(doc)); }
  void PUT(std::string_view path, Handler h, common::Json doc = {}) { Handle("PUT", path, std::move(h), std::move(doc)); }
  void DELETE(std::string_view path, Handler h, common::Json doc = {}) { Handle("DELETE", path, std::move(h), std::move(doc)); }
  void PATCH(std::string_view path, Handler h, common::Json doc = {}) { Handle("PATCH", path, std::move(h), std::move(doc)); }

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<Handler> steps_;
  Recorder recorder_;
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A step for every request of the engine, unknown routes included.
  void Use(Handler step);
  // Routes registered here are served but not documented.
  RouteGroup Routes();
  void AddRoute(std::string method, std::string pattern, std::vector<Handler> chain);

  // Binds `address` ("host:port"; ":port" for every interface, IPv6 and IPv4) now and
  // serves it on the shared threads. Port 0 takes a free port (see Port).
  common::Status Serve(std::string_view address);
  int Port() const;
  // Stops accepting; connections in progress finish.
  void Close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Runs `task` on the shared worker pool.
void RunOnWorker(std::function<void()> task);

// Splits "host:port" or "[host]:port"; on failure the whole text is the host.
std::pair<std::string, std::string> SplitHostPort(std::string_view address);

}  // namespace varnod::webengine
