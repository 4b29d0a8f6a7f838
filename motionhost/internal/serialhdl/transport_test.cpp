/*
 * Exercises the serial, CAN and UDP openers without any hardware. Serial tests open the slave side
 * of a pseudo-terminal by path, while a recording modem object keeps the DTR and RTS words that
 * would have been written. Reset timing is read from a reactor's own clock, compared before and
 * after the pulses. CAN calls go to a double built on a socket pair, so a frame sent by the code
 * can be read back from the other end, and UDP uses a real loopback socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/device.h"
#include "motionhost/internal/logging/capture.h"

namespace zelto::serialhdl {
namespace {

// A pseudo-terminal stands in for the serial port.
class Pty {
 public:
  Pty() {
    char name[256];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    close(slave_);  // the code under test opens the slave by its path
  }
  // The master stays open for the whole test, which keeps the slave path valid, so one Pty can be
  // opened and closed several times.
  ~Pty() { close(master_); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Records every modem-word write; Get fails when asked to.
class RecordingModem : public ModemLines {
 public:
  int Get(int, int* bits) override {
    if (fail_get) return -1;
    *bits = word;
    return 0;
  }
  int Set(int, int bits) override {
    // Fed back to the next Get, so successive read-modify-write calls build on each other as they
    // would on a real port.
    word = bits;
    writes.push_back(bits);
    return 0;
  }
  int word = 0;
  bool fail_get = false;
  std::vector<int> writes;
};

TEST(SerialPort, OpensAtTheConfiguredRate) {
  // 250000 and 1234567 are outside the table and go through SetCustomBaud; the other three use the
  // standard constants. GetSerialBaud reads all of them back as plain numbers.
  for (int baud : {250000, 4000000, 115200, 2400, 1234567}) {
    Pty pty;
    RecordingModem modem;
    auto dev = OpenSerialPort(pty.path(), baud, false, modem);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    EXPECT_EQ(GetSerialBaud((*dev)->Fd()), baud);
    EXPECT_EQ((*dev)->Name(), pty.path());
  }
  EXPECT_EQ(BaudToSpeed(250000), 0u) << "250000 is outside the standard table";
}

TEST(SerialPort, IsExclusive) {
  Pty pty;
  RecordingModem modem;
  auto first = OpenSerialPort(pty.path(), 250000, false, modem);
  ASSERT_TRUE(first.has_value());
  auto second = OpenSerialPort(pty.path(), 250000, false, modem);
  ASSERT_FALSE(second.has_value());
  // An ordinary user is stopped in open() by TIOCEXCL; a privileged one gets past it and meets the
  // lock, whose EWOULDBLOCK is turned into EBUSY. The text is the same either way. The lock works
  // within one process too, because each open() makes its own file description.
  EXPECT_EQ(second.error().Message(), "open " + pty.path() + ": Device or resource busy");
  ASSERT_TRUE((*first)->Close().has_value());
  EXPECT_FALSE((*first)->Close().has_value()) << "closing twice is an error";
  EXPECT_TRUE(OpenSerialPort(pty.path(), 250000, false, modem).has_value()) << "free again after close";
  EXPECT_EQ(OpenSerialPort("/nonexistent/tty", 250000, false, modem).error().Message(),
            "open /nonexistent/tty: No such file or directory");
}

TEST(SerialPort, RtsAtOpen) {
  Pty pty;
  RecordingModem modem;
  modem.word = kModemDTR | kModemRTS;
  // The temporary device is destroyed at the end of the statement, which closes the port and lets
  // the next open succeed.
  ASSERT_TRUE(OpenSerialPort(pty.path(), 250000, false, modem).has_value());
  // RTS was cleared from the starting word and DTR survived, in a single write.
  EXPECT_EQ(modem.writes, std::vector<int>{kModemDTR});
  modem.writes.clear();
  ASSERT_TRUE(OpenSerialPort(pty.path(), 250000, true, modem).has_value());
  EXPECT_EQ(modem.writes, std::vector<int>{kModemDTR | kModemRTS});
  // A port whose modem word cannot be read opens anyway, unchanged.
  RecordingModem broken;
  broken.fail_get = true;
  ASSERT_TRUE(OpenSerialPort(pty.path(), 250000, true, broken).has_value());
  EXPECT_TRUE(broken.writes.empty());
  // The real modem word of a pseudo-terminal cannot be read: it opens all the same.
  EXPECT_TRUE(OpenSerialPort(pty.path(), 250000, true).has_value());
}

TEST(SerialPort, SetModemBits) {
  RecordingModem modem;
  modem.word = kModemRTS;
  ASSERT_TRUE(SetModemBits(0, 1, -1, modem).has_value());
  EXPECT_EQ(modem.word, kModemRTS | kModemDTR);
  // The -1 keeps the DTR raised by the call before, so dropping RTS leaves DTR alone in the word.
  ASSERT_TRUE(SetModemBits(0, -1, 0, modem).has_value());
  EXPECT_EQ(modem.word, kModemDTR);
  modem.fail_get = true;
  // The read is what fails here, yet the message names the write, since both failures share one
  // text.
  EXPECT_EQ(SetModemBits(0, 1, 1, modem).error().Message(), "TIOCMSET failed");
}

using logging::LogCapture;

TEST(SerialPort, ResetPulses) {
  struct Case {
    bool cheetah;
    std::vector<int> writes;
    double duration;
  };
  const int D = kModemDTR, R = kModemRTS;
  // The word starts at 0 in each case, so the entries are whole modem words, not changes. In the
  // cheetah row R | D appears because RTS is still up from the open during the first DTR pulse;
  // the second pulse shows D alone.
  const Case cases[] = {
      // open (RTS dropped), DTR up, DTR down
      {false, {0, D, 0}, 0.3},
      // open (RTS raised), DTR up, DTR down, RTS down, DTR up, DTR down
      {true, {R, R | D, R, 0, D, 0}, 0.6},
  };
  for (const Case& c : cases) {
    Pty pty;
    RecordingModem modem;
    auto r = reactor::Reactor::NewTimeCalculator();
    const double start = r->Monotonic();
    if (c.cheetah) {
      CheetahReset(pty.path(), *r, modem);
    } else {
      ArduinoReset(pty.path(), *r, modem);
    }
    EXPECT_EQ(modem.writes, c.writes) << c.cheetah;
    // The tolerance absorbs the rounding from adding 0.1 several times.
    EXPECT_NEAR(r->Monotonic() - start, c.duration, 1e-9) << c.cheetah;
    EXPECT_TRUE(OpenSerialPort(pty.path(), 2400, false, modem).has_value()) << "the port was closed";
  }
  auto capture = std::make_shared<LogCapture>();
  logging::SetOutput(capture);
  auto r = reactor::Reactor::NewTimeCalculator();
  ArduinoReset("/nonexistent/tty", *r);
  logging::SetOutput(nullptr);
  EXPECT_EQ(capture->Text(), "Unable to open serial port for reset: open /nonexistent/tty: No such file or directory\n");
}

// A CAN bus double: the "socket" is one end of a socket pair, the calls are recorded.
class RecordingCan : public CanSocketApi {
 public:
  // SOCK_SEQPACKET keeps message boundaries, so one read on pair[1] returns one whole frame, as a
  // raw CAN socket would.
  RecordingCan() { socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair); }
  // Only the test's end is closed here. pair[0] passes to the code that calls Open, and closing it
  // again could hit a reused number.
  ~RecordingCan() override { close(pair[1]); }
  int Open() override { return pair[0]; }
  int InterfaceIndex(int, const std::string& name) override {
    iface = name;
    // The comma expression sets errno and yields -1, the way a failed system call reports. The
    // index 7 only has to reappear in Bind.
    return name == "can0" ? 7 : (errno = ENODEV, -1);
  }
  int Bind(int, int index) override {
    bound = index;
    return 0;
  }
  int SetFilter(int, std::uint32_t id, std::uint32_t mask) override {
    filter_id = id;
    filter_mask = mask;
    return 0;
  }
  long WriteFrame(int fd, const struct can_frame& f) override {
    if (fail_write) return errno = ENOBUFS, -1;
    return write(fd, &f, sizeof(f));
  }
  int pair[2] = {-1, -1};
  std::string iface;
  int bound = -1;
  std::uint32_t filter_id = 0, filter_mask = 0;
  bool fail_write = false;
};

TEST(CanBus, Identifiers) {
  // Each node id takes a pair of identifiers: id 0 transmits on 256 and receives on 257, id 3 on
  // 262 and 263.
  EXPECT_EQ(CanReceiveId(0), 257u);
  EXPECT_EQ(CanTransmitId(0), 256u);
  EXPECT_EQ(CanReceiveId(3), 263u);
  EXPECT_EQ(CanTransmitId(3), 262u);
  const struct can_frame f = CanNodeIdFrame(0x123456789ABCULL, 3);
  EXPECT_EQ(f.can_id, 0x3f0u);
  EXPECT_EQ(f.can_dlc, 8);
  // A leading 0x01, the six bytes of the 48-bit id with the highest first, then the node id.
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), (std::vector<uint8_t>{0x01, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 3}));
}

TEST(CanBus, OpenAssignsTheNodeId) {
  RecordingCan can;
  auto bus = OpenCANBus("can0", 3, 0x123456789ABCULL, can);
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  EXPECT_EQ(bus->txid, 262);
  EXPECT_EQ(bus->device->Name(), "can");
  EXPECT_EQ(can.bound, 7);
  EXPECT_EQ(can.filter_id, 263u);
  // 0x7ff covers all 11 bits of a standard identifier, so only an exact match on 263 passes.
  EXPECT_EQ(can.filter_mask, 0x7ffu);
  struct can_frame got = {};
  ASSERT_EQ(read(can.pair[1], &got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
  EXPECT_EQ(got.can_id, 0x3f0u);
  EXPECT_EQ(got.data[7], 3);

  RecordingCan missing;
  EXPECT_EQ(OpenCANBus("can9", 0, 1, missing).error().Message(), "No such device");
  // F_GETFD fails on a closed descriptor. This check must come before the next RecordingCan is
  // built, because its socketpair() could take the same number and make it look open.
  EXPECT_EQ(fcntl(missing.pair[0], F_GETFD), -1) << "the socket was closed";
  RecordingCan full;
  full.fail_write = true;
  EXPECT_EQ(OpenCANBus("can0", 0, 1, full).error().Message(), "CAN send failed: No buffer space available");
}

TEST(Udp, Addresses) {
  struct Case {
    const char* host;
    const char* want_addr;  // null: an error
    const char* want_error;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"::ffff:192.168.1.20", "192.168.1.20", nullptr},
      {"localhost", "127.0.0.1", nullptr},
      {"::1", nullptr, "not an IPv4 address: \"::1\""},
      {"", nullptr, "invalid address \"\""},
      {"no-such-host.invalid", nullptr, "invalid address \"no-such-host.invalid\""},
  };
  for (const Case& c : cases) {
    auto sa = Ipv4Addr(c.host, 4242);
    if (c.want_addr == nullptr) {
      ASSERT_FALSE(sa.has_value()) << c.host;
      EXPECT_EQ(sa.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(sa.has_value()) << c.host << ": " << sa.error().Message();
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf)), c.want_addr);
    EXPECT_EQ(ntohs(sa->sin_port), 4242);
  }
}

TEST(Udp, ConnectsOnLoopback) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // The port was bound as 0, which lets the kernel pick a free one; this reads back the choice for
  // OpenUDP.
  getsockname(rx, reinterpret_cast<struct sockaddr*>(&sa), &len);
  auto dev = OpenUDP("127.0.0.1", ntohs(sa.sin_port));
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ((*dev)->Name(), "udp");
  // A plain write() works because the socket is already connected to its peer.
  ASSERT_EQ(write((*dev)->Fd(), "ping", 4), 4);
  // Zero-filled and longer than the message, so the four received bytes end in a null for the
  // string comparison.
  char buf[8] = {};
  EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 4);
  EXPECT_STREQ(buf, "ping");
  close(rx);
}

}  // namespace
}  // namespace zelto::serialhdl
