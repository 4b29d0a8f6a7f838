#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <shared_mutex>
#include <utility>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::zelto_gcode_queue {
namespace {

// The process's queues by registry name; the modules own themselves.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::weak_ptr<ZeltoGcodeQueue>, std::less<>> queues;
};

// Never destroyed: a queue may be released last by a detached thread (a procedure's
// runner) while the process is already exiting, after static objects are gone.
Registry& Queues() {
  static Registry& registry = *new Registry;
  return registry;
}

std::string StripLeadingNuls(std::string_view script) {
  const std::size_t first = script.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string() : std::string(script.substr(first));
}

// The text form of a value that is not a message of its own: texts as they are,
// anything else as compact JSON.
std::string TextForm(const common::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

common::Status FromReply(const common::Json& reply) {
  if (!reply.is_object()) return common::Ok();
  const auto error = reply.find("error");
  if (error == reply.end()) return common::Ok();
  return common::Fail(requestErrorFromZeltor(*error).ToError());
}

}  // namespace

common::Error QueueError(int code, std::string message) {
  requests::RequestError e;
  e.InitialCode = code;
  e.Message = std::move(message);
  return e.ToError();
}

std::optional<std::int64_t> zeltorClassifiedID(const common::Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

requests::RequestError requestErrorFromZeltor(const common::Json& error) {
  requests::RequestError e;
  e.InitialCode = 400;
  if (!error.is_object()) {
    e.Message = TextForm(error);
    return e;
  }
  const auto message = error.find("message");
  e.Message = message != error.end() && message->is_string() && !message->get_ref<const std::string&>().empty()
                  ? message->get<std::string>()
                  : error.dump();
  const auto classified = error.find("classified_error");
  if (classified == error.end()) return e;
  const std::optional<std::int64_t> id = zeltorClassifiedID(*classified);
  if (!id) return e;
  requests::ZeltorError z;
  z.ClassifiedError = *id;
  z.Message = e.Message;
  if (const auto args = error.find("arguments"); args != error.end()) {
    if (auto raw = common::ParseRawJson(args->dump())) z.Arguments = std::move(*raw);
  }
  if (const auto state = error.find("state"); state != error.end() && state->is_string()) {
    z.State = state->get<std::string>();
  }
  e.Zeltor = std::make_shared<const requests::ZeltorError>(std::move(z));
  return e;
}

ZeltoGcodeQueue::ZeltoGcodeQueue(std::string registry_name, std::function<std::string()> token_source)
    : registry_name_(std::move(registry_name)), token_source_(std::move(token_source)) {
  if (!token_source_) token_source_ = [] { return fileutil::RandToken(kTokenBytes); };
}

ZeltoGcodeQueue::~ZeltoGcodeQueue() {
  Registry& r = Queues();
  std::unique_lock lock(r.mu);
  // Only this module's own entry: a later module may have taken the name.
  if (auto it = r.queues.find(registry_name_); it != r.queues.end() && it->second.expired()) r.queues.erase(it);
}

std::shared_ptr<ZeltoGcodeQueue::Link> ZeltoGcodeQueue::Dial(bool quiet) const {
  auto link = std::make_shared<Link>();
  // Before Start there is nowhere to dial: the unstarted connection answers every send
  // with "not connected".
  if (socket_path_.empty()) return link;
  link->started = link->conn.Start(socket_path_);
  if (!link->started && !quiet) SERVER_LOGF("[gcode-queue] unable to connect to the motion host at %s", socket_path_);
  return link;
}

std::shared_ptr<ZeltoGcodeQueue::Link> ZeltoGcodeQueue::CurrentLink() {
  std::lock_guard lock(linkMu_);
  // A dial that failed is tried again at every send, without a log line each time.
  if (!link_ || (!link_->started && !socket_path_.empty())) link_ = Dial(/*quiet=*/link_ != nullptr);
  return link_;
}

void ZeltoGcodeQueue::Start(int /*port*/, env::Environment env) {
  {
    std::lock_guard lock(linkMu_);
    socket_path_ = env.ZeltoSettings.ZeltoSocketPath;
    link_ = Dial();
  }
  {
    std::lock_guard lock(mu_);
    current_token.clear();
    current_owner.clear();
  }
  Registry& r = Queues();
  std::unique_lock lock(r.mu);
  r.queues[registry_name_] = weak_from_this();
}

common::Result<std::string> ZeltoGcodeQueue::Acquire(std::string_view owner) {
  std::lock_guard lock(mu_);
  if (!current_owner.empty() || !current_token.empty()) {
    if (owner == current_owner) return common::Fail(QueueError(400, kAlreadyLockedByYou));
    return common::Fail(QueueError(403, common::Sprintf(kAlreadyLockedBy, current_owner)));
  }
  std::string token = token_source_();
  // Without a token anyone who sends with an empty one would pass as the owner.
  if (token.empty()) return common::Fail(QueueError(500, kNoToken));
  current_owner = owner;
  current_token = token;
  return token;
}

common::Status ZeltoGcodeQueue::Release(std::string_view token) {
  std::lock_guard lock(mu_);
  if (current_owner.empty() && current_token.empty()) return common::Fail(QueueError(403, kNeverAcquired));
  if (!fileutil::TokensEqual(token, current_token)) return common::Fail(QueueError(423, kWrongKey));
  current_token.clear();
  current_owner.clear();
  return common::Ok();
}

common::Status ZeltoGcodeQueue::CheckToken(std::string_view token) const {
  std::lock_guard lock(mu_);
  // A free queue takes sends without a token: nobody has to be kept out.
  if (current_token.empty() && token.empty()) return common::Ok();
  if (!fileutil::TokensEqual(token, current_token)) return common::Fail(QueueError(423, kWrongKey));
  return common::Ok();
}

namespace {

// "120 s", "2.5 s".
std::string Seconds(std::chrono::milliseconds d) {
  return common::Sprintf("%s s", common::FormatFloat(static_cast<double>(d.count()) / 1000, 'g', -1));
}

// What a send is about, for its error: the script, or the request's method.
std::string WhatOf(const zeltoconn::ZeltoConnectionMessage& message) {
  if (message.HasScript) return message.Script;
  const auto method = message.Content.is_object() ? message.Content.find("method") : message.Content.end();
  return method != message.Content.end() && method->is_string() ? method->get<std::string>() : message.Content.dump();
}

}  // namespace

namespace {

// The connection's own answer that it could not write the message: the motion host never
// got it. The connection redials before it takes the next one.
bool NotSent(const common::Json& reply) { return zeltoconn::IsNotSentText(zeltoconn::ReplyErrorText(reply)); }

}  // namespace

common::Result<common::Json> ZeltoGcodeQueue::Exchange(zeltoconn::ZeltoConnectionMessage message,
                                                       const SendBound& bound, std::string_view what) {
  const bool bounded = bound.within.has_value();
  const auto deadline = std::chrono::steady_clock::now() + bound.within.value_or(std::chrono::milliseconds::zero());
  std::shared_ptr<Link> link;
  std::optional<zeltoconn::ZeltoConnectionMessageCallback> got;
  // A motion host that restarted closed the connection, and the first message after it
  // meets the closed socket: it is sent once more on the connection dialled anew (a
  // failed run's switch-off must get through). Only a message that was never written
  // goes again; one whose answer was lost may have run.
  for (int attempt = 0; attempt < 2; ++attempt) {
    link = CurrentLink();
    auto reply = zeltoconn::NewReplyChannel(1);
    zeltoconn::ZeltoConnectionMessage sent = message;
    sent.Callback = reply;
    link->conn.QueueMessage(std::move(sent));
    if (bounded) {
      const auto left = deadline - std::chrono::steady_clock::now();
      got = reply->RecvFor(std::max<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero()));
    } else {
      got = reply->Recv();
    }
    if (!got) {
      // The connection's task drops an answer that arrives after this.
      reply->Close();
      break;
    }
    if (attempt > 0 || !NotSent(got->Content)) return std::move(got->Content);
    SERVER_LOGF("[gcode-queue] %s was not sent (%s); sending it again on a new connection", what,
                got->Content["error"].get<std::string>());
  }
  {
    // The sends after this one go out on a fresh connection.
    std::lock_guard lock(linkMu_);
    if (link_ == link) link_ = Dial();
  }
  return common::Fail(
      QueueError(504, common::Sprintf(kNoAnswerWithin, Seconds(bound.within.value_or(std::chrono::milliseconds(0))), what))
          .AsKind(kNoAnswer));
}

common::Status ZeltoGcodeQueue::SendCommand(std::string_view script, std::string_view token,
                                            std::optional<std::uint32_t> line_number, const SendBound& bound) {
  RETURN_IF_ERROR(CheckToken(token));
  zeltoconn::ZeltoConnectionMessage message;
  message.Script = StripLeadingNuls(script);
  message.HasScript = true;
  message.LineNumber = line_number;
  message.ResponseMode = zeltoconn::ZeltoResponseMode::kErrorsOnly;
  const std::string what = WhatOf(message);
  return FromReply(TRY(Exchange(std::move(message), bound, what)));
}

common::Status ZeltoGcodeQueue::SendSourceCommands(std::string_view script,
                                                   std::span<const std::uint32_t> source_line_numbers,
                                                   std::string_view token, const SendBound& bound) {
  RETURN_IF_ERROR(CheckToken(token));
  zeltoconn::ZeltoConnectionMessage message;
  message.Script = StripLeadingNuls(script);
  message.HasScript = true;
  message.SourceLineNumbers.assign(source_line_numbers.begin(), source_line_numbers.end());
  message.ResponseMode = zeltoconn::ZeltoResponseMode::kErrorsOnly;
  const std::string what = WhatOf(message);
  return FromReply(TRY(Exchange(std::move(message), bound, what)));
}

common::Result<common::Json> ZeltoGcodeQueue::SendPayload(const common::Json& request, std::string_view token,
                                                          const SendBound& bound) {
  RETURN_IF_ERROR(CheckToken(token));
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = request;
  message.ResponseMode = zeltoconn::ZeltoResponseMode::kAll;
  const std::string what = WhatOf(message);
  common::Json reply = TRY(Exchange(std::move(message), bound, what));
  RETURN_IF_ERROR(FromReply(reply));
  return reply;
}

std::shared_ptr<ZeltoGcodeQueue> FindQueue(std::string_view name) {
  Registry& r = Queues();
  std::shared_lock lock(r.mu);
  const auto it = r.queues.find(name);
  return it == r.queues.end() ? nullptr : it->second.lock();
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<ZeltoGcodeQueue>(); }

}  // namespace varnod::modules::zelto_gcode_queue
