#include "motionhost/internal/webhooks/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/webhooks/reader_thread.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::webhooks {
namespace {

common::Error SysError(std::string_view what, int err) {
  return common::Errorf(kSocketError, "%s: %s", what, std::strerror(err));
}

double RawMonotonic() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

thread_local bool api_reader_thread = false;

}  // namespace

bool OnApiReaderThread() { return api_reader_thread; }

void ShutdownFromApi(printer::Printer& printer, const std::string& reason) {
  if (printer.IsShutdown()) return;
  for (const auto& obj : printer.Objects()) {
    if (auto* stopper = dynamic_cast<EmergencyStopper*>(obj.obj.get())) stopper->EmergencyStop();
  }
  reactor::Reactor* r = printer.GetReactor();
  if (r != nullptr && r->IsRunning()) {
    printer.InvokeAsyncShutdown(reason, value::Value());
  } else {
    printer.InvokeShutdown(reason);
  }
}

double ApiEventTime(const printer::Printer& printer) {
  const reactor::Reactor* r = printer.GetReactor();
  if (r == nullptr) {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The virtual clock of calculator mode belongs to the reactor thread; off it the
  // real monotonic clock is the closest safe reading.
  if (r->IsTimeCalculator()) return RawMonotonic();
  return r->Monotonic();
}

// ---------------------------------------------------------------------------
// ClientConnection

ClientConnection::ClientConnection(std::weak_ptr<ServerSocket> server, printer::Printer* printer, std::int64_t uid,
                                   int fd)
    : server_(std::move(server)), printer_(printer), uid_(uid), fd_(fd) {}

ClientConnection::~ClientConnection() {
  // The threads are joined by the server before the last reference goes.
  if (reader_.joinable()) reader_.detach();
  if (writer_.joinable()) writer_.detach();
  ::close(fd_);
}

void ClientConnection::Close() {
  std::call_once(once_, [this] {
    // Closed before it is reported gone: whoever reads the report (or calls one of the
    // client's remote methods after it) finds the connection closed.
    done_.Fire();
    SetClientInfo(std::nullopt, "Disconnected");
    send_ch_.Close();
    ::shutdown(fd_, SHUT_RDWR);
    if (auto server = server_.lock()) server->PopClient(uid_);
  });
}

void ClientConnection::FlushAndClose(std::chrono::milliseconds timeout) {
  if (!IsClosed()) {
    {
      // Not while a sender writes a frame: what it could not write whole is queued
      // before the queue closes, so that no frame goes out cut short.
      std::lock_guard lock(write_mu_);
      send_ch_.Close();
    }
    (void)writer_done_.WaitFor(timeout);
  }
  Close();
}

void ClientConnection::Send(const value::Value& v) {
  if (IsClosed()) return;
  auto text = EncodeJson(v);
  if (!text) {
    // A value that cannot be written (a status that is not finite) fails the request it
    // answers, never the printer: the reply to a request says so to its client, and a
    // push that cannot be written is left out.
    std::string reason = common::Sprintf("json encoding error: %s", text.error().Message());
    logging::Errorf("webhooks client %d: %s", uid_, reason);
    const value::Value* id = v.IsMap() ? v.Find("id") : nullptr;
    if (id == nullptr) return;
    const common::Error err = NewWebRequestError(reason);
    text = EncodeJson(value::Map{{"id", *id}, {"error", err.As<WebRequestErrorDetail>()->ToDict()}});
    if (!text) return;
  }
  text->push_back('\x03');
  std::unique_lock lock(write_mu_);
  if (writer_frames_ == 0) {
    // A closed queue takes no more messages (the connection is being flushed).
    if (send_ch_.Closed()) return;
    std::size_t off = 0;
    while (off < text->size()) {
      const ssize_t n = ::send(fd_, text->data() + off, text->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        lock.unlock();
        if (!IsClosed()) logging::Infof("webhooks: socket write error %d", uid_);
        Close();
        return;
      }
      off += static_cast<std::size_t>(n);
    }
    if (off == text->size()) return;
    // The socket is full: the writer sends the rest, ahead of any later message.
    text->erase(0, off);
  }
  if (!send_ch_.TrySend(std::move(*text))) {
    lock.unlock();
    if (send_ch_.Closed()) return;
    logging::Infof("Closing unresponsive client %d", uid_);
    Close();
    return;
  }
  ++writer_frames_;
}

void ClientConnection::SetClientInfo(const std::optional<value::Value>& info,
                                     const std::optional<std::string>& message) {
  std::string text = message ? *message : common::Sprintf("Client info %s", QuotedText(info ? *info : value::Value()));
  logging::Infof("webhooks client %d: %s", uid_, text);
  if (printer_ == nullptr) return;
  std::string name = common::Sprintf("webhooks %d", uid_);
  if (info) {
    printer_->SetRolloverInfo(name, common::Sprintf("webhooks client %d: %s", uid_, QuotedText(*info)), false);
  } else {
    printer_->SetRolloverInfo(name, "", false);
  }
}

void ClientConnection::AppendRequestLog(std::shared_ptr<const std::string> frame) {
  double t = printer_ != nullptr ? ApiEventTime(*printer_) : RawMonotonic();
  std::lock_guard lock(log_mu_);
  request_log_.push_back({t, std::move(frame)});
  while (request_log_.size() > kRequestLogEntries) request_log_.pop_front();
}

void ClientConnection::DumpRequestLog() {
  std::deque<LogEntry> entries;
  {
    std::lock_guard lock(log_mu_);
    entries = request_log_;
  }
  std::string out = common::Sprintf("Dumping %d requests for client %d", entries.size(), uid_);
  for (const auto& e : entries) out += common::Sprintf("\nReceived %f: %s", e.eventtime, *e.request);
  logging::Write(logging::kInfo, out);
}

void ClientConnection::ReadLoop() {
  api_reader_thread = true;
  auto self = shared_from_this();
  auto server = server_.lock();
  // The start of a frame whose separator has not arrived yet.
  std::string pending;
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      if (!IsClosed()) logging::Debugf("webhooks: client %d read error: %s", uid_, std::strerror(errno));
      break;
    }
    // Each frame is copied once, out of the read buffer (a frame that arrived in pieces
    // is the pending text, moved), and shared by the request log and the handler.
    std::string_view rest(buf.get(), static_cast<std::size_t>(n));
    bool too_large = false;
    for (;;) {
      const auto* sep = static_cast<const char*>(std::memchr(rest.data(), '\x03', rest.size()));
      if (sep == nullptr) break;
      const auto len = static_cast<std::size_t>(sep - rest.data());
      auto frame = std::make_shared<std::string>();
      if (pending.empty()) {
        frame->assign(rest.data(), len);
      } else {
        pending.append(rest.data(), len);
        *frame = std::move(pending);
        pending.clear();
      }
      rest.remove_prefix(len + 1);
      if (frame->size() > kMaxFrameBytes) {
        too_large = true;
        break;
      }
      AppendRequestLog(frame);
      if (server && server->handler_) server->handler_(self, *frame);
    }
    if (!too_large) pending.append(rest);
    if (too_large || pending.size() > kMaxFrameBytes) {
      logging::Errorf("webhooks: client %d sent a message of more than %d bytes; closing the connection", uid_,
                      kMaxFrameBytes);
      break;
    }
  }
  Close();
}

void ClientConnection::WriteLoop() {
  struct Done {
    common::Signal& s;
    ~Done() { s.Fire(); }
  } done{writer_done_};
  for (;;) {
    auto frame = send_ch_.Recv();
    if (!frame || IsClosed()) return;
    std::size_t off = 0;
    while (off < frame->size()) {
      ssize_t n = ::send(fd_, frame->data() + off, frame->size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!IsClosed()) logging::Infof("webhooks: socket write error %d", uid_);
        Close();
        return;
      }
      off += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(write_mu_);
    --writer_frames_;
  }
}

// ---------------------------------------------------------------------------
// ServerSocket

std::shared_ptr<ServerSocket> ServerSocket::New(printer::Printer& printer, FrameHandler handler) {
  std::shared_ptr<ServerSocket> s(new ServerSocket(printer, std::move(handler)));
  s->Setup();
  return s;
}

ServerSocket::~ServerSocket() { Close(); }

void ServerSocket::Setup() {
  const value::Map& args = printer_.GetStartArgs();
  const value::Value* path = args.Find("apiserver");
  if (path == nullptr || !path->IsText() || path->AsText().empty() || args.Contains("debuginput")) return;
  path_ = path->AsText();

  // A file left at the path by an earlier run.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) {
      logging::Exceptionf("webhooks: Unable to delete socket file '%s'", path_);
      start_err_ = SysError(common::Sprintf("remove %s", path_), err);
      return;
    }
  }
  if (auto st = Listen(); !st) {
    start_err_ = st.error();
    return;
  }
  auto weak = weak_from_this();
  accept_thread_ = common::StartThread("zelto-accept", [this] { AcceptLoop(); });
  printer_.RegisterEventHandler("zelto:disconnect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto s = weak.lock()) s->Close();
    return value::Value();
  });
  printer_.RegisterEventHandler("zelto:analyze_shutdown",
                                [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                  if (auto s = weak.lock()) s->DumpRequestLogs();
                                  return value::Value();
                                });
}

// The socket is bound inside a fresh directory that only this process can enter, made
// owner-only there, listening, and only then moved to its public path: no other user
// can reach it at any moment, and it appears ready to accept.
common::Status ServerSocket::Listen() {
  std::filesystem::path target(path_);
  std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string dir_template = parent + "/.zsXXXXXX";
  std::vector<char> dir_buf(dir_template.begin(), dir_template.end());
  dir_buf.push_back('\0');
  if (::mkdtemp(dir_buf.data()) == nullptr) return common::Fail(SysError(common::Sprintf("listen %s", path_), errno));
  std::string dir(dir_buf.data());
  std::string temp = dir + "/s";
  auto cleanup = [&] {
    ::unlink(temp.c_str());
    ::rmdir(dir.c_str());
  };

  sockaddr_un addr{};
  if (!FillAddress(temp, addr) || !FillAddress(path_, addr)) {
    cleanup();
    return common::Fail(common::Errorf(kSocketError, "listen %s: socket path too long", path_));
  }
  FillAddress(temp, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return common::Fail(SysError(common::Sprintf("listen %s", path_), errno));
  }
  auto fail = [&](int err) {
    ::close(fd);
    cleanup();
    return common::Fail(SysError(common::Sprintf("listen %s", path_), err));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(errno);
  if (::chmod(temp.c_str(), 0600) != 0) return fail(errno);
  if (::listen(fd, 128) != 0) return fail(errno);
  if (::rename(temp.c_str(), path_.c_str()) != 0) return fail(errno);
  ::rmdir(dir.c_str());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  std::lock_guard lock(mu_);
  listener_ = fd;
  return common::Ok();
}

bool ServerSocket::IsStarted() const {
  std::lock_guard lock(mu_);
  return listener_ >= 0;
}

void ServerSocket::ReapFinishedLocked() {
  std::erase_if(threads_, [](const std::shared_ptr<ClientConnection>& c) {
    if (c->running_threads_.load() != 0) return false;
    if (c->reader_.joinable()) c->reader_.join();
    if (c->writer_.joinable()) c->writer_.join();
    return true;
  });
}

void ServerSocket::AcceptLoop() {
  int lfd;
  {
    std::lock_guard lock(mu_);
    lfd = listener_;
  }
  const uid_t own_uid = ::geteuid();
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (!closed && err != EINVAL && err != EBADF) {
        logging::Exceptionf("webhooks: Unable to accept connection: %s", std::strerror(err));
      }
      return;
    }
    // Only the user the host runs as may drive it.
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != own_uid) {
      logging::Errorf("webhooks: refusing connection from user id %d", static_cast<long long>(cred.uid));
      ::close(fd);
      continue;
    }
    std::int64_t uid = ++uid_counter_;
    auto conn = std::make_shared<ClientConnection>(weak_from_this(), &printer_, uid, fd);
    conn->running_threads_ = 2;
    {
      std::lock_guard lock(mu_);
      ReapFinishedLocked();
      threads_.push_back(conn);
    }
    conn->writer_ = common::StartThread(common::Sprintf("zelto-cw%d", uid), [conn] {
      conn->WriteLoop();
      --conn->running_threads_;
    });
    conn->reader_ = common::StartThread(common::Sprintf("zelto-cr%d", uid), [conn] {
      conn->ReadLoop();
      --conn->running_threads_;
    });
    conn->SetClientInfo(value::Value("?"), "New connection");
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (!closed) clients_[uid] = conn;
    }
    if (closed) {
      conn->Close();
      return;
    }
  }
}

void ServerSocket::PopClient(std::int64_t uid) {
  std::lock_guard lock(mu_);
  clients_.erase(uid);
}

void ServerSocket::DumpRequestLogs() {
  std::vector<std::shared_ptr<ClientConnection>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : clients_) snapshot.push_back(c);
  }
  for (const auto& c : snapshot) c->DumpRequestLog();
}

void ServerSocket::Close() {
  std::call_once(close_once_, [this] {
    int lfd;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      lfd = std::exchange(listener_, -1);
    }
    // The listener goes first: a client that saw its connection close, as it does at the
    // end of a cycle, and dials again must not reach this cycle while the others' replies
    // are still being flushed; it is refused until the next cycle listens.
    if (lfd >= 0) {
      // Remove the socket file unless something else has taken the path since.
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
        ::unlink(path_.c_str());
      }
      ::shutdown(lfd, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) {
      if (accept_thread_.get_id() == std::this_thread::get_id()) {
        accept_thread_.detach();
      } else {
        accept_thread_.join();
      }
    }
    std::vector<std::shared_ptr<ClientConnection>> snapshot;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, c] : clients_) snapshot.push_back(c);
    }
    // Replies queued before the end of the cycle still reach their clients; a client
    // that does not read holds the close up for no more than a moment.
    const auto deadline = std::chrono::steady_clock::now() + kCloseFlushTime;
    for (const auto& c : snapshot) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      c->FlushAndClose(std::max(left, std::chrono::milliseconds(0)));
    }
    if (lfd >= 0) ::close(lfd);
    std::vector<std::shared_ptr<ClientConnection>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (const auto& c : all) {
      c->Close();
      for (std::thread* t : {&c->reader_, &c->writer_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
          t->detach();
        } else {
          t->join();
        }
      }
    }
  });
}

}  // namespace zelto::webhooks
