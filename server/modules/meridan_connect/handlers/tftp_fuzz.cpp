// A TFTP peer on loopback speaking any sequence of datagrams to the upload server: each
// input is one client (a port of its own) sending its datagrams in order, each one byte
// of length and that many bytes. Whatever arrives and whenever it does, the server
// answers only with well-formed packets (an ACK, an option acknowledgement it can honour,
// an ERROR with its text), and it neither crashes nor stops serving.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/modules/meridan_connect/handlers/tftp_server.h"

using namespace varnod::modules::meridan_connect;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One server for the whole run, with short waits so that abandoned transfers end soon.
std::uint16_t ServerPort() {
  static const std::uint16_t port = [] {
    TftpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.timeout = std::chrono::milliseconds(20);
    options.retries = 1;
    options.first_block_timeout = std::chrono::milliseconds(40);
    auto* server = new TftpServer(options, [](const std::string&, TftpIncoming& in) {
      const int fd = ::memfd_create("tftp-fuzz", MFD_CLOEXEC);
      auto got = in.ReceiveTo(fd);
      ::close(fd);
      if (!got) return common::Status(common::Fail(got.error()));
      return common::Status(common::Ok());
    });
    if (!server->Listen()) std::abort();
    std::thread([server] { (void)server->Serve(); }).detach();
    return server->port();
  }();
  return port;
}

// Reads what the server sends within `ms` and checks each packet.
void Drain(int fd, int ms) {
  std::vector<std::uint8_t> buf(70000);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return;
    const std::vector<std::uint8_t> packet(buf.begin(), buf.begin() + n);
    switch (tftp::Opcode(packet)) {
      case tftp::kAck:
        Check(packet.size() == 4);
        break;
      case tftp::kOack: {
        const std::vector<std::string> fields = tftp::RequestFields(packet);
        // The fields as the request parser reads them: an option acknowledgement has
        // no name and mode, so its pairs start at the first field.
        Check(fields.size() == 2 && fields[0] == "blksize");
        const int size = std::stoi(fields[1]);
        Check(size >= kDefaultBlockSize && size <= kMaxBlockSize);
        break;
      }
      case tftp::kError:
        Check(packet.size() >= 5 && packet.back() == 0);
        break;
      default:
        Check(false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = ServerPort();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // A few dozen datagrams per input keep each input within a fraction of a second.
  int datagrams = 0;
  for (std::size_t at = 0; at < size && datagrams < 32; ++datagrams) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    const std::vector<std::uint8_t> packet(data + at + 1, data + at + 1 + len);
    at += 1 + len;
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Drain(fd, 2);
  }
  // Ends whatever transfer the input began, so that it frees its slot at once.
  const std::vector<std::uint8_t> bye = tftp::ErrorPacket(0, "fuzz input done");
  ::sendto(fd, bye.data(), bye.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  Drain(fd, 2);
  ::close(fd);
  return 0;
}
