/*
 * Startup helpers that poll for the file module and clear the places a module needs. A caller
 * first resolves the client and then waits for its status; both loops pause on the stop signal, so
 * stopping ends them early. The folder and link helpers return nothing and only log failures.
 */
#include "server/modules/material_profiles/profile_files/module_start.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fileutil.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"

namespace varnod::modules::profile_files {

fs_rw::FsReaderApiClient ResolveFileModule(const common::Signal& stop) {
  modframe::EnsureResolverStarter();
  int port = 0;
  // Port 0 means the module is not known yet, so it can also serve as the result of a stopped
  // wait.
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

namespace {

void SetAside(const std::string& path, std::string_view module, std::string_view what) {
  auto kept = common::SetAsideDamaged(path);
  if (!kept) {
    SERVER_LOGF("%s %s %q is no %s and cannot be set aside: %v", module, what, path, what, kept.error());
  } else {
    SERVER_LOGF("%s %s %q is no %s; kept as %q", module, what, path, what, *kept);
  }
}

}  // namespace

void MakeOwnFolder(const std::string& dir, std::string_view module) {
  // lstat looks at the entry itself and skips a missing one, while stat follows a link to its
  // target.
  struct stat st {};
  // A link to a folder is a folder; one that leads nowhere or to a file is not.
  if (::lstat(dir.c_str(), &st) == 0 && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    SetAside(dir, module, "folder");
  }
  if (auto made = common::CreateDirectoriesDurably(dir, 0777); !made) {
    SERVER_LOGF("%s unable to make the folder %q: %v", module, dir, made.error());
  }
}

void SetAsideUnlessLink(const std::string& link, std::string_view module) {
  struct stat st {};
  // An absent entry needs no work, and an existing link is left in place even if its target is
  // gone.
  if (::lstat(link.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  SetAside(link, module, "link");
}

}  // namespace varnod::modules::profile_files
