#include "server/modules/material_profiles/cloud/wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/format.h"

namespace varnod::modules::material_profiles::cloud {

namespace {

using common::Fail;

common::Error Corrupted() { return common::Error(kCorrupted, "cloud response is corrupted"); }

common::Error Unavailable(std::string_view why = {}) {
  if (why.empty()) return common::Error(kUnavailable, "cloud server is unavailable");
  return common::Error(kUnavailable, "cloud server is unavailable: " + std::string(why));
}

// Closes the descriptor on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The fields of one answer, filled by the walk of its levels.
class answerParser {
 public:
  common::Status walk(std::string_view data, std::optional<bool> list_of_dirs) {
    std::optional<Item> pending;
    const auto complete = [&](bool only_if_named) {
      if (!pending) return;
      if (!only_if_named || pending->id != ID{} || !pending->Name.empty()) a_.items.push_back(*pending);
      pending.reset();
    };
    RETURN_IF_ERROR(walkRecords(data, [&](std::uint16_t tag, std::string_view v) -> common::Status {
      switch (tag) {
        case kTagListAnswer:
        case kTagReadAnswer:
        case kTagData:
          return walk(v, std::nullopt);
        case kTagRequestId:
          if (v.size() >= 4) a_.requestID = ReadU32(v, 0);
          return common::Ok();
        case kTagResult:
          if (v.size() >= 2) a_.result = ReadU16(v, 0);
          return common::Ok();
        case kTagLength:
          if (v.size() >= 4) a_.length = ReadU32(v, 0);
          return common::Ok();
        case kTagId: {
          if (v.size() != 16) return Fail(Corrupted());
          ID id;
          std::memcpy(id.data(), v.data(), 16);
          if (list_of_dirs) {
            if (!pending) pending = Item{{}, "", *list_of_dirs};
            pending->id = id;
          } else {
            a_.id = id;
            a_.hasID = true;
          }
          return common::Ok();
        }
        case kTagParent:
          if (v.size() != 16) return Fail(Corrupted());
          std::memcpy(a_.parent.data(), v.data(), 16);
          a_.hasParent = true;
          return common::Ok();
        case kTagName:
          if (list_of_dirs) {
            if (!pending) pending = Item{{}, "", *list_of_dirs};
            pending->Name = std::string(v);
            complete(false);
          } else {
            a_.name = std::string(v);
          }
          return common::Ok();
        case kTagDirs:
        case kTagFiles:
          complete(true);
          return walk(v, tag == kTagDirs);
        case kTagItem:
          complete(true);
          return walk(v, list_of_dirs);
        case kTagPiece:
          a_.data.append(v);
          return common::Ok();
        default:
          return common::Ok();
      }
    }));
    complete(true);
    return common::Ok();
  }

  answer take() { return std::move(a_); }

 private:
  answer a_;
};

// "host:port" as an IPv4 address; empty for the library's own server.
common::Result<sockaddr_in> Resolve(const std::string& configured) {
  const std::string host_port = configured.empty() ? kDefaultServer : configured;
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return Fail(Unavailable("address " + host_port + ": missing port in address"));
  const std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Unavailable(common::Sprintf("lookup %s: %s", host, ::gai_strerror(rc))));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  return addr;
}

}  // namespace

std::uint16_t Crc16(std::string_view bytes, std::uint16_t crc) {
  for (const char ch : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(ch) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>(crc << 1 ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

void appendRecord(std::string& out, std::uint16_t tag, std::string_view value) {
  PutU16(out, tag);
  PutU16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
}
void appendU16(std::string& out, std::uint16_t tag, std::uint16_t value) {
  std::string v;
  PutU16(v, value);
  appendRecord(out, tag, v);
}
void appendU32(std::string& out, std::uint16_t tag, std::uint32_t value) {
  std::string v;
  PutU32(v, value);
  appendRecord(out, tag, v);
}
void appendPage(std::string& out, std::uint16_t tag, std::uint32_t offset, std::uint16_t count) {
  std::string v;
  appendU32(v, kTagOffset, offset);
  appendU16(v, kTagCount, count);
  appendRecord(out, tag, v);
}

std::string encodeHeader(const CpuId& cpuid, std::string_view body, std::uint16_t checksum_mode) {
  std::string h(kSignature.begin(), kSignature.end());
  PutU16(h, kProtocolVersion);
  PutU16(h, static_cast<std::uint16_t>((kFlags & ~3u) | (checksum_mode & 3u)));
  PutU16(h, kCodePage);
  PutU16(h, 0);
  h.append(cpuid.begin(), cpuid.end());
  PutU32(h, static_cast<std::uint32_t>(body.size()));
  std::uint16_t crc = 0;
  if (checksum_mode == 1) crc = Crc16(h);
  if (checksum_mode == 2) crc = Crc16(body, Crc16(h));
  PutU16(h, crc);
  return h;
}

common::Status walkRecords(std::string_view data, const std::function<common::Status(std::uint16_t, std::string_view)>& each) {
  while (!data.empty()) {
    if (data.size() < 4) return Fail(Corrupted());
    const std::uint16_t tag = ReadU16(data, 0);
    const std::uint16_t length = ReadU16(data, 2);
    if (length > data.size() - 4) return Fail(Corrupted());
    RETURN_IF_ERROR(each(tag, data.substr(4, length)));
    data.remove_prefix(4 + length);
  }
  return common::Ok();
}

namespace {

std::string Preamble(const std::string& serial, std::uint32_t request_id) {
  std::string v;
  appendRecord(v, kTagMarker, std::string_view("\x01", 1));
  appendRecord(v, kTagSerial, serial);
  appendU16(v, kTagKind, 1);
  appendU32(v, kTagRequestId, request_id);
  return v;
}

std::string_view IdBytes(const ID& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

}  // namespace

std::string requestDocument(const std::string& serial, std::uint32_t request_id, const std::optional<ID>& id,
                            const std::optional<Page>& pages) {
  std::string v = Preamble(serial, request_id);
  if (id) {
    appendRecord(v, kTagId, IdBytes(*id));
    if (pages) {
      appendPage(v, kTagDirPage, pages->dirs, kPageSize);
      appendPage(v, kTagFilePage, pages->files, kPageSize);
    }
  }
  std::string out;
  appendRecord(out, kTagList, v);
  return out;
}

std::string fileDocument(const std::string& serial, std::uint32_t request_id, const ID& id, std::uint32_t offset,
                         std::uint16_t count) {
  std::string v = Preamble(serial, request_id);
  appendRecord(v, kTagId, IdBytes(id));
  appendPage(v, kTagRange, offset, count);
  std::string out;
  appendRecord(out, kTagRead, v);
  return out;
}

std::uint32_t randomRequestID() {
  std::uint32_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

common::Result<answer> parseAnswer(std::string_view body) {
  answerParser parser;
  RETURN_IF_ERROR(parser.walk(body, std::nullopt));
  return parser.take();
}

common::Result<answer> parseDatagram(std::string_view d) {
  if (d.size() < kHeaderSize || d.substr(0, 4) != std::string_view(reinterpret_cast<const char*>(kSignature.data()), 4)) {
    return Fail(Corrupted());
  }
  const std::uint16_t mode = ReadU16(d, 6) & 3u;
  const std::uint16_t stated = ReadU16(d, kChecksumOffset);
  const std::string_view head = d.substr(0, kChecksumOffset);
  const std::string_view body = d.substr(kHeaderSize);
  if (mode == 3 || (mode == 1 && Crc16(head) != stated) || (mode == 2 && Crc16(body, Crc16(head)) != stated)) {
    return Fail(Corrupted());
  }
  return parseAnswer(body);
}

common::Status operationError(std::uint16_t result) {
  switch (result) {
    case 0:
      return common::Ok();
    case 1:
      return Fail(Unavailable());
    case 2:
      return Fail(kForbidden, "cloud access is forbidden");
    case 3:
      return Fail(kNotFound, "cloud item is not found");
    case 4:
      return Fail(kEncoding, "cloud data encoding error");
    default:
      return Fail(Corrupted());
  }
}

common::Result<answer> exchange(const Client& client, std::string_view body, std::uint32_t request_id) {
  const sockaddr_in server = TRY(Resolve(client.Host));
  Socket s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Fail(Unavailable(std::strerror(errno)));
  // Connected, the socket takes datagrams only from the server asked; the sender is
  // checked again below all the same.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Fail(Unavailable(std::strerror(errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + EffectiveTimeout(client);
  const std::string datagram = encodeHeader(client.CPUID, body) + std::string(body);
  if (::send(s.fd, datagram.data(), datagram.size(), 0) < 0) return Fail(Unavailable(std::strerror(errno)));

  std::string buf(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Unavailable());
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(Unavailable(std::strerror(errno)));
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Unavailable(std::strerror(errno)));
    if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
    answer a = TRY(parseDatagram(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    if (a.requestID != request_id) continue;
    RETURN_IF_ERROR(operationError(a.result));
    return a;
  }
}

}  // namespace varnod::modules::material_profiles::cloud
