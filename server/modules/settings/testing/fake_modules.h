// Stand-ins for the server's other modules in unit tests: a resolver that answers with
// the ports of the modules a test adds, and each module as an engine on a free
// loopback port whose routes the test writes. Every call any of them receives is
// recorded as "<module> <METHOD> <path>".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/modframe/module.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modules::testing {

class FakeModules {
 public:
  FakeModules() {
    resolver_ = webengine::NewModuleEngine("resolver", [] { return false; });
    resolver_.docs->Routes().POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      c.JSON(200, ports_);
    });
    if (!resolver_.engine->Serve("127.0.0.1:0")) std::abort();
    modframe::SetResolverPortForTesting(resolver_.engine->Port());
  }
  ~FakeModules() {
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    for (auto& [name, e] : engines_) e.engine->Close();
    resolver_.engine->Close();
  }
  FakeModules(const FakeModules&) = delete;
  FakeModules& operator=(const FakeModules&) = delete;

  // A module under `name`; add its routes to the group it gives.
  webengine::RouteGroup Add(const std::string& name) {
    auto e = webengine::NewModuleEngine(name, [] { return false; });
    e.engine->Use([this, name](webengine::Context& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(name + " " + c.Method() + " " + c.Path());
      bodies_.push_back(c.Body());
    });
    if (!e.engine->Serve("127.0.0.1:0")) std::abort();
    std::lock_guard lock(mu_);
    ports_[name] = e.engine->Port();
    engines_[name] = e;
    return e.docs->Routes();
  }
  // A name the resolver knows, at a port where nothing answers.
  void AddDead(const std::string& name, int port) {
    std::lock_guard lock(mu_);
    ports_[name] = port;
  }
  // The resolver forgets the module.
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    ports_.erase(name);
  }
  int Port(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    bodies_.clear();
  }

 private:
  mutable std::mutex mu_;
  webengine::ModuleEngine resolver_;
  std::map<std::string, int> ports_;
  std::map<std::string, webengine::ModuleEngine> engines_;
  std::vector<std::string> calls_;
  std::vector<std::string> bodies_;
};

}  // namespace varnod::modules::testing
