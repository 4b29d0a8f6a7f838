// The records of the line streamer ("fs-streamer") that its callers share.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace varnod::modules::fs_streamer {

inline constexpr char kName[] = "fs-streamer";

// What a caller shows to read, reattach or close a reading: the token first, then the id.
struct ReaderCredentials {
  std::string Token;
  std::string ID;
  bool operator==(const ReaderCredentials&) const = default;
};

// The body of POST /current_line.
struct GetReadingLine {
  std::string Id;
};

// The body of POST /file_path.
struct GetReadingFilePath {
  std::string Id;
};

// The reply of POST /current_line.
struct CurrentLine {
  std::uint32_t Line = 0;
};

// The reply of POST /file_path.
struct FilePath {
  std::string Path;
};

void to_json(common::Json& j, const ReaderCredentials& v);
void from_json(const common::Json& j, ReaderCredentials& v);
void to_json(common::Json& j, const GetReadingLine& v);
void from_json(const common::Json& j, GetReadingLine& v);
void to_json(common::Json& j, const GetReadingFilePath& v);
void from_json(const common::Json& j, GetReadingFilePath& v);
void to_json(common::Json& j, const CurrentLine& v);
void from_json(const common::Json& j, CurrentLine& v);
void to_json(common::Json& j, const FilePath& v);
void from_json(const common::Json& j, FilePath& v);

}  // namespace varnod::modules::fs_streamer
