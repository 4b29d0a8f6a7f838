// An in-process server for the profile modules' tests: storage roots in a temporary
// directory, the real file module (without the system-wide sync), the module resolver
// on a port of its own, and a stand-in playback whose print state the test sets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_rw/module/fs_rw.h"

namespace varnod::modules::profile_files::testing {

class ProfileTestWorld {
 public:
  // `modules`: further stand-ins (name, port) the resolver answers for.
  explicit ProfileTestWorld(const std::vector<std::pair<std::string, int>>& modules = {});
  ~ProfileTestWorld();
  ProfileTestWorld(const ProfileTestWorld&) = delete;
  ProfileTestWorld& operator=(const ProfileTestWorld&) = delete;

  // The environment a module starts with: the world's roots and a printer of `type`
  // (0: a printer without tools).
  env::Environment Env(unsigned type = 14) const;
  const std::string& Root() const { return root_; }
  const std::string& Token() const { return token_; }

  // What the playback answers: a job's reading id ("" for none), or no answer at all.
  void SetPrinting(const std::string& reading_id);
  void SetPlaybackDown(bool down);

  // A request to a module of the world: status and body.
  static std::pair<int, std::string> Call(int port, const std::string& method, const std::string& route,
                                          const common::Json& body = nullptr, const std::string& token = "");

  static std::string Read(const std::string& path);
  static void Write(const std::string& path, const std::string& content);

 private:
  std::string root_;
  std::string token_;
  std::shared_ptr<fs_rw::FsReadWrite> files_;
  webengine::ModuleEngine player_;
  std::shared_ptr<modframe::ModulePortResolver> resolver_;
  std::mutex mu_;
  std::string reading_;
  bool down_ = false;
};

}  // namespace varnod::modules::profile_files::testing
