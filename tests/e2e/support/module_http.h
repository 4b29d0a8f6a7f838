// Requests to the printer server's modules on loopback, as the end-to-end suites make them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"

namespace e2e {

// The playback module's port in the module list (the resolver's port plus one plus its index).
inline constexpr int kPlayerPort = 28715;

// A GET, PUT or (any other method) POST of `body` as JSON to a module on `port`: the
// status and the parsed reply (null when empty, discarded when not JSON); status 0 when
// no reply came within 30 s.
inline std::pair<int, common::Json> Call(int port, const std::string& method, const std::string& path,
                                         const common::Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  const std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"   ? cli.Get(path)
           : method == "PUT" ? cli.Put(path, text, "application/json")
                             : cli.Post(path, text, "application/json");
  if (!r) return {0, common::Json()};
  return {r->status, r->body.empty() ? common::Json() : common::Json::parse(r->body, nullptr, false)};
}

// The playback module's status, or an empty object when it did not answer with one.
inline common::Json PlayerStatus() {
  const auto [code, body] = Call(kPlayerPort, "POST", "/");
  return code == 200 && body.is_object() ? body : common::Json::object();
}

}  // namespace e2e
