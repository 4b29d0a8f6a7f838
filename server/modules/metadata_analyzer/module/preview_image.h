// What the analyzer needs to know of a preview image a job carries: that its bytes are
// a whole picture in one of the formats the touchscreen shows (PNG, JPEG, GIF, WebP),
// which format, and its size.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::metadata_analyzer {

inline constexpr common::ErrorKind kImageError{"preview image"};

// The largest picture taken, in pixels: a job's header is outside input, and decoding
// a picture holds four bytes per pixel on the printer's small board.
inline constexpr long long kMaxPreviewPixels = 4096LL * 4096;

struct ImageInfo {
  std::string Format;  // "png", "jpeg", "gif" or "webp"
  int Width = 0;
  int Height = 0;
  long long Area() const { return static_cast<long long>(Width) * Height; }
};

// Decodes the whole picture. Errors "image: unknown format", the decoder's reason, or
// "image: %dx%d pixels is too large".
common::Result<ImageInfo> DecodePreviewImage(std::string_view bytes);

// The extension a preview file of that format takes: ".png", ".jpg", ".gif", ".webp".
std::string PreviewExtension(std::string_view format);

}  // namespace varnod::modules::metadata_analyzer
