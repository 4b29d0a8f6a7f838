#include "sim/cloud_library/cloud_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/modules/material_profiles/cloud/wire.h"

namespace sim::cloud_library {

namespace {

namespace wire = varnod::modules::material_profiles::cloud;
using common::Status;

std::string_view Bytes(const ID& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

ID ToId(std::string_view v) {
  ID id{};
  std::memcpy(id.data(), v.data(), std::min(v.size(), id.size()));
  return id;
}

std::pair<std::uint32_t, std::uint16_t> ReadPage(std::string_view v) {
  std::pair<std::uint32_t, std::uint16_t> page{0, 0};
  (void)wire::walkRecords(v, [&](std::uint16_t tag, std::string_view x) -> Status {
    if (tag == wire::kTagOffset && x.size() >= 4) page.first = wire::ReadU32(x, 0);
    if (tag == wire::kTagCount && x.size() >= 2) page.second = wire::ReadU16(x, 0);
    return common::Ok();
  });
  return page;
}

int BoundSocket(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

CloudLibrarySim::CloudLibrarySim() {
  root_.fill(0xC0);
  nodes_[root_] = Node{"Библиотека", true, std::nullopt, {}, {}, {}};
}

CloudLibrarySim::~CloudLibrarySim() { Stop(); }

Status CloudLibrarySim::Start() {
  fd_ = BoundSocket(&port_);
  other_fd_ = BoundSocket(nullptr);
  if (fd_ < 0 || other_fd_ < 0) return common::Fail(common::Error(std::strerror(errno)));
  thread_ = std::thread([this] { serve(); });
  return common::Ok();
}

void CloudLibrarySim::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&fd_, &other_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string CloudLibrarySim::address() const { return "127.0.0.1:" + std::to_string(port_); }

ID CloudLibrarySim::add(const ID& parent, const std::string& name, bool dir, std::string content) {
  std::lock_guard lock(mu_);
  ID id{};
  id.fill(next_++);
  id[0] = dir ? 0xD1 : 0xF1;
  nodes_[id] = Node{name, dir, parent, {}, {}, std::move(content)};
  (dir ? nodes_[parent].dirs : nodes_[parent].files).push_back(id);
  return id;
}

ID CloudLibrarySim::AddDir(const ID& parent, const std::string& name) { return add(parent, name, true, ""); }
ID CloudLibrarySim::AddFile(const ID& parent, const std::string& name, std::string content) {
  return add(parent, name, false, std::move(content));
}

void CloudLibrarySim::Set(const Behaviour& b) {
  std::lock_guard lock(mu_);
  behaviour_ = b;
}

std::vector<Request> CloudLibrarySim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void CloudLibrarySim::serve() {
  std::string buf(65536, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    for (const auto& [other, datagram] : answer(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      ::sendto(other ? other_fd_ : fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::vector<std::pair<bool, std::string>> CloudLibrarySim::answer(std::string_view d) {
  std::lock_guard lock(mu_);
  if (d.size() < wire::kHeaderSize) return {};
  Request r;
  std::memcpy(r.cpuid.data(), d.data() + 12, r.cpuid.size());
  (void)wire::walkRecords(d.substr(wire::kHeaderSize), [&](std::uint16_t kind, std::string_view doc) -> Status {
    r.kind = kind;
    return wire::walkRecords(doc, [&](std::uint16_t tag, std::string_view v) -> Status {
      if (tag == wire::kTagSerial) r.serial = std::string(v);
      if (tag == wire::kTagRequestId && v.size() >= 4) r.request_id = wire::ReadU32(v, 0);
      if (tag == wire::kTagId) r.id = ToId(v);
      if (tag == wire::kTagDirPage) r.dir_page = ReadPage(v);
      if (tag == wire::kTagFilePage) r.file_page = ReadPage(v);
      if (tag == wire::kTagRange) r.range = ReadPage(v);
      return common::Ok();
    });
  });
  requests_.push_back(r);
  const Behaviour& b = behaviour_;
  if (b.silent) return {};

  const auto build = [&](std::uint32_t request_id, const std::string& forged_name) {
    std::string v;
    wire::appendU32(v, wire::kTagRequestId, request_id);
    wire::appendU16(v, wire::kTagResult, b.result);
    std::string doc;
    if (r.kind == wire::kTagList) {
      const ID id = r.id.value_or(root_);
      auto it = nodes_.find(id);
      if (it != nodes_.end()) {
        const Node& node = it->second;
        wire::appendRecord(v, wire::kTagId, Bytes(id));
        if (node.parent) wire::appendRecord(v, wire::kTagParent, Bytes(*node.parent));
        wire::appendRecord(v, wire::kTagName, forged_name.empty() ? node.name : forged_name);
        const bool bare = !r.id && b.bare_root;
        // A page of `list` from `offset`: a repeat of the item before it first, when asked.
        const auto page = [&](const std::vector<ID>& list, std::optional<std::pair<std::uint32_t, std::uint16_t>> asked) {
          std::vector<ID> out;
          std::uint32_t offset = asked ? asked->first : 0;
          const std::uint32_t count = asked ? asked->second : 16;
          if (b.repeat_across_pages && offset > 0 && offset <= list.size()) out.push_back(list[offset - 1]);
          for (std::uint32_t i = offset; i < list.size() && out.size() < count; ++i) out.push_back(list[i]);
          return out;
        };
        if (!bare) {
          std::string dirs, files;
          for (const ID& child : page(node.dirs, r.dir_page)) {
            wire::appendRecord(dirs, wire::kTagId, Bytes(child));
            wire::appendRecord(dirs, wire::kTagName, nodes_[child].name);
          }
          for (const ID& child : page(node.files, r.file_page)) {
            std::string item;
            wire::appendRecord(item, wire::kTagId, Bytes(child));
            wire::appendRecord(item, wire::kTagName, nodes_[child].name);
            wire::appendRecord(files, wire::kTagItem, item);
          }
          wire::appendRecord(v, wire::kTagDirs, dirs);
          wire::appendRecord(v, wire::kTagFiles, files);
        }
      }
      wire::appendRecord(doc, wire::kTagListAnswer, v);
    } else {
      auto it = r.id ? nodes_.find(*r.id) : nodes_.end();
      if (it != nodes_.end() && !it->second.dir) {
        const std::string& content = it->second.content;
        if (b.state_length) wire::appendU32(v, wire::kTagLength, static_cast<std::uint32_t>(content.size()));
        const std::uint32_t offset = b.ignore_offset || !r.range ? 0 : r.range->first;
        const std::uint16_t count = r.range ? r.range->second : 4096;
        std::string data;
        if (offset < content.size()) wire::appendRecord(data, wire::kTagPiece, content.substr(offset, count));
        wire::appendRecord(v, wire::kTagData, data);
      }
      wire::appendRecord(doc, wire::kTagReadAnswer, v);
    }
    std::string datagram = wire::encodeHeader(CpuId{}, doc, b.checksum_mode) + doc;
    if (b.corrupt_body) datagram.back() ^= 0x01;
    return datagram;
  };

  std::vector<std::pair<bool, std::string>> out;
  if (b.stale_first) out.emplace_back(false, build(r.request_id + 1, "stale"));
  if (b.forged_first) out.emplace_back(true, build(r.request_id, "forged"));
  out.emplace_back(false, build(r.request_id, ""));
  return out;
}

}  // namespace sim::cloud_library
