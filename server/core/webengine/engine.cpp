#include "server/core/webengine/engine.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

#include "common/format.h"
#include "common/stacktrace.h"
#include "common/sync.h"
#include "server/core/requests/request_error.h"

namespace varnod::webengine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Two I/O threads: they never block, so more would only cost memory on the printer.
constexpr int kIoThreads = 2;
// Workers kept after a burst; the rest end after kWorkerIdle without work.
constexpr std::size_t kIdleWorkersKept = 2;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// A keep-alive connection is closed after this long without a request, and a write to
// a client that stopped reading fails after it.
constexpr auto kIoTimeout = std::chrono::seconds(60);

net::io_context& SharedIo() {
  static net::io_context* io = [] {
    auto* ctx = new net::io_context(kIoThreads);
    static auto guard = net::make_work_guard(*ctx);
    for (int i = 0; i < kIoThreads; ++i) {
      common::StartThread("web-io", [ctx] { ctx->run(); }).detach();
    }
    return ctx;
  }();
  return *io;
}

class WorkerPool {
 public:
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    // A woken worker counts as idle until it runs, so compare with the queue: every
    // queued task needs a worker of its own, or a blocked handler could starve it.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    common::StartThread("web-worker", [this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, kWorkerIdle, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woke && workers_ > kIdleWorkersKept) {
        --workers_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
};

WorkerPool& Workers() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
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

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  std::vector<Handler> chain;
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
  EngineOptions options;
  mutable std::shared_mutex mu;
  std::vector<Handler> global;
  std::vector<Route> routes;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<int> port{0};

  // The matched route's chain (global steps first) and its parameters.
  void Match(const std::string& method, const std::string& path, std::vector<Handler>& chain,
             std::map<std::string, std::string>& params, std::string& full_path) const {
    std::shared_lock lock(mu);
    chain = global;
    const auto parts = SplitPath(path);
    const Route* best = nullptr;
    std::vector<int> best_rank;
    std::map<std::string, std::string> best_params;
    for (const Route& r : routes) {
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
        best = &r;
        best_rank = std::move(rank);
        best_params = std::move(p);
      }
    }
    if (best == nullptr) {
      chain.push_back([](Context& c) { c.Data(404, "text/plain", "404 page not found"); });
      return;
    }
    chain.insert(chain.end(), best->chain.begin(), best->chain.end());
    params = std::move(best_params);
    full_path = best->pattern;
  }
};

class Session;

struct Context::Impl {
  std::shared_ptr<Session> session;
  http::request<http::string_body> req;
  std::string method;
  std::string path;
  std::string full_path;
  std::string raw_query;
  std::string remote;
  std::map<std::string, std::string> params;
  std::map<std::string, std::any> values;
  std::vector<Handler> chain;
  std::size_t index = 0;
  bool aborted = false;

  // The reply.
  bool written = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string file_path;
  std::function<void(StreamWriter&)> stream;
  std::function<void(WebSocket&)> ws;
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

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Engine::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

  void Start() { net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); }); }

  beast::tcp_stream& stream() { return stream_; }

  // Writes from a worker thread, waiting for the I/O thread to finish it.
  template <typename Message>
  beast::error_code WriteMessage(Message& msg) {
    return WaitOn(stream_.get_executor(), [&](auto&& done) {
      stream_.expires_after(kIoTimeout);
      http::async_write(stream_, msg, std::forward<decltype(done)>(done));
    });
  }
  beast::error_code WriteRaw(std::string_view bytes) {
    return WaitOn(stream_.get_executor(), [&](auto&& done) {
      stream_.expires_after(kIoTimeout);
      net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), std::forward<decltype(done)>(done));
    });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(core_->options.body_limit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(kIoTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // Answer instead of dropping the connection, so the client learns why.
      auto self = shared_from_this();
      RunOnWorker([self] {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "text/plain");
        res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
        res.set(http::field::pragma, "no-cache");
        res.set(http::field::expires, "0");
        res.set(http::field::connection, "close");
        res.body() = "request body too large";
        res.prepare_payload();
        self->WriteMessage(res);
        self->Shutdown();
      });
      return;
    }
    if (ec) {
      Shutdown();
      return;
    }
    stream_.expires_never();
    RunOnWorker([self = shared_from_this()] { self->Handle(); });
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

  void Handle();
  void RunStream(Context::Impl& impl, bool keep_alive);
  void RunWebSocket(Context::Impl& impl);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Engine::Core> core_;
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

void Session::Handle() {
  auto impl = std::make_unique<Context::Impl>();
  impl->session = shared_from_this();
  impl->req = parser_->release();
  impl->method = std::string(impl->req.method_string());
  std::string_view target(impl->req.target().data(), impl->req.target().size());
  auto q = target.find('?');
  impl->path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) impl->raw_query = std::string(target.substr(q + 1));
  impl->remote = RemoteText();
  core_->Match(impl->method, impl->path, impl->chain, impl->params, impl->full_path);
  const bool keep_alive = impl->req.keep_alive();

  Context ctx(std::move(impl));
  Context::Impl& c = ctx.impl();
  try {
    ctx.Next();
  } catch (...) {
    // The engine's own recovery step normally catches first; this is the last guard so
    // that a failing handler never takes the server down.
    auto err = common::ErrorFromException(std::current_exception());
    std::string report = "[Recovery] handler failed: " + err.Message() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
    if (!c.written) ctx.Data(500, "", "");
  }

  if (c.ws) {
    RunWebSocket(c);
    return;
  }
  if (c.stream) {
    RunStream(c, keep_alive);
    return;
  }

  beast::error_code ec;
  if (!c.file_path.empty()) {
    http::response<http::file_body> res{static_cast<http::status>(c.status), c.req.version()};
    beast::error_code open_ec;
    res.body().open(c.file_path.c_str(), beast::file_mode::scan, open_ec);
    if (!open_ec) {
      for (auto& [k, v] : c.headers) res.insert(k, v);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      ec = WriteMessage(res);
    } else {
      http::response<http::string_body> err{http::status::not_found, c.req.version()};
      err.keep_alive(keep_alive);
      err.prepare_payload();
      ec = WriteMessage(err);
    }
  } else {
    http::response<http::string_body> res{static_cast<http::status>(c.status), c.req.version()};
    for (auto& [k, v] : c.headers) res.insert(k, v);
    res.body() = std::move(c.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    ec = WriteMessage(res);
  }
  if (ec || !keep_alive) {
    Shutdown();
    return;
  }
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void Session::RunStream(Context::Impl& c, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(c.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(c.status))) + "\r\n";
  for (auto& [k, v] : c.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  ChunkWriter writer(*this);
  bool ok = !WriteRaw(head);
  if (ok) {
    try {
      c.stream(writer);
    } catch (...) {
      auto err = common::ErrorFromException(std::current_exception());
      std::string report = "[Recovery] stream failed: " + err.Message() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
      ok = false;  // the reply is cut short: the client must not take it as complete
    }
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
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto ec = WaitOn(ws.get_executor(), [&](auto&& done) {
    ws.async_accept(c.req, [done = std::forward<decltype(done)>(done)](beast::error_code e) mutable { done(e, 0); });
  });
  if (ec) return;
  SocketSession session(ws);
  try {
    c.ws(session);
  } catch (...) {
    auto err = common::ErrorFromException(std::current_exception());
    std::string report = "[Recovery] websocket session failed: " + err.Message() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  }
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
  while (!impl_->aborted && impl_->index <= impl_->chain.size()) {
    // Take a copy: a step may not outlive its own std::function while it runs.
    Handler h = impl_->chain[impl_->index - 1];
    h(*this);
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

void RouteGroup::Handle(std::string method, std::string_view path, Handler handler, common::Json doc) {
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
  engine_->AddRoute(std::move(method), std::move(full), std::move(chain));
}

Engine::Engine(EngineOptions options) : core_(std::make_shared<Core>()) { core_->options = options; }

Engine::~Engine() { Close(); }

void Engine::Use(Handler step) {
  std::unique_lock lock(core_->mu);
  core_->global.push_back(std::move(step));
}

RouteGroup Engine::Routes() { return RouteGroup(this, "", {}, nullptr); }

void Engine::AddRoute(std::string method, std::string pattern, std::vector<Handler> chain) {
  std::unique_lock lock(core_->mu);
  Route r{std::move(method), pattern, SplitPath(pattern), std::move(chain)};
  for (Route& existing : core_->routes) {
    if (existing.method == r.method && existing.pattern == r.pattern) {
      existing = std::move(r);
      return;
    }
  }
  core_->routes.push_back(std::move(r));
}

namespace {

void Accept(std::shared_ptr<Engine::Core> core) {
  tcp::acceptor* acc = core->acceptor.get();
  acc->async_accept(net::make_strand(SharedIo()), [core](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !core->acceptor || !core->acceptor->is_open()) return;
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
    auto acc = std::make_unique<tcp::acceptor>(net::make_strand(SharedIo()));
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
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

void Engine::Close() {
  if (!core_->acceptor) return;
  std::promise<void> done;
  net::post(core_->acceptor->get_executor(), [core = core_, &done] {
    beast::error_code ignored;
    if (core->acceptor) core->acceptor->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

void RunOnWorker(std::function<void()> task) { Workers().Submit(std::move(task)); }

}  // namespace varnod::webengine
