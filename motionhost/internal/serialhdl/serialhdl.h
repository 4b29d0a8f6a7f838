// The host's handle on the link to one microcontroller: it opens the transport,
// runs the serial queue engine on it with a receive task that dispatches every
// incoming message to its handler, downloads the data dictionary (identify) and
// installs the parser built from it, sends commands with or without waiting for their
// acknowledgement, runs queries with retries, and disconnects.
//
// Threads: connects, acknowledged sends and queries run inside reactor callbacks and
// suspend only that callback; plain sends, clock estimates and statistics may come
// from any thread; response handlers run on the receive task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/clocksync/clocksync.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/device.h"

namespace zelto::serialhdl {

// Connect failures, a closed connection and a missing response.
inline constexpr common::ErrorKind kSerialError{"SerialError"};

using msgproto::Params;
using ResponseCallback = std::function<void(const Params&)>;

class SerialReader;

// How a query reaches its response: sends the encoded commands and returns the
// response. One is made per query and lives only for that query.
class XmitHelper {
 public:
  virtual ~XmitHelper() = default;
  virtual common::Result<Params> GetResponse(const std::vector<msgproto::Bytes>& cmds, chelper::CommandQueue& cq,
                                             std::uint64_t minclock, std::uint64_t reqclock, bool retry) = 0;
};

// One synchronous query: sends its commands, the last one acknowledged, and returns the
// newest matching response, retrying with growing pauses.
class SerialRetryCommand : public XmitHelper {
 public:
  // Registers its handler for (name, oid) at once.
  SerialRetryCommand(SerialReader& serial, std::string name, int oid = -1);
  ~SerialRetryCommand() override;
  SerialRetryCommand(const SerialRetryCommand&) = delete;
  SerialRetryCommand& operator=(const SerialRetryCommand&) = delete;

  common::Result<Params> GetResponse(const std::vector<msgproto::Bytes>& cmds, chelper::CommandQueue& cq,
                                     std::uint64_t minclock, std::uint64_t reqclock, bool retry) override;

 private:
  // Shared with the handler, which may still be running on the receive task when the
  // query is gone.
  struct Last {
    std::mutex mu;
    std::optional<Params> params;
  };
  void Unregister();

  SerialReader& serial_;
  std::string name_;
  int oid_;
  std::uint64_t token_ = 0;
  std::shared_ptr<Last> last_ = std::make_shared<Last>();
};

class SerialReader : public clocksync::Serial {
 public:
  SerialReader(reactor::Reactor& reactor, const std::string& mcu_name);
  ~SerialReader() override;
  SerialReader(const SerialReader&) = delete;
  SerialReader& operator=(const SerialReader&) = delete;

  // Connects; each retries until its deadline and then fails with "Unable to connect".
  common::Status ConnectUART(const std::string& serialport, int baud, bool rts);
  common::Status ConnectPipe(const std::string& filename);
  common::Status ConnectCANBUS(const std::string& canbus_uuid, int canbus_nodeid, const std::string& canbus_iface,
                               CanSocketApi& api = RealCanSocketApi());
  common::Status ConnectUDP(const std::string& host, int port);
  // Writes to `debugoutput` instead of a microcontroller; `dictionary` is the
  // uncompressed data dictionary. Nothing is read.
  common::Status ConnectFile(std::unique_ptr<SerialDevice> debugoutput, std::span<const std::uint8_t> dictionary);
  // Stops the engine and the receive task, closes the device and releases every
  // waiting sender. Safe to call repeatedly.
  void Disconnect();

  // Sets, or with an empty callback removes, the handler of (name, oid).
  void RegisterResponse(ResponseCallback callback, const std::string& name,
                        std::optional<int> oid = std::nullopt) override;
  void SetDefaultHandler(ResponseCallback callback);

  void RawSend(const msgproto::Bytes& cmd, std::uint64_t minclock, std::uint64_t reqclock,
               chelper::CommandQueue& cq) override;
  // Queues the step compressor's encoded messages as they are, in one call: each keeps
  // its own clocks. Without a link they are released.
  void RawSendBatch(chelper::list_head* msgs, chelper::CommandQueue& cq);
  common::Result<Params> RawSendWaitAck(const msgproto::Bytes& cmd, std::uint64_t minclock, std::uint64_t reqclock,
                                        chelper::CommandQueue& cq);
  common::Status Send(const std::string& msg, std::uint64_t minclock = 0, std::uint64_t reqclock = 0);
  common::Result<Params> SendWithResponse(const std::string& msg, const std::string& response) override;

  std::shared_ptr<chelper::CommandQueue> AllocCommandQueue() override;
  reactor::Reactor& GetReactor() const { return reactor_; }
  // The parser of the current session. A reference stays valid for the life of the
  // link, also after a reconnect has installed a newer one.
  const msgproto::MessageParser& GetMsgParser() const override;
  // True while an engine runs (between a session start and Disconnect).
  bool HasSerialQueue() const;
  // The link's raw queue, for the trigger dispatch engine that answers boards from the
  // queue's own thread; null while no queue runs.
  chelper::serialqueue* RawSerialQueue() const;
  const std::shared_ptr<chelper::CommandQueue>& GetDefaultCommandQueue() const { return default_cmd_queue_; }
  void SetClockEst(double freq, double conv_time, std::uint64_t conv_clock) override;
  std::string Stats(double eventtime) const;
  // Waits (real time, at most `timeout`) until the queue holds nothing ready or upcoming:
  // every command queued so far has been written to the device. True when it got there
  // or no queue runs.
  bool WaitQueueEmpty(std::chrono::milliseconds timeout) const;
  std::string DumpDebug() const;

  // Registers a handler owned by one query; UnregisterOwned removes it only while it is
  // still that query's, so a query that ends late cannot remove its successor's.
  std::uint64_t RegisterOwned(ResponseCallback callback, const std::string& name, int oid);
  void UnregisterOwned(const std::string& name, int oid, std::uint64_t token);

  // Hands one received message to the handler of (name, oid), else of (name, any),
  // else the default handler; the receive task calls it for every message.
  void Dispatch(Params& params);

  void HandleUnknown(const Params& params);
  void HandleOutput(const Params& params);
  void HandleDefault(const Params& params);

  const std::string& WarnPrefix() const { return warn_prefix_; }
  const std::string& McuName() const { return mcu_name_; }
  const std::string& SqName() const { return sq_name_; }
  int IdentifyQueryCount() const { return identify_query_count_; }
  int ResponseRetries() const { return response_retries_; }
  double ResponseRetryDelay() const { return response_retry_delay_; }
  double ResponseRetryMaxDelay() const { return response_retry_max_delay_; }

  // An error of the serial kind: the warning prefix, then the formatted text. The
  // format and values are kept without the prefix.
  template <typename... Args>
  common::Error Errorf(std::string_view format, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return ErrorfArgs(format, {});
    } else {
      const common::FmtArg list[] = {common::FmtArg(args)...};
      return ErrorfArgs(format, std::span<const common::FmtArg>(list));
    }
  }

 private:
  friend class SerialRetryCommand;
  struct Handler {
    ResponseCallback callback;
    std::uint64_t token = 0;  // the query that registered it; 0 for everyone else
  };
  using HandlerKey = std::pair<std::string, int>;

  common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const;
  void SetDefaults(bool udp);
  // True when connected; false (nothing returned) when identify timed out. The
  // identify download does not run past `connect_deadline` (reactor time), or past one
  // identify time-out when that ends later.
  common::Result<bool> StartSession(std::unique_ptr<SerialDevice> device, int fd_type, int client_id,
                                    double connect_deadline);
  value::Value DownloadIdentify();
  void BgThread(chelper::SerialQueue* sq);
  std::shared_ptr<const msgproto::MessageParser> Parser() const;
  void InstallParser(std::shared_ptr<const msgproto::MessageParser> parser);

  reactor::Reactor& reactor_;
  const std::string warn_prefix_;
  const std::string mcu_name_;
  const std::string sq_name_;

  std::unique_ptr<SerialDevice> serial_dev_;
  // The device is a debug output file (ConnectFile), whose end must not be cut off.
  bool file_output_ = false;

  mutable std::mutex parser_mu_;
  std::shared_ptr<const msgproto::MessageParser> msg_parser_;
  // Parsers replaced by a reconnect, kept so that references handed out stay valid.
  std::vector<std::shared_ptr<const msgproto::MessageParser>> old_parsers_;

  // Senders on any thread use the engine under a shared lock; Disconnect takes it away
  // under the exclusive lock before stopping and freeing it.
  mutable std::shared_mutex sq_mu_;
  std::unique_ptr<chelper::SerialQueue> serial_queue_;
  std::thread bg_thread_;

  std::shared_ptr<chelper::CommandQueue> default_cmd_queue_;

  mutable std::mutex lock_;  // handlers_, default_handler_, next_token_
  std::map<HandlerKey, Handler> handlers_;
  ResponseCallback default_handler_;
  std::uint64_t next_token_ = 0;

  std::mutex unknown_mu_;
  std::map<std::string, int> unknown_count_;

  std::uint64_t last_notify_id_ = 0;
  std::mutex pending_mu_;
  std::map<std::uint64_t, reactor::CompletionPtr> pending_notifications_;

  int identify_query_count_ = 40;
  int response_retries_ = 5;
  double response_retry_delay_ = 0.01;
  double response_retry_max_delay_ = 0.25;
  double identify_timeout_ = 5.;
  // Reactor time of the last identify answer (or of the session's start); the
  // identify time-out runs from it. Written and read on the reactor thread.
  double identify_progress_ = 0.;
};

// The thread name of a link's engine: "serialq NAME", at most 15 bytes.
std::string SerialQueueName(const std::string& mcu_name);
// Bytes of `v` as a variable-length integer.
int VarIntLength(std::uint64_t v);

}  // namespace zelto::serialhdl
