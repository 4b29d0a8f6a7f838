// The bootloader client against a board that answers with any bytes, over a real UDP
// socket on loopback. The first byte chooses what the input is:
//   0: the datagrams a board sends after a read request (up to 63, each as a 16-bit
//      big-endian length and its bytes), followed by an ERROR datagram that ends the
//      transfer;
//   1: the same after a write request, while the client uploads an image;
//   2..: the content of the file the client asks for, served block by block as a sound
//      board does, read through one of the typed operations (the second byte picks it).
// A transfer never waits for a time-out: every script ends the transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/core/bootloader/client.h"

namespace varnod::bootloader {
namespace {

using Datagram = std::vector<std::uint8_t>;

// A board that answers each read or write request with the datagrams of the current
// input, all at once (loopback keeps their order).
class Board {
 public:
  Board() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }

  const std::string& address() const { return address_; }

  // The answer to the next request; returns once the board has sent it all.
  template <typename Fn>
  void Answer(std::vector<Datagram> script, Fn&& run_client) {
    {
      std::lock_guard lock(mu_);
      script_ = std::move(script);
      served_ = false;
    }
    run_client();
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return served_; });
  }

 private:
  void Serve() {
    std::uint8_t buf[1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || buf[0] != 0 || (buf[1] != 1 && buf[1] != 2)) continue;  // only requests start a script
      std::lock_guard lock(mu_);
      for (const Datagram& d : script_) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      served_ = true;
      done_.notify_all();
    }
  }

  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Datagram> script_;
  bool served_ = false;
};

Board& TheBoard() {
  static Board* board = new Board();
  return *board;
}

Datagram ErrorDatagram() {
  const char text[] = "\x00\x05\x00\x01script ended";
  return Datagram(text, text + sizeof(text));
}

// At most 64 datagrams: sent at once, more could overflow the client's receive buffer,
// and a dropped final ERROR would leave the client waiting for its time-out.
std::vector<Datagram> ScriptOf(std::span<const std::uint8_t> in) {
  std::vector<Datagram> out;
  while (in.size() >= 2 && out.size() < 63) {
    const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
    out.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(2 + n);
  }
  out.push_back(ErrorDatagram());
  return out;
}

// A file as a sound board serves it: DATA blocks of 512 bytes, the last one shorter.
std::vector<Datagram> FileOf(std::span<const std::uint8_t> content) {
  std::vector<Datagram> out;
  std::uint16_t block = 1;
  for (std::size_t at = 0;; at += 512, ++block) {
    const std::size_t n = std::min<std::size_t>(512, content.size() - at);
    // Sized once and filled: growing a four-byte vector by insert trips GCC's bounds
    // analysis at -O2.
    Datagram d(4 + n);
    d[1] = 3;
    d[2] = static_cast<std::uint8_t>(block >> 8);
    d[3] = static_cast<std::uint8_t>(block & 0xff);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, d.begin() + 4);
    out.push_back(std::move(d));
    if (n < 512) break;
  }
  return out;
}

TftpConfig Config() {
  TftpConfig cfg;
  cfg.readTimeout = std::chrono::seconds(5);
  cfg.retries = 0;
  cfg.maxReadSize = 16u << 10;
  return cfg;
}

void ReadRecord(const Client& client, std::uint8_t which) {
  switch (which % 16) {
    case 0: (void)client.GetState(); break;
    case 1: (void)client.GetVersion(); break;
    case 2: (void)client.StartApp(); break;
    case 3: (void)client.CopyFramTypeFromFW(); break;
    case 4: (void)client.GetFramBootInfo(); break;
    case 5: (void)client.GetVKUnresettable(); break;
    case 6: (void)client.GetVKEquipment(); break;
    case 7: (void)client.GetFramSerial(); break;
    case 8: (void)client.GetVKSerial(); break;
    case 9: (void)client.GetFramMileage(); break;
    case 10: (void)client.GetFramType(); break;
    case 11: (void)client.GetDriverType(); break;
    case 12: (void)client.GetCPUID(); break;
    case 13: (void)client.DumpFram(); break;
    case 14: (void)client.ResetMCU(); break;
    default: (void)client.SyncFram(); break;
  }
}

}  // namespace
}  // namespace varnod::bootloader

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)varnod::bootloader::TheBoard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnod::bootloader;
  if (size == 0) return 0;
  Board& board = TheBoard();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const TftpConfig cfg = Config();
  switch (data[0]) {
    case 0:
      (void)ParseErrorPacket(rest);
      board.Answer(ScriptOf(rest), [&] { (void)TftpReadFile(board.address(), cfg, "state.txt"); });
      break;
    case 1: {
      const std::vector<std::uint8_t> image(1300, 0x5a);
      board.Answer(ScriptOf(rest), [&] { (void)TftpWriteFile(board.address(), cfg, "image.bin", image); });
      break;
    }
    default: {
      if (rest.empty()) return 0;
      const Client::Option options[] = {[&](Client& c) { c.cfg() = cfg; }};
      const Client client(board.address(), options);
      board.Answer(FileOf(rest.subspan(1)), [&] { ReadRecord(client, rest[0]); });
      break;
    }
  }
  return 0;
}
