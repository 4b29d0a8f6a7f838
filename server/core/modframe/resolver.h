// The module resolver: a tiny HTTP service that answers with the whole table of module
// names and ports, and the lookup every module, library and the GUI uses to find a
// module by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "server/core/modframe/module.h"
#include "server/core/requests/generic_request.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modframe {

inline constexpr char kRegisteredTwice[] = "The service was registered twice";

class ModulePortResolver {
 public:
  // Adds a name; a name already present ends the process with a panic.
  void Register(const std::string& name, int port);
  // Registers itself and starts serving on the resolver port in the background.
  void Start();
  const std::map<std::string, int>& Services() const { return services_; }

 private:
  std::map<std::string, int> services_;
  webengine::ModuleEngine engine_;
};

// The resolver with every module of the list at its port, and its start operation.
std::pair<std::shared_ptr<ModulePortResolver>, std::function<void()>> PrepareResolver(const ModuleList& list);

// The port of a module, or 0 (with one log line) on any failure. One request per call,
// which ends by the thread's call deadline when one is set (requests::CallDeadline).
int ResolveModule(std::string_view name);
// The same, ending by `until` at the latest.
int ResolveModule(std::string_view name, requests::Deadline until);
// Waits, 10 ms between attempts, until the resolver gives a port for itself.
void EnsureResolverStarter();
// Waits until the resolver answers with exactly its own port (the start-up's wait).
void EnsureResolverAnswersItself();

// The port lookups go to; the resolver port unless a test moves it.
int ResolverPort();
void SetResolverPortForTesting(int port);

}  // namespace varnod::modframe
