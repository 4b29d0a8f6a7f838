// The API transport: the listening Unix socket of one host cycle and one connection per
// client, each with a reader and a writer thread and a bounded send queue. Every
// message is one JSON text followed by the byte 0x03.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::webhooks {

inline constexpr common::ErrorKind kSocketError{"SocketError"};

// Frames waiting for a client's writer; a client that lets more pile up is dropped.
inline constexpr std::size_t kSendQueueFrames = 256;
// The read buffer of a connection: room for a whole batch of G-code in one read, where
// reading a batch in pages of 4 KiB took a system call each.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// The largest frame a client may send. The biggest legitimate request is a G-code
// script of a few thousand lines; anything beyond this is a client gone wrong, and
// buffering it without a bound would let one client exhaust the host's memory.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
// How long the end of a cycle waits, over all clients, for queued replies to go out.
inline constexpr std::chrono::milliseconds kCloseFlushTime{1000};
// The latest requests kept per client for the shutdown report.
inline constexpr std::size_t kRequestLogEntries = 20;

// Hardware that can be stopped at once from any thread (the microcontrollers send
// their emergency stop without waiting for the reactor). A shutdown asked for from an
// API thread stops every object implementing this first, then hands the printer's
// state change to the reactor.
class EmergencyStopper {
 public:
  virtual ~EmergencyStopper() = default;
  virtual void EmergencyStop() = 0;
};

// Shuts the printer down on behalf of an API thread: the hardware stops now, the
// state change runs on the reactor (at once when the reactor does not run).
void ShutdownFromApi(printer::Printer& printer, const std::string& reason);

// Event time for requests and the request log: the reactor's clock, or the wall clock
// when the printer has no reactor.
double ApiEventTime(const printer::Printer& printer);

class ServerSocket;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(std::weak_ptr<ServerSocket> server, printer::Printer* printer, std::int64_t uid, int fd);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  std::int64_t UID() const { return uid_; }
  bool IsClosed() const { return done_.Fired(); }
  // Any thread, any number of times. Whatever is still queued is dropped.
  void Close();
  // Stops taking messages, lets the writer send what is queued (a reply that went out
  // just before the end of the cycle) for at most `timeout`, then closes.
  void FlushAndClose(std::chrono::milliseconds timeout);
  // Encodes and sends one message; never blocks. With nothing queued for the writer the
  // message is written at once, as far as the socket takes it; the rest, and every
  // message while some are queued, goes through the writer, in order.
  void Send(const value::Value& v);

  // Records the client's information: with `info`, "Client info %s"; with a message,
  // that message.
  void SetClientInfo(const std::optional<value::Value>& info, const std::optional<std::string>& message);
  // One info-level message listing the latest requests of this client.
  void DumpRequestLog();

 private:
  friend class ServerSocket;
  struct LogEntry {
    double eventtime;
    // The frame as the handler got it, shared with it rather than copied.
    std::shared_ptr<const std::string> request;
  };
  void ReadLoop();
  void WriteLoop();
  void AppendRequestLog(std::shared_ptr<const std::string> frame);

  std::weak_ptr<ServerSocket> server_;
  printer::Printer* printer_;
  const std::int64_t uid_;
  const int fd_;
  common::Channel<std::string> send_ch_{kSendQueueFrames};
  // Orders the writes of the sending threads with the writer's. A reply written by its
  // sender goes out without waiting for the writer thread to be woken (tens of
  // microseconds on a busy host, for every reply).
  std::mutex write_mu_;
  // Frames queued for the writer and not yet written whole (under write_mu_): while
  // there are any, a sender queues its frame behind them.
  std::size_t writer_frames_ = 0;
  common::Signal done_;
  common::Signal writer_done_;
  std::once_flag once_;
  std::mutex log_mu_;
  std::deque<LogEntry> request_log_;

  std::thread reader_;
  std::thread writer_;
  std::atomic<int> running_threads_{0};
};

class ServerSocket : public std::enable_shared_from_this<ServerSocket> {
 public:
  // Handles one complete frame on the reader thread of its connection.
  using FrameHandler = std::function<void(const std::shared_ptr<ClientConnection>&, const std::string&)>;

  // Sets up the socket of the start argument "apiserver" (none with file input or
  // without a path). A set-up failure is kept as StartError().
  static std::shared_ptr<ServerSocket> New(printer::Printer& printer, FrameHandler handler);
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  bool IsStarted() const;
  const std::optional<common::Error>& StartError() const { return start_err_; }
  // Closes every client and the listener (removing the socket file) and waits for the
  // connection threads. Runs once; later calls do nothing.
  void Close();
  void PopClient(std::int64_t uid);
  std::pair<bool, std::string> Stats(double) const { return {false, ""}; }
  const std::string& Path() const { return path_; }

 private:
  friend class ClientConnection;
  ServerSocket(printer::Printer& printer, FrameHandler handler) : printer_(printer), handler_(std::move(handler)) {}
  void Setup();
  common::Status Listen();
  void AcceptLoop();
  void ReapFinishedLocked();
  void DumpRequestLogs();

  printer::Printer& printer_;
  FrameHandler handler_;
  std::string path_;
  std::optional<common::Error> start_err_;
  std::atomic<std::int64_t> uid_counter_{0};

  mutable std::mutex mu_;
  int listener_ = -1;
  std::uint64_t socket_dev_ = 0;
  std::uint64_t socket_ino_ = 0;
  std::map<std::int64_t, std::shared_ptr<ClientConnection>> clients_;
  // Every connection whose threads have not been joined yet.
  std::vector<std::shared_ptr<ClientConnection>> threads_;
  bool closed_ = false;
  std::thread accept_thread_;
  std::once_flag close_once_;
};

}  // namespace zelto::webhooks
