// Request bodies taken apart as they arrive: the multipart/form-data reader that every
// route's ParseMultipart uses (over a body in memory, or fed piece by piece from the
// socket) and the files that bodies are received into. Internal to the engine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/core/webengine/engine.h"

namespace varnod::webengine {

// A file that receives a body or a part of one: created exclusively (mode 0600) under a
// random temporary name (common::TemporaryName of kSpoolName) in its directory, and
// removed when this object goes, unless its name meanwhile names another file (the
// handler moved it away).
class SpoolFile {
 public:
  static common::Result<std::unique_ptr<SpoolFile>> Create(const std::string& dir);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  common::Status Write(std::string_view data);
  const std::string& Path() const { return path_; }
  std::uint64_t Size() const { return size_; }

 private:
  SpoolFile(int fd, std::string path, dev_t dev, ino_t ino) : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::uint64_t size_ = 0;
};

// The directory for received files: `dir`, else $TMPDIR, else /tmp.
std::string SpoolDirectory(const std::string& dir);

// The boundary of a "multipart/form-data" Content-Type, or the error a handler reports.
common::Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads a multipart/form-data body fed in pieces of any size. Parts that carry a file
// name go to files in `spool_dir` when it is given, else into memory; other fields stay
// in memory, at most kDefaultBodyLimit bytes of them together. After the first error
// the rest is skipped, and Finish reports that error.
class MultipartReader {
 public:
  MultipartReader(std::string boundary, std::string spool_dir);
  void Feed(std::string_view data);
  common::Status Finish();
  const MultipartForm& Form() const { return form_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kData, kDone, kFailed };
  void Fail(common::Error err);
  void Run();
  bool StartPart(std::string_view head);
  void Emit(std::string_view data);

  const std::string delimiter_;  // "\r\n--" boundary
  const std::string spool_dir_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet taken apart
  MultipartForm form_;
  std::string* value_ = nullptr;          // the field being read into memory
  MultipartFile* file_ = nullptr;         // the file part being read
  std::unique_ptr<SpoolFile> spool_;      // where that part goes, when spooled
  std::vector<std::unique_ptr<SpoolFile>> files_;  // every spooled part, removed at the end
  std::size_t value_bytes_ = 0;
  std::optional<common::Error> failure_;
};

// A body received into files: a multipart reader, or one file for any other body.
struct BodySpool {
  std::unique_ptr<MultipartReader> multipart;
  std::unique_ptr<SpoolFile> raw;
  std::optional<common::Error> failure;

  // A spool for a body of `content_type` in `dir`.
  static std::shared_ptr<BodySpool> For(std::string_view content_type, const std::string& dir);
  void Feed(std::string_view data);
  void Finish();
};

}  // namespace varnod::webengine
