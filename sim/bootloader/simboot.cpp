#include "sim/bootloader/simboot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "common/sync.h"

namespace sim::bootloader {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A packet of an opcode, a 16-bit number and a payload, sized once.
Bytes Packet(std::uint16_t op, std::uint16_t number, const std::uint8_t* payload = nullptr, std::size_t n = 0) {
  Bytes out(4 + n);
  out[0] = static_cast<std::uint8_t>(op >> 8);
  out[1] = static_cast<std::uint8_t>(op & 0xff);
  out[2] = static_cast<std::uint8_t>(number >> 8);
  out[3] = static_cast<std::uint8_t>(number & 0xff);
  if (n > 0) std::memcpy(out.data() + 4, payload, n);
  return out;
}

Bytes ErrorPacket(std::uint16_t code, std::string_view message) {
  Bytes out = Packet(5, code, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  out.resize(out.size() + 1, 0);
  return out;
}

void SendTo(int fd, const Bytes& packet, const sockaddr_in& to) {
  (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int BindUdp(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One datagram from `from` within `wait`; datagrams of others are dropped.
std::optional<Bytes> Receive(int fd, const sockaddr_in& from, std::chrono::milliseconds wait,
                             std::size_t max_size) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    Bytes buf(max_size);
    sockaddr_in sender{};
    socklen_t len = sizeof(sender);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) continue;
    if (sender.sin_addr.s_addr != from.sin_addr.s_addr || sender.sin_port != from.sin_port) continue;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

bool SafeName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.front() != '.';
}

}  // namespace

BootloaderSim::BootloaderSim(Options options) : opts_(std::move(options)) {}

BootloaderSim::~BootloaderSim() { Stop(); }

std::string BootloaderSim::address() const { return common::Sprintf("%s:%d", opts_.host, port_); }

void BootloaderSim::SetFault(Fault fault, std::size_t short_by) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  short_by_ = short_by;
}

common::Status BootloaderSim::Start() {
  listen_fd_ = BindUdp(opts_.host, opts_.port);
  if (listen_fd_ < 0) {
    return common::Fail(common::Error(common::Sprintf("bind %s:%d: %s", opts_.host, opts_.port, std::strerror(errno))));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  stranger_fd_ = BindUdp("127.0.0.2", 0);  // absent on some systems: decoys then only use the request port
  thread_ = common::StartThread("simboot", [this] { Serve(); });
  return common::Ok();
}

void BootloaderSim::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stranger_fd_ >= 0) ::close(stranger_fd_);
  listen_fd_ = stranger_fd_ = -1;
}

void BootloaderSim::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    std::uint8_t buf[1024];
    sockaddr_in client{};
    socklen_t len = sizeof(client);
    ssize_t n = ::recvfrom(listen_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len);
    if (n < 4) continue;
    std::uint16_t op = Get16(buf);
    if (op != 1 && op != 2) continue;
    ++requests_;
    Fault fault;
    {
      std::lock_guard lock(mu_);
      fault = fault_;
    }
    if (fault == Fault::kNoAnswer) continue;
    const char* begin = reinterpret_cast<const char*>(buf + 2);
    std::string name(begin, strnlen(begin, static_cast<std::size_t>(n - 2)));
    if (op == 1) {
      ServeRead(client, name);
    } else {
      ServeWrite(client, name);
    }
  }
}

void BootloaderSim::ServeRead(const sockaddr_in& client, const std::string& name) {
  int fd = BindUdp(opts_.host, 0);  // each transfer answers from a port of its own
  if (fd < 0) return;
  Fault fault;
  std::size_t short_by;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
    short_by = short_by_;
  }
  std::ifstream in(opts_.dir + "/" + name, std::ios::binary);
  if (!SafeName(name) || !in) {
    SendTo(fd, ErrorPacket(1, "File not found"), client);
    ::close(fd);
    return;
  }
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (fault == Fault::kShortFile) content.resize(content.size() > short_by ? content.size() - short_by : 0);

  const auto block = static_cast<std::size_t>(opts_.block_size);
  std::size_t offset = 0;
  std::uint16_t number = 1;
  for (;;) {
    std::size_t n = std::min(block, content.size() - offset);
    Bytes data = Packet(3, number, content.data() + offset, n);
    if (fault == Fault::kWrongPeer) {
      static const std::uint8_t kDecoy[] = {'d', 'e', 'c', 'o', 'y'};
      Bytes decoy = Packet(3, number, kDecoy, sizeof(kDecoy));
      if (stranger_fd_ >= 0) SendTo(stranger_fd_, decoy, client);
      if (number > 1) SendTo(listen_fd_, decoy, client);
    }
    bool acked = false;
    for (int attempt = 0; attempt <= opts_.retries && !acked && !stop_; ++attempt) {
      SendTo(fd, data, client);
      if (fault == Fault::kRepeatBlocks) SendTo(fd, data, client);
      auto end = std::chrono::steady_clock::now() + opts_.wait;
      while (!acked && std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto reply = Receive(fd, client, left, 64);
        if (!reply) break;
        acked = reply->size() >= 4 && Get16(reply->data()) == 4 && Get16(reply->data() + 2) == number;
      }
    }
    if (!acked) break;
    offset += n;
    if (n < block) break;
    ++number;
  }
  ::close(fd);
}

void BootloaderSim::Store(const std::string& name, const std::vector<std::uint8_t>& content) {
  std::string path = opts_.dir + "/" + name;
  std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  out.close();
  std::rename((path + ".part").c_str(), path.c_str());
}

void BootloaderSim::SetFirmwareState(const std::string& fstate) {
  std::ifstream in(opts_.dir + "/state.txt", std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  common::Json state = common::Json::parse(text, nullptr, false);
  // A test that made the file something else ("err") keeps it.
  if (!state.is_object()) return;
  state["fstate"] = fstate;
  const std::string out = state.dump();
  Store("state.txt", Bytes(out.begin(), out.end()));
}

void BootloaderSim::ServeWrite(const sockaddr_in& client, const std::string& name) {
  int fd = BindUdp(opts_.host, 0);
  if (fd < 0) return;
  if (!SafeName(name)) {
    SendTo(fd, ErrorPacket(2, "Access violation"), client);
    ::close(fd);
    return;
  }
  Fault fault;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
  }
  const bool image = name == "image.bin";
  if (image) SetFirmwareState("loading");
  Bytes content;
  std::uint16_t acked = 0;
  Bytes ack = Packet(4, 0);
  if (fault == Fault::kWrongPeer && stranger_fd_ >= 0) SendTo(stranger_fd_, ack, client);
  SendTo(fd, ack, client);
  bool done = false;
  int quiet = 0;
  while (!done && !stop_ && quiet <= opts_.retries) {
    auto packet = Receive(fd, client, opts_.wait, static_cast<std::size_t>(opts_.block_size) + 16);
    if (!packet) {
      ++quiet;
      SendTo(fd, ack, client);
      continue;
    }
    quiet = 0;
    if (packet->size() < 4 || Get16(packet->data()) != 3) continue;
    std::uint16_t number = Get16(packet->data() + 2);
    if (number == static_cast<std::uint16_t>(acked + 1)) {
      content.insert(content.end(), packet->begin() + 4, packet->end());
      acked = number;
      ack = Packet(4, number);
      done = packet->size() - 4 < static_cast<std::size_t>(opts_.block_size);
      // The file is in place before the last ACK, so a client that has its answer
      // finds it there.
      if (done) Store(name, content);
      if (done && image) SetFirmwareState("ok");
    }
    if (done && fault == Fault::kLoseLastAck) break;
    SendTo(fd, ack, client);
  }
  ::close(fd);
}

}  // namespace sim::bootloader
