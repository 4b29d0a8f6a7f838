// A slicer-link module for tests: its own settings store in a temporary directory, no
// resolver (every module unknown unless the test says otherwise), its HTTP API on a free
// loopback port and its log kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect::testing {

class Bench {
 public:
  explicit Bench(Options o = {}) {
    char tmpl[] = "/tmp/merconn-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (!storage::Initialize(dir_)) ADD_FAILURE() << "settings store";
    if (!o.resolve) o.resolve = [](const std::string&) { return 0; };
    if (!o.hardwareAddress) o.hardwareAddress = [](const std::string&) { return std::nullopt; };
    o.listen = modframe::Listen::kLoopback;
    module = std::make_unique<MeridanConnect>(std::move(o));
  }
  ~Bench() {
    module.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(env::Environment e = {}) {
    module->Start(0, std::move(e));
    module->log.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::unique_ptr<MeridanConnect> module;

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits up to 20 s for `done`.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A module whose background tasks and UDP services stay off.
inline Options Quiet() {
  Options o;
  o.startTasks = false;
  return o;
}

inline protocol::Bytes Header(std::uint16_t protocol, std::uint16_t command, std::uint16_t sub = 0,
                              std::uint16_t length = 8) {
  protocol::Bytes b;
  protocol::appendU16(b, protocol);
  protocol::appendU16(b, command);
  protocol::appendU16(b, sub);
  protocol::appendU16(b, length);
  return b;
}

inline std::uint32_t U32At(const protocol::Bytes& b, std::size_t at) { return protocol::readU32(b, at); }

}  // namespace varnod::modules::meridan_connect::testing
