#include "server/modules/meridan_connect/handlers/testing/tftp_test_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace varnod::modules::meridan_connect::testing {

TestTftpClient::TestTftpClient(std::uint16_t server_port, std::uint32_t local_host) : server_port_(server_port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(local_host == 0 ? INADDR_LOOPBACK : local_host);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

TestTftpClient::~TestTftpClient() { ::close(fd_); }

void TestTftpClient::Send(const std::vector<std::uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_port_);
  ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

std::optional<std::vector<std::uint8_t>> TestTftpClient::Recv(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::uint8_t buf[70000];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::vector<std::uint8_t>(buf, buf + n);
}

namespace {
void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
std::uint16_t Word(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
}  // namespace

std::vector<std::uint8_t> TestTftpClient::Wrq(const std::string& name, const std::string& blksize) {
  std::vector<std::uint8_t> out{0, 2};
  PutText(out, name);
  PutText(out, "octet");
  if (!blksize.empty()) {
    PutText(out, "blksize");
    PutText(out, blksize);
  }
  return out;
}

std::vector<std::uint8_t> TestTftpClient::Rrq(const std::string& name) {
  std::vector<std::uint8_t> out{0, 1};
  PutText(out, name);
  PutText(out, "octet");
  return out;
}

std::vector<std::uint8_t> TestTftpClient::Data(std::uint16_t block, const std::string& payload) {
  std::vector<std::uint8_t> out{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

PutResult TestTftpClient::Put(const std::string& name, const std::string& data, const std::string& blksize,
                              std::optional<int> stop_after) {
  PutResult result;
  Send(Wrq(name, blksize));
  int block_size = 512;
  std::uint16_t expect_ack = 0;
  std::size_t offset = 0;
  int sent_blocks = 0;
  bool last_sent = false;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> reply = Recv();
    if (!reply || reply->size() < 2) {
      result.error = "timeout";
      return result;
    }
    const std::uint16_t op = Word(*reply, 0);
    if (op == 5) {
      result.error_code = reply->size() >= 4 ? Word(*reply, 2) : 0;
      result.error = std::string(reply->begin() + 4, std::find(reply->begin() + 4, reply->end(), 0));
      return result;
    }
    if (op == 6 && expect_ack == 0) {
      std::vector<std::string> texts(1);
      for (std::size_t i = 2; i < reply->size(); ++i) {
        if ((*reply)[i] == 0) {
          texts.emplace_back();
        } else {
          texts.back().push_back(static_cast<char>((*reply)[i]));
        }
      }
      if (texts.size() >= 2 && texts[0] == "blksize") result.granted_blksize = std::stoi(texts[1]);
      if (result.granted_blksize != 0) block_size = result.granted_blksize;
    } else if (op != 4 || Word(*reply, 2) != expect_ack) {
      continue;
    }
    if (last_sent) {
      result.ok = true;
      return result;
    }
    if (stop_after && sent_blocks >= *stop_after) return result;
    const std::size_t n = std::min<std::size_t>(block_size, data.size() - offset);
    if (++expect_ack == 0) expect_ack = rollover_to_;
    const auto pause = sent_blocks == 65535 || sent_blocks == 65536 ? pause_after_rollover_ : pause_;
    // Spun rather than slept: a sleep lasts the timer slack (50 us) at the least.
    for (const auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
    }
    Send(Data(expect_ack, data.substr(offset, n)));
    ++sent_blocks;
    offset += n;
    last_sent = n < static_cast<std::size_t>(block_size);
  }
}

}  // namespace varnod::modules::meridan_connect::testing
