/*
 * Serves the bootstrap commands over loopback TCP and holds the view they set. Serve accepts
 * connections and gives each its own detached thread, which reads one line, passes it to
 * HandleRequestLine, writes the reply and closes. Accepted views land in the ViewStore, from which
 * another thread takes them. The exit request travels back to Serve as a byte in a pipe, so that
 * one poll can wait for connections and for the exit together.
 */
#include "gui/bootstrap/command_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "common/json.h"

namespace varnod::gui::bootstrap {

namespace {

// The message may hold quotes, as an unknown mode does, so it is written as a JSON string and not
// pasted in.
std::string Refusal(const std::string& error) {
  std::string out = "{\"error\":";
  common::AppendJsonString(out, error);
  return out + ",\"ok\":false}";
}

constexpr char kAccepted[] = "{\"ok\":true}";

}  // namespace

common::Error ExitIntoGuiError() { return common::Error(kExitIntoGui, "bootstrap was asked to be exited into gui"); }

// Both copies change under one lock, so a "get" right after a set reports the new view even before
// the screen has taken it.
void ViewStore::SetView(const BootstrapView& v) {
  std::unique_lock lock(mu_);
  current_ = v;
  pending_ = v;
}

BootstrapView ViewStore::CurrentView() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::optional<BootstrapView> ViewStore::TakePending() {
  std::unique_lock lock(mu_);
  if (!pending_) return std::nullopt;
  current_ = *pending_;
  std::optional<BootstrapView> out = std::move(pending_);
  // A moved-from optional still counts as holding a value. Without the reset the next call would
  // hand out an emptied view.
  pending_.reset();
  return out;
}

// Members are converted before any command is looked at, so a member of the wrong type gives
// "invalid_json" even where the command would ignore it: {"cmd":"reboot","view":5} is not answered
// with "unknown_command".
HandledLine HandleRequestLine(std::string_view line, ViewStore& views) {
  std::string get, cmd;
  std::optional<BootstrapView> view;
  {
    auto parsed = common::JsonParse(line);
    if (!parsed || !parsed->is_object()) return {Refusal("invalid_json")};
    try {
      // A null member counts as absent, here and for the two below.
      if (auto it = parsed->find("get"); it != parsed->end() && !it->is_null()) get = it->get<std::string>();
      if (auto it = parsed->find("cmd"); it != parsed->end() && !it->is_null()) cmd = it->get<std::string>();
      if (auto it = parsed->find("view"); it != parsed->end() && !it->is_null()) view = it->get<BootstrapView>();
    } catch (const std::exception&) {
      return {Refusal("invalid_json")};
    }
  }
  // Checked before the commands, so a line with both only reads the view, and a launch command in
  // it has no effect.
  if (get == "bootstrap_view") {
    auto text = common::JsonMarshal(common::Json(views.CurrentView()));
    return {text.value_or(Refusal("invalid_json"))};
  }
  if (cmd == "set_bootstrap_view" || cmd == "bootstrap_view") {
    if (!view) return {Refusal("view_required")};
    // Validation comes before the store is touched, so a refused view leaves the old one standing.
    if (auto st = Validate(*view); !st) return {Refusal(st.error().Message())};
    views.SetView(*view);
    return {kAccepted};
  }
  if (cmd == "bootstrap_launch_app") return {kAccepted, true};
  return {Refusal("unknown_command")};
}

// What the handler tasks share with Serve; they may outlive the server object, which a
// client that never finishes its line keeps busy.
struct BootstrapCommandServer::Shared {
  std::shared_ptr<ViewStore> views;
  int wake[2] = {-1, -1};  // a handler writes one byte on the exit request
  // Runs when the server and the last handler have let go, so a late handler still writes to an
  // open pipe and not to a descriptor number that has been reused.
  ~Shared() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

// send may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL turns
// a client that has gone into an error return instead of a SIGPIPE that would end the process.
void WriteAll(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reply that cannot be written is dropped
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

BootstrapCommandServer::BootstrapCommandServer(std::string address, std::shared_ptr<ViewStore> views)
    : address_(std::move(address)), shared_(std::make_shared<Shared>()) {
  shared_->views = std::move(views);
}

BootstrapCommandServer::~BootstrapCommandServer() {
  // Serve sets the listener to -1 when it closes it, so it is not closed a second time here.
  if (listener_ >= 0) ::close(listener_);
}

common::Status BootstrapCommandServer::Listen() {
  // Makes a second call harmless, so Serve can call this whether or not the caller did.
  if (listener_ >= 0) return common::Ok();
  const auto colon = address_.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = -1;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(address_.substr(colon + 1));
    } catch (const std::exception&) {
    }
  }
  // inet_pton takes numeric addresses only, so "localhost" is refused here. Port 0 is allowed and
  // lets the system choose.
  if (colon == std::string::npos || port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, address_.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return common::Fail(kBootstrapError, common::Sprintf("listen tcp %s: bad address", address_));
  }
  // Whoever reaches the server drives the screen and ends bootstrap mode: only
  // programs on the printer itself may.
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    return common::Fail(kBootstrapError, common::Sprintf("listen tcp %s: loopback addresses only", address_));
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(kBootstrapError, common::Sprintf("listen tcp %s: %s", address_, std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // Kept because close may overwrite errno before the message is made.
    const int err = errno;
    ::close(fd);
    return common::Fail(kBootstrapError, common::Sprintf("listen tcp %s: %s", address_, std::strerror(err)));
  }
  if (::pipe2(shared_->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    return common::Fail(kBootstrapError, common::Sprintf("listen tcp %s: %s", address_, std::strerror(err)));
  }
  // Reads back the port actually bound, which differs from the requested one when that was 0.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Set last, so after a failed Listen the listener still reads as closed.
  listener_ = fd;
  return common::Ok();
}

common::Status BootstrapCommandServer::Serve() {
  RETURN_IF_ERROR(Listen());
  common::Status result = common::Ok();
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {shared_->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = common::Fail(kBootstrapError, common::Sprintf("accept: %s", std::strerror(errno)));
      break;
    }
    // Looked at before the listener, so an exit request wins over a connection that arrives at the
    // same time.
    if (fds[1].revents != 0) {
      result = common::Fail(ExitIntoGuiError());
      break;
    }
    if (fds[0].revents == 0) continue;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // The client gave up before it was accepted, which says nothing about the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      result = common::Fail(kBootstrapError, common::Sprintf("accept: %s", std::strerror(errno)));
      break;
    }
    // The thread holds the shared state and not `this`, since it is detached and the server may be
    // gone before it ends.
    std::thread([conn, shared = shared_] {
      std::string line;
      char buf[4096];
      bool complete = false;
      while (!complete) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or an error before the line feed leaves `complete` false, so a cut-off
        // command is dropped and not run.
        if (n <= 0) break;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const auto nl = got.find('\n');
        // Without a line feed nl is npos and the whole chunk is added; otherwise only the part
        // before it, and the rest of the chunk is ignored.
        line.append(got.substr(0, nl));
        complete = nl != std::string_view::npos;
      }
      if (complete) {
        const HandledLine handled = HandleRequestLine(line, *shared->views);
        // The reply goes out before the wake byte, because Serve's return may end bootstrap mode
        // and the client should have its answer by then.
        WriteAll(conn, handled.reply + "\n");
        if (handled.exit) {
          const char one = 1;
          [[maybe_unused]] const ssize_t w = ::write(shared->wake[1], &one, 1);
        }
      }
      ::close(conn);
    }).detach();
  }
  ::close(listener_);
  listener_ = -1;
  return result;
}

}  // namespace varnod::gui::bootstrap
