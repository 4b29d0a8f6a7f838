/*
 * Turns frames from the API socket into requests, runs the handler registered for each request's
 * method and sends back the result or the error. A frame arrives on its connection's reader thread
 * in HandleFrame, becomes a WebRequest, and ProcessRequest looks up the handler, runs it and calls
 * ReplyNow. Handlers that need the reactor are wrapped by RegisterReactorEndpoint, which makes the
 * reader thread wait in CallOnReactor while the reactor does the work. The endpoint, mux and
 * remote method tables share the lock mu_, which is released before a handler runs or a message is
 * sent. AddEarlyPrinterObjects builds all this for one printer and must see no start error before
 * it adds the object.
 */
#include "motionhost/internal/webhooks/webhooks.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/webhooks/gcode_api.h"
#include "motionhost/internal/webhooks/query.h"
#include "motionhost/internal/webhooks/reader_thread.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::webhooks {
namespace {

// Shared by GetCallback and HandleMux, so that a path without a handler reads the same from both.
constexpr std::string_view kNoCallback = "webhooks: No registered callback for path '%s'";
constexpr std::string_view kPathRegistered = "Path already registered to an endpoint";

// The program directory that `info` reports: two levels above this source file's
// directory as recorded at build time, else the working directory at start.
const std::string& ZeltorPath() {
  // Worked out once, on the first call. WebHooks::New makes that call early, so a later change of
  // the working directory does not alter the answer.
  static const std::string path = [] {
    std::filesystem::path src(__FILE__);
    // Three parent steps drop the file name and two directories:
    // /src/motionhost/internal/webhooks/webhooks.cpp gives /src/motionhost. __FILE__ is relative
    // when the compiler was given a relative path, and then the working directory is used.
    if (src.is_absolute()) return src.parent_path().parent_path().parent_path().lexically_normal().string();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The error_code overload does not throw for a directory that cannot be read; the path is then
    // reported as empty.
    return ec ? std::string() : cwd.lexically_normal().string();
  }();
  return path;
}

std::string HostName() {
  // A truncated name may come back without its terminator. The zeroed buffer and the size less one
  // keep the last byte zero in any case.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A missing argument gives null, so `info` still carries the key.
value::Value StartArg(const printer::Printer& printer, std::string_view name) {
  const value::Value* v = printer.GetStartArgs().Find(name);
  return v != nullptr ? *v : value::Value();
}

// Turns an exception thrown by `work` into a failed result. CallOnReactor depends on this: an
// exception escaping the reactor callback would leave the waiting thread without a result.
common::Result<value::Value> Guarded(const std::function<common::Result<value::Value>()>& work) {
  try {
    return work();
  } catch (...) {
    return common::Fail(common::ErrorFromException(std::current_exception()));
  }
}

// The first error in the chain of kind `kind`.
const common::Error* FindKind(const common::Error& err, const common::ErrorKind& kind) {
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Kinds are compared by address, not by name, so an error matches when it was made with the
    // very same kind object. The walk starts at the outermost error.
    if (&e->Kind() == &kind) return e;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

printer::Classification Classify(const value::Value& v) {
  // An installed classifier decides everything. Without one the id is 0 and the argument list has
  // one entry: null for a null value, else the text.
  if (printer::ClassifyErrorFn) return printer::ClassifyErrorFn(v);
  if (v.IsNull()) return {value::Value(0), value::List{value::Value()}};
  std::string text = v.IsError() ? v.AsError().Message() : PlainText(v);
  return {value::Value(0), value::List{value::Value(text)}};
}

printer::Classification WebRequestErrorDetail::Classification() const {
  // The source is preferred to the message because it may still hold the format and values that a
  // classifier works from; the message is finished text.
  if (source_) return Classify(value::Value(*source_));
  return Classify(value::Value(message_));
}

// Builds the object that SetError stores and Finish places under "error" in the reply.
value::Value WebRequestErrorDetail::ToDict() const {
  printer::Classification c = Classification();
  return value::Map{{"error", "WebRequestError"},
                    {"message", message_},
                    {"classified_error", c.id},
                    {"arguments", value::Value(c.arguments)}};
}

// The attached detail is what SetError and ProcessRequest look for. The message is copied into the
// error first and moved into the detail afterwards; the other order would leave the error with an
// emptied text.
common::Error NewWebRequestError(std::string message, std::optional<common::Error> source) {
  common::Error err(kWebRequestError, message);
  return err.WithDetail(std::make_shared<WebRequestErrorDetail>(std::move(message), std::move(source)));
}

common::Error WebRequestErrorArgs(std::string_view format, std::span<const common::FmtArg> args) {
  // The plain error keeps the format and values, so the classifier can name it.
  common::Error origin = common::ErrorfArgs(kWebRequestError, format, args);
  // Passing `origin` as the source makes Classification() use it instead of the formatted message.
  return origin.WithDetail(std::make_shared<WebRequestErrorDetail>(origin.Message(), origin));
}

// ---------------------------------------------------------------------------
// WebRequest

common::Result<WebRequest> WebRequest::New(std::shared_ptr<ClientConnection> conn, std::string_view frame) {
  value::Value v = TRY(DecodeJson(frame));
  if (!v.IsMap()) return common::Fail(common::Error(kJsonDecodeError, "Not a top-level dictionary"));
  // The decoded document is this request's alone: its parameters (a batch's script) are
  // moved into the request, not copied.
  value::Map m = std::move(v).TakeMap();
  // Points into `m`, which must therefore outlive its use below. Taking the map out of "params"
  // leaves this entry untouched.
  const value::Value* method = m.Find("method");
  if (method == nullptr || !method->IsText()) return common::Fail(common::Error(kJsonDecodeError, "Invalid request type"));
  value::Map params;
  if (value::Value* p = m.FindMutable("params")) {
    // A request without "params" gets an empty map, but one that has the key must hold an object
    // there: "params": null is refused.
    if (!p->IsMap()) return common::Fail(common::Error(kJsonDecodeError, "Invalid request type"));
    params = std::move(*p).TakeMap();
  }
  // A missing id is stored as null, exactly like an explicit null id, and Finish then produces no
  // reply.
  const value::Value* id = m.Find("id");
  return WebRequest(std::move(conn), id != nullptr ? *id : value::Value(), method->AsText(), std::move(params));
}

// Returns a borrowed pointer, into the parameters or into `def`, so the caller must keep `def`
// alive while using it. The getters below pass their own parameter and copy the value out before
// returning. A parameter sent as null counts as found and does not fall back to the default.
common::Result<const value::Value*> WebRequest::Lookup(const std::string& name,
                                                       const std::optional<value::Value>& def) const {
  if (const value::Value* v = params_.Find(name)) return v;
  if (def) return &*def;
  return common::Fail(WebRequestErrorf("Missing Argument [%s]", name));
}

common::Result<value::Value> WebRequest::Get(const std::string& name, std::optional<value::Value> def) const {
  const value::Value* v = TRY(Lookup(name, def));
  return *v;
}

common::Result<std::string> WebRequest::GetStr(const std::string& name, std::optional<value::Value> def) const {
  // Tells a null default from a null sent by the client. With a null default, an absent parameter
  // gives "", while {"name": null} fails with "Invalid Argument Type".
  bool present = params_.Contains(name);
  const value::Value* v = TRY(Lookup(name, def));
  if (!present && v->IsNull()) return std::string();
  if (!v->IsText()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return v->AsText();
}

// Avoids copying a long script. The view points into this request's parameters and lasts no longer
// than they do. There is no default, so the pointer cannot refer to the temporary passed to
// Lookup.
common::Result<std::string_view> WebRequest::GetStrView(const std::string& name) const {
  const value::Value* v = TRY(Lookup(name, std::nullopt));
  if (!v->IsText()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return std::string_view(v->AsText());
}

common::Result<std::int64_t> WebRequest::GetInt(const std::string& name, std::optional<value::Value> def) const {
  bool present = params_.Contains(name);
  const value::Value* v = TRY(Lookup(name, def));
  // As in GetStr, an absent parameter with a null default gives the type's zero, and a null from
  // the client is a type error.
  if (!present && v->IsNull()) return std::int64_t{0};
  if (!v->IsInt()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return v->AsInt();
}

common::Result<double> WebRequest::GetFloat(const std::string& name, std::optional<value::Value> def) const {
  bool present = params_.Contains(name);
  const value::Value* v = TRY(Lookup(name, def));
  if (!present && v->IsNull()) return 0.0;
  if (!v->IsNumber()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return v->AsNumber();
}

common::Result<value::Value> WebRequest::GetDict(const std::string& name, std::optional<value::Value> def) const {
  bool present = params_.Contains(name);
  const value::Value* v = TRY(Lookup(name, def));
  // Absence stays visible here as a null value, which is how HandleInfo knows that no client
  // information was sent.
  if (!present && v->IsNull()) return value::Value();
  if (!v->IsMap()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return *v;
}

common::Result<value::Value> WebRequest::GetList(const std::string& name, std::optional<value::Value> def) const {
  bool present = params_.Contains(name);
  const value::Value* v = TRY(Lookup(name, def));
  if (!present && v->IsNull()) return value::Value();
  if (!v->IsList()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", name));
  return *v;
}

// Stores the result without transmitting it; ReplyNow does that. A stored error also occupies the
// response, so Send fails after SetError too.
common::Status WebRequest::Send(value::Value v) {
  if (response_) return common::Fail(WebRequestErrorf("Multiple calls to send not allowed"));
  response_ = std::move(v);
  return common::Ok();
}

void WebRequest::SetError(const common::Error& err) {
  const auto* detail = err.As<WebRequestErrorDetail>();
  // An error without the detail is wrapped with itself as the source and handed in again. The
  // wrapped one carries the detail, so this recurses once.
  if (detail == nullptr) {
    SetError(NewWebRequestError(err.Message(), err));
    return;
  }
  // Overwrites a result stored earlier: a handler that called Send and then failed is answered
  // with its error.
  response_ = detail->ToDict();
  is_error_ = true;
}

std::optional<value::Value> WebRequest::Finish() const {
  // A request without an id is a notification and gets no answer, not even for an error.
  if (id_.IsNull()) return std::nullopt;
  value::Map reply{{"id", id_}};
  if (is_error_) {
    reply.Set("error", response_ ? *response_ : value::Value(value::Map{}));
  } else {
    // A handler that succeeds without calling Send is still answered: id 7 gives {"id": 7,
    // "result": {}}.
    reply.Set("result", response_ ? *response_ : value::Value(value::Map{}));
  }
  return value::Value(std::move(reply));
}

// Sends at most one reply. A handler may call it early, and the call at the end of ProcessRequest
// then does nothing; a response stored after the first call is not sent.
void WebRequest::ReplyNow() {
  if (replied_) return;
  replied_ = true;
  if (auto reply = Finish(); reply && conn_) conn_->Send(*reply);
}

// ---------------------------------------------------------------------------
// The reactor hop

common::Result<value::Value> CallOnReactor(printer::Printer& printer, const std::shared_ptr<ClientConnection>& conn,
                                           std::function<common::Result<value::Value>()> work) {
  reactor::Reactor* r = printer.GetReactor();
  // With no running reactor to hand the work to, it runs right here on the calling thread.
  if (r == nullptr || !r->IsRunning()) return Guarded(work);
  struct Hop {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<common::Result<value::Value>> result;
  };
  // Shared with the callback because the waiter may give up first. A callback that runs late then
  // still writes into live memory, not into a stack frame that is gone.
  auto hop = std::make_shared<Hop>();
  r->RegisterAsyncCallback([hop, work = std::move(work)](double) {
    // The work runs before the lock is taken, so the waiter can wake and check the reactor and the
    // connection however long the work takes.
    auto result = Guarded(work);
    std::lock_guard lock(hop->mu);
    hop->result = std::move(result);
    hop->cv.notify_all();
    return value::Value();
  });
  std::unique_lock lock(hop->mu);
  for (;;) {
    // The wait is cut into 100 ms slices because nothing signals `cv` when the reactor stops. The
    // predicate is tested before sleeping, so a result stored before the wait began is not missed.
    if (hop->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return hop->result.has_value(); })) {
      return std::move(*hop->result);
    }
    // A reactor that has stopped never runs the work; once the connection is gone too
    // (the end of the cycle), nobody waits for the reply.
    if (!r->IsRunning() && (conn == nullptr || conn->IsClosed())) {
      return common::Fail(WebRequestErrorf("Request abandoned: the host is restarting"));
    }
  }
}

common::Status RunOnReactor(printer::Printer& printer, const std::shared_ptr<ClientConnection>& conn,
                            std::function<common::Status()> work) {
  // CallOnReactor carries values, so success travels as a null value and is turned back into a
  // plain status below.
  auto result = CallOnReactor(printer, conn, [work = std::move(work)]() -> common::Result<value::Value> {
    RETURN_IF_ERROR(work());
    return value::Value();
  });
  if (!result) return common::Fail(result.error());
  return common::Ok();
}

// Catches work that reports success although the printer shut down while it ran, and returns the
// state message as a command error. The work's own failure goes through unchanged, as does its
// status when the printer was already shut down beforehand.
common::Status RunGcodeWork(printer::Printer& printer, const std::function<common::Status()>& work) {
  const bool was_shutdown = printer.IsShutdown();
  common::Status st = work();
  if (!st || was_shutdown || !printer.IsShutdown()) return st;
  // The message goes through "%s" because it may itself contain percent signs.
  return common::Fail(errors::NewCommandError("%s", printer.GetStateMessage().first));
}

// ---------------------------------------------------------------------------
// WebHooks

std::shared_ptr<WebHooks> WebHooks::New(printer::Printer& printer) {
  std::shared_ptr<WebHooks> wh(new WebHooks(printer));
  (void)ZeltorPath();
  // These handlers are stored in the object's own table. Capturing a shared_ptr instead would make
  // the object keep itself alive.
  WebHooks* self = wh.get();
  wh->StoreEndpoint("list_endpoints", [self](WebRequest& r) { return self->HandleListEndpoints(r); });
  wh->StoreEndpoint("info", [self](WebRequest& r) { return self->HandleInfo(r); });
  wh->StoreEndpoint("emergency_stop", [self](WebRequest& r) { return self->HandleEmergencyStop(r); });
  wh->StoreEndpoint("register_remote_method", [self](WebRequest& r) { return self->HandleRegisterRemoteMethod(r); });
  // The server is owned by this object and holds the frame handler, so a strong pointer would form
  // a cycle. Locking the weak one keeps the object alive for the length of one frame; a frame that
  // comes after its end is dropped.
  std::weak_ptr<WebHooks> weak = wh;
  wh->sconn_ = ServerSocket::New(printer, [weak](const std::shared_ptr<ClientConnection>& conn, const std::string& f) {
    if (auto w = weak.lock()) w->HandleFrame(conn, f);
  });
  return wh;
}

WebHooks::~WebHooks() { Close(); }

void WebHooks::Close() {
  // The socket goes first: its Close waits for the connection threads, so no reader is still
  // handling a request when the query helper stops. Either pointer may be null when set-up ended
  // early.
  if (sconn_) sconn_->Close();
  if (query_helper_) query_helper_->Stop();
}

// Replaces an existing handler without an error and keeps the path's place in the listing, unlike
// RegisterEndpoint, which refuses a duplicate.
void WebHooks::StoreEndpoint(const std::string& path, EndpointFunc handler) {
  std::unique_lock lock(mu_);
  if (!endpoints_.contains(path)) endpoint_order_.push_back(path);
  endpoints_[path] = std::move(handler);
}

common::Status WebHooks::RegisterEndpoint(const std::string& path, EndpointFunc handler) {
  // The check and the insertion share one exclusive lock, so two threads cannot both register the
  // same path.
  std::unique_lock lock(mu_);
  if (endpoints_.contains(path)) return common::Fail(WebRequestErrorf(kPathRegistered));
  endpoints_[path] = std::move(handler);
  endpoint_order_.push_back(path);
  return common::Ok();
}

common::Status WebHooks::RegisterReactorEndpoint(const std::string& path, EndpointFunc handler) {
  printer::Printer* printer = &printer_;
  return RegisterEndpoint(path, [printer, handler = std::move(handler)](WebRequest& req) -> common::Status {
    // Off a reader thread (on the reactor itself, or a test driving the registry) the
    // handler is where motion work is done already.
    if (!OnApiReaderThread()) return handler(req);
    // The copy is the reactor's alone until the work has finished; a request given up
    // on (the host restarting) keeps the reader's own.
    struct Hop {
      explicit Hop(const WebRequest& r) : req(r) {}
      WebRequest req;
      std::atomic<bool> done{false};
    };
    // The reader waits on this copy, which the callback shares, so neither side touches the
    // other's request while the work runs.
    auto hop = std::make_shared<Hop>(req);
    const common::Status outcome = RunOnReactor(*printer, req.GetClientConnection(), [hop, handler] {
      common::Status st = handler(hop->req);
      // Stored after the handler's last write to the copy. The release pairs with the acquire load
      // below, so a reader that sees true also sees the whole response. If the handler throws,
      // this is not reached and the half-finished copy is ignored.
      hop->done.store(true, std::memory_order_release);
      return st;
    });
    // Brings back the response and the replied state, so a reply already sent from the reactor is
    // not repeated by ProcessRequest.
    if (hop->done.load(std::memory_order_acquire)) req = hop->req;
    return outcome;
  });
}

// Lets several handlers share one path, chosen by the value of one parameter. The first
// registration fixes the key and installs HandleMux as the endpoint; later ones must name the same
// key and a new value.
common::Status WebHooks::RegisterMuxEndpoint(const std::string& path, const std::string& key,
                                             const std::string& val, EndpointFunc handler) {
  std::unique_lock lock(mu_);
  auto it = mux_endpoints_.find(path);
  if (it == mux_endpoints_.end()) {
    // The path is held by a plain endpoint, since it has no mux entry. The two kinds cannot be
    // mixed on one path.
    if (endpoints_.contains(path)) return common::Fail(WebRequestErrorf(kPathRegistered));
    endpoints_[path] = [this](WebRequest& r) { return HandleMux(r); };
    endpoint_order_.push_back(path);
    it = mux_endpoints_.emplace(path, MuxEndpoint{key, {}}).first;
  }
  MuxEndpoint& mux = it->second;
  if (key != mux.key) {
    return common::Fail(errors::NewConfigError("mux endpoint %s %s %s may have only one key (%s)", path, key, val,
                                               mux.key));
  }
  if (mux.values.contains(val)) {
    // Lists the values already taken for the error text, for example {'a': <function>, 'b':
    // <function>}.
    std::string registered = "{";
    bool first = true;
    for (const auto& [v, h] : mux.values) {
      if (!first) registered += ", ";
      first = false;
      registered += "'" + v + "': <function>";
    }
    registered += "}";
    return common::Fail(errors::NewConfigError("mux endpoint %s %s %s already registered (%s)", path, key, val,
                                               registered));
  }
  mux.values[val] = std::move(handler);
  return common::Ok();
}

// Returns a copy of the handler so that it runs without mu_ held. Handlers such as
// HandleListEndpoints take that lock themselves and would otherwise lock it twice on one thread.
common::Result<EndpointFunc> WebHooks::GetCallback(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(path);
  if (it == endpoints_.end()) return common::Fail(WebRequestErrorf(kNoCallback, path));
  return it->second;
}

std::vector<std::string> WebHooks::EndpointOrder() const {
  std::shared_lock lock(mu_);
  return endpoint_order_;
}

common::Status WebHooks::HandleMux(WebRequest& req) {
  std::string key;
  std::map<std::string, EndpointFunc> values;
  {
    std::shared_lock lock(mu_);
    auto it = mux_endpoints_.find(req.GetMethod());
    if (it == mux_endpoints_.end()) return common::Fail(WebRequestErrorf(kNoCallback, req.GetMethod()));
    key = it->second.key;
    // Copied for the same reason: the chosen handler may register endpoints or list them, which
    // needs the lock.
    values = it->second.values;
  }
  value::Value v = TRY(req.Get(key));
  const EndpointFunc* handler = nullptr;
  // Matching is on text alone. With a handler for "1", the number 1 is refused as not valid, and a
  // missing key fails in Get above.
  if (v.IsText()) {
    if (auto h = values.find(v.AsText()); h != values.end()) handler = &h->second;
  }
  if (handler == nullptr) return common::Fail(WebRequestErrorf("The value '%s' is not valid for %s", PlainText(v), key));
  return (*handler)(req);
}

// A frame that cannot be turned into a request is logged and dropped without a reply; a decoded
// one is processed to the end on the calling thread.
void WebHooks::HandleFrame(const std::shared_ptr<ClientConnection>& conn, const std::string& frame) {
  auto req = WebRequest::New(conn, frame);
  if (!req) {
    logging::Exceptionf("webhooks: Error decoding Server Request %s", frame);
    return;
  }
  ProcessRequest(*req);
}

void WebHooks::ProcessRequest(WebRequest& req) {
  common::Status outcome;
  auto handler = GetCallback(req.GetMethod());
  if (!handler) {
    logging::Infof("%s", handler.error().Message());
    outcome = common::Fail(handler.error());
  } else {
    // Handlers may throw as well as return an error. Both end in `outcome`, so an exception does
    // not leave the reader thread and the client still gets its answer.
    try {
      outcome = (*handler)(req);
    } catch (...) {
      outcome = common::Fail(common::ErrorFromException(std::current_exception()));
    }
  }
  if (!outcome) {
    const common::Error& err = outcome.error();
    // Request errors and command errors are ordinary answers to the client. Any other kind counts
    // as an internal fault and shuts the printer down, so a handler must return one of these two
    // for mistakes in the request.
    if (const auto* wre = err.As<WebRequestErrorDetail>()) {
      req.SetError(NewWebRequestError(wre->Message(), err));
    } else if (const common::Error* cmd = FindKind(err, errors::kCommandError)) {
      // Takes the command error out of the chain, so the client sees its message and
      // classification instead of those of the errors wrapped around it.
      req.SetError(NewWebRequestError(cmd->Message(), *cmd));
    } else {
      std::string reason = common::Sprintf("Internal Error on WebRequest: %s", req.GetMethod());
      logging::Exceptionf("%s", reason);
      req.SetError(NewWebRequestError(err.Message(), err));
      // The hardware is stopped before the reply goes out below.
      ShutdownFromApi(printer_, reason);
    }
  }
  req.ReplyNow();
}

common::Status WebHooks::HandleListEndpoints(WebRequest& req) {
  return req.Send(value::Map{{"endpoints", value::Value(EndpointOrder())}});
}

value::Value WebHooks::GetStatus(double) {
  auto [message, state] = printer_.GetStateMessage();
  // The error status may lack either field; the reply then has null for the class and an empty
  // list for the arguments, so its shape stays the same.
  value::Value err = printer_.GetErrorStatus();
  const value::Value* id = err.Find("classified_error");
  const value::Value* args = err.Find("arguments");
  return value::Map{{"state", state},
                    {"state_message", message},
                    {"classified_error", id != nullptr ? *id : value::Value()},
                    {"arguments", args != nullptr && args->IsList() ? *args : value::Value(value::List{})}};
}

common::Status WebHooks::HandleInfo(WebRequest& req) {
  // Optional: leaving it out gives null and records nothing, while a value that is not an object
  // fails the request.
  value::Value info = TRY(req.GetDict("client_info", value::Value()));
  if (!info.IsNull() && req.GetClientConnection()) req.GetClientConnection()->SetClientInfo(info, std::nullopt);
  // Kept in a named variable because `st` and the pointers found through it refer into it. They
  // are dereferenced unchecked, which relies on GetStatus setting all four keys used here.
  value::Value status = GetStatus(0);
  const value::Map& st = status.AsMap();
  return req.Send(value::Map{
      {"state", *st.Find("state")},
      {"state_message", *st.Find("state_message")},
      {"hostname", HostName()},
      {"zeltor_path", ZeltorPath()},
      {"python_path", ExecutablePath()},
      {"process_id", static_cast<std::int64_t>(::getpid())},
      {"user_id", static_cast<std::int64_t>(::getuid())},
      {"group_id", static_cast<std::int64_t>(::getgid())},
      {"classified_error", *st.Find("classified_error")},
      {"arguments", *st.Find("arguments")},
      {"log_file", StartArg(printer_, "log_file")},
      {"config_file", StartArg(printer_, "config_file")},
      {"software_version", StartArg(printer_, "software_version")},
      {"cpu_info", StartArg(printer_, "cpu_info")},
  });
}

// Registered without the reactor wrapper, so it starts on the reader thread and a busy reactor
// does not delay stopping the hardware. The client gets an empty result.
common::Status WebHooks::HandleEmergencyStop(WebRequest&) {
  ShutdownFromApi(printer_, "Shutdown due to webhooks request");
  return common::Ok();
}

common::Status WebHooks::HandleRegisterRemoteMethod(WebRequest& req) {
  value::Value tmpl = TRY(req.GetDict("response_template"));
  std::string method = TRY(req.GetStr("remote_method"));
  const auto& conn = req.GetClientConnection();
  logging::Infof("webhooks: registering remote method '%s' for connection id: %d", method,
                 conn ? conn->UID() : std::int64_t{0});
  std::unique_lock lock(mu_);
  // Registering again from the same connection replaces its template. Other connections keep
  // theirs, so one method can reach several clients.
  remote_methods_[method][conn] = tmpl.AsMap();
  return common::Ok();
}

common::Status WebHooks::CallRemoteMethod(const std::string& method, const value::Map& kwargs) {
  std::map<ConnKey, value::Map> targets;
  {
    // Exclusive, although this looks like a lookup, because closed connections are removed from
    // the table on the way.
    std::unique_lock lock(mu_);
    auto it = remote_methods_.find(method);
    if (it == remote_methods_.end()) {
      return common::Fail(errors::NewCommandError("Remote method '%s' not registered", method));
    }
    std::erase_if(it->second, [](const auto& e) { return e.first == nullptr || e.first->IsClosed(); });
    if (it->second.empty()) {
      // With its last connection gone the method is forgotten, so this call reports no active
      // connections and the next one reports it as not registered.
      remote_methods_.erase(it);
      return common::Fail(errors::NewCommandError("No active connections for method '%s'", method));
    }
    // Copied so that the encoding and the sends happen without mu_; the copied pointers keep the
    // connections alive meanwhile.
    targets = it->second;
  }
  // The arguments come from a template, which may hold a number that is not finite;
  // sent, it would fail the encoding, and that shuts the printer down.
  if (auto encoded = EncodeJson(value::Value(kwargs)); !encoded) {
    return common::Fail(
        errors::NewCommandError("Unable to call remote method '%s': %s", method, encoded.error().Message()));
  }
  for (const auto& [conn, tmpl] : targets) {
    value::Map msg{{"params", value::Value(kwargs)}};
    // The template is laid over the message: {"method": "notify"} with the argument a=1 gives
    // {"params": {"a": 1}, "method": "notify"}. A template with its own "params" replaces the
    // arguments.
    for (const auto& [k, v] : tmpl) msg.Set(k, v);
    conn->Send(value::Value(std::move(msg)));
  }
  return common::Ok();
}

// ---------------------------------------------------------------------------

common::Status AddEarlyPrinterObjects(printer::Printer* printer_ptr) {
  printer::Printer& printer = *printer_ptr;
  auto wh = WebHooks::New(printer);
  // A socket that could not be set up is reported before the printer knows the object.
  if (auto err = wh->StartError()) return common::Fail(*err);
  if (auto st = printer.AddObject("webhooks", wh); !st) {
    // Stops the socket and its threads at once, without waiting for the last reference to go.
    wh->Close();
    return st;
  }
  auto gcode = GCodeHelper::New(printer);
  if (!gcode) return common::Fail(gcode.error());
  wh->gcode_helper_ = *gcode;
  auto query = QueryStatusHelper::New(printer);
  if (!query) return common::Fail(query.error());
  // WebHooks holds the helper so that Close can stop it after the socket.
  wh->query_helper_ = *query;
  return common::Ok();
}

}  // namespace zelto::webhooks
