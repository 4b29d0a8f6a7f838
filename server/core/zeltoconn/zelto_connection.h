// The server's client of the motion host's JSON API socket.
//
// Every server part that talks to the motion host holds a ZeltoConnection of its own.
// One send/receive task per connection owns the socket: it takes messages from a
// bounded queue (10), writes each as one frame (a JSON object followed by 0x03), reads
// the reply when the message carries a reply channel, and redials the socket after any
// fault, pausing 50 ms, then twice as long each time up to 1 s. That redial is how a
// module survives a restart of the motion host.
//
// Replies are matched to their request by "id": a frame that arrives while a reply is
// awaited and carries no id (a status push) is held for the next receive-only message,
// and a frame with another id (a stale reply) is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"

namespace varnod::zeltoconn {

inline constexpr common::ErrorKind kConnectionError{"zelto_connection"};

inline constexpr char kDefaultSocketPath[] = "/tmp/zelto.sock";

// The connection's own answers for an exchange it could not make, in a reply's "error":
// the message was never written (the motion host never got it), or its answer was lost
// (it may have run). Callers tell these apart from the motion host's own errors.
inline constexpr std::string_view kNotSentPrefix = "Failed to send zelto request: ";
inline constexpr std::string_view kInvalidResponse = "Invalid zelto response!";

// Whether `text` says the message was never written.
bool IsNotSentText(std::string_view text);
// Whether `text` is either of the connection's own faults: not written, or answer lost.
bool IsConnectionFaultText(std::string_view text);
// The text of `reply`'s "error" when it is a string, else empty.
std::string_view ReplyErrorText(const common::Json& reply);

enum class ZeltoResponseMode : int {
  // The reply is decoded and delivered whatever it holds.
  kAll = 0,
  // Only an error reply is decoded and delivered; any other reply is delivered as null.
  kErrorsOnly = 1,
};

struct ZeltoConnectionMessageCallback {
  common::Json Content;  // the reply object, or null
};

using ReplyChannel = common::Channel<ZeltoConnectionMessageCallback>;

// A reply channel with room for `capacity` replies (one, as a rule).
std::shared_ptr<ReplyChannel> NewReplyChannel(std::size_t capacity = 1);

struct ZeltoConnectionMessage {
  common::Json Content;  // a JSON object to send, or null
  std::string Script;    // G-code lines separated by "\n"
  bool HasScript = false;
  std::optional<std::uint32_t> LineNumber;
  std::vector<std::uint32_t> SourceLineNumbers;  // one per line of Script
  ZeltoResponseMode ResponseMode = ZeltoResponseMode::kAll;
  std::shared_ptr<ReplyChannel> Callback;  // null: nothing is read

  bool IsStop() const { return Content.is_null() && !HasScript && Callback == nullptr; }
};

class ZeltoConnection {
 public:
  static constexpr std::size_t kQueueCapacity = 10;
  static constexpr std::size_t kReaderSize = 65536;
  static constexpr std::size_t kFrameCapacity = 4096;
  // Pushes held while a reply is awaited; the oldest goes first when more arrive.
  static constexpr std::size_t kHeldPushes = 64;
  static constexpr common::Clock::Duration kFirstRedialPause = std::chrono::milliseconds(50);
  static constexpr common::Clock::Duration kLastRedialPause = std::chrono::seconds(1);
  // A redial waits for room on a full socket as long as it takes, this long at a time,
  // so that the destructor can end the wait.
  static constexpr std::chrono::milliseconds kRedialRoomWait{100};

  explicit ZeltoConnection(common::Clock& clock = common::SystemClock());
  // Ends the task (whatever it is waiting for) and closes the socket.
  ~ZeltoConnection();
  ZeltoConnection(const ZeltoConnection&) = delete;
  ZeltoConnection& operator=(const ZeltoConnection&) = delete;

  // Dials `sock_path` and starts the task. False when the dial fails; no task runs then
  // and nothing may be queued. A socket that has no room for another connection (its
  // backlog is full: the motion host is busy, or stuck and accepts nothing) holds the
  // dial until it has room.
  bool Start(std::string sock_path);
  // The same, the dial given up at `deadline` (real time), for a caller whose work has a
  // time of its own (a stopping server's switch-off, the crash handler's emergency
  // stop): a motion host that accepts nothing must not hold it. The error is the dial's,
  // "connect: the socket took no connection in time (its backlog is full)" for that one.
  common::Status StartUntil(std::string sock_path, std::chrono::steady_clock::time_point deadline);
  // Queues a message, waiting while 10 are waiting. Without a running task (no Start,
  // a failed one, or after the stop message) a reply channel at once receives the send
  // error "not connected".
  void QueueMessage(ZeltoConnectionMessage message);
  // Sends `content` as a request and waits for its reply.
  ZeltoConnectionMessageCallback MakeRequest(common::Json content);
  // The same, waiting for room in the queue and for the reply until `deadline` (real
  // time): nothing when the reply has not come by then. The reply channel is closed at
  // the deadline, so a reply that comes later is dropped instead of holding the task;
  // the task still waits for it, so a caller that gave up sends its next request on a
  // connection of its own.
  std::optional<ZeltoConnectionMessageCallback> MakeRequestUntil(common::Json content,
                                                                 std::chrono::steady_clock::time_point deadline);
  // Queues the stop message: the task closes the socket when it reaches it.
  void CloseConnection();

  // Direct use, on the caller's task, outside the queue. A user of these never queues
  // messages with reply channels on the same connection.
  //
  // Writes `content` as one frame (keys sorted); with `add_id` it first sets
  // content["id"] to the next request id.
  common::Status SendZeltoMessage(common::Json& content, bool add_id);
  common::Status SendZeltoScript(std::string_view script, std::optional<std::uint32_t> line_number,
                                 bool add_id);
  common::Status SendZeltoScriptBatch(std::string_view script,
                                      std::span<const std::uint32_t> source_line_numbers,
                                      bool add_id);
  // Reads one message: the reply to the last request sent with an id while it is
  // outstanding, otherwise the next push. Null in errors-only mode for a reply that
  // holds no error.
  common::Result<common::Json> RecieveZeltoMessage();
  common::Result<common::Json> RecieveZeltoMessageWithMode(ZeltoResponseMode mode);
  // Redials the socket until a dial succeeds, pausing between dials. Fails only when
  // the connection is being destroyed.
  common::Status Reconnect();

  // The next request id (for tests and diagnostics).
  std::uint32_t NextRequestId() const { return request_id_.load(); }

 private:
  void SendRecieveLoop();
  common::Status SendQueuedMessage(const ZeltoConnectionMessage& message, bool add_id);
  void HandleRecieve(const ZeltoConnectionMessage& message);
  common::Result<std::string_view> ReadFrameFromSocket();
  common::Status SendZeltoPayload(std::string_view frame);
  std::uint32_t TakeRequestId();
  common::Result<common::Json> DecodeFrame(std::string_view frame, ZeltoResponseMode mode);
  // 0, or the errno of the failed dial (EAGAIN: the socket had no room by `until`).
  int Dial(std::optional<std::chrono::steady_clock::time_point> until);
  int StartDialling(std::string sock_path, std::optional<std::chrono::steady_clock::time_point> until);
  void CloseSocket();

  common::Clock& clock_;
  mutable std::mutex fd_mu_;  // guards fd_ against the destructor's shutdown
  int fd_ = -1;
  std::vector<char> reader_;
  std::size_t reader_start_ = 0;
  std::size_t reader_end_ = 0;
  std::string recv_buf_;
  std::string sock_path_;
  std::atomic<std::uint32_t> request_id_{0};  // read by other tasks for diagnostics
  std::optional<std::uint32_t> awaited_id_;
  std::deque<std::string> held_pushes_;
  std::string held_frame_;  // the held push being decoded, kept alive for the view
  std::shared_ptr<common::Channel<ZeltoConnectionMessage>> comm_;
  common::Signal stopping_;
  std::atomic<bool> running_{false};  // the task takes messages
  std::thread task_;
};

// Request builders shared by several modules.

struct DirectGCodeCommand {
  std::string Command;  // "command"
  common::Json Params = common::Json::object();  // "params"
};
void to_json(common::Json& j, const DirectGCodeCommand& c);

struct ZeltoMotion {
  std::optional<double> X{}, Y{}, Z{}, E{}, F{};
};

// {"method": "extruder_<name>/switch_to_another_sensor", "params": {"sensor_type": type}},
// blanks of the name replaced by "_".
common::Json PayloadSwitchSensor(std::string_view extruder_name, std::string_view sensor_type);
// The set members of the motion as doubles, and "line_number" unless it is 0.
DirectGCodeCommand DirectGCodeCommandWithLineNumber(std::string_view command, const ZeltoMotion& motion,
                                                    std::uint32_t line_number);
common::Json PayloadZTiltFinalize(const std::vector<std::vector<double>>& positions);

}  // namespace varnod::zeltoconn
