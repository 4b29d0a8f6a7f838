/*
 * Talks to the services module over a websocket, for forms and interactions, and over plain HTTP
 * requests. BeastStream offers blocking calls over asynchronous operations: Dial connects on the
 * caller's thread and then starts the I/O thread, and later calls post their work there and,
 * except for Abort, wait for it. ServicesApiClient holds the module's port, which Resolve must set
 * before the other calls can reach the module.
 */
#include "common/sync.h"
#include "server/modules/services/api_client/services_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "server/core/fileutil/misc.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/blocking_calls.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::services {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The connection's operations all run on one I/O thread of its own, which makes them
// one strand: a Beast stream allows one read and one write at a time but is not safe
// for calls from two threads, and the touchscreen reads in one task while it answers
// in another.
class BeastStream final : public ServicesStream {
 public:
  BeastStream() : ws_(ioc_) {}
  // Nothing leaves it: the I/O thread is ended in any case, never left running on a
  // stream that is gone. (It is never called on that thread, so the join cannot fail.)
  // The loop is stopped, not left to run dry: the stream's idle timer would keep it
  // running, and the join waiting, until the timer's next expiry.
  ~BeastStream() override {
    // Without a successful Dial there is no I/O thread, and nothing to stop or join.
    if (!io_.joinable()) return;
    try {
      // The close is posted because the socket may be in use on the I/O thread, and only that
      // thread may touch it.
      net::post(ioc_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        ioc_.stop();
      });
    } catch (...) {
      ioc_.stop();  // no memory for the close: the socket closes with the stream
    }
    work_.reset();
    io_.join();
  }

  common::Status Dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                      const std::optional<std::string>& origin, std::chrono::milliseconds idle) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    // The name lookup runs before the first timer is set. Connect and handshake then each get the
    // full `timeout`: with 5 s, the two together may take up to 10 s.
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return common::Fail(kStreamError, "dial " + host + ": " + ec.message());
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(timeout);
    lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    // No I/O thread exists yet, so the caller's thread runs the loop until the connect has ended.
    // run() leaves the context stopped, and without restart() the next run() would return at once.
    ioc_.run();
    ioc_.restart();
    if (ec) return common::Fail(kStreamError, "dial " + host + ": " + ec.message());
    // `origin` is captured by value because the stream keeps the decorator. Without a value, no
    // Origin header is set.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    websocket::response_type response;
    lowest.expires_after(timeout);
    ws_.async_handshake(response, host + ":" + std::to_string(port), "/ws", [&](beast::error_code e) { ec = e; });
    ioc_.run();
    ioc_.restart();
    // From here the websocket layer keeps its own timeouts; a timer left on the TCP stream would
    // cut the connection in the middle of later use.
    lowest.expires_never();
    if (!ec) {
      websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
      timeouts.idle_timeout = idle;
      // Pings draw answers from a quiet but living peer, so the idle timeout ends only connections
      // whose peer no longer responds.
      timeouts.keep_alive_pings = true;
      ws_.set_option(timeouts);
    }
    if (ec) {
      std::string text = "websocket handshake: " + ec.message();
      // When the server answers but refuses the upgrade, its status is added to the text, for
      // example " (status 403)".
      if (response.result_int() != 0) text += " (status " + std::to_string(response.result_int()) + ")";
      return common::Fail(kStreamError, text);
    }
    // The guard must exist before the thread starts: with no operation pending, run() would return
    // at once, and later calls would wait for a completion that never comes.
    work_.emplace(net::make_work_guard(ioc_));
    io_ = common::StartThread("services-io", [this] { ioc_.run(); });
    return common::Ok();
  }

  common::Result<std::string> Read() override {
    beast::flat_buffer buf;
    // Takes no lock, so a waiting read does not hold up a write from another thread. The buffer
    // may be a local because the call returns only after the read has completed.
    const beast::error_code ec = onIoThread([&](auto done) { ws_.async_read(buf, std::move(done)); });
    if (ec) return common::Fail(kStreamError, "websocket read: " + ec.message());
    return beast::buffers_to_string(buf.data());
  }
  common::Status WriteText(std::string_view text) override { return write(text, true); }
  common::Status WriteBinary(std::string_view bytes) override { return write(bytes, false); }
  void Close() override {
    // The close sends a frame of its own, so it waits its turn with the writes. Its result is
    // dropped; the lambda only fits the one-argument handler to `done`.
    std::lock_guard lock(write_mu_);
    (void)onIoThread([&](auto done) {
      ws_.async_close(websocket::close_code::normal,
                      [done = std::move(done)](beast::error_code e) mutable { done(e, 0); });
    });
  }
  void Abort() override {
    // Neither takes the lock nor waits, so it also works while a read or write is stuck: the
    // shutdown makes that operation end with an error, which releases its caller.
    net::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

 private:
  // Starts an operation on the I/O thread and waits for its completion.
  template <typename Start>
  beast::error_code onIoThread(Start start) {
    // Must not be called on the I/O thread, which would then wait for itself. The references to
    // `result` and `start` stay valid because the caller blocks until `done` has run; `start` must
    // therefore see to it that `done` is called exactly once.
    std::promise<beast::error_code> result;
    auto done = [&result](beast::error_code e, std::size_t) { result.set_value(e); };
    net::post(ioc_, [&start, done]() mutable { start(std::move(done)); });
    return result.get_future().get();
  }

  common::Status write(std::string_view data, bool text) {
    std::lock_guard lock(write_mu_);
    const beast::error_code ec = onIoThread([&](auto done) {
      // The text or binary mode is a setting of the stream, not of the single write, so both go in
      // one posted step under the lock. `data` is not copied; the blocked caller keeps it alive.
      ws_.text(text);
      ws_.async_write(net::buffer(data.data(), data.size()), std::move(done));
    });
    if (ec) return common::Fail(kStreamError, "websocket write: " + ec.message());
    return common::Ok();
  }

  // Declared before `ws_` and `work_`, which use it: members are destroyed in reverse order, so it
  // outlives them.
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread io_;
  std::mutex write_mu_;  // one write (or the close) at a time
};

}  // namespace

// Waits for one message and decodes it. A decoding exception becomes an error and leaves the
// connection open, so the next call can read the next message.
common::Result<FullFormWithProgress> ServicesStream::ReadForm() {
  auto text = TRY(Read());
  auto j = TRY(common::JsonParse(text));
  try {
    return j.get<FullFormWithProgress>();
  } catch (const std::exception& e) {
    return common::Fail(kStreamError, std::string("invalid form: ") + e.what());
  }
}

// Success means that the message was written; no answer is read here, unlike the client's method
// of the same name, which returns the form.
common::Status ServicesStream::SendInteraction(const std::string& id, std::int32_t change_id) {
  return WriteText(common::Json(services::SendInteraction{id, change_id}).dump());
}

common::Result<std::unique_ptr<ServicesStream>> DialServicesStream(const std::string& host, int port,
                                                                   std::chrono::milliseconds timeout,
                                                                   const std::optional<std::string>& origin,
                                                                   std::chrono::milliseconds idle) {
  requests::CheckBlockingCall("form stream dial");
  auto stream = std::make_unique<BeastStream>();
  // On failure the new stream is destroyed here; as its I/O thread was not started, its destructor
  // has nothing to wait for.
  RETURN_IF_ERROR(stream->Dial(host, port, timeout, origin, idle));
  return std::unique_ptr<ServicesStream>(std::move(stream));
}

void ServicesApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

common::Result<std::unique_ptr<ServicesStream>> ServicesApiClient::ConnectWebSocket(
    std::chrono::milliseconds handshake_timeout) const {
  // Port 0 stands for "not resolved" and is refused before a connection is tried.
  if (port == 0) return common::Fail(kStreamError, kPortNotResolved);
  return DialServicesStream(requests::ServerHost(), port, handshake_timeout);
}

common::Result<ServicesList> ServicesApiClient::ListAllServices() const {
  ServicesList list;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/list", "GET", std::nullopt, nullptr, &list));
  return list;
}

common::Result<FullForm> ServicesApiClient::StartService(const std::string& group, std::int32_t index) const {
  FullForm form;
  const std::optional<common::Json> body = common::Json(services::StartService{group, index});
  RETURN_IF_ERROR(requests::GenericRequest(port, "/start", "POST", body, nullptr, &form));
  return form;
}

common::Result<FullForm> ServicesApiClient::StartServiceBySpecialID(const std::string& id) const {
  FullForm form;
  const std::optional<common::Json> body = common::Json(services::StartServiceBySpecialID{id});
  RETURN_IF_ERROR(requests::GenericRequest(port, "/start/by-id", "POST", body, nullptr, &form));
  return form;
}

common::Result<FullForm> ServicesApiClient::SendInteraction(const std::string& id, std::int32_t change_id) const {
  FullForm form;
  const std::optional<common::Json> body = common::Json(services::SendInteraction{id, change_id});
  RETURN_IF_ERROR(requests::GenericRequest(port, "/interact", "POST", body, nullptr, &form));
  return form;
}

common::Result<FullForm> ServicesApiClient::GetFullForm() const {
  FullForm form;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/full_form", "GET", std::nullopt, nullptr, &form));
  return form;
}

common::Result<std::int64_t> ServicesApiClient::GetCurrentChangeId() const {
  common::Json j;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/current_change_id", "GET", std::nullopt, nullptr, &j));
  // An answer without a whole-number id gives 0, not an error: {"id": 12} returns 12, {"id": "12"}
  // returns 0.
  if (auto id = j.find("id"); j.is_object() && id != j.end() && id->is_number_integer()) return id->get<std::int64_t>();
  return 0;
}

common::Result<ProgressTracker> ServicesApiClient::GetProgress() const {
  common::Json j;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/progress", "GET", std::nullopt, nullptr, &j));
  ProgressTracker p;
  // Only a failed request is an error. An answer that is no object gives a default tracker, and a
  // decoding exception is swallowed, so callers cannot tell these from real progress by the result
  // alone.
  if (j.is_object()) {
    try {
      j.get_to(p);
    } catch (const std::exception&) {
    }
  }
  return p;
}

common::Result<std::uint8_t> ServicesApiClient::GetStatus() const {
  fileutil::ModuleStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &status));
  return status.Status;
}

}  // namespace varnod::modules::services
