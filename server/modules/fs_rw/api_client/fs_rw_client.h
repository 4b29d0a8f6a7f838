// The client of the file read/write module, used by the profile modules, the playback,
// the metadata analyzer and the touchscreen. `Port` comes from ResolveModule("fs-rw").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::fs_rw {

struct FsReaderApiClient {
  int Port = 0;

  // A reply that is no status record is the error 400 "failed to parse status".
  common::Result<fileutil::ModuleStatus> Status() const;
  // The entries, or an empty list and the error.
  common::Result<std::vector<DirEntry>> ListDir(const std::string& path) const;
  // The reply's bytes as they are.
  common::Result<std::string> FetchFile(const std::string& path) const;
  common::Status SaveFile(const std::string& path, const std::string& bytes) const;
  common::Status SaveFileIncrementIfExist(const std::string& path, const std::string& bytes) const;
  // The path the file was saved under.
  common::Result<std::string> SaveFileIncrementIfExistPath(const std::string& path, const std::string& bytes) const;
  common::Status ForceSaveFile(const std::string& path, const std::string& bytes, const std::string& token) const;
  common::Status DeleteFile(const std::string& path) const;
  common::Status ForceDeleteFile(const std::string& path, const std::string& token) const;
  common::Status CreateSymlink(const std::string& link, const std::string& target) const;
  // The checksum text and the line count.
  common::Result<std::pair<std::string, std::int64_t>> CalculateChecksum(const std::string& path) const;
  common::Status CopyFile(const std::string& source, const std::string& destination) const;
};

}  // namespace varnod::modules::fs_rw
