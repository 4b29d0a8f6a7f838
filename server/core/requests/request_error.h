// The error envelope of module APIs and the motion host's classified error.
//
// Every module API answers an error with a RequestError; each side that receives it
// through GenericRequest appends the hop it made (port and endpoint), so an error that
// crossed several modules lists them, the one nearest the origin first. The motion
// host's classified error travels inside as a ZeltorError, with its arguments' numbers
// kept exactly as the motion host wrote them.
//
// Both records ride inside a common::Error as typed details: reach them with
// err.As<RequestErrorDetail>() / FindZeltorError(err), along the whole cause chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::requests {

inline constexpr common::ErrorKind kRequestError{"request_error"};
inline constexpr common::ErrorKind kZeltorError{"zeltor_error"};
inline constexpr common::ErrorKind kNotifiedError{"notified"};
// GenericRequest to port 0: the module's port was never looked up successfully.
inline constexpr common::ErrorKind kPortNotResolved{"port_not_resolved"};

// The prefix of a ZeltorError's text; the crash handler recognises it.
inline constexpr char kZeltorErrorPrefix[] = "ZELTOR_ERROR: ";

// The texts GenericRequest writes itself, here and only here. The logs and the callers
// that read a whole message keep them as they are; they are what tells the layer's words
// from a module's, also once a module relayed them (as they are, or inside words of its
// own) in an envelope of its own, where only the text crosses.
//
// The head of the message written into the envelope of an error answer that carried
// none (an empty body, plain text, JSON of another shape); the decoder's error and the
// raw body follow it.
inline constexpr std::string_view kMadeUpMessageHead = "Unknown error happened during collection of callstack";
// The head of a call that got no answer: the method and the quoted URL follow, then the
// transport's reason or kNoAnswerBeforeDeadline.
inline constexpr std::string_view kSendFailedHead = "Error sending request: ";
inline constexpr std::string_view kNoAnswerBeforeDeadline = "no answer before the call's deadline";
// The head of a 200 answer whose body does not fit the reply's record.
inline constexpr std::string_view kDecodeFailedHead = "Error decoding response: ";
// A call that could not be made (a method, endpoint or header that cannot be sent).
inline constexpr std::string_view kCreateFailedText = "Error creating request";
// A call to port 0: the module's port was never looked up successfully.
inline constexpr std::string_view kPortNotResolvedText = "port never got resolved";

// The mark of an envelope whose message this side's request layer wrote rather than the
// module: the answer had no envelope, or there was none to read (the request could not be
// made, sent or read, its deadline passed, its 200 body did not fit). It sits below the
// envelope in the cause chain, so the envelope and its HTTP status travel as before.
inline constexpr common::ErrorKind kLayerMessage{"layer_message"};

struct ZeltorError {
  std::int64_t ClassifiedError = 0;
  common::RawJson Arguments;  // every number held as its source text
  std::string Message;
  std::string State;          // left out of the JSON when empty

  // "ZELTOR_ERROR: " and the record as compact JSON, or the message alone when the
  // arguments have no JSON form.
  std::string Error() const;
  // The compact JSON of the record, or an error when the arguments have no JSON form.
  common::Result<std::string> JsonText() const;

  // Reads a record from JSON text or a parsed tree, keeping numbers exact.
  static common::Result<ZeltorError> Parse(std::string_view json);
  static common::Result<ZeltorError> FromRaw(const common::RawJson& value);
};

struct CallstackPoint {
  int Port = 0;
  std::string Endpoint;
  bool operator==(const CallstackPoint&) const = default;
};

struct RequestError {
  int InitialCode = 0;
  std::string Message;
  std::vector<CallstackPoint> Callstack;  // nearest the origin first; empty is written as null
  std::shared_ptr<const ZeltorError> Zeltor;  // "zeltor_error", left out when absent

  // "[:<port>/<endpoint> <code> <message>] " with the first hop, or "[<code> <message>] "
  // without hops.
  std::string Error() const;
  int GetInitialCode() const { return InitialCode; }

  // {"initial_code", "message", "callstack", "zeltor_error"}, compact.
  std::string JsonText() const;
  // Reads an envelope from a reply body over the fields already set: members present in
  // the body replace them. Fails unless the body is a JSON object of the right shape.
  common::Status DecodeFrom(std::string_view body);

  // This envelope as an error value; its cause is the ZeltorError when there is one.
  common::Error ToError() const;
};

class RequestErrorDetail : public common::ErrorDetail {
 public:
  explicit RequestErrorDetail(RequestError e) : value(std::move(e)) {}
  RequestError value;
};

class ZeltorErrorDetail : public common::ErrorDetail {
 public:
  explicit ZeltorErrorDetail(ZeltorError e) : value(std::move(e)) {}
  ZeltorError value;
};

// A ZeltorError as an error value (kind kZeltorError, its text as message).
common::Error MakeZeltorError(ZeltorError z);
// The ZeltorError in the error or anything it wraps, an envelope's included, or null.
const ZeltorError* FindZeltorError(const common::Error& err);

// Marks an error of which the user has already been notified; its text and cause are
// the wrapped error's, so Is() and As() still reach everything inside.
common::Error MakeNotifiedError(common::Error err);
bool IsNotified(const common::Error& err);

// The initial code of the envelope in the error or anything it wraps; 0 when there is none.
int InitialCodeOf(const common::Error& err);

// Whether `message` holds one of the texts GenericRequest writes itself (above): the one
// it makes up for an answer without an envelope, a call it could not send, make or decode,
// a port never looked up; this side's or one a module passed on (alone or inside its own
// words). Such a text is no module's message.
bool IsMadeUpMessage(std::string_view message);

// `message` when it is a module's own words: not empty and not made up; else `fallback`.
// For a message that crossed as text alone (a status's last error).
std::string MessageOr(std::string_view message, std::string_view fallback);

// Whether the error's envelope carries words of the module: a RequestError in the chain
// whose message is not empty, not written by this side's request layer and not made up.
bool HasModuleMessage(const common::Error& err);

// What a user may read of a failed module call, for a notice that shows an error's text:
// the module's own message (HasModuleMessage, whatever the code); `fallback` for an
// envelope without one and for a port never looked up; the text of any other error, which
// is in the caller's own words (a limit of its own, a check it made), unless it carries
// one of the layer's texts (MessageOr).
std::string ModuleMessageOr(const common::Error& err, std::string_view fallback);

// The envelope for any error: a RequestError anywhere in the chain as it is; else a
// ZeltorError as (400, its message, no hops, itself); else (500, the error's text).
RequestError CastToRequestError(const common::Error& err);

// What an HTTP handler answers for an error.
struct ErrorReply {
  int status = 500;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

// The reply for `err`: an error that is itself a RequestError goes out with its own
// code as HTTP status; anything else is cast and goes out as HTTP 500 with the cast
// code in the body (GenericRequest on the other side takes the body's code). An own
// code that cannot carry an error reply (2xx, 304, outside 300..599) goes out as 500
// too, the code staying in the body.
ErrorReply RaiseError(const common::Error& err);

}  // namespace varnod::requests
