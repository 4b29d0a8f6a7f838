// The client of the service-procedure module ("services"): starts procedures, reads the
// current form, change id and progress, sends button presses and opens the form stream.
// It holds only the module's port; every operation is one request (or one dial), and
// every failure goes back to the caller, nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/modules/services/models/models.h"

namespace varnod::modules::services {

inline constexpr common::ErrorKind kStreamError{"services stream"};
inline constexpr char kPortNotResolved[] = "services module port is not resolved";
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// How long an open form stream may stay silent: after half of it the client pings, and a
// server that answers nothing by its end is gone. A form that does not change sends
// nothing, but a live server answers the pings; a hung one would otherwise keep the
// player on a page whose buttons reach nobody.
inline constexpr std::chrono::seconds kStreamIdleTimeout{20};

// One connection of the form stream: FullFormWithProgress messages come in, and
// SendInteraction messages go out. One task reads while any others write (the writes
// go out one after another); Abort may be called from any task and ends a Read that is
// waiting.
class ServicesStream {
 public:
  virtual ~ServicesStream() = default;
  // The next message's text; an error once the server closed the stream or it broke.
  virtual common::Result<std::string> Read() = 0;
  common::Result<FullFormWithProgress> ReadForm();
  virtual common::Status WriteText(std::string_view text) = 0;
  virtual common::Status WriteBinary(std::string_view bytes) = 0;
  common::Status SendInteraction(const std::string& id, std::int32_t change_id);
  // The closing handshake.
  virtual void Close() = 0;
  // Ends the connection at once, from any task.
  virtual void Abort() = 0;
};

// Dials "ws://host:port/ws" with a handshake time-out and no proxy; `origin`, when
// given, is sent as the Origin header. A Read fails once the server answered nothing,
// not even a ping, for `idle`.
common::Result<std::unique_ptr<ServicesStream>> DialServicesStream(const std::string& host, int port,
                                                                   std::chrono::milliseconds timeout,
                                                                   const std::optional<std::string>& origin = std::nullopt,
                                                                   std::chrono::milliseconds idle = kStreamIdleTimeout);

struct ServicesApiClient {
  int port = 0;

  // Looks the port up by the name "services"; 0 when the lookup fails.
  void Resolve();
  bool IsAvailable() const { return port != 0; }

  // The form stream on the server host; "services module port is not resolved" at
  // once, without any network activity, while the port is unknown.
  common::Result<std::unique_ptr<ServicesStream>> ConnectWebSocket(
      std::chrono::milliseconds handshake_timeout = kHandshakeTimeout) const;

  // GET "/list".
  common::Result<ServicesList> ListAllServices() const;
  // POST "/start": the first form. 409 while another procedure runs, 400 for an unknown
  // group or index, the queue's refusal; after 504 the procedure runs without a form yet.
  common::Result<FullForm> StartService(const std::string& group, std::int32_t index) const;
  // POST "/start/by-id": the procedure's first form. 409 while another procedure runs,
  // 404 for an id that no procedure has.
  common::Result<FullForm> StartServiceBySpecialID(const std::string& id) const;
  // POST "/interact": the new form, or the unchanged one when the procedure did not
  // change it within a second; 410 when the procedure ended.
  common::Result<FullForm> SendInteraction(const std::string& id, std::int32_t change_id) const;
  // GET "/full_form".
  common::Result<FullForm> GetFullForm() const;
  // GET "/current_change_id": the change id of the running procedure's form (0 when the
  // reply holds none); the request's error while no procedure runs (410) or while its
  // first form is not ready (425).
  common::Result<std::int64_t> GetCurrentChangeId() const;
  // GET "/progress": all zero when the procedure has none (stage progress in percent).
  common::Result<ProgressTracker> GetProgress() const;
  // GET "/": 2 while a procedure runs, 1 otherwise.
  common::Result<std::uint8_t> GetStatus() const;
};

}  // namespace varnod::modules::services
