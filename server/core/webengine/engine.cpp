#include "server/core/webengine/engine.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/requests/request_error.h"
#include "server/core/webengine/spool.h"
#include "server/core/webengine/worker_pool.h"

// The I/O threads below run until the process ends, through its static destructors:
// Asio must keep their state in `__thread` variables, not in a thread key that those
// destructors delete (see cmake/Dependencies.cmake).
#if !defined(BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION)
#error "Boost.Asio without the __thread keyword: the I/O threads would crash at exit"
#endif

namespace varnod::webengine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A keep-alive connection is closed after this long without a request, a body that
// stops arriving is given up after it, and a write to a client that stopped reading
// fails after it.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// After refusing a body, what the client still sends is read and dropped for this long,
// so that it gets to read the refusal instead of a reset connection.
constexpr auto kLinger = std::chrono::seconds(5);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr auto kWebSocketIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kWebSocketMessageMax = 1 << 20;
// Close waits this long for the handlers still running; one that runs on is logged.
constexpr auto kCloseWait = std::chrono::seconds(10);

// One I/O thread per CPU the process may use, at least two and at most four: they only
// read, write and run handlers that do not block, so more would only cost memory on the
// printer. Each runs an io_context of its own, and a connection stays on one of them.
class IoThreads {
 public:
  IoThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    const int count = std::clamp(cpus, 2, 4);
    for (int i = 0; i < count; ++i) {
      auto* ctx = new net::io_context(1);
      contexts_.push_back(ctx);
      guards_.emplace_back(net::make_work_guard(*ctx));
      common::StartThread("web-io", [ctx] { ctx->run(); }).detach();
    }
  }
  net::io_context& Next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

 private:
  std::vector<net::io_context*> contexts_;  // they live as long as the process
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

IoThreads& Io() {
  static auto* io = new IoThreads();
  return *io;
}

std::string PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string MimeType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt" || ext == "log" || ext == "gcode") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

using Chain = std::shared_ptr<const std::vector<Handler>>;

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  std::vector<Handler> chain;  // the route's own steps and its handler
  RouteOptions options;
};

// A body received into files rather than memory, for the parser.
struct SpoolBody {
  using value_type = std::shared_ptr<BodySpool>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& spool) : spool_(spool) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        spool_->Feed(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) {
      spool_->Finish();
      ec = {};
    }

   private:
    value_type& spool_;
  };
};

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':') {
      return {std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
    }
    return {std::string(address), ""};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return {std::string(address), ""};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// ---------------------------------------------------------------------------------------
// Engine core and the connection

struct Engine::Core : std::enable_shared_from_this<Engine::Core> {
  mutable std::shared_mutex mu;
  Chain global = std::make_shared<const std::vector<Handler>>();
  std::vector<std::shared_ptr<const Route>> routes;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<int> port{0};
  std::atomic<std::chrono::milliseconds::rep> io_timeout_ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kIoTimeout).count()};
  std::chrono::milliseconds IoTimeout() const { return std::chrono::milliseconds(io_timeout_ms.load()); }

  // The handlers of this engine that run now. Once Close has returned none runs, and
  // none starts any more: a handler may use what its owner destroys after Close (a
  // module's state, a test's stand-in).
  std::mutex run_mu;
  std::condition_variable run_cv;
  int running = 0;
  bool closed = false;
  // How to end the connection of each stream or WebSocket handler that runs now: those
  // run until their client leaves, and Close must not wait for that.
  std::map<std::uint64_t, std::function<void()>> cuts;
  std::uint64_t next_cut = 0;
  std::chrono::milliseconds close_wait{kCloseWait};

  // Whether a handler may start; it must then be matched by Leave.
  bool Enter();
  void Leave();
  std::uint64_t AddCut(std::function<void()> cut) {
    std::lock_guard lock(run_mu);
    cuts.emplace(next_cut, std::move(cut));
    return next_cut++;
  }
  void RemoveCut(std::uint64_t id) {
    std::lock_guard lock(run_mu);
    cuts.erase(id);
  }
  // Refuses new handlers, ends the connections of streams and WebSockets and waits,
  // bounded, until the handlers that run have returned.
  void CloseAndWait();

  struct Matched {
    Chain global;
    std::shared_ptr<const Route> route;  // null: no route has the method and path
    std::map<std::string, std::string> params;
  };

  Matched Match(const std::string& method, const std::string& path) const {
    std::shared_lock lock(mu);
    Matched m;
    m.global = global;
    const auto parts = SplitPath(path);
    std::shared_ptr<const Route> best;
    std::vector<int> best_rank;
    std::map<std::string, std::string> best_params;
    for (const auto& route : routes) {
      const Route& r = *route;
      if (r.method != method) continue;
      std::map<std::string, std::string> p;
      std::vector<int> rank;
      bool ok = true;
      std::size_t i = 0;
      for (; i < r.segments.size(); ++i) {
        const std::string& seg = r.segments[i];
        if (!seg.empty() && seg[0] == '*') {
          std::string rest;
          for (std::size_t k = i; k < parts.size(); ++k) rest += "/" + parts[k];
          p[seg.substr(1)] = rest.empty() ? "/" : rest;
          rank.push_back(0);
          i = parts.size();
          break;
        }
        if (i >= parts.size()) {
          ok = false;
          break;
        }
        if (!seg.empty() && seg[0] == ':') {
          p[seg.substr(1)] = PercentDecode(parts[i], false);
          rank.push_back(1);
        } else if (seg == PercentDecode(parts[i], false)) {
          rank.push_back(2);
        } else {
          ok = false;
          break;
        }
      }
      if (!ok || (i < parts.size())) continue;
      // Static segments win over parameters, parameters over a catch-all, from the left.
      if (best == nullptr || rank > best_rank) {
        best = route;
        best_rank = std::move(rank);
        best_params = std::move(p);
      }
    }
    m.route = std::move(best);
    m.params = std::move(best_params);
    return m;
  }
};

namespace {

// The engines whose handler this thread runs now: a handler may close its own engine,
// and Close must not wait for the very handler that called it.
thread_local std::vector<const Engine::Core*> t_running_handlers;

// One handler's run, when the engine still admits it.
class HandlerRun {
 public:
  explicit HandlerRun(Engine::Core& core) : core_(core), admitted_(core.Enter()) {}
  ~HandlerRun() {
    if (admitted_) core_.Leave();
  }
  HandlerRun(const HandlerRun&) = delete;
  HandlerRun& operator=(const HandlerRun&) = delete;
  bool admitted() const { return admitted_; }

 private:
  Engine::Core& core_;
  const bool admitted_;
};

}  // namespace

bool Engine::Core::Enter() {
  std::lock_guard lock(run_mu);
  if (closed) return false;
  ++running;
  t_running_handlers.push_back(this);
  return true;
}

void Engine::Core::Leave() {
  {
    std::lock_guard lock(run_mu);
    --running;
    const auto mine = std::find(t_running_handlers.rbegin(), t_running_handlers.rend(), this);
    if (mine != t_running_handlers.rend()) t_running_handlers.erase(std::next(mine).base());
  }
  run_cv.notify_all();
}

void Engine::Core::CloseAndWait() {
  std::unique_lock lock(run_mu);
  closed = true;
  for (auto& [id, cut] : cuts) cut();
  const auto own = std::count(t_running_handlers.begin(), t_running_handlers.end(), this);
  if (run_cv.wait_for(lock, close_wait, [&] { return running <= own; })) return;
  const std::string line = common::Sprintf("[webengine] closed with %d handler(s) still running after %d ms\n",
                                           running - static_cast<int>(own), static_cast<int>(close_wait.count()));
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

struct Context::Impl {
  http::request<http::string_body> req;
  std::string method;
  std::string path;
  std::string full_path;
  std::string raw_query;
  std::string remote;
  std::map<std::string, std::string> params;
  std::map<std::string, std::any> values;
  // The steps: the engine's, then the route's; without a route, `last` alone.
  Chain global;
  std::shared_ptr<const Route> route;
  Handler last;
  std::size_t index = 0;
  bool aborted = false;
  std::shared_ptr<BodySpool> spool;

  // The reply.
  bool written = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string file_path;
  std::function<void(StreamWriter&)> stream;
  std::function<void(WebSocket&)> ws;
  // The connection ends after the reply, and what the client still sends is dropped.
  bool refused = false;
  // The connection ends with no reply at all.
  bool dropped = false;

  const Handler* Step(std::size_t i) const {
    if (i < global->size()) return &(*global)[i];
    i -= global->size();
    if (route) return i < route->chain.size() ? &route->chain[i] : nullptr;
    return i == 0 && last ? &last : nullptr;
  }
};

namespace {

template <typename Start>
beast::error_code WaitOn(net::any_io_executor ex, Start start) {
  std::promise<beast::error_code> done;
  auto fut = done.get_future();
  net::post(ex, [&start, &done] {
    start([&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  return fut.get();
}

void Report(const char* what, std::exception_ptr ex) {
  auto err = common::ErrorFromException(ex);
  std::string report = std::string("[Recovery] ") + what + " failed: " + err.Message() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
}

const Handler& NotFound() {
  static const Handler h = [](Context& c) { c.Data(404, "text/plain", "404 page not found"); };
  return h;
}

}  // namespace

// One client connection. Everything it does with its socket runs on the one I/O
// thread it belongs to; a worker reaches the socket only by posting to that thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Engine::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)), remote_(RemoteText()) {}

  void Start() { net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); }); }

  // Writes from a worker thread, waiting for the I/O thread to finish it.
  beast::error_code WriteRaw(std::string_view bytes) {
    return WaitOn(stream_.get_executor(), [&](auto&& done) {
      stream_.expires_after(core_->IoTimeout());
      net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), std::forward<decltype(done)>(done));
    });
  }

 private:
  void DoRead() {
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    // The route's own bound applies once the route is known.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_->IoTimeout());
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      Shutdown();
      return;
    }
    const auto& h = head_->get();
    pending_ = std::make_unique<Context::Impl>();
    Context::Impl& c = *pending_;
    c.method = std::string(h.method_string());
    std::string_view target(h.target().data(), h.target().size());
    auto q = target.find('?');
    c.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) c.raw_query = std::string(target.substr(q + 1));
    c.remote = remote_;
    auto m = core_->Match(c.method, c.path);
    c.global = std::move(m.global);
    c.route = std::move(m.route);
    c.params = std::move(m.params);
    if (c.route) {
      c.full_path = c.route->pattern;
    } else {
      c.last = NotFound();
    }
    static const RouteOptions kUnknownRoute{.non_blocking = true};
    const RouteOptions& options = c.route ? c.route->options : kUnknownRoute;

    if (head_->is_done()) {  // no body
      c.req = http::request<http::string_body>(std::move(head_->release().base()));
      Dispatch();
      return;
    }
    if (options.before_body && RefusedByHead(options.before_body)) return;
    if (auto length = head_->content_length(); length && *length > options.max_body) {
      Refuse(options.max_body);
      return;
    }
    auto expect = h.find(http::field::expect);
    if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(core_->IoTimeout());
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Shutdown();
                         self->StartBody();
                       });
      return;
    }
    StartBody();
  }

  void StartBody() {
    const RouteOptions& options = pending_->route ? pending_->route->options : RouteOptions{};
    // Reads take as much as the buffer has room for: without room for a good piece, a
    // large body would arrive a few hundred bytes per read. A small body needs no more
    // than itself.
    const auto length = head_->content_length();
    const std::size_t piece = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReadSize))
                                     : kBodyReadSize;
    buffer_.reserve(buffer_.size() + piece);
    if (pending_->route && options.body_to_files) {
      const std::string type(head_->get()[http::field::content_type]);
      spool_.emplace(std::move(*head_));
      spool_->body_limit(options.max_body);
      spool_->get().body() = BodySpool::For(type, options.spool_dir);
      head_.reset();
      ReadBody(*spool_, options.max_body);
    } else {
      body_.emplace(std::move(*head_));
      body_->body_limit(options.max_body);
      head_.reset();
      ReadBody(*body_, options.max_body);
    }
  }

  // The body arrives in pieces; each must come within the I/O time-out, however long
  // the whole upload takes.
  template <typename Parser>
  void ReadBody(Parser& parser, std::uint64_t limit) {
    stream_.expires_after(core_->IoTimeout());
    http::async_read_some(stream_, buffer_, parser,
                          [self = shared_from_this(), &parser, limit](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->Refuse(limit);
                            if (ec) return self->Shutdown();
                            if (!parser.is_done()) return self->ReadBody(parser, limit);
                            self->OnBody(parser);
                          });
  }

  void OnBody(http::request_parser<http::string_body>& parser) {
    pending_->req = parser.release();
    body_.reset();
    Dispatch();
  }
  void OnBody(http::request_parser<SpoolBody>& parser) {
    auto msg = parser.release();
    pending_->spool = std::move(msg.body());
    pending_->req = http::request<http::string_body>(std::move(msg.base()));
    spool_.reset();
    Dispatch();
  }

  // Answers 413 through the engine's steps (so the reply carries their headers and the
  // gate still refuses other hosts first) and ends the connection.
  void Refuse(std::uint64_t limit) {
    Context::Impl& c = *pending_;
    // The head, from whichever parser holds it now.
    if (head_) {
      c.req = http::request<http::string_body>(head_->get().base());
    } else if (body_) {
      c.req = http::request<http::string_body>(body_->get().base());
    } else if (spool_) {
      c.req = http::request<http::string_body>(spool_->get().base());
    }
    c.route = nullptr;
    c.last = [limit](Context& ctx) {
      requests::RequestError e{413, common::Sprintf("request body too large: this route takes at most %d bytes", limit),
                               {}, nullptr};
      ctx.Error(e.ToError());
    };
    c.refused = true;
    head_.reset();
    body_.reset();
    spool_.reset();
    auto ctx = std::make_shared<Context>(std::move(pending_));
    RunChain(*ctx);
    Reply(ctx);
  }

  // Runs the engine's steps and `judge` on the head alone, in a request of their own;
  // when they answer (or drop the connection), that ends the request unread.
  bool RefusedByHead(const Handler& judge) {
    const Context::Impl& c = *pending_;
    auto head = std::make_unique<Context::Impl>();
    head->req = http::request<http::string_body>(head_->get().base());
    head->method = c.method;
    head->path = c.path;
    head->full_path = c.full_path;
    head->raw_query = c.raw_query;
    head->remote = c.remote;
    head->params = c.params;
    head->global = c.global;
    head->last = judge;
    auto ctx = std::make_shared<Context>(std::move(head));
    {
      HandlerRun run(*core_);
      if (!run.admitted()) {
        Shutdown();
        return true;
      }
      RunChain(*ctx);
    }
    if (!ctx->impl().written) return false;
    ctx->impl().refused = true;
    head_.reset();
    pending_.reset();
    Reply(ctx);
    return true;
  }

  void Dispatch() {
    auto ctx = std::make_shared<Context>(std::move(pending_));
    const Context::Impl& c = ctx->impl();
    const bool non_blocking = !c.route || c.route->options.non_blocking;
    if (non_blocking) {
      if (RunAdmitted(*ctx)) Finish(ctx, /*on_worker=*/false);
      return;
    }
    SharedWorkers().Submit([self = shared_from_this(), ctx] {
      if (self->RunAdmitted(*ctx)) self->Finish(ctx, /*on_worker=*/true);
    });
  }

  // Runs the steps unless the engine is closed; a closed engine's connections end
  // without a reply.
  bool RunAdmitted(Context& ctx) {
    HandlerRun run(*core_);
    if (!run.admitted()) {
      Shutdown();
      return false;
    }
    RunChain(ctx);
    return true;
  }

  void RunChain(Context& ctx) {
    try {
      ctx.Next();
    } catch (...) {
      // The engine's own recovery step normally catches first; this is the last guard so
      // that a failing handler never takes the server down.
      Report("handler", std::current_exception());
      if (!ctx.impl().written) ctx.Data(500, "", "");
    }
  }

  // After the steps: a stream or a WebSocket continues on a worker; any other reply is
  // written by the connection's thread, and a worker is free at once.
  void Finish(const std::shared_ptr<Context>& ctx, bool on_worker) {
    Context::Impl& c = ctx->impl();
    if (!c.dropped && (c.ws || c.stream)) {
      auto run = [self = shared_from_this(), ctx] {
        HandlerRun admitted(*self->core_);
        if (!admitted.admitted()) return self->Shutdown();
        Context::Impl& impl = ctx->impl();
        if (impl.ws) {
          self->RunWebSocket(impl);
        } else {
          self->RunStream(impl, impl.req.keep_alive());
        }
      };
      if (on_worker) {
        run();
      } else {
        SharedWorkers().Submit(std::move(run));
      }
      return;
    }
    if (on_worker) {
      net::post(stream_.get_executor(), [self = shared_from_this(), ctx] { self->Reply(ctx); });
    } else {
      Reply(ctx);
    }
  }

  // On the connection's thread.
  void Reply(const std::shared_ptr<Context>& ctx) {
    Context::Impl& c = ctx->impl();
    if (c.dropped) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
      return;
    }
    const bool keep_alive = c.req.keep_alive() && !c.refused;
    if (!c.file_path.empty()) {
      auto res = std::make_shared<http::response<http::file_body>>(static_cast<http::status>(c.status), c.req.version());
      beast::error_code open_ec;
      res->body().open(c.file_path.c_str(), beast::file_mode::scan, open_ec);
      if (!open_ec) {
        for (auto& [k, v] : c.headers) res->insert(k, v);
        res->keep_alive(keep_alive);
        res->prepare_payload();
        Send(std::move(res), keep_alive, c.refused);
        return;
      }
      auto missing = std::make_shared<http::response<http::string_body>>(http::status::not_found, c.req.version());
      missing->keep_alive(keep_alive);
      missing->prepare_payload();
      Send(std::move(missing), keep_alive, c.refused);
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(c.status), c.req.version());
    for (auto& [k, v] : c.headers) res->insert(k, v);
    res->body() = std::move(c.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    Send(std::move(res), keep_alive, c.refused);
  }

  template <typename Body>
  void Send(std::shared_ptr<http::response<Body>> res, bool keep_alive, bool linger) {
    stream_.expires_after(core_->IoTimeout());
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive, linger](beast::error_code ec, std::size_t) {
                        if (!ec && linger) return self->Linger();
                        if (ec || !keep_alive) return self->Shutdown();
                        self->DoRead();
                      });
  }

  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    linger_until_ = std::chrono::steady_clock::now() + kLinger;
    Drain();
  }
  void Drain() {
    const auto left = linger_until_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return Shutdown();
    // What is dropped needs no buffer of its own: every session of this thread reads into
    // the same one, and only this thread ever reads into it.
    thread_local std::array<char, kBodyReadSize> dropped;
    stream_.expires_after(left);
    stream_.async_read_some(net::buffer(dropped), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Shutdown();
      self->Drain();
    });
  }

  void Shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.close();
    });
  }

  std::string RemoteText() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
  }

  void RunStream(Context::Impl& impl, bool keep_alive);
  void RunWebSocket(Context::Impl& impl);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Engine::Core> core_;
  const std::string remote_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<http::request_parser<SpoolBody>> spool_;
  std::unique_ptr<Context::Impl> pending_;  // the request being read
  std::chrono::steady_clock::time_point linger_until_;
};

namespace {

class ChunkWriter : public StreamWriter {
 public:
  explicit ChunkWriter(Session& s) : s_(s) {}
  bool Write(std::string_view chunk) override {
    if (gone_) return false;
    if (chunk.empty()) return true;
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::string frame(size, static_cast<std::size_t>(n));
    frame.append(chunk).append("\r\n");
    if (s_.WriteRaw(frame)) gone_ = true;
    return !gone_;
  }
  bool ClientGone() const override { return gone_; }

 private:
  Session& s_;
  bool gone_ = false;
};

class SocketSession : public WebSocket {
 public:
  explicit SocketSession(websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}
  common::Result<std::string> Read() override {
    beast::flat_buffer buf;
    auto ec = WaitOn(ws_.get_executor(), [&](auto&& done) { ws_.async_read(buf, std::forward<decltype(done)>(done)); });
    if (ec) return common::Fail(kClientGone, "websocket closed: " + ec.message());
    // Every peer of ours speaks JSON in text messages; binary data is no message of ours.
    if (!ws_.got_text()) return common::Fail(kEngineError, "websocket: a binary message");
    return beast::buffers_to_string(buf.data());
  }
  common::Status WriteText(std::string_view text) override {
    std::lock_guard lock(write_mu_);
    auto ec = WaitOn(ws_.get_executor(), [&](auto&& done) {
      ws_.text(true);
      ws_.async_write(net::buffer(text.data(), text.size()), std::forward<decltype(done)>(done));
    });
    if (ec) return common::Fail(kClientGone, "websocket closed: " + ec.message());
    return common::Ok();
  }
  void Close() override {
    std::lock_guard lock(write_mu_);
    std::promise<void> done;
    net::post(ws_.get_executor(), [&] {
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); });
    });
    done.get_future().wait();
  }

 private:
  websocket::stream<beast::tcp_stream>& ws_;
  std::mutex write_mu_;
};

}  // namespace

void Session::RunStream(Context::Impl& c, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(c.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(c.status))) + "\r\n";
  for (auto& [k, v] : c.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  ChunkWriter writer(*this);
  bool ok = !WriteRaw(head);
  if (ok) {
    const std::uint64_t cut = core_->AddCut([self = weak_from_this()] {
      if (auto session = self.lock()) {
        net::post(session->stream_.get_executor(), [session] {
          beast::error_code ignored;
          session->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
      }
    });
    try {
      c.stream(writer);
    } catch (...) {
      Report("stream", std::current_exception());
      ok = false;  // the reply is cut short: the client must not take it as complete
    }
    core_->RemoveCut(cut);
  }
  ok = ok && !writer.ClientGone() && !WriteRaw("0\r\n\r\n");
  if (!ok || !keep_alive) {
    Shutdown();
    return;
  }
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void Session::RunWebSocket(Context::Impl& c) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream_));
  // The connection's request time-out would still be armed from the upgrade request and
  // end the session that long after it, however busy: the stream's own time-outs below
  // (handshake, idle with pings) take over.
  beast::get_lowest_layer(ws).expires_never();
  // A peer that answers no ping within a minute is gone (a ping goes out after half a
  // minute of silence), and no message may be larger than 1 MiB: a touchscreen that
  // lost power must not hold its session, nor a peer the memory of a board.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = kWebSocketIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kWebSocketMessageMax);
  auto ec = WaitOn(ws.get_executor(), [&](auto&& done) {
    ws.async_accept(c.req, [done = std::forward<decltype(done)>(done)](beast::error_code e) mutable { done(e, 0); });
  });
  if (ec) return;
  SocketSession session(ws);
  // The cut only posts: whatever it posts runs on the stream's thread before the close
  // posted below, so before `ws` goes.
  const std::uint64_t cut = core_->AddCut([&ws] {
    net::post(ws.get_executor(), [&ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  });
  try {
    c.ws(session);
  } catch (...) {
    Report("websocket session", std::current_exception());
  }
  core_->RemoveCut(cut);
  // Close and drop the stream on its own executor, so no handler of it is still pending.
  std::promise<void> closed;
  net::post(ws.get_executor(), [&] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// ---------------------------------------------------------------------------------------
// Context

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

const std::string& Context::Method() const { return impl_->method; }
const std::string& Context::Path() const { return impl_->path; }
const std::string& Context::FullPath() const { return impl_->full_path; }
std::string Context::Header(std::string_view name) const {
  auto it = impl_->req.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->req.end()) return "";
  return std::string(it->value());
}
const std::string& Context::Body() const { return impl_->req.body(); }
common::Result<std::string> Context::BodyFile() const {
  const auto& spool = impl_->spool;
  if (!spool || !spool->raw) return common::Fail(kBindError, "the request has no body received into a file");
  if (spool->failure) return common::Fail(*spool->failure);
  return spool->raw->Path();
}
common::Result<MultipartForm> Context::ParseMultipart() const {
  if (const auto& spool = impl_->spool) {
    if (spool->failure) return common::Fail(*spool->failure);
    if (!spool->multipart) return common::Fail(kBindError, "request is not multipart/form-data");
    return spool->multipart->Form();
  }
  return ParseMultipartBody(Header("Content-Type"), Body());
}

common::Result<MultipartForm> ParseMultipartBody(std::string_view content_type, std::string_view body) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return common::Fail(boundary.error());
  MultipartReader reader(*boundary, "");
  reader.Feed(body);
  if (auto st = reader.Finish(); !st) return common::Fail(st.error());
  return reader.Form();
}
const std::string& Context::RemoteAddr() const { return impl_->remote; }
std::string Context::Param(std::string_view name) const {
  auto it = impl_->params.find(std::string(name));
  return it == impl_->params.end() ? "" : it->second;
}
std::optional<std::string> Context::Query(std::string_view name) const {
  std::string_view q = impl_->raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

void Context::Set(const std::string& key, std::any value) { impl_->values[key] = std::move(value); }
const std::any* Context::Get(const std::string& key) const {
  auto it = impl_->values.find(key);
  return it == impl_->values.end() ? nullptr : &it->second;
}
bool Context::GetBool(const std::string& key) const {
  const std::any* v = Get(key);
  if (v == nullptr) return false;
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

void Context::Next() {
  ++impl_->index;
  while (!impl_->aborted) {
    // The chains are held by the request, so a step outlives its own call.
    const Handler* h = impl_->Step(impl_->index - 1);
    if (h == nullptr) break;
    (*h)(*this);
    ++impl_->index;
  }
}
void Context::Abort() { impl_->aborted = true; }
bool Context::IsAborted() const { return impl_->aborted; }

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : impl_->headers) {
    if (beast::iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  impl_->headers.emplace_back(std::move(name), std::move(value));
}
void Context::Data(int status, std::string content_type, std::string body) {
  impl_->written = true;
  impl_->status = status;
  if (!content_type.empty()) SetHeader("Content-Type", std::move(content_type));
  impl_->body = std::move(body);
  impl_->file_path.clear();
  impl_->stream = nullptr;
}
void Context::String(int status, std::string text) { Data(status, "text/plain; charset=utf-8", std::move(text)); }
void Context::JSON(int status, const common::Json& value) {
  auto text = common::JsonMarshal(value);
  if (!text) {
    Error(text.error());
    return;
  }
  Data(status, "application/json; charset=utf-8", std::move(*text));
}
void Context::Status(int status) { Data(status, "", ""); }
void Context::Error(const common::Error& err) {
  auto reply = requests::RaiseError(err);
  Data(reply.status, reply.content_type, std::move(reply.body));
}
common::Status Context::File(const std::string& path, std::string content_type) {
  if (::access(path.c_str(), R_OK) != 0) {
    return common::Fail(common::Errorf(kEngineError, "cannot open %s", path));
  }
  Data(200, content_type.empty() ? MimeType(path) : std::move(content_type), "");
  impl_->file_path = path;
  return common::Ok();
}
void Context::Stream(int status, std::string content_type, std::function<void(StreamWriter&)> producer) {
  Data(status, std::move(content_type), "");
  impl_->stream = std::move(producer);
}
void Context::CloseWithoutReply() {
  Data(200, "", "");
  impl_->ws = nullptr;
  impl_->dropped = true;
}
bool Context::IsWebSocketUpgrade() const { return websocket::is_upgrade(impl_->req); }
void Context::UpgradeWebSocket(std::function<void(WebSocket&)> session) {
  impl_->written = true;
  impl_->ws = std::move(session);
}
bool Context::Written() const { return impl_->written; }
int Context::StatusCode() const { return impl_->status; }

std::optional<common::Json> Context::BindJSONOrReply(const std::vector<FieldRule>& rules) {
  auto body = BindJSON(rules);
  if (!body) {
    requests::RequestError e{400, body.error().Message(), {}, nullptr};
    Error(e.ToError());
    return std::nullopt;
  }
  return std::move(*body);
}

// ---------------------------------------------------------------------------------------
// Routes and serving

RouteGroup::RouteGroup(Engine* engine, std::string prefix, std::vector<Handler> steps, Recorder recorder)
    : engine_(engine), prefix_(std::move(prefix)), steps_(std::move(steps)), recorder_(std::move(recorder)) {}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Handler> steps) const {
  std::vector<Handler> all = steps_;
  all.insert(all.end(), steps.begin(), steps.end());
  std::string p = prefix_;
  if (!prefix.empty() && prefix.front() != '/') p += "/";
  p += prefix;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return RouteGroup(engine_, p, std::move(all), recorder_);
}

void RouteGroup::Use(Handler step) { steps_.push_back(std::move(step)); }

void RouteGroup::Handle(std::string method, std::string_view path, Handler handler, common::Json doc,
                        RouteOptions options) {
  std::string full = prefix_;
  if (path.empty() || path.front() != '/') full += "/";
  full += path;
  if (full.size() > 1 && full.find("//") != std::string::npos) {
    std::string cleaned;
    for (char ch : full) {
      if (ch == '/' && !cleaned.empty() && cleaned.back() == '/') continue;
      cleaned.push_back(ch);
    }
    full = cleaned;
  }
  std::vector<Handler> chain = steps_;
  chain.push_back(std::move(handler));
  if (recorder_) recorder_(method, full, doc);
  engine_->AddRoute(std::move(method), std::move(full), std::move(chain), std::move(options));
}

Engine::Engine() : core_(std::make_shared<Core>()) {}

Engine::~Engine() { Close(); }

void Engine::Use(Handler step) {
  std::unique_lock lock(core_->mu);
  // Requests under way keep the chain they started with.
  auto global = std::make_shared<std::vector<Handler>>(*core_->global);
  global->push_back(std::move(step));
  core_->global = std::move(global);
}

RouteGroup Engine::Routes() { return RouteGroup(this, "", {}, nullptr); }

void Engine::AddRoute(std::string method, std::string pattern, std::vector<Handler> chain, RouteOptions options) {
  auto r = std::make_shared<const Route>(
      Route{std::move(method), pattern, SplitPath(pattern), std::move(chain), std::move(options)});
  std::unique_lock lock(core_->mu);
  for (auto& existing : core_->routes) {
    if (existing->method == r->method && existing->pattern == r->pattern) {
      existing = std::move(r);
      return;
    }
  }
  core_->routes.push_back(std::move(r));
}

namespace {

void Accept(std::shared_ptr<Engine::Core> core) {
  tcp::acceptor* acc = core->acceptor.get();
  // Each new connection goes to the next I/O thread and stays there.
  acc->async_accept(Io().Next(), [core](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !core->acceptor || !core->acceptor->is_open()) return;
    // Accepted sockets are inheritable too (accept without SOCK_CLOEXEC).
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) std::make_shared<Session>(std::move(socket), core)->Start();
    Accept(core);
  });
}

}  // namespace

common::Status Engine::Serve(std::string_view address) {
  auto [host, port_text] = SplitHostPort(address);
  int port = 0;
  try {
    port = std::stoi(port_text);
  } catch (const std::exception&) {
    return common::Fail(common::Errorf(kEngineError, "listen %s: bad port", std::string(address)));
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    beast::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec) return common::Fail(common::Errorf(kEngineError, "listen %s: %s", std::string(address), ec.message()));
    candidates.emplace_back(addr, port);
  }
  std::string last_error;
  for (const auto& ep : candidates) {
    auto acc = std::make_unique<tcp::acceptor>(Io().Next());
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
    // Asio opens its sockets inheritable; a child started later must not hold the port.
    if (!ec && ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, beast::system_category());
    if (!ec && ep.address().is_v6()) acc->set_option(net::ip::v6_only(false), ec);
    if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    core_->port = acc->local_endpoint().port();
    core_->acceptor = std::move(acc);
    Accept(core_);
    return common::Ok();
  }
  return common::Fail(common::Errorf(kEngineError, "listen %s: %s", std::string(address), last_error));
}

int Engine::Port() const { return core_->port; }
void Engine::SetIoTimeout(std::chrono::milliseconds timeout) { core_->io_timeout_ms = timeout.count(); }

void Engine::Close() {
  if (!core_->acceptor) return;
  std::promise<void> done;
  net::post(core_->acceptor->get_executor(), [core = core_, &done] {
    beast::error_code ignored;
    if (core->acceptor) core->acceptor->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
  core_->CloseAndWait();
}

void Engine::SetCloseWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(core_->run_mu);
  core_->close_wait = wait;
}

void RunOnWorker(std::function<void()> task) { SharedWorkers().Submit(std::move(task)); }

}  // namespace varnod::webengine
