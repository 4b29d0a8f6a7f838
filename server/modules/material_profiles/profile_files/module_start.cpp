#include "server/modules/material_profiles/profile_files/module_start.h"

#include <chrono>

#include "server/core/modframe/resolver.h"

namespace varnod::modules::profile_files {

fs_rw::FsReaderApiClient ResolveFileModule(const common::Signal& stop) {
  modframe::EnsureResolverStarter();
  int port = 0;
  while ((port = modframe::ResolveModule(fs_rw::kName)) == 0) {
    if (stop.WaitFor(std::chrono::milliseconds(10))) return {};
  }
  return {port};
}

bool WaitForFileModule(const fs_rw::FsReaderApiClient& client, const common::Signal& stop) {
  while (!client.Status()) {
    if (stop.WaitFor(std::chrono::milliseconds(10))) return false;
  }
  return true;
}

}  // namespace varnod::modules::profile_files
