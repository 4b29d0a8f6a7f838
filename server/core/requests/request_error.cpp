/*
 * Turns module API errors into JSON envelopes and back, and decides which text of a failed call
 * may be shown to a user. Incoming JSON is parsed into a RawJson tree, checked member by member,
 * and turned into records that ride as details inside common::Error values. Later lookups search
 * the cause chain, so an envelope stays reachable after its error is wrapped. On the way out,
 * CastToRequestError reduces a chain to one envelope and RaiseError chooses the HTTP status that
 * goes with it.
 */
#include "server/core/requests/request_error.h"

#include <charconv>
#include <limits>

#include "common/format.h"

namespace varnod::requests {

namespace {

using common::RawJson;

// The kind for JSON that parsed but has the wrong shape or type; a text that does not parse fails
// earlier, in ParseRawJson.
constexpr common::ErrorKind kEnvelopeDecodeError{"envelope_decode"};

// JSON's number grammar; a hand-built tree could hold anything in a number's text.
bool IsJsonNumber(std::string_view s) {
  // One cursor, advanced by the checks below and by the lambda; the text is a number only if it
  // ends exactly at the end. digits() fails when it consumes nothing, which rejects "1." and "1e".
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must be the whole integer part: "01" stops at i = 1, finds no point or
  // exponent, and fails the final length check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Walks the tree and fails on the first malformed number at any depth. Only numbers can fail,
// because they are held as raw text.
bool Writable(const RawJson& v) {
  switch (v.type) {
    case RawJson::Type::kNumber:
      return IsJsonNumber(v.text);
    case RawJson::Type::kArray:
      for (const RawJson& item : v.items) {
        if (!Writable(item)) return false;
      }
      return true;
    case RawJson::Type::kObject:
      for (const auto& [key, item] : v.members) {
        if (!Writable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

common::Error DecodeError(std::string message) {
  return common::Error(kEnvelopeDecodeError, std::move(message));
}

// Converts from the number's source text, with no floating-point step, so large 64-bit values stay
// exact.
template <typename Int>
common::Result<Int> IntegerOf(const RawJson& v, std::string_view what) {
  if (v.type != RawJson::Type::kNumber) {
    return common::Fail(DecodeError(common::Sprintf("%s: not a number", what)));
  }
  Int out{};
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Both tests are needed: 3000000000 read as a 32-bit int sets ec, while "1e3" parses as 1 and
  // leaves ptr at the 'e'. Fractions and exponents are therefore refused even when their value is
  // whole.
  if (ec != std::errc() || ptr != last) {
    return common::Fail(DecodeError(common::Sprintf("%s: %s is not an integer of this size", what, v.text)));
  }
  return out;
}

common::Result<std::string> StringOf(const RawJson& v, std::string_view what) {
  if (v.type != RawJson::Type::kString) {
    return common::Fail(DecodeError(common::Sprintf("%s: not a string", what)));
  }
  return v.text;
}

}  // namespace

// ---- ZeltorError ----

common::Result<std::string> ZeltorError::JsonText() const {
  // Checked before any text is built, so a malformed number makes the call fail instead of ending
  // up in the output.
  if (!Writable(Arguments)) {
    return common::Fail(common::kJsonError, "zeltor error arguments have no JSON form");
  }
  std::string out = "{\"classified_error\":" + std::to_string(ClassifiedError) + ",\"arguments\":";
  out += common::RawJsonText(Arguments);
  out += ",\"message\":";
  common::AppendJsonString(out, Message);
  if (!State.empty()) {
    out += ",\"state\":";
    common::AppendJsonString(out, State);
  }
  out += '}';
  return out;
}

std::string ZeltorError::Error() const {
  auto text = JsonText();
  return std::string(kZeltorErrorPrefix) + (text ? *text : Message);
}

common::Result<ZeltorError> ZeltorError::FromRaw(const RawJson& value) {
  if (value.type != RawJson::Type::kObject) {
    return common::Fail(DecodeError("zeltor_error: not an object"));
  }
  ZeltorError z;
  for (const auto& [key, member] : value.members) {
    // A null member counts as absent and keeps its default, except for arguments, where null is
    // itself a value to keep.
    if (member.type == RawJson::Type::kNull && key != "arguments") continue;
    if (key == "classified_error") {
      z.ClassifiedError = TRY(IntegerOf<std::int64_t>(member, "zeltor_error.classified_error"));
    } else if (key == "arguments") {
      z.Arguments = member;
    } else if (key == "message") {
      z.Message = TRY(StringOf(member, "zeltor_error.message"));
    } else if (key == "state") {
      z.State = TRY(StringOf(member, "zeltor_error.state"));
    }
  }
  return z;
}

common::Result<ZeltorError> ZeltorError::Parse(std::string_view json) {
  const RawJson raw = TRY(common::ParseRawJson(json));
  return FromRaw(raw);
}

common::Error MakeZeltorError(ZeltorError z) {
  // The text must be taken before z is moved into the detail.
  std::string text = z.Error();
  return common::Error(kZeltorError, std::move(text))
      .WithDetail(std::make_shared<ZeltorErrorDetail>(std::move(z)));
}

// Returns the match nearest the outside. The pointer does not own the record, so err must outlive
// its use.
const ZeltorError* FindZeltorError(const common::Error& err) {
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* z = dynamic_cast<const ZeltorErrorDetail*>(e->Detail().get())) return &z->value;
    if (auto* r = dynamic_cast<const RequestErrorDetail*>(e->Detail().get())) {
      // An envelope without a classified error does not end the search; the walk goes on to its
      // cause.
      if (r->value.Zeltor) return r->value.Zeltor.get();
    }
  }
  return nullptr;
}

// ---- RequestError ----

std::string RequestError::Error() const {
  // A hop with port 8080 and endpoint "move", code 400 and message "bad" gives "[:8080/move 400
  // bad] ", trailing space included.
  if (Callstack.empty()) return common::Sprintf("[%d %s] ", InitialCode, Message);
  return common::Sprintf("[:%d/%s %d %s] ", Callstack.front().Port, Callstack.front().Endpoint,
                         InitialCode, Message);
}

std::string RequestError::JsonText() const {
  std::string out = "{\"initial_code\":" + std::to_string(InitialCode) + ",\"message\":";
  common::AppendJsonString(out, Message);
  out += ",\"callstack\":";
  // DecodeFrom reads this null back as an empty list.
  if (Callstack.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < Callstack.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"port\":" + std::to_string(Callstack[i].Port) + ",\"endpoint\":";
      common::AppendJsonString(out, Callstack[i].Endpoint);
      out += '}';
    }
    out += ']';
  }
  if (Zeltor) {
    // Arguments without a JSON form cannot be sent; the rest of the record still can.
    auto z = Zeltor->JsonText();
    if (!z) {
      // Zeltor points to a const record that other envelopes may share, so the arguments are
      // dropped from a copy.
      ZeltorError bare = *Zeltor;
      bare.Arguments = RawJson{};
      z = bare.JsonText();
    }
    out += ",\"zeltor_error\":" + *z;
  }
  out += '}';
  return out;
}

// Unknown members are ignored and absent ones keep their value: with InitialCode 502 already set,
// the body {"message":"x"} yields 502 and "x".
common::Status RequestError::DecodeFrom(std::string_view body) {
  const RawJson raw = TRY(common::ParseRawJson(body));
  if (raw.type != RawJson::Type::kObject) {
    return common::Fail(DecodeError("the reply is not a JSON object"));
  }
  // Decode into a copy so that a bad member leaves this envelope as it was.
  RequestError next = *this;
  for (const auto& [key, member] : raw.members) {
    if (key == "initial_code") {
      if (member.type != RawJson::Type::kNull) next.InitialCode = TRY(IntegerOf<int>(member, "initial_code"));
    } else if (key == "message") {
      if (member.type != RawJson::Type::kNull) next.Message = TRY(StringOf(member, "message"));
    } else if (key == "callstack") {
      // The received list replaces the old one rather than extending it. A null clears it, unlike
      // a null code or message, which changes nothing.
      next.Callstack.clear();
      if (member.type == RawJson::Type::kNull) continue;
      if (member.type != RawJson::Type::kArray) return common::Fail(DecodeError("callstack: not a list"));
      for (const RawJson& hop : member.items) {
        if (hop.type != RawJson::Type::kObject) {
          return common::Fail(DecodeError("callstack: a hop is not an object"));
        }
        CallstackPoint point;
        for (const auto& [hop_key, hop_value] : hop.members) {
          if (hop_value.type == RawJson::Type::kNull) continue;
          if (hop_key == "port") point.Port = TRY(IntegerOf<int>(hop_value, "callstack.port"));
          if (hop_key == "endpoint") point.Endpoint = TRY(StringOf(hop_value, "callstack.endpoint"));
        }
        next.Callstack.push_back(std::move(point));
      }
    } else if (key == "zeltor_error") {
      if (member.type == RawJson::Type::kNull) {
        next.Zeltor.reset();
      } else {
        next.Zeltor = std::make_shared<const ZeltorError>(TRY(ZeltorError::FromRaw(member)));
      }
    }
  }
  *this = std::move(next);
  return common::Ok();
}

// The classified error is reachable both through the detail's copy of the envelope and as the
// cause, where a search by kind or type finds it.
common::Error RequestError::ToError() const {
  std::optional<common::Error> cause;
  if (Zeltor) cause = MakeZeltorError(*Zeltor);
  return common::Error::Make(kRequestError, Error(), std::move(cause),
                             std::make_shared<RequestErrorDetail>(*this), "", {});
}

// ---- NotifiedError ----

common::Error MakeNotifiedError(common::Error err) {
  // Copied out first, since err is moved into the new error as its cause.
  std::string text = err.Message();
  return common::Error::Make(kNotifiedError, std::move(text), std::move(err), nullptr, "", {});
}

bool IsNotified(const common::Error& err) { return err.Is(kNotifiedError); }

// An envelope whose own code is 0 gives the same result as no envelope.
int InitialCodeOf(const common::Error& err) {
  const auto* envelope = err.As<RequestErrorDetail>();
  return envelope != nullptr ? envelope->value.InitialCode : 0;
}

// ---- whose words ----

bool IsMadeUpMessage(std::string_view message) {
  // Searches the whole message rather than its start, because a module may have put the relayed
  // text inside its own words.
  for (const std::string_view text :
       {kMadeUpMessageHead, kSendFailedHead, kDecodeFailedHead, kCreateFailedText, kPortNotResolvedText}) {
    if (message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

std::string MessageOr(std::string_view message, std::string_view fallback) {
  return std::string(message.empty() || IsMadeUpMessage(message) ? fallback : message);
}

bool HasModuleMessage(const common::Error& err) {
  // Tested before the text, since a message written by the request layer need not contain any of
  // the known phrases.
  if (err.Is(kLayerMessage)) return false;
  const auto* envelope = err.As<RequestErrorDetail>();
  return envelope != nullptr && !envelope->value.Message.empty() && !IsMadeUpMessage(envelope->value.Message);
}

std::string ModuleMessageOr(const common::Error& err, std::string_view fallback) {
  // An envelope settles the answer here: the error text made by ToError is the bracketed form with
  // port and endpoint, not the bare message.
  if (const auto* envelope = err.As<RequestErrorDetail>()) {
    return HasModuleMessage(err) ? envelope->value.Message : std::string(fallback);
  }
  if (err.Is(kPortNotResolved)) return std::string(fallback);
  return MessageOr(err.Message(), fallback);
}

// ---- casting and raising ----

RequestError CastToRequestError(const common::Error& err) {
  // Must come before the classified error: an envelope built by ToError has one as its cause, and
  // matching that first would lose the envelope's code and hops.
  if (const auto* envelope = err.As<RequestErrorDetail>()) return envelope->value;
  if (const auto* z = err.As<ZeltorErrorDetail>()) {
    RequestError out;
    out.InitialCode = 400;
    out.Message = z->value.Message;
    out.Zeltor = std::make_shared<const ZeltorError>(z->value);
    return out;
  }
  RequestError out;
  out.InitialCode = 500;
  out.Message = err.Message();
  return out;
}

// An HTTP status that can carry the envelope and that the caller cannot mistake for
// success. A relayed 204 or 304 would lose its body, and a 2xx would turn the error
// into a success on the other side.
bool CarriesAnError(int status) { return status >= 300 && status <= 599 && status != 304; }

ErrorReply RaiseError(const common::Error& err) {
  ErrorReply reply;
  // Looks only at the outermost detail, not down the chain. A 404 envelope wrapped by
  // MakeNotifiedError therefore goes out as HTTP 500 with initial_code 404 in the body.
  if (const auto* own = dynamic_cast<const RequestErrorDetail*>(err.Detail().get())) {
    // Code 404 is used as the status, while 204 becomes status 500 and the body still says 204.
    reply.status = CarriesAnError(own->value.InitialCode) ? own->value.InitialCode : 500;
    reply.body = own->value.JsonText();
    return reply;
  }
  reply.status = 500;
  reply.body = CastToRequestError(err).JsonText();
  return reply;
}

}  // namespace varnod::requests
