#include "server/core/modframe/resolver.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modframe {

namespace {
std::atomic<int> g_resolver_port{kResolverPort};
}  // namespace

int ResolverPort() { return g_resolver_port; }
void SetResolverPortForTesting(int port) { g_resolver_port = port; }

std::string ListenAddress(Listen how, int port) {
  switch (how) {
    case Listen::kNone: return "";
    case Listen::kAll: return ":" + std::to_string(port);
    case Listen::kIPv4: return "0.0.0.0:" + std::to_string(port);
    case Listen::kLoopback: return "127.0.0.1:" + std::to_string(port);
  }
  return "";
}

void ModulePortResolver::Register(const std::string& name, int port) {
  if (services_.contains(name)) common::PanicWith(kRegisteredTwice);
  services_[name] = port;
}

void ModulePortResolver::Start() {
  const int port = ResolverPort();
  Register(kResolverName, port);
  engine_ = webengine::NewModuleEngine("MDRS");
  // The table is complete before serving starts and never changes, so the handler
  // reads it without a lock, and is answered on the connection's thread.
  engine_.docs->Routes().POST(
      "/", [this](webengine::Context& c) { c.JSON(200, services_); },
      webengine::Docs::Doc("the name-to-port table of every module", {{200, "module name -> port"}}),
      {.non_blocking = true});
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kResolverName);
  if (auto st = engine_.engine->Serve(":" + std::to_string(port)); !st) {
    LogLine("module resolver: " + st.error().Message());
  }
}

std::pair<std::shared_ptr<ModulePortResolver>, std::function<void()>> PrepareResolver(const ModuleList& list) {
  auto resolver = std::make_shared<ModulePortResolver>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    resolver->Register(list[i]->GetName(), ResolverPort() + 1 + static_cast<int>(i));
  }
  return {resolver, [resolver] { resolver->Start(); }};
}

int ResolveModule(std::string_view name) {
  std::map<std::string, int> table;
  auto st = requests::GenericRequest(ResolverPort(), "/", "POST", std::nullopt, nullptr, &table);
  if (!st) {
    LogLine("[MAP] unsuccessful resolve for " + std::string(name) + " : " + st.error().Message());
    return 0;
  }
  auto it = table.find(std::string(name));
  if (it == table.end()) {
    LogLine(common::Sprintf("%s doesn't exist\n", std::string(name)));
    return 0;
  }
  return it->second;
}

int ResolveModule(std::string_view name, requests::Deadline until) {
  const requests::CallDeadline deadline(until);
  return ResolveModule(name);
}

void EnsureResolverStarter() {
  while (ResolveModule(kResolverName) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void EnsureResolverAnswersItself() {
  while (ResolveModule(kResolverName) != ResolverPort()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace varnod::modframe
