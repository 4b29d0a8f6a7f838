#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/metadata_analyzer/module/header_tags.h"
#include "server/modules/metadata_analyzer/module/previews.h"

namespace varnod::modules::metadata_analyzer {

namespace {

using fs_streamer::LocalFsStreamerApiClient;

constexpr char kSourceSize[] = "source_size";
constexpr char kSourceModified[] = "source_mtime_ns";

bool IsMove(std::string_view line) {
  const std::string command = gcode_handling::ExtractCommand(line);
  return command == "G0" || command == "G1";
}

// One line of the head: the slicer's name, the maker's markers and tags.
void ScanLine(const std::string& line, GCodeMetadata& m) {
  if (auto provider = detectSlicerProvider(line)) m.Provider = *provider;
  if (line.starts_with(";FLAVOR:Dravik")) {
    m.Provider = kProviderMeridan;
    if (!m.Meridan) m.Meridan.emplace();
  }
  if (line.starts_with(";MERIDANX2")) m.Provider = kProviderMeridan;
  parseMeridanMetadataLine(line, m);
}

// The reading of a job, closed on every way out.
class ScopedReading {
 public:
  explicit ScopedReading(fs_streamer::ReaderCredentials creds) : creds_(std::move(creds)) {}
  ~ScopedReading() { (void)LocalFsStreamerApiClient{}.CloseFile(creds_); }
  ScopedReading(const ScopedReading&) = delete;
  ScopedReading& operator=(const ScopedReading&) = delete;
  common::Result<std::string> Next() const { return LocalFsStreamerApiClient{}.PopNextLine(creds_); }

 private:
  fs_streamer::ReaderCredentials creds_;
};

}  // namespace

std::string CachePath(const std::string& job_path) { return job_path + kCacheSuffix; }

std::string EncodeCacheEntry(const CacheEntry& entry) {
  common::Json j = entry.Metadata;
  if (entry.Source) {
    j[kSourceSize] = entry.Source->Size;
    j[kSourceModified] = entry.Source->ModifiedNs;
  }
  return common::JsonMarshal(j).value_or("{}");
}

common::Result<CacheEntry> DecodeCacheEntry(std::string_view text) {
  const common::Json j = TRY(common::JsonParse(text));
  if (!j.is_object()) return common::Fail(kCacheError, "cached metadata is no object");
  CacheEntry entry;
  try {
    j.get_to(entry.Metadata);
    const auto size = j.find(kSourceSize), modified = j.find(kSourceModified);
    if (size != j.end() && modified != j.end() && size->is_number_integer() && modified->is_number_integer()) {
      entry.Source = SourceStamp{size->get<std::int64_t>(), modified->get<std::int64_t>()};
    }
  } catch (const std::exception& e) {
    return common::Fail(kCacheError, std::string("cached metadata does not decode: ") + e.what());
  }
  return entry;
}

common::Result<SourceStamp> StampOf(const std::string& job_path) {
  const common::FileStamp stamp = TRY(common::StatFile(job_path));
  return SourceStamp{stamp.size,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.modified.time_since_epoch()).count()};
}

bool endsWithM2(const std::string& job_path) {
  const int fd = ::open(job_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0) {
    const off_t n = st.st_size < 64 ? st.st_size : 64;
    tail.resize(static_cast<std::size_t>(n));
    const ssize_t got = n > 0 ? ::pread(fd, tail.data(), tail.size(), st.st_size - n) : 0;
    if (got != n) tail.clear();
  }
  ::close(fd);
  std::string_view text = TrimSpace(tail);
  if (const std::size_t nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return !text.empty() && gcode_handling::ExtractCommand(text) == "M2";
}

int ResolveFiles() { return modframe::ResolveModule(fs_rw::kName); }

common::Result<GCodeMetadata> MetadataAnalyzer::AnalyzeFile(const std::string& path) const {
  const fs_rw::FsReaderApiClient files{files_()};
  GCodeMetadata m;
  {
    auto creds = LocalFsStreamerApiClient{}.OpenFile(path);
    if (!creds) return common::Fail(creds.error());
    const ScopedReading reading(std::move(*creds));
    for (;;) {
      auto line = reading.Next();
      if (!line) {
        if (IsEndOfJob(line.error())) break;
        return common::Fail(line.error());
      }
      ScanLine(*line, m);
      if (IsMove(*line)) break;
    }
  }
  if (m.Meridan) m.Meridan->IsComplete = endsWithM2(path);
  const auto [checksum, lines] = TRY(files.CalculateChecksum(path));
  m.Checksum = checksum;
  m.LinesTotal = lines;
  return m;
}

common::Result<GCodeMetadata> MetadataAnalyzer::ForcePopCached(const std::string& path) const {
  const fs_rw::FsReaderApiClient files{files_()};
  if (auto text = files.FetchFile(CachePath(path))) {
    auto entry = DecodeCacheEntry(*text);
    if (entry && entry->Metadata.SchemaVersion == kSchemaVersion && entry->Source) {
      auto now = StampOf(path);
      if (now && *now == *entry->Source) return entry->Metadata;
    }
  }
  return AnalyzeFile(path);
}

common::Result<CacheEntry> MetadataAnalyzer::tryGetCachedFileMetadata(const std::string& path,
                                                                      const fs_rw::FsReaderApiClient& files) const {
  const std::string text = TRY(files.FetchFile(CachePath(path)));
  CacheEntry entry = TRY(DecodeCacheEntry(text));
  if (entry.Metadata.SchemaVersion != kSchemaVersion) return common::Fail(kCacheError, kSchemaOutdated);
  const auto [checksum, lines] = TRY(files.CalculateChecksum(path));
  if (checksum != entry.Metadata.Checksum || lines != entry.Metadata.LinesTotal) {
    return common::Fail(kCacheError, kNoLongerValid);
  }
  return entry;
}

std::string MetadataAnalyzer::ExtractPreview(const std::string& path, const GCodeMetadata& m,
                                             const fs_rw::FsReaderApiClient& files) const {
  common::Result<std::string> preview = std::string();
  if (m.Provider == kProviderMeridan) {
    preview = SaveMeridanPreview(path, env_, files);
  } else if (m.Provider == kProviderPrusaSlicer || m.Provider == kProviderOrcaSlicer) {
    preview = SaveSlicerPreview(path, env_, files);
  }
  if (!preview) {
    modframe::LogLine(preview.error().Message());
    return "";
  }
  return *preview;
}

common::Result<GCodeMetadata> MetadataAnalyzer::getFileMetadata(const std::string& path) const {
  const fs_rw::FsReaderApiClient files{files_()};
  // The stamp is taken before the file is read, so a change while it is read leaves an
  // entry that no longer matches rather than one that matches a file it never described.
  auto stamp = StampOf(path);
  auto cached = tryGetCachedFileMetadata(path, files);
  if (cached) {
    GCodeMetadata m = std::move(cached->Metadata);
    m.PreviewPath = ExtractPreview(path, m, files);
    // A file touched or copied with the same bytes keeps its entry, under its new stamp.
    if (stamp && cached->Source != *stamp) (void)files.SaveFile(CachePath(path), EncodeCacheEntry({m, *stamp}));
    return m;
  }
  SERVER_LOGF("No metadata found; Creating a new one. Err: %s", cached.error().Message());
  GCodeMetadata m = TRY(AnalyzeFile(path));
  m.PreviewPath = ExtractPreview(path, m, files);
  CacheEntry entry{m, std::nullopt};
  if (stamp) entry.Source = *stamp;
  (void)files.SaveFile(CachePath(path), EncodeCacheEntry(entry));
  return m;
}

common::Result<GCodeMetadata> AnalyzeFile(const std::string& path) { return MetadataAnalyzer().AnalyzeFile(path); }

common::Result<GCodeMetadata> ForcePopCached(const std::string& path) {
  return MetadataAnalyzer().ForcePopCached(path);
}

void MetadataServer::Start(int port, env::Environment env) {
  engine_ = webengine::NewModuleEngine(kName);
  // The file module's port is looked up once, and again while that failed.
  auto files = std::make_shared<std::atomic<int>>(resolve_());
  analyzer_ = std::make_unique<MetadataAnalyzer>(
      [files, resolve = resolve_] {
        if (files->load() == 0) files->store(resolve());
        return files->load();
      },
      std::move(env));
  engine_.docs->Routes().PUT(
      "/metadata",
      [this](webengine::Context& c) {
        RequestAnalysis request;
        // A body that does not decode leaves the path empty; the job then cannot be read.
        const common::Json body = common::JsonParseOrDiscarded(c.Body());
        if (body.is_object()) {
          try {
            body.get_to(request);
          } catch (const std::exception&) {
          }
        }
        auto m = analyzer_->getFileMetadata(request.Path);
        if (!m) return c.Error(m.error());
        c.JSON(200, *m);
      },
      webengine::Docs::Doc("analyse a job; body RequestAnalysis {\"path\"}",
                           {{200, "GCodeMetadata"}, {403, "Path is not valid / the job cannot be read"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<MetadataServer>(); }

}  // namespace varnod::modules::metadata_analyzer
