// The handles through which modules talk to a microcontroller: a command that is
// sent and not answered, a query whose response the caller waits for, and a response
// that the microcontroller sends on its own. Each binds one message format of the
// dictionary to the link and to one command queue, and hides the three special cases:
// a link written to a file, a simulated microcontroller, and the asynchronous query.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/serialhdl.h"

namespace zelto::serialhdl {

using Args = std::vector<msgproto::Value>;

// What the response wrappers need of the microcontroller's configuration phase.
class ConfigPhase {
 public:
  virtual ~ConfigPhase() = default;
  // True once the configuration has been sent.
  virtual bool IsFinalized() const = 0;
  // Runs `callback` once the microcontroller reports itself configured.
  virtual void AddPostInitCallback(std::function<void()> callback) = 0;
};

class CommandWrapper {
 public:
  // Looks `msgformat` up in the link's dictionary; no queue means the link's default.
  static common::Result<std::shared_ptr<CommandWrapper>> New(SerialReader& serial, std::string_view msgformat,
                                                             std::shared_ptr<chelper::CommandQueue> cmd_queue = nullptr);
  // The inert wrapper of a simulated microcontroller.
  static std::shared_ptr<CommandWrapper> Simulated();

  // Queues the command; never waits and never fails (encoding errors are logged).
  void Send(const Args& args, std::uint64_t minclock = 0, std::uint64_t reqclock = 0) const;
  // Queues the command and suspends the calling reactor task until its block is
  // acknowledged; link errors are logged.
  void SendWaitAck(const Args& args, std::uint64_t minclock = 0, std::uint64_t reqclock = 0) const;
  std::uint32_t GetCommandTag() const { return simulated_ ? 0 : msg_tag_; }

  const msgproto::MessageFormat* Format() const { return cmd_.get(); }

 private:
  CommandWrapper() = default;
  std::optional<msgproto::Bytes> Encode(const Args& args) const;

  SerialReader* serial_ = nullptr;
  std::shared_ptr<const msgproto::MessageFormat> cmd_;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;
  std::uint32_t msg_tag_ = 0;
  bool simulated_ = false;
};

class CommandQueryWrapper {
 public:
  static common::Result<std::shared_ptr<CommandQueryWrapper>> New(
      SerialReader& serial, std::string_view msgformat, std::string_view respformat, int oid = -1,
      std::shared_ptr<chelper::CommandQueue> cmd_queue = nullptr, bool is_async = false, bool file_output = false);
  // The query wrapper of a simulated microcontroller: every query answers at once with
  // zeros (its oid aside) and empty buffers.
  static std::shared_ptr<CommandQueryWrapper> Simulated(std::string_view respformat, int oid = -1);

  common::Result<Params> Send(const Args& args, std::uint64_t minclock = 0, std::uint64_t reqclock = 0,
                              bool retry = true) const;
  // Sends the preface command right before the query, in the same exchange.
  common::Result<Params> SendWithPreface(const CommandWrapper& preface, const Args& preface_args, const Args& args,
                                         std::uint64_t minclock = 0, std::uint64_t reqclock = 0,
                                         bool retry = true) const;

  const std::string& ResponseName() const { return response_; }

 private:
  CommandQueryWrapper() = default;
  common::Result<Params> DoSend(const std::vector<msgproto::Bytes>& cmds, std::uint64_t minclock,
                                std::uint64_t reqclock, bool retry) const;
  Params SimulatedResponse() const;

  SerialReader* serial_ = nullptr;
  std::shared_ptr<const msgproto::MessageFormat> cmd_;
  std::string response_;
  int oid_ = -1;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;
  bool file_output_ = false;
  bool is_async_ = false;
  bool simulated_ = false;
  std::string response_format_;
};

// File output: no microcontroller answers, so a query gets a canned response of zeros
// and empty buffers (and its own oid).
class DummyResponse : public XmitHelper {
 public:
  DummyResponse(SerialReader& serial, const std::string& name, int oid);
  common::Result<Params> GetResponse(const std::vector<msgproto::Bytes>& cmds, chelper::CommandQueue& cq,
                                     std::uint64_t minclock, std::uint64_t reqclock, bool retry) override;

 private:
  Params response_;
};

// A query whose response may come long after the acknowledgement of its command (a
// bit-banged UART behind it): the command is repeated every 0.5 s until a response
// arrives, for up to 5 s with retry.
class RetryAsyncCommand : public XmitHelper {
 public:
  RetryAsyncCommand(SerialReader& serial, std::string name, int oid);
  ~RetryAsyncCommand() override;
  // Transmits the first command only.
  common::Result<Params> GetResponse(const std::vector<msgproto::Bytes>& cmds, chelper::CommandQueue& cq,
                                     std::uint64_t minclock, std::uint64_t reqclock, bool retry) override;

 private:
  // Shared with the handler on the receive task.
  struct State {
    reactor::Reactor* reactor = nullptr;
    reactor::CompletionPtr completion;
    std::atomic<double> min_query_time{0.};
    std::atomic<bool> need_response{true};
  };
  void Unregister();

  SerialReader& serial_;
  std::string name_;
  int oid_;
  std::uint64_t token_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class AsyncResponseWrapper {
 public:
  // Until the configuration is finalized, messages of (name, oid) are dropped and the
  // callback is registered by a post-init callback of `config`.
  static std::shared_ptr<AsyncResponseWrapper> New(SerialReader& serial, ConfigPhase& config,
                                                   ResponseCallback callback, const std::string& msgformat,
                                                   int oid = -1);
  static std::shared_ptr<AsyncResponseWrapper> Simulated();

  // Removes the handler; a registration still deferred will not happen.
  void Unregister();

  const std::string& Name() const { return name_; }

 private:
  AsyncResponseWrapper() = default;

  SerialReader* serial_ = nullptr;
  ResponseCallback callback_;
  std::string msg_format_;
  std::string name_;
  int oid_ = -1;
  bool simulated_ = false;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
};

// The first blank-separated word of a format (the whole text when it has none).
std::string FirstWord(std::string_view format);

}  // namespace zelto::serialhdl
