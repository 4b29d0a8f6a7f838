// The records of the file read/write module ("fs-rw") that its callers share. Bytes
// travel in JSON as standard Base64 with padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::fs_rw {

inline constexpr char kName[] = "fs-rw";

struct ListDir {
  std::string Path;
};
struct FetchFile {
  std::string Path;
};
struct CalculateChecksum {
  std::string Path;
};
struct SaveFile {
  std::string Path;
  std::string File;  // the bytes
};
struct CreateSymlink {
  std::string TargetPath;
  std::string SymlinkPath;
};
struct CopyFile {
  std::string Source;
  std::string Destination;
};

// One entry of a listing. Other modules build entries of the same record for their own
// listings.
struct DirEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  bool IsFile = false;
  bool IsSymlink = false;
  bool ReadOnly = false;
  std::int64_t Timestamp = 0;
  bool operator==(const DirEntry&) const = default;
};

struct DirListing {
  std::vector<DirEntry> Content;
};
struct SavedFile {
  std::string Path;
};
struct Checksum {
  std::string Value;
  std::int64_t LinesCount = 0;
};

// Standard Base64 with padding; `url_safe` uses "-" and "_" for "+" and "/".
std::string EncodeBase64(std::string_view bytes, bool url_safe = false);
// Standard Base64 with padding, as JSON carries bytes.
common::Result<std::string> DecodeBase64(std::string_view text);

// Reads a SaveFile body: the path, and the bytes when "file" is given. A "file" that is
// no Base64 text is an error.
common::Result<SaveFile> SaveFileFromJson(const common::Json& j);

void to_json(common::Json& j, const ListDir& v);
void from_json(const common::Json& j, ListDir& v);
void to_json(common::Json& j, const FetchFile& v);
void from_json(const common::Json& j, FetchFile& v);
void to_json(common::Json& j, const CalculateChecksum& v);
void from_json(const common::Json& j, CalculateChecksum& v);
void to_json(common::Json& j, const SaveFile& v);
void to_json(common::Json& j, const CreateSymlink& v);
void from_json(const common::Json& j, CreateSymlink& v);
void to_json(common::Json& j, const CopyFile& v);
void from_json(const common::Json& j, CopyFile& v);
void to_json(common::Json& j, const DirEntry& v);
void from_json(const common::Json& j, DirEntry& v);
void to_json(common::Json& j, const DirListing& v);
void from_json(const common::Json& j, DirListing& v);
void to_json(common::Json& j, const SavedFile& v);
void from_json(const common::Json& j, SavedFile& v);
void to_json(common::Json& j, const Checksum& v);
void from_json(const common::Json& j, Checksum& v);

}  // namespace varnod::modules::fs_rw
