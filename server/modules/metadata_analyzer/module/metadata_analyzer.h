// The metadata analyzer ("metadata-analyzer"): reads the head of a print job up to its
// first move and describes the job in one record (GCodeMetadata): the slicer that made
// it, the maker's header record, the line count and checksum of the whole file, and
// the preview picture it carries.
//
// The record is cached beside the job, in the job's path followed by ".metadata". The
// route PUT /metadata trusts a cache entry whose checksum and line count still match
// the file; the in-process ForcePopCached, on the print and time-calculation paths,
// skips the checksum and trusts an entry whose recorded file size and modification time
// still match, so a job replaced under the same name (re-sliced) is analysed afresh.
//
// Nothing outlives a request but the cache files and the preview files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::metadata_analyzer {

inline constexpr common::ErrorKind kCacheError{"metadata cache"};
inline constexpr char kSchemaOutdated[] = "cached metadata schema is outdated";
inline constexpr char kNoLongerValid[] = "metadata is no longer valid";
inline constexpr char kCacheSuffix[] = ".metadata";

// The size and modification time of a job file when its cache entry was written.
struct SourceStamp {
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;  // nanoseconds since the epoch
  bool operator==(const SourceStamp&) const = default;
};

// A cache file: the record and the stamp of the file it describes. The stamp's members
// ("source_size", "source_mtime_ns") follow the record's own in the same JSON object.
struct CacheEntry {
  GCodeMetadata Metadata;
  std::optional<SourceStamp> Source;
};

std::string CachePath(const std::string& job_path);
std::string EncodeCacheEntry(const CacheEntry& entry);
common::Result<CacheEntry> DecodeCacheEntry(std::string_view text);
// The job file's stamp now.
common::Result<SourceStamp> StampOf(const std::string& job_path);

// Whether the job file's last line is an M2 command; false when it cannot be read.
bool endsWithM2(const std::string& job_path);

// The port of the file module; 0 when it cannot be found.
using PortResolver = std::function<int()>;
// ResolveModule("fs-rw").
int ResolveFiles();

class MetadataAnalyzer {
 public:
  explicit MetadataAnalyzer(PortResolver files = ResolveFiles, env::Environment env = {})
      : files_(std::move(files)), env_(std::move(env)) {}

  // Reads the job's head and asks the file module for its checksum. Neither reads nor
  // writes the cache, and makes no preview.
  common::Result<GCodeMetadata> AnalyzeFile(const std::string& path) const;
  // The cached record when its schema is current and the file's size and modification
  // time are the ones recorded; otherwise AnalyzeFile, not written to the cache.
  common::Result<GCodeMetadata> ForcePopCached(const std::string& path) const;
  // The cached record when its checksum and line count match the file (the reason as
  // the error otherwise); with the cache entry's stamp.
  common::Result<CacheEntry> tryGetCachedFileMetadata(const std::string& path,
                                                      const fs_rw::FsReaderApiClient& files) const;
  // What PUT /metadata answers: the cache or a fresh scan, with a fresh preview.
  common::Result<GCodeMetadata> getFileMetadata(const std::string& path) const;

 private:
  // The preview of the record's slicer saved; its path, empty for none.
  std::string ExtractPreview(const std::string& path, const GCodeMetadata& m,
                             const fs_rw::FsReaderApiClient& files) const;

  PortResolver files_;
  env::Environment env_;
};

common::Result<GCodeMetadata> AnalyzeFile(const std::string& path);
common::Result<GCodeMetadata> ForcePopCached(const std::string& path);

class MetadataServer : public modframe::IDravModule {
 public:
  explicit MetadataServer(PortResolver files = ResolveFiles) : resolve_(std::move(files)) {}
  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  // The port it serves on (a free one when started on port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  PortResolver resolve_;
  std::unique_ptr<MetadataAnalyzer> analyzer_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::metadata_analyzer
