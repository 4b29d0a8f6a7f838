#include "motionhost/internal/serialhdl/cmdwrapper.h"

#include <algorithm>
#include <cctype>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::serialhdl {

namespace {

using msgproto::Value;

constexpr double kAsyncResend = 0.5;
constexpr double kAsyncRetryTime = 5.;

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string FirstWord(std::string_view format) {
  auto words = Words(format);
  return words.empty() ? std::string(format) : words.front();
}

// ---- CommandWrapper ----------------------------------------------------------------------

common::Result<std::shared_ptr<CommandWrapper>> CommandWrapper::New(SerialReader& serial, std::string_view msgformat,
                                                                    std::shared_ptr<chelper::CommandQueue> cmd_queue) {
  const msgproto::MessageParser& parser = serial.GetMsgParser();
  auto cmd = parser.LookupCommand(msgformat);
  if (!cmd) return std::unexpected(cmd.error());
  auto tag = parser.LookupMsgid(msgformat);
  if (!tag) return std::unexpected(tag.error());
  std::shared_ptr<CommandWrapper> w(new CommandWrapper());
  w->serial_ = &serial;
  w->cmd_ = std::move(*cmd);
  w->cmd_queue_ = cmd_queue ? std::move(cmd_queue) : serial.GetDefaultCommandQueue();
  w->msg_tag_ = static_cast<std::uint32_t>(*tag);
  return w;
}

std::shared_ptr<CommandWrapper> CommandWrapper::Simulated() {
  std::shared_ptr<CommandWrapper> w(new CommandWrapper());
  w->simulated_ = true;
  return w;
}

std::optional<msgproto::Bytes> CommandWrapper::Encode(const Args& args) const {
  auto msg = cmd_->Encode(args);
  if (!msg) {
    logging::Exceptionf("Unable to encode command");
    return std::nullopt;
  }
  return std::move(*msg);
}

void CommandWrapper::Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) const {
  if (simulated_) return;
  auto msg = Encode(args);
  if (!msg) return;
  serial_->RawSend(*msg, minclock, reqclock, *cmd_queue_);
}

void CommandWrapper::SendWaitAck(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) const {
  if (simulated_) return;
  auto msg = Encode(args);
  if (!msg) return;
  auto r = serial_->RawSendWaitAck(*msg, minclock, reqclock, *cmd_queue_);
  if (!r) logging::Errorf("%s", r.error().Message());
}

// ---- CommandQueryWrapper -----------------------------------------------------------------

common::Result<std::shared_ptr<CommandQueryWrapper>> CommandQueryWrapper::New(
    SerialReader& serial, std::string_view msgformat, std::string_view respformat, int oid,
    std::shared_ptr<chelper::CommandQueue> cmd_queue, bool is_async, bool file_output) {
  const msgproto::MessageParser& parser = serial.GetMsgParser();
  auto cmd = parser.LookupCommand(msgformat);
  if (!cmd) return std::unexpected(cmd.error());
  auto resp = parser.LookupCommand(respformat);
  if (!resp) return std::unexpected(resp.error());
  std::shared_ptr<CommandQueryWrapper> w(new CommandQueryWrapper());
  w->serial_ = &serial;
  w->cmd_ = std::move(*cmd);
  w->response_ = FirstWord(respformat);
  w->oid_ = oid;
  w->cmd_queue_ = cmd_queue ? std::move(cmd_queue) : serial.GetDefaultCommandQueue();
  w->file_output_ = file_output;
  w->is_async_ = is_async;
  return w;
}

std::shared_ptr<CommandQueryWrapper> CommandQueryWrapper::Simulated(std::string_view respformat, int oid) {
  std::shared_ptr<CommandQueryWrapper> w(new CommandQueryWrapper());
  w->simulated_ = true;
  w->response_ = FirstWord(respformat);
  w->oid_ = oid;
  w->response_format_ = std::string(respformat);
  return w;
}

Params CommandQueryWrapper::SimulatedResponse() const {
  Params p{{"#sent_time", Value(0.)}, {"#receive_time", Value(0.)}};
  auto words = Words(response_format_);
  for (std::size_t i = 1; i < words.size(); i++) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string name = words[i].substr(0, eq);
    const std::string fmt = words[i].substr(eq + 1);
    if (fmt.find('s') != std::string::npos) {
      p[name] = Value(msgproto::Bytes{});
    } else if (name == "oid") {
      p[name] = Value(oid_);
    } else {
      p[name] = Value(0);
    }
  }
  return p;
}

common::Result<Params> CommandQueryWrapper::Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock,
                                                 bool retry) const {
  if (simulated_) return SimulatedResponse();
  auto msg = cmd_->Encode(args);
  if (!msg) return std::unexpected(msg.error());
  return DoSend({std::move(*msg)}, minclock, reqclock, retry);
}

common::Result<Params> CommandQueryWrapper::SendWithPreface(const CommandWrapper& preface, const Args& preface_args,
                                                            const Args& args, std::uint64_t minclock,
                                                            std::uint64_t reqclock, bool retry) const {
  if (simulated_) return SimulatedResponse();
  if (preface.Format() == nullptr) {
    return common::Fail(errors::NewCommandError("Unable to send a preface of a simulated command"));
  }
  if (is_async_ && !file_output_) {
    // The asynchronous exchange transmits one message; the query would be lost
    // behind its preface.
    return common::Fail(errors::NewCommandError("Query '%s' cannot be sent asynchronously with a preface", response_));
  }
  auto pre = preface.Format()->Encode(preface_args);
  if (!pre) return std::unexpected(pre.error());
  auto msg = cmd_->Encode(args);
  if (!msg) return std::unexpected(msg.error());
  return DoSend({std::move(*pre), std::move(*msg)}, minclock, reqclock, retry);
}

common::Result<Params> CommandQueryWrapper::DoSend(const std::vector<msgproto::Bytes>& cmds, std::uint64_t minclock,
                                                   std::uint64_t reqclock, bool retry) const {
  std::unique_ptr<XmitHelper> xh;
  if (file_output_) {
    xh = std::make_unique<DummyResponse>(*serial_, response_, oid_);
  } else if (is_async_) {
    xh = std::make_unique<RetryAsyncCommand>(*serial_, response_, oid_);
  } else {
    xh = std::make_unique<SerialRetryCommand>(*serial_, response_, oid_);
  }
  reqclock = std::max(reqclock, minclock);
  auto r = xh->GetResponse(cmds, *cmd_queue_, minclock, reqclock, retry);
  if (r) return r;
  if (r.error().Is(kSerialError)) return common::Fail(errors::NewCommandError("%s", r.error().Message()));
  return r;
}

// ---- DummyResponse -----------------------------------------------------------------------

DummyResponse::DummyResponse(SerialReader& serial, const std::string& name, int oid) {
  Params params;
  if (oid >= 0) params["oid"] = Value(oid);
  auto r = serial.GetMsgParser().CreateDummyResponse(name, &params);
  // The query wrapper has checked the response format already.
  if (r) response_ = std::move(*r);
  response_["#sent_time"] = Value(0.);
  response_["#receive_time"] = Value(0.);
}

common::Result<Params> DummyResponse::GetResponse(const std::vector<msgproto::Bytes>&, chelper::CommandQueue&,
                                                  std::uint64_t, std::uint64_t, bool) {
  return response_;
}

// ---- RetryAsyncCommand -------------------------------------------------------------------

RetryAsyncCommand::RetryAsyncCommand(SerialReader& serial, std::string name, int oid)
    : serial_(serial), name_(std::move(name)), oid_(oid) {
  state_->reactor = &serial.GetReactor();
  state_->completion = serial.GetReactor().NewCompletion();
  state_->min_query_time = serial.GetReactor().Monotonic();
  token_ = serial_.RegisterOwned(
      [st = state_](const Params& p) {
        if (!st->need_response) return;
        double sent = 0.;
        if (auto it = p.find("#sent_time"); it != p.end() && std::holds_alternative<double>(it->second.v)) {
          sent = std::get<double>(it->second.v);
        }
        if (sent < st->min_query_time) return;
        if (st->need_response.exchange(false)) {
          st->reactor->AsyncComplete(st->completion, value::Value::Object(std::make_shared<Params>(p)));
        }
      },
      name_, oid_);
}

RetryAsyncCommand::~RetryAsyncCommand() { Unregister(); }

void RetryAsyncCommand::Unregister() {
  if (token_ == 0) return;
  serial_.UnregisterOwned(name_, oid_, token_);
  token_ = 0;
}

common::Result<Params> RetryAsyncCommand::GetResponse(const std::vector<msgproto::Bytes>& cmds,
                                                      chelper::CommandQueue& cq, std::uint64_t minclock,
                                                      std::uint64_t reqclock, bool retry) {
  if (cmds.empty()) return common::Fail(errors::NewMCUError("Timeout on wait for '%s' response", name_));
  const msgproto::Bytes& cmd = cmds.front();
  reactor::Reactor& r = serial_.GetReactor();
  auto ack = serial_.RawSendWaitAck(cmd, minclock, reqclock, cq);
  if (!ack) {
    Unregister();
    return std::unexpected(ack.error());
  }
  state_->min_query_time = 0.;
  const double first_time = r.Monotonic();
  const double deadline = retry ? first_time + kAsyncRetryTime : first_time;
  double query_time = first_time;
  for (;;) {
    value::Value got = state_->completion->Wait(query_time + kAsyncResend);
    if (auto p = got.AsObject<Params>()) {
      Unregister();
      return *p;
    }
    const double now = r.Monotonic();
    if (now > deadline) {
      Unregister();
      return common::Fail(errors::NewMCUError("Timeout on wait for '%s' response", name_));
    }
    if (serial_.HasSerialQueue()) serial_.RawSend(cmd, minclock, minclock, cq);
    query_time = now;
  }
}

// ---- AsyncResponseWrapper ----------------------------------------------------------------

namespace {

void RegisterChecked(SerialReader& serial, const std::string& msgformat, const std::string& name, int oid,
                     const ResponseCallback& callback) {
  auto found = serial.GetMsgParser().LookupCommand(msgformat);
  if (!found) {
    logging::Exceptionf("%s", found.error().Message());
    return;
  }
  serial.RegisterResponse(callback, name, oid);
}

}  // namespace

std::shared_ptr<AsyncResponseWrapper> AsyncResponseWrapper::New(SerialReader& serial, ConfigPhase& config,
                                                                ResponseCallback callback,
                                                                const std::string& msgformat, int oid) {
  std::shared_ptr<AsyncResponseWrapper> w(new AsyncResponseWrapper());
  w->serial_ = &serial;
  w->callback_ = std::move(callback);
  w->msg_format_ = msgformat;
  w->name_ = FirstWord(msgformat);
  w->oid_ = oid;
  if (config.IsFinalized()) {
    RegisterChecked(serial, w->msg_format_, w->name_, oid, w->callback_);
    return w;
  }
  serial.RegisterResponse([](const Params&) {}, w->name_, oid);
  config.AddPostInitCallback([s = &serial, fmt = w->msg_format_, name = w->name_, oid, cb = w->callback_,
                              active = w->active_] {
    if (*active) RegisterChecked(*s, fmt, name, oid, cb);
  });
  return w;
}

std::shared_ptr<AsyncResponseWrapper> AsyncResponseWrapper::Simulated() {
  std::shared_ptr<AsyncResponseWrapper> w(new AsyncResponseWrapper());
  w->simulated_ = true;
  return w;
}

void AsyncResponseWrapper::Unregister() {
  if (simulated_ || serial_ == nullptr) return;
  *active_ = false;
  serial_->RegisterResponse(nullptr, name_, oid_);
}

}  // namespace zelto::serialhdl
