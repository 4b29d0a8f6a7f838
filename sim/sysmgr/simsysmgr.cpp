#include "sim/sysmgr/simsysmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace sim::sysmgr {

namespace {

inline constexpr common::ErrorKind kSimError{"sim_sysmgr"};

std::uint32_t Le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string Sha256Hex(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(f.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string HeaderDataOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[26];
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return "";
  const auto size = static_cast<std::int32_t>(Le(h + 20, 4));
  std::ostringstream s;
  s << Le(h, 4) << '#' << Le(h + 4, 2) << '#' << Le(h + 6, 2) << '#' << Le(h + 8, 4) << '#' << Le(h + 12, 4) << '#'
    << Le(h + 16, 4) << '#' << size << '#' << Le(h + 24, 2);
  return s.str();
}

SystemManagerSim::SystemManagerSim(Options options) : opts_(std::move(options)) {}

SystemManagerSim::~SystemManagerSim() { Stop(); }

common::Status SystemManagerSim::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return common::Fail(kSimError, std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts_.port);
  if (::inet_pton(AF_INET, opts_.host.c_str(), &addr.sin_addr) != 1) return common::Fail(kSimError, "bad host " + opts_.host);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    return common::Fail(kSimError, std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return common::Ok();
}

void SystemManagerSim::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  released_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : held_threads_) t.join();
  held_threads_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string SystemManagerSim::address() const { return opts_.host + ":" + std::to_string(port_); }

void SystemManagerSim::SetReply(const std::string& name, std::string reply) {
  std::lock_guard lock(mu_);
  replies_[name] = std::move(reply);
}

void SystemManagerSim::Refuse(const std::string& name) {
  std::lock_guard lock(mu_);
  refused_.insert(name);
}

void SystemManagerSim::Accept(const std::string& name) {
  std::lock_guard lock(mu_);
  refused_.erase(name);
}

void SystemManagerSim::Hold(const std::string& name) {
  std::lock_guard lock(mu_);
  held_.insert(name);
}

void SystemManagerSim::Release(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    held_.erase(name);
  }
  released_.notify_all();
}

std::vector<Recorded> SystemManagerSim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Recorded> SystemManagerSim::Requests(const std::string& name) const {
  std::vector<Recorded> out;
  for (const Recorded& r : Requests()) {
    const common::Json& q = r.request;
    if ((q.contains("cmd") && q["cmd"] == name) || (q.contains("get") && q["get"] == name)) out.push_back(r);
  }
  return out;
}

void SystemManagerSim::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (Handle(fd)) ::close(fd);
  }
}

void SystemManagerSim::Reply(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool SystemManagerSim::Handle(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1 || ::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  Recorded record;
  std::string reply;
  auto parsed = common::JsonParse(line);
  if (!parsed || !parsed->is_object()) {
    record.request = line;
    reply = "error";
  } else {
    record.request = *parsed;
    reply = Answer(*parsed, record);
  }
  bool refused = false;
  std::string name;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(record);
    if (record.request.is_object()) {
      const common::Json n = record.request.contains("cmd") ? record.request["cmd"] : record.request.value("get", common::Json());
      if (n.is_string()) name = n.get<std::string>();
      refused = refused_.contains(name);
    }
    if (!opts_.record_path.empty()) {
      std::ofstream(opts_.record_path, std::ios::app) << common::Json{{"request", record.request}, {"sha256", record.file_sha256}}.dump() << "\n";
    }
  }
  if (refused) {
    // Closing with a reset: the client reads a failure, not an empty reply.
    const linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return true;
  }
  // The service restarts the GUI without answering.
  if (record.request.is_object() && record.request.value("cmd", common::Json()) == "restart_gui_task") return true;
  std::lock_guard lock(mu_);
  if (!held_.contains(name)) {
    Reply(fd, reply);
    return true;
  }
  // A held request waits for its release on a thread of its own; the others go on.
  held_threads_.emplace_back([this, fd, name, reply = std::move(reply)] {
    {
      std::unique_lock wait(mu_);
      released_.wait(wait, [&] { return stop_ || !held_.contains(name); });
    }
    Reply(fd, reply);
    ::close(fd);
  });
  return false;
}

std::string SystemManagerSim::Answer(const common::Json& request, Recorded& record) {
  if (request.contains("get")) {
    if (request["get"] == "header_data" && request.contains("path") && request["path"].is_string()) {
      const std::string header = HeaderDataOf(request["path"].get<std::string>());
      return header.empty() ? "error" : header;
    }
    if (!request["get"].is_string()) return "error";
    std::lock_guard lock(mu_);
    auto it = replies_.find(request["get"].get<std::string>());
    return it != replies_.end() ? it->second : "error";
  }
  if (!request.contains("cmd") || !request["cmd"].is_string()) return "error";
  if (request.contains("filepath") && request["filepath"].is_string()) {
    record.file_sha256 = Sha256Hex(request["filepath"].get<std::string>());
  }
  std::lock_guard lock(mu_);
  auto it = replies_.find(request["cmd"].get<std::string>());
  return it != replies_.end() ? it->second : "ok\n";
}

}  // namespace sim::sysmgr
