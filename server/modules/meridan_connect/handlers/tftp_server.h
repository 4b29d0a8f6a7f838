// A write-only TFTP server for the slicer's uploads, served from one UDP port.
//
// Every transfer is served from the listening port itself: the slicer's peer sends its
// blocks back to the port it sent the request to, so one socket carries every
// transfer, and datagrams are routed to their transfer by the peer's address. Each
// transfer runs the write handler on a task of its own; the handler pulls the blocks
// with `TftpIncoming::ReceiveTo`.
//
// The final block is acknowledged only after the handler has returned, so a failure to
// store the file (the handler's error) reaches the client as an ERROR packet instead of
// a completed transfer. A read request is refused with "server does not support read
// requests".
//
// Block sizes: a "blksize" from 512 to kMaxBlockSize is acknowledged as requested; any
// other value, and every other option, is left out of the acknowledgement, and the
// transfer runs with 512-byte blocks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

namespace varnod::modules::meridan_connect {

inline constexpr common::ErrorKind kTftpError{"tftp"};
// The peer stopped sending (its resends of the last acknowledgement ran out).
inline constexpr common::ErrorKind kTftpTimeout{"tftp_timeout"};
// The peer ended the transfer with an ERROR packet, or the server is stopping.
inline constexpr common::ErrorKind kTftpAborted{"tftp_aborted"};

inline constexpr int kDefaultBlockSize = 512;
inline constexpr int kMaxBlockSize = 65464;

struct TftpServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 54320;  // 0 picks a free port (tests)
  // Each wait for the client's next block; after `retries` resends of the last
  // acknowledgement without an answer the transfer fails.
  std::chrono::milliseconds timeout{5000};
  int retries = 5;
  // A transfer that has received no block yet is given up this long after its request
  // (its acknowledgement resent meanwhile on the wait above): requests that send
  // nothing must not hold the slots for all the resends of a stalled transfer.
  std::chrono::milliseconds first_block_timeout{3000};
  // Transfers served at once; a request beyond it is refused, so memory stays bounded
  // whatever the network sends.
  std::size_t max_transfers = 8;
  // Transfers of one sender (one address, any port) at once, so that one host cannot
  // take every slot.
  std::size_t max_per_sender = 4;
  // Serve ends once this fires (the module's stop); null: only Stop ends it.
  const common::Signal* stop = nullptr;
};

// The receiving side of one write transfer, handed to the write handler.
class TftpIncoming {
 public:
  virtual ~TftpIncoming() = default;
  // Writes every block of the transfer to `fd` in order until the last (short) block
  // has arrived, and gives the number of bytes written. On failure `received` holds the
  // bytes written so far.
  virtual common::Result<std::uint64_t> ReceiveTo(int fd) = 0;
  virtual std::uint64_t received() const = 0;
  // The client's address, "host:port".
  virtual std::string RemoteAddress() const = 0;
  virtual int block_size() const = 0;
};

// Called on the transfer's own task with the file name of the request (as sent).
using TftpWriteHandler = std::function<common::Status(const std::string& name, TftpIncoming& transfer)>;

class TftpServer {
 public:
  TftpServer(TftpServerOptions options, TftpWriteHandler on_write);
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // Opens the socket; Serve then runs until Stop.
  common::Status Listen();
  std::uint16_t port() const { return port_; }
  // Serves until Stop is called or the socket fails; returns the failure (none after
  // Stop). Waits for the transfers still running before it returns.
  common::Status Serve();
  // Ends Serve and every transfer; the handlers of running transfers see an error.
  void Stop();

 private:
  struct Transfer;

  void HandleDatagram(const sockaddr_in& peer, std::vector<std::uint8_t> packet);
  void StartWrite(const sockaddr_in& peer, const std::vector<std::uint8_t>& packet);
  void RunTransfer(std::shared_ptr<Transfer> transfer, std::string name);
  void SendTo(const sockaddr_in& peer, const std::vector<std::uint8_t>& packet);
  void SendError(const sockaddr_in& peer, std::uint16_t code, const std::string& text);
  void ReapFinished();
  // Closes every transfer's inbox and waits for their tasks.
  void EndTransfers();

  TftpServerOptions options_;
  TftpWriteHandler on_write_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards transfers_ and threads_
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::vector<std::pair<std::shared_ptr<Transfer>, std::thread>> threads_;
};

// Packet helpers, shared by the server and the tests' small client.
namespace tftp {
inline constexpr std::uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6;
std::vector<std::uint8_t> Ack(std::uint16_t block);
std::vector<std::uint8_t> ErrorPacket(std::uint16_t code, const std::string& text);
std::uint16_t Opcode(const std::vector<std::uint8_t>& packet);
std::uint16_t BlockOf(const std::vector<std::uint8_t>& packet);
// The zero-terminated texts after the opcode: file name, mode, then option pairs.
std::vector<std::string> RequestFields(const std::vector<std::uint8_t>& packet);
// The block size a request's options ask for and the server grants, 0 for none.
int GrantedBlockSize(const std::vector<std::string>& fields);
}  // namespace tftp

}  // namespace varnod::modules::meridan_connect
