// Our stand-in for a microcontroller's firmware. It speaks the block protocol (with
// sequence numbers, acknowledgements and negative acknowledgements) over a
// pseudo-terminal, a UDP socket on loopback, a stream socket or CAN frames on a socket
// pair; serves its data dictionary zlib-compressed through identify; keeps a clock of
// configurable frequency, drift and offset; answers the configuration, clock, stats
// and shutdown commands; records every command it accepts, decoded, in order; and
// injects faults on request.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/parser.h"

namespace sim::mcu {

extern const char* const kDictionaryFixture;

struct Options {
  double freq = 16000000.;   // ticks per second of the simulated clock
  double drift_ppm = 0.;     // how much faster (+) or slower the clock runs
  std::uint64_t offset = 0;  // clock value at start
  int serial_baud = 250000;
  int receive_window = 192;
  double stats_interval = 5.;  // seconds between "stats" reports; 0 for none
  std::string dictionary = kDictionaryFixture;  // JSON text; CLOCK_FREQ etc. are filled in
};

class SimMcu {
 public:
  static common::Result<std::unique_ptr<SimMcu>> Create(Options options);
  ~SimMcu();

  // Transports; exactly one is attached before Start.
  // A pseudo-terminal whose slave path the host opens.
  common::Result<std::string> OpenPty();
  // A UDP socket on 127.0.0.1 (port 0 picks one); returns the bound port. Replies go
  // to the last sender.
  common::Result<int> OpenUdp(int port = 0);
  // A connected byte stream (one end of a socket pair or pipe); the sim takes the fd.
  void AttachStream(int fd);
  // CAN frames (struct can_frame) on a datagram socket pair. The host's frame on the
  // admin id assigns the node id of `uuid`; before that `nodeid` is used.
  void AttachCan(int fd, std::uint64_t uuid, int nodeid = 0);

  void Start();
  void Stop();

  // Fault injection; each count applies to the next blocks, one at a time.
  void DropReceived(int blocks);
  void CorruptReceived(int blocks);
  void DropSent(int blocks);
  void CorruptSent(int blocks);
  // Stop answering (input is read and thrown away) or resume.
  void SetSilent(bool silent);
  // Enters the shutdown state and reports it with this reason.
  void SendShutdown(const std::string& reason = "Simulated shutdown");
  void SendStarting();
  // Moves the clock by `ticks` at once.
  void JumpClock(std::int64_t ticks);

  // Every accepted command, decoded ("debug_write order=0 addr=1 val=2"), in order.
  std::vector<std::string> Received() const;
  std::size_t ReceivedCount() const;
  std::uint64_t Clock() const;
  bool IsShutdown() const;
  // Blocks thrown away because they failed the frame check or came out of order.
  std::uint64_t InvalidBytes() const;
  const zelto::msgproto::MessageParser& Parser() const { return parser_; }
  // The compressed dictionary as served through identify.
  const std::vector<std::uint8_t>& CompressedDictionary() const { return compressed_; }

 private:
  enum class Kind { kNone, kStream, kUdp, kCan };
  explicit SimMcu(Options options);
  common::Status Init();
  void Run();
  void OnReadable();
  void ProcessInput();
  void HandleBlock(const std::uint8_t* block, int len);
  void HandleCommand(const zelto::msgproto::Params& params);
  void Respond(const std::string& format, std::vector<zelto::msgproto::Value> values);
  void SendAck();
  void WriteBlock(std::vector<std::uint8_t> block);
  void WriteRaw(const std::uint8_t* data, std::size_t len);
  void MaybeSendStats(double now);

  Options options_;
  zelto::msgproto::MessageParser parser_;
  std::vector<std::uint8_t> compressed_;
  double start_time_ = 0.;

  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::uint64_t can_uuid_ = 0;
  int can_nodeid_ = 0;
  struct sockaddr_in udp_peer_ = {};
  bool have_udp_peer_ = false;

  mutable std::mutex mu_;  // everything below
  std::vector<std::uint8_t> input_;
  std::uint8_t need_sync_ = 0;
  std::uint64_t next_seq_ = 1;  // the next sequence number expected
  std::int64_t clock_adjust_ = 0;
  bool silent_ = false;
  bool shutdown_ = false;
  std::string shutdown_reason_;
  std::uint64_t shutdown_clock_ = 0;
  int oids_ = 0;
  bool is_config_ = false;
  std::uint32_t config_crc_ = 0;
  int drop_rx_ = 0, corrupt_rx_ = 0, drop_tx_ = 0, corrupt_tx_ = 0;
  std::uint64_t invalid_bytes_ = 0;
  std::vector<std::string> received_;
  std::vector<std::vector<std::uint8_t>> pending_;  // responses of the block being handled
  std::map<std::uint32_t, std::uint32_t> memory_;   // debug_write / debug_read
  double last_stats_ = 0.;
  std::uint32_t stats_count_ = 0;
};

}  // namespace sim::mcu
