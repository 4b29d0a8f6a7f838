// The file modules a job's analysis reads through, on a private directory: fs-rw on a
// free port and the process's line streamer, both rooted there (the read-only root
// lies outside, so that saves are allowed).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/core/env/environment.h"
#include "server/modules/fs_rw/module/fs_rw.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"

namespace varnod::modules::metadata_analyzer::testing {

// Owns the directory and both running modules. Copying is disabled because each copy's destructor
// would delete the same directory.
class FileModules {
 public:
  FileModules() {
    // mkdtemp writes the unique name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/metadata-analyzer-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    env_ = env::TestingEnv();
    for (std::string* root : {&env_.Storage.MediaPath, &env_.Storage.CompatStoragePath, &env_.Storage.PersistantPath,
                              &env_.Storage.TempPath}) {
      *root = dir_ + "/";
    }
    // A sibling path that shares the prefix, not a subdirectory; it is not created here.
    env_.Storage.ReadOnly = dir_ + "-readonly/";
    files_ = std::make_shared<fs_rw::FsReadWrite>([] { return true; });
    files_->Start(0, env_);
    streamer_ = std::make_shared<fs_streamer::FsStreamer>();
    streamer_->Start(0, env_);
  }
  // Runs before the members are destroyed, so the module objects still exist while their directory
  // is removed.
  ~FileModules() { std::filesystem::remove_all(dir_); }
  FileModules(const FileModules&) = delete;
  FileModules& operator=(const FileModules&) = delete;

  const std::string& dir() const { return dir_; }
  const env::Environment& env() const { return env_; }
  int FilesPort() const { return files_->Port(); }

  // `name` may contain folders, which are created as needed. The temporary stream closes at the
  // end of its statement, so the content is written out before the path is returned.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  env::Environment env_;
  std::shared_ptr<fs_rw::FsReadWrite> files_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
};

}  // namespace varnod::modules::metadata_analyzer::testing
