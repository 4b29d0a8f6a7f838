/*
 * Opens and configures a serial port for talking to a board, and pulses its modem lines to reset
 * it. OpenSerialPort wraps the descriptor made by OpenSerialFd in a FileDevice, which closes it on
 * destruction. DTR and RTS are reached through a ModemLines object passed in by the caller, so the
 * line logic can run against a test double. Both reset entry points share one routine that opens
 * the port, steps the lines with reactor pauses between, and closes it again.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/device.h"

namespace zelto::serialhdl {

int SetCustomBaud(int fd, int baud);
int GetCustomBaud(int fd);

namespace {

class RealModem : public ModemLines {
 public:
  int Get(int fd, int* bits) override { return ioctl(fd, TIOCMGET, bits) < 0 ? -1 : 0; }
  int Set(int fd, int bits) override { return ioctl(fd, TIOCMSET, &bits); }
};

common::Error SystemError(int err) { return common::Error(std::strerror(err)); }

}  // namespace

ModemLines& RealModemLines() {
  static RealModem modem;
  return modem;
}

FileDevice::~FileDevice() { (void)Close(); }

common::Status FileDevice::Close() {
  if (fd_ < 0) return common::Fail(SystemError(EINVAL));
  const int fd = fd_;
  // Cleared before close(), so a failed close is not repeated by the destructor: Linux frees the
  // number even when close() reports an error, and a retry could hit a descriptor opened since.
  fd_ = -1;
  if (close(fd) < 0) return common::Fail(SystemError(errno));
  return common::Ok();
}

unsigned BaudToSpeed(int baud) {
  switch (baud) {
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    case 4000000: return B4000000;
    default: return 0;
  }
}

int OpenSerialFd(const std::string& path, int baud, bool rts, int* err, ModemLines& lines) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  auto fail = [&](int e) {
    *err = e;
    close(fd);
    return -1;
  };
  // Two hosts must never drive one board: refuse a port that another process holds.
  // TIOCEXCL stops further opens by ordinary users; the lock also covers root.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  if (ioctl(fd, TIOCEXCL) < 0) return fail(errno);
  struct termios t;
  // Line settings change only once both claims above hold, so a refused open leaves the holder's
  // settings alone.
  if (tcgetattr(fd, &t) < 0) return fail(errno);
  cfmakeraw(&t);
  // With both at zero, read() returns at once with whatever is waiting, possibly nothing;
  // ReadAvailable relies on this not to block.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // CSIZE is a multi-bit field, so it is cleared before CS8 goes in. Without CRTSCTS the driver
  // leaves RTS to the modem calls below.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  const unsigned speed = BaudToSpeed(baud);
  // BaudToSpeed gives zero for a rate outside the table, such as 250000; 115200 then holds the
  // place until SetCustomBaud sets the real rate.
  cfsetispeed(&t, speed ? speed : B115200);
  cfsetospeed(&t, speed ? speed : B115200);
  if (tcsetattr(fd, TCSADRAIN, &t) < 0) return fail(errno);
  // A rate outside the table (250000 is the usual one) gets its exact divisor rather
  // than silently running at another speed.
  if (!speed && SetCustomBaud(fd, baud) < 0) return fail(errno);
  // Whatever the port holds from before this open belongs to an earlier session: an
  // old acknowledgement read now would set the new link's sequence numbers wrong.
  (void)tcflush(fd, TCIFLUSH);
  int bits = 0;
  if (lines.Get(fd, &bits) < 0) return fd;
  bits = rts ? (bits | kModemRTS) : (bits & ~kModemRTS);
  (void)lines.Set(fd, bits);
  return fd;
}

int GetSerialBaud(int fd) { return GetCustomBaud(fd); }

common::Result<std::unique_ptr<FileDevice>> OpenSerialPort(const std::string& port, int baud, bool rts,
                                                           ModemLines& lines) {
  int err = 0;
  const int fd = OpenSerialFd(port, baud, rts, &err, lines);
  if (fd < 0) return common::Fail(common::Errorf("open %s: %w", port, SystemError(err)));
  return std::make_unique<FileDevice>(fd, port);
}

// A negative dtr or rts keeps that line as it is, zero drops it and a positive value raises it. A
// failed read skips the write and gives the same message.
common::Status SetModemBits(int fd, int dtr, int rts, ModemLines& lines) {
  int bits = 0;
  int ret = lines.Get(fd, &bits);
  if (ret >= 0) {
    if (dtr >= 0) bits = dtr ? (bits | kModemDTR) : (bits & ~kModemDTR);
    if (rts >= 0) bits = rts ? (bits | kModemRTS) : (bits & ~kModemRTS);
    ret = lines.Set(fd, bits);
  }
  if (ret < 0) return common::Fail(common::Error("TIOCMSET failed"));
  return common::Ok();
}

// An error, end of file and no data all give an empty string, so the caller cannot tell them
// apart.
std::string ReadAvailable(int fd, int max) {
  std::string buf(static_cast<size_t>(max > 0 ? max : 0), '\0');
  const ssize_t n = read(fd, buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

namespace {

void Reset(const std::string& serialport, reactor::Reactor& r, ModemLines& lines, bool cheetah) {
  auto dev = OpenSerialPort(serialport, 2400, cheetah, lines);
  if (!dev) {
    // The message text: an Error argument makes the logger's Sprintf ambiguous with common's.
    logging::Warningf("Unable to open serial port for reset: %v", dev.error().Message());
    return;
  }
  const int fd = (*dev)->Fd();
  // Counted from the current reactor time: three pauses make 0.3 s for the plain sequence, six
  // make 0.6 s for cheetah.
  auto pause = [&] { r.Pause(r.Monotonic() + 0.1); };
  (void)ReadAvailable(fd, 1);
  pause();
  (void)SetModemBits(fd, 1, -1, lines);
  pause();
  (void)SetModemBits(fd, 0, -1, lines);
  pause();
  if (cheetah) {
    (void)SetModemBits(fd, -1, 0, lines);
    pause();
    (void)SetModemBits(fd, 1, -1, lines);
    pause();
    (void)SetModemBits(fd, 0, -1, lines);
    pause();
  }
  (void)(*dev)->Close();
}

}  // namespace

void ArduinoReset(const std::string& serialport, reactor::Reactor& r, ModemLines& lines) {
  Reset(serialport, r, lines, false);
}

void CheetahReset(const std::string& serialport, reactor::Reactor& r, ModemLines& lines) {
  Reset(serialport, r, lines, true);
}

}  // namespace zelto::serialhdl
