// One operation for every call from one module to another: an HTTP request with a JSON
// body to a module's port on the server host, the reply decoded into the caller's
// destination. Status 200 with a body the destination can take is the only success; any
// other status comes back as the module's RequestError envelope with this hop appended.
//
// Module calls never use a proxy and have no time-out of their own: a module that never
// answers blocks the caller. A caller that cannot wait for ever gives its calls a deadline
// (explicitly, or for every call its thread makes through a `CallDeadline` scope); such a
// call ends when the deadline passes, its connection closed, whether the module answered
// or not. A task whose calls need a limit each sets `BoundedCalls`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/requests/request_error.h"

namespace varnod::requests {

// The host every module client addresses: "127.0.0.1" unless the GUI was started with
// another server address. Set once at start, read afterwards.
std::string ServerHost();
void SetServerHost(std::string host);

using Headers = std::map<std::string, std::vector<std::string>>;

using Deadline = std::chrono::steady_clock::time_point;

// A call that its deadline ended before the module answered. The error also carries the
// envelope of a transport failure (500, "Error sending request: ...").
inline constexpr common::ErrorKind kCallDeadline{"call deadline"};

// While the scope lives, every module call made on this thread ends by `until` (a nested
// scope can only bring the deadline nearer). The resolver look-up is a module call too.
class CallDeadline {
 public:
  explicit CallDeadline(Deadline until);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<Deadline> previous_;
};
// The deadline of this thread's module calls, when a scope set one.
std::optional<Deadline> CurrentCallDeadline();

// What bounds every module call of a thread while a BoundedCalls scope lives, for a task
// whose calls may each take a long while but must never wait for ever (a procedure's
// run): `limit` gives the longest a call to `port` and `endpoint` may wait from its
// start (nothing: no limit of its own; the nearest of it and any deadline holds);
// `no_answer` is called on this thread with the error of a call that a limit or a
// deadline ended, and may throw to end what the thread is doing.
struct CallBounds {
  std::function<std::optional<std::chrono::milliseconds>(int port, std::string_view endpoint)> limit;
  std::function<void(const common::Error&)> no_answer;
};
// The bounds of this thread's module calls, when a scope set them (a nested scope may
// take them over with another `no_answer`).
const CallBounds* CurrentCallBounds();
// Bounds this thread's module calls while it lives; a nested scope replaces the bounds
// until it goes.
class BoundedCalls {
 public:
  explicit BoundedCalls(CallBounds bounds);
  ~BoundedCalls();
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

 private:
  CallBounds bounds_;
  const CallBounds* previous_;
};

// A value for a URL query, escaped as forms escape it: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// Sends the request and gives the body of a 200 reply, or the error. `body`, when
// given, is sent as JSON with "Content-Type: application/json". The call ends by the
// nearer of `deadline` and the thread's `CallDeadline`, when either is set.
common::Result<std::string> SendModuleRequest(int port, std::string_view endpoint,
                                              std::string_view method,
                                              const std::optional<common::Json>& body,
                                              const Headers* headers,
                                              std::optional<Deadline> deadline = std::nullopt);

// Re-reads the motion host's error arguments in a decoded reply object ("status" ->
// "webhooks" -> "arguments", or the same under "result") from the raw body, keeping
// numbers exact.
void PreserveZeltorStateArguments(std::string_view body, common::Json& decoded);

// The request without a destination: a 200 reply's body is dropped.
inline common::Status GenericRequest(int port, std::string_view endpoint, std::string_view method,
                                     const std::optional<common::Json>& body = std::nullopt,
                                     const Headers* headers = nullptr,
                                     std::optional<Deadline> deadline = std::nullopt) {
  auto reply = SendModuleRequest(port, endpoint, method, body, headers, deadline);
  if (!reply) return common::Fail(reply.error());
  return common::Ok();
}

// A 200 reply whose body the caller's destination cannot take: not JSON, or JSON of
// another shape than the destination's (a record read from anything but an object, a
// member of the wrong type). The call failed, whatever the status said: a caller that
// took it for an empty answer would go on with defaults the module never sent.
inline constexpr common::ErrorKind kBadReplyBody{"bad reply body"};

// The error of such a reply: the envelope {500, "Error decoding response: …", this hop},
// naming what was wrong and the start of the body, with the kind kBadReplyBody.
common::Error BadReplyBodyError(int port, std::string_view endpoint, std::string_view problem,
                                std::string_view body);

namespace request_detail {
// Whether a destination of type T is read from a JSON object (a record or a map), which
// its default value tells: it is written as one.
template <typename T>
bool ReadsFromObject() {
  if constexpr (std::is_default_constructible_v<T>) {
    static const bool object = [] {
      try {
        return common::Json(T{}).is_object();
      } catch (const std::exception&) {
        return false;
      }
    }();
    return object;
  } else {
    return false;
  }
}
}  // namespace request_detail

// The request with a destination:
//   common::Json*  any JSON value (with the motion host's error arguments exact);
//   std::string*   the raw body;
//   T*             a value read from JSON: a record from an object, members of their types.
// A 200 body that does not fit the destination fails the call (kBadReplyBody); the
// destination may then be partly filled and is not to be used.
template <typename T>
common::Status GenericRequest(int port, std::string_view endpoint, std::string_view method,
                              const std::optional<common::Json>& body, const Headers* headers,
                              T* result, std::optional<Deadline> deadline = std::nullopt) {
  auto reply = SendModuleRequest(port, endpoint, method, body, headers, deadline);
  if (!reply) return common::Fail(reply.error());
  if (result == nullptr) return common::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    *result = std::move(*reply);
  } else {
    common::Json parsed = common::JsonParseOrDiscarded(*reply);
    if (parsed.is_discarded()) {
      return common::Fail(BadReplyBodyError(port, endpoint, "the body is not JSON", *reply));
    }
    if constexpr (std::is_same_v<T, common::Json>) {
      *result = std::move(parsed);
      PreserveZeltorStateArguments(*reply, *result);
    } else {
      if (request_detail::ReadsFromObject<T>() && !parsed.is_object()) {
        return common::Fail(BadReplyBodyError(port, endpoint, "the body is not a JSON object", *reply));
      }
      try {
        parsed.get_to(*result);
      } catch (const std::exception& e) {
        return common::Fail(BadReplyBodyError(port, endpoint, e.what(), *reply));
      }
    }
  }
  return common::Ok();
}

}  // namespace varnod::requests
