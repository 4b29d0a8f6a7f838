// The clients of the line streamer: over HTTP for the current line and file of a reading
// (the touchscreen, the procedures, the slicer link), and in-process for everything else
// (the playback, the action library, the time calculator, the metadata analyzer).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "server/modules/fs_streamer/models/models.h"

namespace varnod::modules::fs_streamer {

// Reaches the module's routes; `port` comes from ResolveModule("fs-streamer").
struct FsStreamerApiClient {
  int port = 0;

  common::Result<std::uint32_t> GetCurrentLine(const std::string& id) const;
  common::Result<std::string> GetFilePath(const std::string& id) const;
};

// Forwards every operation to the process's line streamer.
struct LocalFsStreamerApiClient {
  common::Result<ReaderCredentials> OpenFile(const std::string& path) const;
  // The next line; the RequestError code 410 at the end of the job.
  common::Result<std::string> PopNextLine(const ReaderCredentials& credentials) const;
  common::Result<ReaderCredentials> ForkReading(const std::string& id) const;
  common::Status ReattachFile(const ReaderCredentials& credentials, const std::string& path) const;
  common::Result<std::uint32_t> GetCurrentLine(const std::string& id) const;
  common::Status CloseFile(const ReaderCredentials& credentials) const;
};

}  // namespace varnod::modules::fs_streamer
