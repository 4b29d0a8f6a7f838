// Our stand-in for the board's bootloader: a TFTP server on a loopback address that
// serves the board's virtual files from a directory a test fills. A read serves the
// file of that name; a write replaces it, so a test reads back what the client wrote
// (mileage additions, a firmware image, a new printer type). A name the directory does
// not hold is answered with the error "File not found"; the text "err" in a file is
// how a test makes the bootloader refuse one.
//
// A firmware image ("image.bin") also moves the firmware state ("fstate") of a
// "state.txt" that holds a JSON object: "loading" from its write request on, "ok" once
// the whole image is in.
//
// Faults make the board misbehave in the ways the client must survive.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace sim::bootloader {

enum class Fault {
  kNone,
  // Requests are counted and never answered.
  kNoAnswer,
  // Before every reply a stranger sends a decoy of it: from another loopback address
  // (127.0.0.2) and, once the transfer is under way, from the server's request port.
  kWrongPeer,
  // Files are served without their last `short_by` bytes.
  kShortFile,
  // Every DATA block is sent twice, as when an ACK is lost.
  kRepeatBlocks,
  // The last ACK of a write is lost on the way: the file is stored, the client never
  // hears so.
  kLoseLastAck,
};

struct Options {
  std::string dir;                    // the virtual files
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;             // 0 picks a free port
  int block_size = 512;
  std::chrono::milliseconds wait{500};  // per wait for the client's next packet
  int retries = 3;
};

class BootloaderSim {
 public:
  explicit BootloaderSim(Options options);
  ~BootloaderSim();
  BootloaderSim(const BootloaderSim&) = delete;
  BootloaderSim& operator=(const BootloaderSim&) = delete;

  common::Status Start();
  void Stop();

  std::uint16_t port() const { return port_; }
  // "host:port", as the client takes it.
  std::string address() const;

  void SetFault(Fault fault, std::size_t short_by = 1);
  // Requests received, answered or not.
  int Requests() const { return requests_.load(); }

 private:
  void Serve();
  void ServeRead(const sockaddr_in& client, const std::string& name);
  void ServeWrite(const sockaddr_in& client, const std::string& name);
  void Store(const std::string& name, const std::vector<std::uint8_t>& content);
  void SetFirmwareState(const std::string& fstate);

  Options opts_;
  int listen_fd_ = -1;
  int stranger_fd_ = -1;  // bound to 127.0.0.2 for decoys
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Fault fault_ = Fault::kNone;
  std::size_t short_by_ = 1;
  std::thread thread_;
};

}  // namespace sim::bootloader
