#include "server/core/requests/generic_request.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "common/format.h"
#include "server/core/requests/blocking_calls.h"

namespace varnod::requests {

namespace {

// The transport counts time-outs in seconds; this one outlasts any module call the
// printer makes (about 23 days) and still fits the millisecond counters underneath.
constexpr time_t kNoTimeoutSeconds = 2'000'000;

struct HostState {
  std::mutex mu;
  std::string host = "127.0.0.1";
};

HostState& Host() {
  static HostState state;
  return state;
}

thread_local std::optional<Deadline> t_deadline;
thread_local const CallBounds* t_bounds = nullptr;

std::optional<Deadline> Nearer(std::optional<Deadline> a, std::optional<Deadline> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The transport waits in whole milliseconds and would stop a moment early if the time
// left were cut down; rounded up, a wait that times out has reached the deadline.
void LimitTransportTo(httplib::Client& client, Deadline until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  const time_t sec = static_cast<time_t>(left / 1000);
  const time_t usec = static_cast<time_t>(left % 1000) * 1000;
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsValidEndpoint(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsValidHeader(const std::string& name, const std::vector<std::string>& values) {
  if (!IsToken(name)) return false;
  for (const std::string& v : values) {
    for (unsigned char c : v) {
      if (c == '\r' || c == '\n' || c == 0) return false;
    }
  }
  return true;
}

// Finds obj[k1][k2]...; null when a step is missing or not an object.
const common::RawJson* RawPath(const common::RawJson& root, std::initializer_list<std::string_view> keys) {
  const common::RawJson* cur = &root;
  for (std::string_view key : keys) {
    if (cur->type != common::RawJson::Type::kObject) return nullptr;
    cur = cur->Find(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// True when every present step of the path is an object (or null), as the record that
// the reply is read into requires.
bool ShapeFits(const common::RawJson& root, std::initializer_list<std::string_view> keys) {
  const common::RawJson* cur = &root;
  for (std::string_view key : keys) {
    if (cur->type == common::RawJson::Type::kNull) return true;
    if (cur->type != common::RawJson::Type::kObject) return false;
    cur = cur->Find(key);
    if (cur == nullptr) return true;
  }
  return true;
}

// An envelope whose message this side wrote, marked so (kLayerMessage) below it.
common::Error LayerError(const RequestError& e) {
  return common::Error::Make(kRequestError, e.Error(), common::Error(kLayerMessage, e.Message),
                             std::make_shared<RequestErrorDetail>(e), "", {});
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CallDeadline::CallDeadline(Deadline until) : previous_(t_deadline) { t_deadline = Nearer(t_deadline, until); }
CallDeadline::~CallDeadline() { t_deadline = previous_; }

std::optional<Deadline> CurrentCallDeadline() { return t_deadline; }

const CallBounds* CurrentCallBounds() { return t_bounds; }

BoundedCalls::BoundedCalls(CallBounds bounds) : bounds_(std::move(bounds)), previous_(t_bounds) { t_bounds = &bounds_; }
BoundedCalls::~BoundedCalls() { t_bounds = previous_; }

std::string ServerHost() {
  std::lock_guard lock(Host().mu);
  return Host().host;
}

void SetServerHost(std::string host) {
  std::lock_guard lock(Host().mu);
  Host().host = std::move(host);
}

void PreserveZeltorStateArguments(std::string_view body, common::Json& decoded) {
  if (body.find("\"classified_error\"") == std::string_view::npos) return;
  auto raw = common::ParseRawJson(body);
  if (!raw || raw->type != common::RawJson::Type::kObject) return;
  if (!ShapeFits(*raw, {"status", "webhooks"}) || !ShapeFits(*raw, {"result", "status", "webhooks"})) {
    return;
  }

  common::Json* target = &decoded;
  const common::RawJson* raw_arguments = nullptr;
  if (decoded.is_object() && decoded.contains("result") && decoded["result"].is_object()) {
    target = &decoded["result"];
    raw_arguments = RawPath(*raw, {"result", "status", "webhooks", "arguments"});
  } else {
    raw_arguments = RawPath(*raw, {"status", "webhooks", "arguments"});
  }
  if (!target->is_object()) return;
  auto status = target->find("status");
  if (status == target->end() || !status->is_object()) return;
  auto webhooks = status->find("webhooks");
  if (webhooks == status->end() || !webhooks->is_object()) return;
  if (raw_arguments == nullptr || raw_arguments->type == common::RawJson::Type::kNull) return;

  common::Json exact =
      common::JsonParseOrDiscarded(common::RawJsonText(*raw_arguments));
  if (exact.is_discarded()) return;
  (*webhooks)["arguments"] = std::move(exact);
}

common::Error BadReplyBodyError(int port, std::string_view endpoint, std::string_view problem,
                                std::string_view body) {
  // Enough of the body to recognise it in a log, not a whole page of it.
  constexpr std::size_t kShownBytes = 120;
  std::string shown(body.substr(0, kShownBytes));
  if (body.size() > kShownBytes) shown += "…";
  RequestError e;
  e.InitialCode = 500;
  e.Message = common::Sprintf("%s%s: %q", kDecodeFailedHead, problem, shown);
  e.Callstack = {CallstackPoint{port, std::string(endpoint)}};
  return LayerError(e).AsKind(kBadReplyBody);
}

common::Result<std::string> SendModuleRequest(int port, std::string_view endpoint,
                                              std::string_view method,
                                              const std::optional<common::Json>& body,
                                              const Headers* headers, std::optional<Deadline> deadline) {
  // Checked before anything else: a call to a port not yet known is still a call that
  // waits once the port is.
  if (BlockingCallsForbiddenHere()) {
    CheckBlockingCall(common::Sprintf("module call %s %s on port %d", method, endpoint, port));
  }
  if (port == 0) return common::Fail(kPortNotResolved, std::string(kPortNotResolvedText));
  const CallBounds* bounds = t_bounds;
  std::optional<Deadline> limit;
  if (bounds != nullptr && bounds->limit) {
    if (const auto within = bounds->limit(port, endpoint)) limit = std::chrono::steady_clock::now() + *within;
  }
  const std::optional<Deadline> until = Nearer(Nearer(deadline, t_deadline), limit);
  // The thread's bounds hear of a call that got no answer; they may throw.
  auto noAnswer = [bounds](common::Result<std::string> failure) {
    if (bounds != nullptr && bounds->no_answer) bounds->no_answer(failure.error());
    return failure;
  };

  const CallstackPoint hop{port, std::string(endpoint)};
  auto failed = [&hop](int code, std::string message) {
    RequestError e;
    e.InitialCode = code;
    e.Message = std::move(message);
    e.Callstack = {hop};
    return common::Fail(LayerError(e));
  };

  const std::string host = ServerHost();
  const std::string url = common::Sprintf("http://%s:%d%s", host, port, endpoint);
  auto deadlinePassed = [&] {
    return common::Fail(failed(500, common::Sprintf("%s%s %q: %s", kSendFailedHead, method, url, kNoAnswerBeforeDeadline))
                            .error()
                            .AsKind(kCallDeadline));
  };

  bool valid = IsToken(method) && IsValidEndpoint(endpoint) && port > 0 && port <= 65535;
  if (valid && headers != nullptr) {
    for (const auto& [name, values] : *headers) valid = valid && IsValidHeader(name, values);
  }
  if (!valid) return failed(500, std::string(kCreateFailedText));

  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(endpoint);
  if (headers != nullptr) {
    for (const auto& [name, values] : *headers) {
      for (const std::string& value : values) req.headers.emplace(name, value);
    }
  }
  if (body) {
    // A body that cannot be written (NaN, infinities) goes out empty.
    auto text = common::JsonMarshal(*body);
    req.body = text ? std::move(*text) : std::string();
    req.headers.erase("Content-Type");  // the header map ignores case
    req.headers.emplace("Content-Type", "application/json");
  }

  // One connection per call: module calls are rare enough on loopback, and a fresh
  // connection never meets one the other side has half closed.
  httplib::Client client(host, port);
  client.set_keep_alive(false);
  client.set_url_encode(false);
  client.set_follow_location(false);
  client.set_connection_timeout(kNoTimeoutSeconds, 0);
  client.set_read_timeout(kNoTimeoutSeconds, 0);
  client.set_write_timeout(kNoTimeoutSeconds, 0);
  if (until) {
    if (std::chrono::steady_clock::now() >= *until) return noAnswer(deadlinePassed());
    LimitTransportTo(client, *until);
    // A body that trickles in is cut off at the deadline too.
    req.progress = [until = *until](std::uint64_t, std::uint64_t) { return std::chrono::steady_clock::now() < until; };
  }
  httplib::Result result = client.send(req);
  if (!result && until && std::chrono::steady_clock::now() >= *until) return noAnswer(deadlinePassed());
  if (!result) {
    return failed(500, common::Sprintf("%s%s %q: %s", kSendFailedHead, method, url,
                                       httplib::to_string(result.error())));
  }
  const httplib::Response& res = result.value();
  if (res.status == 200) return res.body;

  RequestError envelope;
  envelope.InitialCode = res.status;
  if (auto decoded = envelope.DecodeFrom(res.body); !decoded) {
    envelope = RequestError{};
    envelope.InitialCode = res.status;
    envelope.Message = common::Sprintf("%s\n-----\nError: %s\n-----\nRaw string response: %s", kMadeUpMessageHead,
                                       decoded.error().Message(), res.body);
    envelope.Callstack.push_back(hop);
    return common::Fail(LayerError(envelope));
  }
  envelope.Callstack.push_back(hop);
  return common::Fail(envelope.ToError());
}

}  // namespace varnod::requests
