// The file read/write module ("fs-rw"): the one place through which other modules and
// the touchscreen list, fetch, save, copy, link and delete files. Every path must lie
// under the storage roots, judged where it leads at the moment it is opened, so a link
// planted anywhere (in "/tmp/" too) cannot carry a request to another file. Paths under
// the read-only base can be changed only by callers that show the process's private
// token.
//
// Saves, copies and links publish their entry whole: written under a temporary name
// beside it (common::TemporaryName, which listings skip), flushed and renamed into
// place, so a failed or interrupted change never leaves a truncated file, or no link,
// where a good one was. Every change ends with the system's `sync`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/fileutil.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::fs_rw {

// Runs the system's `sync`; true when it succeeded.
using SyncRunner = std::function<bool()>;
bool RunSyncProgram();

// Removes the temporaries that saves cut short by a kill or a power cut left in the
// persistent and temporary paths and the folders below them (profiles, print lists,
// settings, files saved through the module). `Start` runs it, which the server does
// before any module that saves through fs-rw has started.
void SweepInterruptedSaves(const env::StorageEnv& paths);

class FsReadWrite : public modframe::IDravModule {
 public:
  // `dir_sync` syncs a folder after an entry in it changed (tests trace it).
  explicit FsReadWrite(SyncRunner sync = RunSyncProgram, common::DirectorySync dir_sync = common::SyncDirectoryAt)
      : sync_(std::move(sync)), dir_sync_(dir_sync) {}
  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  // The port it serves on (a free one when started on port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  struct Failure;
  using Outcome = std::optional<Failure>;

  void RegisterRoutes();
  void List(webengine::Context& c);
  void Fetch(webengine::Context& c);
  void Save(webengine::Context& c, bool force);
  void SaveIncrement(webengine::Context& c);
  void Delete(webengine::Context& c);
  void Symlink(webengine::Context& c);
  void Checksum(webengine::Context& c);
  void Copy(webengine::Context& c);

  // Refuses (400) a path that holds a NUL byte.
  bool PlainPath(webengine::Context& c, const std::string& path) const;
  bool Allowed(webengine::Context& c, const std::string& path) const;
  // What a change does to a path that is a link: replaces the link itself (a copy, a
  // new link), writes where it leads (a save: both the link and its target must be
  // outside the read-only base, so a link beside the base cannot reach into it), or is
  // judged by where it leads (a delete).
  enum class Touches { kItself, kBoth, kTarget };
  bool Writable(webengine::Context& c, const std::string& path, Touches touches) const;
  Outcome MakeDirs(const std::string& dir) const;
  // Publishes `data` at `path` (where its links lead); with `no_replace` an entry that
  // appeared there meanwhile is kept and reported as `exists`.
  Outcome WriteFile(const std::string& path, const std::string& data, bool no_replace) const;
  Outcome CopyInto(int source, std::int64_t size, const std::string& destination) const;
  bool Synced(webengine::Context& c) const;

  SyncRunner sync_;
  common::DirectorySync dir_sync_;
  std::optional<pathutil::DravserverPathUtil> pathUtil;
  std::string readonly_root_;  // ends with "/"
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::fs_rw
