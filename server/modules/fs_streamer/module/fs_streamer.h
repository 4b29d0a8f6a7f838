// The line streamer ("fs-streamer"): opens job files and hands them out one line at a
// time to the print playback, the action library, the time calculator and the metadata
// analyzer, all in this process (through LocalFsStreamerApiClient). Over HTTP it only
// tells the current line and the file of a reading.
//
// Every reading has an id, which anyone may use to fork it or ask its line number, and
// a token, which only its owner holds and which reading, reattaching and closing need.
// The end of a job is the RequestError code 410 "EOF"; callers rely on that code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_streamer/models/models.h"
#include "server/modules/fs_streamer/module/text_stream/text_stream.h"

namespace varnod::modules::fs_streamer {

inline constexpr char kPathNotValid[] = "Path is not valid";
inline constexpr char kUnableToCreateReading[] =
    "Unable to create reading. Probably either the file no longer exists or something *is* horribly wrong";
inline constexpr char kUnableToFindReading[] = "Unable to find reading.";
inline constexpr char kUnableToFindReadingWithId[] = "Unable to find reading with id %s";
inline constexpr char kWrongCredentials[] = "Wrong credentials";
inline constexpr char kEof[] = "EOF";
// The code of the end of a job.
inline constexpr int kEofCode = 410;

class FsStreamer : public modframe::IDravModule {
 public:
  ~FsStreamer() override;
  std::string GetName() const override { return kName; }
  // Makes this the process's line streamer and serves the two routes.
  void Start(int port, env::Environment env) override;
  // The port it serves on (a free one when started on port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  common::Result<ReaderCredentials> OpenFile(const std::string& path);
  common::Result<std::string> NextLine(const ReaderCredentials& credentials);
  common::Result<ReaderCredentials> ForkReading(const std::string& id);
  common::Status ReattachReading(const ReaderCredentials& credentials, const std::string& path);
  common::Result<std::uint32_t> GetCurrentLine(const std::string& id) const;
  common::Result<std::string> GetFilePath(const std::string& id) const;
  common::Status CloseReading(const ReaderCredentials& credentials);

 private:
  std::shared_ptr<TextStreamGuard> Find(const std::string& id) const;
  // The reading of `credentials`, or the 404 / 403 error.
  common::Result<std::shared_ptr<TextStream>> Authorized(const ReaderCredentials& credentials) const;
  common::Result<ReaderCredentials> Store(std::string token, std::shared_ptr<TextStreamGuard> guard);
  common::Result<pathutil::UniqueFd> Open(const std::string& path) const;
  void RegisterRoutes();

  std::optional<pathutil::DravserverPathUtil> pathUtil;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TextStreamGuard>> fileStreams;
  webengine::ModuleEngine engine_;
};

// The process's line streamer, set by Start; null before.
FsStreamer* Instance();

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::fs_streamer
