// The G-code queue ("zelto-gcode-queue"): the one gate through which the server sends
// job and procedure G-code to the motion host.
//
// It holds one motion-host connection and admits one owner at a time: an owner
// acquires the queue under its name, receives a random token of 128 hexadecimal
// characters and presents it with every send; another owner is refused until the
// first releases. The owners are the print playback ("gcode-player" and its reading
// id), the service procedures ("services") and the firmware update ("update-manager").
// The lock lives only in memory.
//
// The module serves no HTTP. Its Start publishes it in the process's registry of queues
// under its registry name, where the queue clients (api_client/) find it; tests run
// their own module under a private name.
//
// All sends of all owners share the connection, whose task sends one message at a
// time in arrival order, so requests never interleave on the socket. A send waits for
// the motion host's answer without a time-out unless its caller bounds it (SendBound,
// a time limit). A send given up on leaves the
// connection waiting for an answer that may never come, and everything queued behind it
// would wait too: the queue dials a fresh connection for the sends after it, and the
// old one closes once no send waits on it any more. The motion host still runs what it
// had taken in; a later line waits at the motion host until that is done, as it would
// have on the old connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/requests/request_error.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::zelto_gcode_queue {

inline constexpr char kName[] = "zelto-gcode-queue";

inline constexpr char kAlreadyLockedByYou[] = "Already locked by your module";
inline constexpr char kAlreadyLockedBy[] = "Already locked by %s";
inline constexpr char kNeverAcquired[] = "Queue was never acquired";
inline constexpr char kWrongKey[] = "Queue is locked by other module/wrong key";
inline constexpr char kNoToken[] = "unable to create a queue token";
inline constexpr char kNotRunning[] = "G-code queue %s is not running";

inline constexpr char kNoAnswerWithin[] = "the motion host did not answer within %s: %s";
// A send that its time limit ended; it comes as the RequestError 504 of the queue.
inline constexpr common::ErrorKind kNoAnswer{"motion host no answer"};

inline constexpr std::size_t kTokenBytes = 64;

// What ends a send before the motion host has answered it: the time it may take from
// being handed to the connection (none: no limit).
struct SendBound {
  std::optional<std::chrono::milliseconds> within;
};

// A RequestError of the queue as an error value.
common::Error QueueError(int code, std::string message);

class ZeltoGcodeQueue : public modframe::IDravModule, public std::enable_shared_from_this<ZeltoGcodeQueue> {
 public:
  // `token_source` makes the owners' tokens: 64 random bytes as hexadecimal text, an
  // empty text when the random source fails.
  explicit ZeltoGcodeQueue(std::string registry_name = kName, std::function<std::string()> token_source = {});
  ~ZeltoGcodeQueue() override;

  std::string GetName() const override { return kName; }
  // Dials the motion host on the environment's socket path, frees the queue and
  // publishes the module under its registry name. The port is not used.
  void Start(int port, env::Environment env) override;

  common::Result<std::string> Acquire(std::string_view owner);
  // Whoever presents the current token releases; the owner's name is not checked.
  common::Status Release(std::string_view token);
  // One script as "gcode/script", with a line number when one is given.
  common::Status SendCommand(std::string_view script, std::string_view token,
                             std::optional<std::uint32_t> line_number = std::nullopt, const SendBound& bound = {});
  // A script of several lines with one source line number per line.
  common::Status SendSourceCommands(std::string_view script, std::span<const std::uint32_t> source_line_numbers,
                                    std::string_view token, const SendBound& bound = {});
  // A request sent as it is; the motion host's whole reply.
  common::Result<common::Json> SendPayload(const common::Json& request, std::string_view token,
                                           const SendBound& bound = {});

 private:
  // One connection to the motion host, and whether its dial succeeded.
  struct Link {
    zeltoconn::ZeltoConnection conn;
    bool started = false;
  };
  // Succeeds when `token` may send now.
  common::Status CheckToken(std::string_view token) const;
  // The connection to send on: the current one, dialled again while its dial failed.
  std::shared_ptr<Link> CurrentLink();
  std::shared_ptr<Link> Dial(bool quiet = false) const;
  // Queues `message` and waits for its reply within `bound`; `what` names it in errors.
  common::Result<common::Json> Exchange(zeltoconn::ZeltoConnectionMessage message, const SendBound& bound,
                                        std::string_view what);

  std::string registry_name_;
  std::function<std::string()> token_source_;
  std::mutex linkMu_;
  std::string socket_path_;
  std::shared_ptr<Link> link_;
  mutable std::mutex mu_;  // the owner and the token change together
  std::string current_token;
  std::string current_owner;
};

// The motion host's "error" member as the fields of a RequestError: code 400, its
// message, and its classified error attached when it carries one.
requests::RequestError requestErrorFromZeltor(const common::Json& error);
// The integer of a "classified_error" member: a whole number, and nothing else.
std::optional<std::int64_t> zeltorClassifiedID(const common::Json& value);

// The queue published under `name`, or null.
std::shared_ptr<ZeltoGcodeQueue> FindQueue(std::string_view name);

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::zelto_gcode_queue
