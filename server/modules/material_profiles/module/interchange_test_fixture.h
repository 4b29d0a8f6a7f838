// The material-profiles module in process for the interchange tests: the test world's
// file module and playback stand-in, and an event-log stand-in that records the events
// it is sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/webengine/module_engine.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/material_profiles/profile_files/testing/profile_test_world.h"

namespace varnod::modules::material_profiles::testing {

using common::Json;
using profile_files::testing::ProfileTestWorld;

// A module engine serving on a free loopback port.
inline webengine::ModuleEngine ServingEngine(const std::string& name) {
  auto e = webengine::NewModuleEngine(name, [] { return false; });
  // A failed start aborts the process: this function returns a value, and the fatal gtest
  // assertions can be used only in functions returning void. Port 0 lets the system pick a free
  // port, so parallel runs do not collide.
  if (!e.engine->Serve("127.0.0.1:0")) std::abort();
  return e;
}

// Each event body is parsed and appended in order of arrival. The lock lets a test read the list
// while the engine is still handling a request.
class EventLogStandIn {
 public:
  EventLogStandIn() : engine_(ServingEngine("logger")) {
    engine_.docs->Routes().PUT("/add_event", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      events_.push_back(Json::parse(c.Body()));
      c.Status(200);
    });
  }
  ~EventLogStandIn() { engine_.engine->Close(); }
  int Port() const { return engine_.engine->Port(); }
  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<Json> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  webengine::ModuleEngine engine_;
  mutable std::mutex mu_;
  std::vector<Json> events_;
};

class InterchangeModule : public ::testing::Test {
 protected:
  void TearDown() override {
    // The module is destroyed before the shared cache is cleared, so it cannot fill the cache
    // again and the next test starts with an empty one.
    module_.reset();
    cacher::MaterialCache().Clear();
  }

  // Starts the module and waits for its start-up task.
  void Start(unsigned printer_type = 14) {
    module_ = std::make_unique<MaterialProfiles>();
    env::Environment env = world_.Env(printer_type);
    // Serial and CPU id are taken over at this point; a test that needs its own values sets the
    // fields before calling Start.
    env.Printer.Serial = serial_;
    env.CPUID = cpuid_;
    module_->Start(0, env);
    ASSERT_GT(module_->Port(), 0);
    // The wait is bounded, so a start-up task that hangs fails the test after 60 seconds instead
    // of blocking the run. The assertions here return from Start alone, not from the test that
    // called it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!module_->StartupDone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(module_->StartupDone());
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& route, const Json& body = nullptr,
                                   const std::string& token = "") {
    return ProfileTestWorld::Call(module_->Port(), method, route, body, token);
  }
  std::string User(const std::string& name = "") const { return world_.Root() + "/persistent/materials/" + name; }
  std::string BuiltIn(const std::string& name) const { return world_.Root() + "/readonly/materials/" + name; }
  std::string Queue(const std::string& name = "") const { return world_.Root() + "/persistent/import-queue/" + name; }
  std::string Imports() const { return world_.Root() + "/tmp/material-profile-imports"; }
  std::string Media(const std::string& name = "") const { return world_.Root() + "/media/" + name; }

  std::string serial_;
  env::CpuId cpuid_{};
  EventLogStandIn events_;
  ProfileTestWorld world_{{{"logger", events_.Port()}}};
  std::unique_ptr<MaterialProfiles> module_;
};

}  // namespace varnod::modules::material_profiles::testing
