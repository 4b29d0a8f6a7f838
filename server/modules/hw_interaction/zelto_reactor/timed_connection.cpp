/*
 * Puts a time limit on exchanges with the motion host. Request and Script only build the message;
 * Exchange holds mu_ from dialling to the reply, so the deadline starts when a caller's turn
 * comes, not while it queues. A null conn_ means that the next exchange has to dial, which is the
 * state a timeout, a connection fault or a failed dial leaves behind.
 */
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"

#include <algorithm>

#include "common/format.h"

namespace varnod::modules::hw_interaction {

namespace {

// How often a wait looks at the injected clock.
constexpr std::chrono::milliseconds kPollStep{20};
// The pause doubles up to the last value: 50, 100, 200, 400, 400 ms. With a 2 s timeout and
// instant failures, dials fall at 0, 50, 150, 350, 750, 1150, 1550 and 1950 ms.
constexpr std::chrono::milliseconds kFirstRedialPause{50};
constexpr std::chrono::milliseconds kLastRedialPause{400};

}  // namespace

// Waits on the channel in short steps and looks at `clock` between them, so a clock moved by a
// test is noticed. A reply already there at the deadline is still taken. Timeout and cancellation
// both give nullopt, so a caller that must tell them apart has to look at `cancel`.
std::optional<zeltoconn::ZeltoConnectionMessageCallback> AwaitReply(zeltoconn::ReplyChannel& channel,
                                                                    common::Clock& clock,
                                                                    std::chrono::nanoseconds timeout,
                                                                    const common::Signal* cancel) {
  const auto deadline = clock.Now() + timeout;
  for (;;) {
    const auto left = deadline - clock.Now();
    if (left <= std::chrono::nanoseconds::zero()) return channel.TryRecv();
    if (auto got = channel.RecvFor(std::min<std::chrono::nanoseconds>(left, kPollStep))) return got;
    if (cancel != nullptr && cancel->Fired()) return std::nullopt;
  }
}

bool IsConnectionFault(const common::Json& reply) {
  return zeltoconn::IsConnectionFaultText(zeltoconn::ReplyErrorText(reply));
}

TimedZeltoConnection::TimedZeltoConnection(common::Clock& clock, std::chrono::nanoseconds timeout)
    : clock_(clock), timeout_(timeout) {}

TimedZeltoConnection::~TimedZeltoConnection() = default;

bool TimedZeltoConnection::Start(std::string sock_path) {
  std::lock_guard lock(mu_);
  path_ = std::move(sock_path);
  conn_ = std::make_unique<zeltoconn::ZeltoConnection>(clock_);
  if (conn_->Start(path_)) return true;
  conn_.reset();
  return false;
}

common::Result<common::Json> TimedZeltoConnection::Request(common::Json content, zeltoconn::ZeltoResponseMode mode) {
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = std::move(content);
  message.ResponseMode = mode;
  return Exchange(std::move(message));
}

common::Result<common::Json> TimedZeltoConnection::Script(std::string script, zeltoconn::ZeltoResponseMode mode) {
  zeltoconn::ZeltoConnectionMessage message;
  message.Script = std::move(script);
  message.HasScript = true;
  message.ResponseMode = mode;
  return Exchange(std::move(message));
}

common::Result<common::Json> TimedZeltoConnection::Exchange(zeltoconn::ZeltoConnectionMessage message) {
  std::lock_guard lock(mu_);
  const auto deadline = clock_.Now() + timeout_;
  std::chrono::nanoseconds pause = kFirstRedialPause;
  while (!conn_) {
    // No path means Start was never given one, so waiting could not help.
    if (path_.empty()) return common::Fail(kNotConnected, "not connected");
    conn_ = std::make_unique<zeltoconn::ZeltoConnection>(clock_);
    if (conn_->Start(path_)) break;
    conn_.reset();
    if (clock_.Now() + pause >= deadline) return common::Fail(kNotConnected, "not connected");
    clock_.SleepFor(pause);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLastRedialPause);
  }
  // A channel of its own for each exchange keeps a late reply from being taken for the next
  // request's.
  auto reply = zeltoconn::NewReplyChannel(1);
  message.Callback = reply;
  conn_->QueueMessage(std::move(message));
  // Time spent dialling comes off the wait: a dial that succeeds after 750 ms of a 2 s timeout
  // leaves 1250 ms for the reply.
  auto got = AwaitReply(*reply, clock_, deadline - clock_.Now());
  if (!got) {
    conn_.reset();
    return common::Fail(common::Errorf(kReplyTimeout, "no reply from the motion host within %d ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  }
  // Other errors from the motion host are returned as replies, and the connection is kept.
  if (IsConnectionFault(got->Content)) {
    conn_.reset();
    return common::Fail(common::Error(kNotConnected, got->Content["error"].get<std::string>()));
  }
  return std::move(got->Content);
}

}  // namespace varnod::modules::hw_interaction
