/*
 * Opens a serial device as a raw, non-blocking byte stream and wraps its descriptor in a
 * SerialPort. OpenSerialPort looks up the rate, switches off the terminal's own processing and
 * returns the handle, which owns the descriptor from then on. Reads and writes never wait, so the
 * caller has to poll and to keep track of what was sent.
 */
#include "motionhost/internal/extras/palette2/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/format.h"

namespace zelto::extras::palette2 {

namespace {

std::optional<speed_t> Speed(int baud) {
  static const std::pair<int, speed_t> kRates[] = {
      {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
      {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  // Exact matches only: 115200 gives B115200, while 250000 gives nullopt and the open fails.
  for (const auto& [rate, speed] : kRates) {
    if (rate == baud) return speed;
  }
  return std::nullopt;
}

// Reads errno, so it must come right after the failed call, before another one overwrites it.
common::Error SystemError(const std::string& what) {
  return common::Error(common::Sprintf("%s: %s", what, std::string(std::strerror(errno))));
}

class SerialHandle final : public SerialPort {
 public:
  explicit SerialHandle(int fd) : fd_(fd) {}
  ~SerialHandle() override { Close(); }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless, including the destructor's: the number may by then belong to
    // another file.
    fd_ = -1;
  }
  common::Result<std::optional<std::uint8_t>> Read() override {
    std::uint8_t b = 0;
    const ssize_t n = ::read(fd_, &b, 1);
    if (n == 1) return std::optional<std::uint8_t>(b);
    // An empty optional means nothing has arrived yet, not a failure.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<std::uint8_t>();
    return common::Fail(SystemError("read"));
  }
  common::Result<std::size_t> Write(std::string_view data) override {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return common::Fail(SystemError("write"));
    // May be less than data.size(); the caller sends the rest.
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

common::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, int baud) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Fail(SystemError("open " + path));
  // Takes ownership at once, so every early return below closes the descriptor.
  auto port = std::make_unique<SerialHandle>(fd);
  const auto speed = Speed(baud);
  if (!speed) return common::Fail(common::Errorf("unsupported baud rate %d", baud));
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return common::Fail(SystemError("tcgetattr"));
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without ICANON bytes arrive singly, not by line; without ECHO the device's lines are not sent
  // back to it.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
    return common::Fail(SystemError("tcsetattr"));
  }
  return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace zelto::extras::palette2
