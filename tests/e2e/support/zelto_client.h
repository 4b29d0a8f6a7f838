// A test client of the motion host's API socket, shared by the end-to-end suites.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/wire.h"

namespace e2e {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // The next frame, or nothing when none arrives within `timeout` or the host closed
  // the connection (then closed() is true).
  std::optional<zelto::value::Value> Read(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto pos = buf_.find('\x03'); pos != std::string::npos) {
        std::string frame = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        auto v = zelto::webhooks::DecodeJson(frame);
        EXPECT_TRUE(v.has_value()) << frame;
        return v ? *v : zelto::value::Value();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a request with an id and returns its reply, skipping pushes.
  zelto::value::Value Call(const std::string& method, const zelto::value::Value& params = zelto::value::Map{},
                           std::chrono::milliseconds timeout = 3s) {
    std::int64_t id = ++next_id_;
    Write(*zelto::webhooks::EncodeJson(zelto::value::Map{{"id", id}, {"method", method}, {"params", params}}) + "\x03");
    for (;;) {
      auto v = Read(timeout);
      if (!v) return zelto::value::Value();
      if (const zelto::value::Value* got = v->Find("id"); got != nullptr && *got == zelto::value::Value(id)) return *v;
      pushes.push_back(*v);
    }
  }
  bool closed() const { return closed_; }
  // Keeps what arrives as pushes until the host closes the connection, for up to
  // `timeout`; true when it closed. A restart answers before its cycle ends, so a client
  // that dials again before its old connection closed may reach the ending cycle.
  bool WaitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto v = Read(left)) pushes.push_back(*v);
    }
    return true;
  }
  std::vector<zelto::value::Value> pushes;

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
  std::int64_t next_id_ = 0;
};

// A reply as JSON text, for a failure message.
inline std::string Show(const zelto::value::Value& v) {
  const auto text = zelto::webhooks::EncodeJson(v);
  return text ? *text : text.error().Message();
}

// One step into a reply: a map key, or a position in a list. The int form is there so
// that a literal 0 is a position, not a null key.
struct Step {
  Step(const char* key) : key(key) {}
  Step(std::string_view key) : key(key) {}
  Step(const std::string& key) : key(key) {}
  Step(int index) : index(index), is_index(true) {}
  Step(std::size_t index) : index(static_cast<long long>(index)), is_index(true) {}
  std::string_view key;
  long long index = 0;
  bool is_index = false;
};

// The member of `reply` that `path` names, one step a map key or a list position
// ({"result", "status"}, {"position", 0}): null, with a failure that shows the whole
// reply, when a step is missing. Tests read replies through it, so a reply that lacks a
// member fails its case instead of crashing the test program and every case after it.
inline zelto::value::Value Member(const zelto::value::Value& reply, std::initializer_list<Step> path,
                                  std::source_location where = std::source_location::current()) {
  const zelto::value::Value* at = &reply;
  std::string walked;
  for (const Step& step : path) {
    const zelto::value::Value* next = nullptr;
    std::string name;
    if (step.is_index) {
      name = "[" + std::to_string(step.index) + "]";
      if (at->IsList() && step.index >= 0 && static_cast<std::size_t>(step.index) < at->AsList().size()) {
        next = &at->AsList()[static_cast<std::size_t>(step.index)];
      }
    } else {
      name = "\"" + std::string(step.key) + "\"";
      next = at->Find(step.key);
    }
    if (next == nullptr) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "the reply has no " << name << (walked.empty() ? "" : " in \"" + walked + "\"") << ": " << Show(reply);
      return zelto::value::Value();
    }
    walked += step.is_index ? name : (walked.empty() ? "" : ".") + std::string(step.key);
    at = next;
  }
  return *at;
}

// The status of one printer object, or null when the reply has none.
inline zelto::value::Value QueryStatus(Client& c, const std::string& object) {
  using zelto::value::Map;
  zelto::value::Value reply = c.Call("objects/query", Map{{"objects", Map{{object, nullptr}}}});
  const zelto::value::Value* r = reply.Find("result");
  r = r != nullptr ? r->Find("status") : nullptr;
  r = r != nullptr ? r->Find(object) : nullptr;
  return r != nullptr ? *r : zelto::value::Value();
}

inline std::string ErrorMessage(const zelto::value::Value& reply) {
  const zelto::value::Value* err = reply.Find("error");
  return err != nullptr && err->Find("message") != nullptr ? err->Find("message")->AsText() : "";
}

}  // namespace e2e
