// The preview picture of a job: the picture the maker's slicer embeds in the header as
// hexadecimal lines, or the best of the base64 thumbnails that PrusaSlicer and
// OrcaSlicer write between "thumbnail begin" and "thumbnail end" comments. Both readers
// stop at the first move, so only the header is read.
//
// The picture is saved as it is, under the name of what its bytes are (".png", ".jpg",
// ".gif", ".webp"), in "Previews" under the temporary path. The file name carries a key
// of the job's full path, so jobs of the same name in different folders keep previews
// of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/metadata_analyzer/module/preview_image.h"

namespace varnod::modules::metadata_analyzer {

// The next line of a job; the end of the job is the RequestError 410.
using LineSource = std::function<common::Result<std::string>()>;
// Where the readers write their log lines.
using PreviewLog = std::function<void(const std::string&)>;

// The largest preview taken, in bytes: the embedded picture is collected in memory.
inline constexpr std::size_t kMaxPreviewBytes = 16u << 20;

struct PreviewImage {
  std::string Bytes;
  ImageInfo Info;
};

// The maker's embedded picture: nothing when the header has none (or ends first);
// an error when its lines end early or its bytes are no picture.
common::Result<std::optional<PreviewImage>> ReadMeridanPreview(const LineSource& next, const PreviewLog& log);
// The thumbnail with the most pixels (then the most bytes, then the earliest); nothing
// when no thumbnail decodes.
common::Result<std::optional<PreviewImage>> ReadSlicerPreview(const LineSource& next);

// "<temporary path>/Previews/<key>_<name><extension>": the job file's name without its
// extension (the whole name when nothing else is left), `key` 16 hexadecimal digits of
// the SHA-256 of the job's cleaned path.
std::string getPreviewPathWithExtension(const std::string& job_path, const env::Environment& env,
                                        std::string_view extension);

// Read the job through the line streamer and save the picture through fs-rw; the path
// saved to, or empty when there is no preview.
common::Result<std::string> SaveMeridanPreview(const std::string& job_path, const env::Environment& env,
                                               const fs_rw::FsReaderApiClient& files);
common::Result<std::string> SaveSlicerPreview(const std::string& job_path, const env::Environment& env,
                                              const fs_rw::FsReaderApiClient& files);

// Whether `err` is the line streamer's end of the job.
bool IsEndOfJob(const common::Error& err);

}  // namespace varnod::modules::metadata_analyzer
