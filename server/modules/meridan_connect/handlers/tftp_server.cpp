#include "server/modules/meridan_connect/handlers/tftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "common/sync.h"

namespace varnod::modules::meridan_connect {

namespace tftp {

std::vector<std::uint8_t> Ack(std::uint16_t block) {
  return {0, static_cast<std::uint8_t>(kAck), static_cast<std::uint8_t>(block >> 8),
          static_cast<std::uint8_t>(block & 0xff)};
}

std::vector<std::uint8_t> ErrorPacket(std::uint16_t code, const std::string& text) {
  std::vector<std::uint8_t> out{0, static_cast<std::uint8_t>(kError), static_cast<std::uint8_t>(code >> 8),
                                static_cast<std::uint8_t>(code & 0xff)};
  for (char c : text) {
    if (c != '\0') out.push_back(static_cast<std::uint8_t>(c));
  }
  out.push_back(0);
  return out;
}

std::uint16_t Opcode(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 2) return 0;
  return static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
}

std::uint16_t BlockOf(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 4) return 0;
  return static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
}

std::vector<std::string> RequestFields(const std::vector<std::uint8_t>& packet) {
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 2; i < packet.size(); ++i) {
    if (packet[i] == 0) {
      fields.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(packet[i]));
    }
  }
  // A request whose last text lacks its terminator still names its file.
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

int GrantedBlockSize(const std::vector<std::string>& fields) {
  for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
    std::string name = fields[i];
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "blksize") continue;
    const std::string& value = fields[i + 1];
    int size = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return size >= kDefaultBlockSize && size <= kMaxBlockSize ? size : 0;
  }
  return 0;
}

}  // namespace tftp

namespace {

std::uint64_t PeerKey(const sockaddr_in& peer) {
  return static_cast<std::uint64_t>(ntohl(peer.sin_addr.s_addr)) << 16 | ntohs(peer.sin_port);
}

std::string PeerText(const sockaddr_in& peer) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

common::Status WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Errorf(kTftpError, "write: %s", std::strerror(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return common::Ok();
}

// Datagrams queued for one transfer before further ones are dropped; the client resends.
constexpr std::size_t kInboxCapacity = 8;

}  // namespace

struct TftpServer::Transfer : TftpIncoming {
  TftpServer* server = nullptr;
  sockaddr_in peer{};
  std::uint64_t key = 0;
  std::chrono::steady_clock::time_point requested = std::chrono::steady_clock::now();
  int blksize = kDefaultBlockSize;
  std::vector<std::uint8_t> last_reply;  // resent when the client repeats itself
  // The block numbers are 16 bits and roll over on a long transfer, so block 0 is a
  // block like any other once data has come: whether any has is its own state.
  bool got_data = false;
  std::uint16_t last_block = 0;
  std::uint64_t bytes = 0;

  // Whether `block` is the one after the last: block 1 first; after block 65535 the
  // next is 0, or 1 for the clients that roll over to 1.
  bool IsNext(std::uint16_t block) const {
    if (!got_data) return block == 1;
    const auto next = static_cast<std::uint16_t>(last_block + 1);
    return block == next || (next == 0 && block == 1);
  }
  common::Channel<std::vector<std::uint8_t>> inbox{kInboxCapacity};
  std::atomic<bool> dallying{false};
  std::atomic<bool> finished{false};

  common::Result<std::uint64_t> ReceiveTo(int fd) override {
    int silent_waits = 0;
    const auto first_block_deadline = requested + server->options_.first_block_timeout;
    for (;;) {
      auto wait = server->options_.timeout;
      if (!got_data) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first_block_deadline - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      std::optional<std::vector<std::uint8_t>> packet = inbox.RecvFor(wait);
      if (!packet) {
        if (inbox.Closed()) return common::Fail(kTftpAborted, "transfer aborted: server stopping");
        if (!got_data && std::chrono::steady_clock::now() >= first_block_deadline) {
          return common::Fail(kTftpTimeout, "timeout waiting for block 1: the client sent no data");
        }
        if (silent_waits >= server->options_.retries) {
          return common::Fail(common::Errorf(kTftpTimeout, "timeout waiting for block %d",
                                             static_cast<int>(static_cast<std::uint16_t>(last_block + 1))));
        }
        ++silent_waits;
        server->SendTo(peer, last_reply);
        continue;
      }
      const std::uint16_t op = tftp::Opcode(*packet);
      if (op == tftp::kError) {
        std::string text;
        for (std::size_t i = 4; i < packet->size() && (*packet)[i] != 0; ++i) text.push_back(static_cast<char>((*packet)[i]));
        return common::Fail(common::Errorf(kTftpAborted, "client aborted the transfer: %s", text));
      }
      if (op == tftp::kWrq && !got_data) {  // our first answer was lost
        server->SendTo(peer, last_reply);
        continue;
      }
      if (op != tftp::kData || packet->size() < 4) continue;
      const std::uint16_t block = tftp::BlockOf(*packet);
      if (got_data && block == last_block) {  // our acknowledgement was lost
        server->SendTo(peer, last_reply);
        continue;
      }
      if (!IsNext(block)) continue;
      const std::size_t size = packet->size() - 4;
      if (size > static_cast<std::size_t>(blksize)) {
        return common::Fail(common::Errorf(kTftpError, "block %d is larger than the block size %d",
                                           static_cast<int>(block), blksize));
      }
      RETURN_IF_ERROR(WriteAll(fd, packet->data() + 4, size));
      bytes += size;
      got_data = true;
      last_block = block;
      silent_waits = 0;
      last_reply = tftp::Ack(block);
      if (size < static_cast<std::size_t>(blksize)) return bytes;  // acknowledged by the server
      server->SendTo(peer, last_reply);
    }
  }
  std::uint64_t received() const override { return bytes; }
  std::string RemoteAddress() const override { return PeerText(peer); }
  int block_size() const override { return blksize; }
};

TftpServer::TftpServer(TftpServerOptions options, TftpWriteHandler on_write)
    : options_(std::move(options)), on_write_(std::move(on_write)) {}

TftpServer::~TftpServer() {
  Stop();
  EndTransfers();
  if (fd_ >= 0) ::close(fd_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

common::Status TftpServer::Listen() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return common::Fail(common::Errorf(kTftpError, "socket: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    return common::Fail(common::Errorf(kTftpError, "bad listen address %q", options_.host));
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
    return common::Fail(common::Errorf(kTftpError, "bind %s:%d: %s", options_.host,
                                       static_cast<int>(options_.port), std::strerror(errno)));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    return common::Fail(common::Errorf(kTftpError, "pipe: %s", std::strerror(errno)));
  }
  return common::Ok();
}

void TftpServer::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

common::Status TftpServer::Serve() {
  if (fd_ < 0) return common::Fail(kTftpError, "server is not listening");
  std::vector<std::uint8_t> buffer(65536);
  common::Status result = common::Ok();
  while (!stopping_ && !(options_.stop != nullptr && options_.stop->Fired())) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, 200);
    ReapFinished();
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = common::Fail(common::Errorf(kTftpError, "poll: %s", std::strerror(errno)));
      break;
    }
    if (ready == 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = common::Fail(common::Errorf(kTftpError, "receive: %s", std::strerror(errno)));
      break;
    }
    HandleDatagram(peer, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
  }
  EndTransfers();
  return result;
}

void TftpServer::HandleDatagram(const sockaddr_in& peer, std::vector<std::uint8_t> packet) {
  const std::uint16_t op = tftp::Opcode(packet);
  std::shared_ptr<Transfer> existing;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(PeerKey(peer));
    if (it != transfers_.end()) existing = it->second;
  }
  if (existing && !(op == tftp::kWrq && existing->dallying)) {
    existing->inbox.TrySend(std::move(packet));
    return;
  }
  if (existing) {  // a new request from the port of a finished transfer
    existing->inbox.Close();
    std::lock_guard lock(mu_);
    transfers_.erase(existing->key);
  }
  switch (op) {
    case tftp::kWrq:
      StartWrite(peer, packet);
      return;
    case tftp::kRrq:
      SendError(peer, 4, "server does not support read requests");
      return;
    case tftp::kError:
      return;  // never answer an error
    default:
      SendError(peer, 5, "unknown transfer ID");
  }
}

void TftpServer::StartWrite(const sockaddr_in& peer, const std::vector<std::uint8_t>& packet) {
  const std::vector<std::string> fields = tftp::RequestFields(packet);
  auto transfer = std::make_shared<Transfer>();
  transfer->server = this;
  transfer->peer = peer;
  transfer->key = PeerKey(peer);
  const int granted = tftp::GrantedBlockSize(fields);
  if (granted != 0) {
    transfer->blksize = granted;
    transfer->last_reply = {0, static_cast<std::uint8_t>(tftp::kOack)};
    for (const std::string& text : {std::string("blksize"), std::to_string(granted)}) {
      transfer->last_reply.insert(transfer->last_reply.end(), text.begin(), text.end());
      transfer->last_reply.push_back(0);
    }
  } else {
    transfer->last_reply = tftp::Ack(0);
  }
  {
    std::lock_guard lock(mu_);
    std::size_t active = 0;
    std::size_t of_sender = 0;
    for (const auto& [key, t] : transfers_) {
      if (t->dallying) continue;
      ++active;
      of_sender += t->peer.sin_addr.s_addr == peer.sin_addr.s_addr ? 1 : 0;
    }
    if (active >= options_.max_transfers) {
      SendError(peer, 0, "too many transfers at once");
      return;
    }
    if (of_sender >= options_.max_per_sender) {
      SendError(peer, 0, "too many transfers from one sender at once");
      return;
    }
    transfers_[transfer->key] = transfer;
  }
  SendTo(peer, transfer->last_reply);
  std::string name = fields.empty() ? std::string() : fields[0];
  std::lock_guard lock(mu_);
  threads_.emplace_back(transfer, common::StartThread("merconn-tftp", [this, transfer, name = std::move(name)] {
                          RunTransfer(transfer, name);
                        }));
}

void TftpServer::RunTransfer(std::shared_ptr<Transfer> transfer, std::string name) {
  const common::Status status = on_write_(name, *transfer);
  if (!status) {
    SendError(transfer->peer, 1, status.error().Message());
  } else {
    // The final acknowledgement, and again whenever the client repeats its last block
    // because the acknowledgement was lost, until it has been quiet for one wait.
    transfer->dallying = true;
    SendTo(transfer->peer, transfer->last_reply);
    while (std::optional<std::vector<std::uint8_t>> packet = transfer->inbox.RecvFor(options_.timeout)) {
      if (tftp::Opcode(*packet) == tftp::kData && tftp::BlockOf(*packet) == transfer->last_block) {
        SendTo(transfer->peer, transfer->last_reply);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(transfer->key);
    if (it != transfers_.end() && it->second == transfer) transfers_.erase(it);
  }
  transfer->finished = true;
}

void TftpServer::EndTransfers() {
  std::vector<std::pair<std::shared_ptr<Transfer>, std::thread>> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, t] : transfers_) t->inbox.Close();
    threads.swap(threads_);
  }
  for (auto& [t, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
}

void TftpServer::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first->finished) {
        done.push_back(std::move(it->second));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) t.join();
}

void TftpServer::SendTo(const sockaddr_in& peer, const std::vector<std::uint8_t>& packet) {
  // A lost datagram is resent by whichever side waits for it.
  [[maybe_unused]] ssize_t n =
      ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
}

void TftpServer::SendError(const sockaddr_in& peer, std::uint16_t code, const std::string& text) {
  SendTo(peer, tftp::ErrorPacket(code, text));
}

}  // namespace varnod::modules::meridan_connect
