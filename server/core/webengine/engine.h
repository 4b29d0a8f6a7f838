// The HTTP engine every server of the printer program is built on: a router with route
// groups, path and query parameters and request steps (middleware), on Boost.Beast.
//
// All engines of the process share a few I/O threads; each connection belongs to one of
// them. A route whose handler never blocks is answered on its connection's thread, in
// the same turn that read the request: no thread hand-off at all. Any other route runs
// its steps and handler on a worker of a shared pool that grows while every worker is
// busy (see worker_pool.h), so a handler may block (a call to another module, a long
// stream) without stalling the I/O or any other request; the worker hands the reply
// back to the connection's thread and is free at once.
//
// Request bodies are bounded per route (RouteOptions): a body larger than the route
// takes is refused with 413 from its Content-Length, before any of it is read. Routes
// that receive files take their body into files instead of memory.
//
// A handler writes its reply into the Context: a buffered body, a file, a stream
// produced after the handler returns (which notices a client that left), or a WebSocket
// session on the same connection.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <chrono>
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
  std::string data;  // the bytes, when the body was read into memory
  // The file that holds the bytes when the route takes its body into files (`data` is
  // empty then). It lives until the request ends, unless SaveTo moved it.
  std::string path;
  std::uint64_t size = 0;
  // Stores the bytes at `path`, atomically (a file received into a file is moved there
  // when it can be, else copied).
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
  // The body read into memory; empty when the route takes its body into files.
  const std::string& Body() const;
  // A body that was taken into a file, not a multipart form: the file, which lives
  // until the request ends. An error when there is none or it could not be stored.
  common::Result<std::string> BodyFile() const;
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
  // Ends the connection without any answer, so that the peer finds nothing serving
  // there; nothing written before or after is sent.
  void CloseWithoutReply();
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

// The largest body a route takes unless it declares its own: room for any JSON request
// of the module APIs.
inline constexpr std::uint64_t kDefaultBodyLimit = 1u << 20;
// The name the files that bodies are received into are temporaries of (RouteOptions).
inline constexpr char kSpoolName[] = "upload";

// How a route runs and what body it takes. The defaults fit a handler that may block
// and reads a JSON body of at most kDefaultBodyLimit bytes.
//
//   r.GET("/state", h, doc, {.non_blocking = true});
//   r.PUT("/save", h, doc, {.max_body = 16u << 20});
//   r.POST("/upload", h, doc, {.max_body = 4ull << 30, .body_to_files = true, .spool_dir = dir});
struct RouteOptions {
  // The handler and every step before it return without waiting on anything slow: no
  // call to another module or to the motion host, no sleep, no lock held across such
  // work, no disk sync. Such a route is answered on its connection's I/O thread; while it
  // runs no other request of that thread is served. A Stream or WebSocket it starts
  // still runs on a worker.
  bool non_blocking = false;
  // The largest request body, in bytes. A request that announces a larger one is
  // answered 413 (the error envelope, after the engine's steps) without reading it; a
  // chunked body is cut off at the limit the same way.
  std::uint64_t max_body = kDefaultBodyLimit;
  // Takes the body into files in `spool_dir` as it arrives instead of into memory: each
  // file part of a multipart form into a file of its own (ParseMultipart gives their
  // paths; their other fields stay in memory, at most kDefaultBodyLimit bytes), any
  // other body whole into one file (BodyFile). Memory then does not grow with the size
  // or the number of uploads. The files are removed when the request ends unless the
  // handler moved them (MultipartFile::SaveTo).
  bool body_to_files = false;
  // Where such files go: best on the file system of their destination, so that SaveTo
  // is a rename. Empty: $TMPDIR, else /tmp. They are temporaries of kSpoolName, so a
  // server killed while receiving leaves what common::RemoveStaleTemporariesOf(spool_dir
  // + "/" + kSpoolName) removes at the next start.
  std::string spool_dir{};
  // Judges a request that carries a body from its head alone, after the engine's steps
  // and before any of the body is read, on the connection's thread (so it must not
  // block). A reply it writes, or CloseWithoutReply, ends the request there: the body is
  // never read and the handler does not run. Otherwise the request goes on as usual.
  Handler before_body{};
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
  void Handle(std::string method, std::string_view path, Handler handler, common::Json doc = {},
              RouteOptions options = {});
  void GET(std::string_view path, Handler h, common::Json doc = {}, RouteOptions o = {}) {
    Handle("GET", path, std::move(h), std::move(doc), std::move(o));
  }
  void POST(std::string_view path, Handler h, common::Json doc = {}, RouteOptions o = {}) {
    Handle("POST", path, std::move(h), std::move(doc), std::move(o));
  }
  void PUT(std::string_view path, Handler h, common::Json doc = {}, RouteOptions o = {}) {
    Handle("PUT", path, std::move(h), std::move(doc), std::move(o));
  }
  void DELETE(std::string_view path, Handler h, common::Json doc = {}, RouteOptions o = {}) {
    Handle("DELETE", path, std::move(h), std::move(doc), std::move(o));
  }
  void PATCH(std::string_view path, Handler h, common::Json doc = {}, RouteOptions o = {}) {
    Handle("PATCH", path, std::move(h), std::move(doc), std::move(o));
  }

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<Handler> steps_;
  Recorder recorder_;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A step for every request of the engine, unknown routes and refused bodies included.
  // It runs on the connection's thread for non-blocking routes, so it must not block.
  void Use(Handler step);
  // Routes registered here are served but not documented.
  RouteGroup Routes();
  void AddRoute(std::string method, std::string pattern, std::vector<Handler> chain, RouteOptions options = {});

  // Binds `address` ("host:port"; ":port" for every interface, IPv6 and IPv4) now and
  // serves it on the shared threads. Port 0 takes a free port (see Port).
  common::Status Serve(std::string_view address);
  int Port() const;
  // How long a keep-alive connection may wait for its next request, a body may pause and
  // a client may leave a reply unread before the connection is closed (one minute; a
  // WebSocket session keeps its own time-outs). For connections accepted from then on.
  void SetIoTimeout(std::chrono::milliseconds timeout);
  // Stops accepting and returns once no handler of the engine runs any more: none starts
  // afterwards (a request that comes on a connection still open gets no reply), and the
  // connections of streams and WebSockets are ended so that their handlers return. A
  // handler that has not returned after ten seconds is logged and left running.
  void Close();
  // How long Close waits for handlers (ten seconds).
  void SetCloseWait(std::chrono::milliseconds wait);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Runs `task` on the shared worker pool (worker_pool.h).
void RunOnWorker(std::function<void()> task);

// Splits "host:port" or "[host]:port"; on failure the whole text is the host.
std::pair<std::string, std::string> SplitHostPort(std::string_view address);

}  // namespace varnod::webengine
