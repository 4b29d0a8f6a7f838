// The API's request layer and the "webhooks" printer object: requests and replies,
// the endpoint registry (plain and mux endpoints), the built-in endpoints, remote
// methods, the "webhooks" status and the creation of all API objects of a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/server.h"

namespace zelto::webhooks {

inline constexpr common::ErrorKind kWebRequestError{"WebRequestError"};

// What an error reply says, and where it came from. Carried as the detail of every
// error of kind kWebRequestError; the error classifier asks it for its classification.
class WebRequestErrorDetail : public extras::dravik3d::Classifiable {
 public:
  WebRequestErrorDetail(std::string message, std::optional<common::Error> source)
      : message_(std::move(message)), source_(std::move(source)) {}
  const std::string& Message() const { return message_; }
  const std::optional<common::Error>& Source() const { return source_; }
  // The classifier's answer for the source, else for the message.
  printer::Classification Classification() const override;
  // {"error": "WebRequestError", "message", "classified_error", "arguments"}
  value::Value ToDict() const;

 private:
  std::string message_;
  std::optional<common::Error> source_;
};

// A WebRequestError with `message`, classified through `source` when given.
common::Error NewWebRequestError(std::string message, std::optional<common::Error> source = std::nullopt);
// A WebRequestError built from a format; the format and values are kept for the
// classifier.
common::Error WebRequestErrorArgs(std::string_view format, std::span<const common::FmtArg> args);
template <typename... Args>
common::Error WebRequestErrorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return WebRequestErrorArgs(format, {});
  } else {
    const common::FmtArg list[] = {common::FmtArg(args)...};
    return WebRequestErrorArgs(format, std::span<const common::FmtArg>(list));
  }
}

// The classification of any error (or text) through the registry's classifier hook;
// without a classifier every text is unknown: 0 and the text.
printer::Classification Classify(const value::Value& v);

class WebRequest {
 public:
  // Decodes one frame: a JSON object with a text `method`, an optional object `params`
  // and an optional `id`.
  static common::Result<WebRequest> New(std::shared_ptr<ClientConnection> conn, std::string_view frame);
  WebRequest(std::shared_ptr<ClientConnection> conn, value::Value id, std::string method, value::Map params)
      : conn_(std::move(conn)), id_(std::move(id)), method_(std::move(method)), params_(std::move(params)) {}

  // Parameter getters. Without a default an absent parameter fails with "Missing
  // Argument [%s]"; a present value of the wrong kind with "Invalid Argument Type
  // [%s]". A null default gives the empty text, zero, or null (no map, no list).
  common::Result<value::Value> Get(const std::string& name, std::optional<value::Value> def = std::nullopt) const;
  common::Result<std::string> GetStr(const std::string& name, std::optional<value::Value> def = std::nullopt) const;
  // A required text parameter as a view into this request, without copying it.
  common::Result<std::string_view> GetStrView(const std::string& name) const;
  common::Result<std::int64_t> GetInt(const std::string& name, std::optional<value::Value> def = std::nullopt) const;
  common::Result<double> GetFloat(const std::string& name, std::optional<value::Value> def = std::nullopt) const;
  // A map value, or null.
  common::Result<value::Value> GetDict(const std::string& name, std::optional<value::Value> def = std::nullopt) const;
  // A list value, or null.
  common::Result<value::Value> GetList(const std::string& name, std::optional<value::Value> def = std::nullopt) const;

  // Stores the response; a second call fails with "Multiple calls to send not allowed".
  common::Status Send(value::Value v);
  // Stores the error object of a WebRequestError and marks the request failed.
  void SetError(const common::Error& err);
  template <typename... Args>
  common::Error Error(std::string_view format, const Args&... args) const {
    return WebRequestErrorf(format, args...);
  }
  // The reply, or nothing when the request has no id.
  std::optional<value::Value> Finish() const;
  // Queues the reply now instead of after the handler returns, for a handler that
  // must order the reply before later messages to the same client.
  void ReplyNow();
  bool Replied() const { return replied_; }
  // For a handler whose own copy of this request (the one its work on the reactor
  // took) has sent the reply already: this one then sends nothing.
  void RepliedByCopy() { replied_ = true; }

  const std::shared_ptr<ClientConnection>& GetClientConnection() const { return conn_; }
  const std::string& GetMethod() const { return method_; }
  const value::Map& Params() const { return params_; }
  // The parameters handed over (this request keeps none), for work that takes its own
  // copy of the request and that is the request's last reader of them.
  value::Map TakeParams() { return std::move(params_); }
  const value::Value& Id() const { return id_; }
  bool IsError() const { return is_error_; }

 private:
  common::Result<const value::Value*> Lookup(const std::string& name, const std::optional<value::Value>& def) const;

  std::shared_ptr<ClientConnection> conn_;
  value::Value id_;
  std::string method_;
  value::Map params_;
  std::optional<value::Value> response_;
  bool is_error_ = false;
  bool replied_ = false;
};

using EndpointFunc = std::function<common::Status(WebRequest&)>;

// Runs `work` on the reactor and waits for its outcome; runs it at once when the
// reactor is not running. Anything raised inside becomes the error. When `conn` closes
// (the cycle ends) while the work waits for a reactor that no longer runs, it gives up
// with an error: nobody is left to receive a reply.
common::Result<value::Value> CallOnReactor(printer::Printer& printer, const std::shared_ptr<ClientConnection>& conn,
                                           std::function<common::Result<value::Value>()> work);
common::Status RunOnReactor(printer::Printer& printer, const std::shared_ptr<ClientConnection>& conn,
                            std::function<common::Status()> work);

// The outcome of G-code that `work` runs: a shutdown of the printer while it ran fails
// it with the printer's state message (the shutdown's reason), whatever the commands
// reported. A wait for the motion (M400) returns once the motion is gone, and a shutdown
// drops the motion: without this the caller was told the G-code had run.
common::Status RunGcodeWork(printer::Printer& printer, const std::function<common::Status()>& work);

class GCodeHelper;
class QueryStatusHelper;

class WebHooks final : public configfile::PrinterObject,
                       public configfile::StatusProvider,
                       public std::enable_shared_from_this<WebHooks> {
 public:
  // The registry with the built-in endpoints, and the socket.
  static std::shared_ptr<WebHooks> New(printer::Printer& printer);
  ~WebHooks() override;

  common::Status RegisterEndpoint(const std::string& path, EndpointFunc handler);
  // An endpoint whose handler reaches the tool head, the steppers or the G-code mutex.
  // The move queue and step generation belong to the reactor: a handler that flushed
  // them from the reader thread raced the reactor's own flush and hung the host. Such a
  // handler runs on the reactor, like a G-code command, on its own copy of the request;
  // the reader thread waits for it and sends the reply it made.
  common::Status RegisterReactorEndpoint(const std::string& path, EndpointFunc handler);
  common::Status RegisterMuxEndpoint(const std::string& path, const std::string& key, const std::string& value,
                                     EndpointFunc handler);
  common::Result<EndpointFunc> GetCallback(const std::string& path) const;
  const std::shared_ptr<ServerSocket>& GetConnection() const { return sconn_; }
  std::optional<common::Error> StartError() const { return sconn_->StartError(); }
  // Shuts the socket down and stops the subscription ticker.
  void Close();
  value::Value GetStatus(double eventtime) override;
  std::pair<bool, std::string> Stats(double) const { return {false, ""}; }
  common::Status CallRemoteMethod(const std::string& method, const value::Map& kwargs);

  // The request handling of one frame (decode, then ProcessRequest).
  void HandleFrame(const std::shared_ptr<ClientConnection>& conn, const std::string& frame);
  void ProcessRequest(WebRequest& req);
  // The paths in order of first registration.
  std::vector<std::string> EndpointOrder() const;

  printer::Printer& GetPrinter() const { return printer_; }

 private:
  friend common::Status AddEarlyPrinterObjects(printer::Printer* printer);
  struct MuxEndpoint {
    std::string key;
    std::map<std::string, EndpointFunc> values;
  };
  using ConnKey = std::shared_ptr<ClientConnection>;

  explicit WebHooks(printer::Printer& printer) : printer_(printer) {}
  void StoreEndpoint(const std::string& path, EndpointFunc handler);
  common::Status HandleMux(WebRequest& req);
  common::Status HandleListEndpoints(WebRequest& req);
  common::Status HandleInfo(WebRequest& req);
  common::Status HandleEmergencyStop(WebRequest& req);
  common::Status HandleRegisterRemoteMethod(WebRequest& req);

  printer::Printer& printer_;
  mutable std::shared_mutex mu_;
  std::map<std::string, EndpointFunc> endpoints_;
  std::vector<std::string> endpoint_order_;
  std::map<std::string, std::map<ConnKey, value::Map>> remote_methods_;
  std::map<std::string, MuxEndpoint> mux_endpoints_;
  std::shared_ptr<ServerSocket> sconn_;
  std::shared_ptr<GCodeHelper> gcode_helper_;
  std::shared_ptr<QueryStatusHelper> query_helper_;
};

// Creates the API objects of a cycle: the "webhooks" object with its socket, the
// G-code endpoints and the status endpoints. The run loop calls it once per cycle,
// after the "gcode" object exists; a socket that cannot be set up is returned as the
// error.
common::Status AddEarlyPrinterObjects(printer::Printer* printer);

}  // namespace zelto::webhooks
