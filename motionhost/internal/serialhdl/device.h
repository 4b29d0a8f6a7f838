// The transports over which the link reaches a microcontroller: a serial port (any
// baud rate, taken exclusively), CAN through a raw socket, UDP, and the two reset
// procedures that pulse a serial port's modem lines.
//
// The hardware pieces this code cannot always be given (the modem-control word of a
// real UART, SocketCAN) sit behind small interfaces whose real versions are compiled
// and used by default; tests substitute recording doubles.
#pragma once

#include <linux/can.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace zelto::reactor {
class Reactor;
}

namespace zelto::serialhdl {

// An open transport: the descriptor the serial queue reads and writes.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual int Fd() const = 0;
  virtual common::Status Close() = 0;
};

// A device backed by one open file descriptor, named after what it was opened from.
class FileDevice : public SerialDevice {
 public:
  FileDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FileDevice() override;
  int Fd() const override { return fd_; }
  // Closes the descriptor; a second close fails with the invalid-argument error.
  common::Status Close() override;
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// The modem-control word of an open port (TIOCMGET/TIOCMSET).
class ModemLines {
 public:
  virtual ~ModemLines() = default;
  // 0 and the bits, or -1.
  virtual int Get(int fd, int* bits) = 0;
  virtual int Set(int fd, int bits) = 0;
};
ModemLines& RealModemLines();

inline constexpr int kModemDTR = 0x002;
inline constexpr int kModemRTS = 0x004;

// The speed constant of a baud rate of the standard table, or 0 when the rate needs
// a custom divisor.
unsigned BaudToSpeed(int baud);

// Opens and configures a serial port: raw 8N1, no flow control, the exact baud rate,
// exclusive access, RTS raised or dropped. Returns the descriptor, or -1 with errno in
// *err.
int OpenSerialFd(const std::string& path, int baud, bool rts, int* err, ModemLines& lines = RealModemLines());
common::Result<std::unique_ptr<FileDevice>> OpenSerialPort(const std::string& port, int baud, bool rts,
                                                           ModemLines& lines = RealModemLines());
// The line speed currently set on a terminal, in baud; -1 on failure.
int GetSerialBaud(int fd);

// dtr/rts: 1 raise, 0 drop, -1 leave. Fails with "TIOCMSET failed".
common::Status SetModemBits(int fd, int dtr, int rts, ModemLines& lines = RealModemLines());

// One read of at most max bytes; empty on an error or when nothing was read.
std::string ReadAvailable(int fd, int max);

// Reset pulses on the modem lines, pausing the calling reactor task 0.1 s per step.
void ArduinoReset(const std::string& serialport, reactor::Reactor& r, ModemLines& lines = RealModemLines());
void CheetahReset(const std::string& serialport, reactor::Reactor& r, ModemLines& lines = RealModemLines());

// ---- CAN -----------------------------------------------------------------------------

// The raw CAN socket calls, so that the bus can be replaced where no SocketCAN exists.
class CanSocketApi {
 public:
  virtual ~CanSocketApi() = default;
  virtual int Open() = 0;  // a raw CAN socket, or -1
  virtual int InterfaceIndex(int fd, const std::string& iface) = 0;  // -1 on failure
  virtual int Bind(int fd, int ifindex) = 0;
  virtual int SetFilter(int fd, std::uint32_t id, std::uint32_t mask) = 0;
  virtual long WriteFrame(int fd, const struct can_frame& frame) = 0;
};
CanSocketApi& RealCanSocketApi();

inline constexpr std::uint32_t kCanAdminId = 0x3f0;
inline std::uint32_t CanTransmitId(int nodeid) { return 256 + 2 * static_cast<std::uint32_t>(nodeid); }
inline std::uint32_t CanReceiveId(int nodeid) { return 257 + 2 * static_cast<std::uint32_t>(nodeid); }
// The frame that assigns a node id to the board with this UUID.
struct can_frame CanNodeIdFrame(std::uint64_t uuid, int nodeid);

struct CanBus {
  std::unique_ptr<FileDevice> device;
  int txid = 0;
};
common::Result<CanBus> OpenCANBus(const std::string& iface, int nodeid, std::uint64_t uuid,
                                  CanSocketApi& api = RealCanSocketApi());

// ---- UDP -----------------------------------------------------------------------------

// A numeric IPv4 address (the IPv4-mapped IPv6 form included) or a name that resolves
// to one.
common::Result<struct sockaddr_in> Ipv4Addr(const std::string& host, int port);
common::Result<std::unique_ptr<FileDevice>> OpenUDP(const std::string& host, int port);

}  // namespace zelto::serialhdl
