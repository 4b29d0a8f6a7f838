// A motion-host connection whose requests wait for their reply only so long.
//
// A ZeltoConnection waits for a reply as long as it takes: a motion host that hangs
// (its socket open, nothing answered) holds the caller for ever, and the watchdogs
// built on top would never see it. Here every request has a deadline on the injected
// clock; a request that misses it fails with kReplyTimeout, and the connection it was
// sent on is dropped (which ends its task wherever it waits) so that the next request
// starts on a fresh one instead of queueing behind the hung reply. A connection that
// reports its own fault ("Failed to send zelto request: ...", "Invalid zelto
// response!") is dropped the same way. A request that finds no socket dials again until
// its deadline, so a motion host that restarts within it is found again and the request
// goes through; one that stays away fails the request once the deadline has passed.
//
// Requests are sent one at a time; a caller waits its turn.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::hw_interaction {

inline constexpr common::ErrorKind kReplyTimeout{"motion-host reply timeout"};
inline constexpr common::ErrorKind kNotConnected{"motion-host not connected"};

// How long any server request waits for the motion host before it counts as failed.
inline constexpr std::chrono::seconds kMotionHostReplyTimeout{2};

// Waits for one reply on `channel` until `timeout` has passed on `clock`.
std::optional<zeltoconn::ZeltoConnectionMessageCallback> AwaitReply(zeltoconn::ReplyChannel& channel,
                                                                    common::Clock& clock,
                                                                    std::chrono::nanoseconds timeout,
                                                                    const common::Signal* cancel = nullptr);

// Whether a delivered reply is the connection's own report that the exchange failed.
bool IsConnectionFault(const common::Json& reply);

class TimedZeltoConnection {
 public:
  explicit TimedZeltoConnection(common::Clock& clock = common::SystemClock(),
                                std::chrono::nanoseconds timeout = kMotionHostReplyTimeout);
  ~TimedZeltoConnection();
  TimedZeltoConnection(const TimedZeltoConnection&) = delete;
  TimedZeltoConnection& operator=(const TimedZeltoConnection&) = delete;

  // Remembers the socket and dials it; false when that fails (the next request dials
  // again).
  bool Start(std::string sock_path);

  // Sends the request and gives the motion host's reply as it is (a "result" or an
  // "error" member). Fails with kNotConnected when the socket could not be dialled
  // before the deadline, with kReplyTimeout when no reply came in time, and with the
  // connection's fault text.
  common::Result<common::Json> Request(common::Json content,
                                       zeltoconn::ZeltoResponseMode mode = zeltoconn::ZeltoResponseMode::kAll);
  // The same for a G-code script sent as "gcode/script".
  common::Result<common::Json> Script(std::string script,
                                      zeltoconn::ZeltoResponseMode mode = zeltoconn::ZeltoResponseMode::kAll);

 private:
  common::Result<common::Json> Exchange(zeltoconn::ZeltoConnectionMessage message);

  common::Clock& clock_;
  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;  // one request at a time; guards conn_ and path_
  std::string path_;
  std::unique_ptr<zeltoconn::ZeltoConnection> conn_;
};

}  // namespace varnod::modules::hw_interaction
