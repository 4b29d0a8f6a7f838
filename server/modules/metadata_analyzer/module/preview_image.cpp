#include "server/modules/metadata_analyzer/module/preview_image.h"

#include <webp/decode.h>

#include <limits>

#include "common/format.h"
#include "stb_image.h"

namespace varnod::modules::metadata_analyzer {

namespace {

bool HasPrefix(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

std::string_view GenericFormat(std::string_view b) {
  if (HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "png";
  if (HasPrefix(b, "\xFF\xD8\xFF")) return "jpeg";
  if (HasPrefix(b, "GIF87a") || HasPrefix(b, "GIF89a")) return "gif";
  return "";
}

bool IsWebP(std::string_view b) { return b.size() >= 12 && HasPrefix(b, "RIFF") && b.substr(8, 4) == "WEBP"; }

common::Status CheckSize(int w, int h) {
  if (w <= 0 || h <= 0) return common::Fail(kImageError, "image: empty picture");
  if (static_cast<long long>(w) * h > kMaxPreviewPixels) {
    return common::Fail(common::Errorf(kImageError, "image: %dx%d pixels is too large", w, h));
  }
  return common::Ok();
}

common::Result<ImageInfo> DecodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return common::Fail(kImageError, "webp: invalid format");
  RETURN_IF_ERROR(CheckSize(w, h));
  std::uint8_t* decoded = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  if (decoded == nullptr) return common::Fail(kImageError, "webp: decoding failed");
  WebPFree(decoded);
  return ImageInfo{"webp", w, h};
}

common::Result<ImageInfo> DecodeGeneric(std::string_view format, std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return common::Fail(kImageError, "image: unknown format");
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, size, &w, &h, &channels)) {
    const char* reason = stbi_failure_reason();
    return common::Fail(kImageError, std::string("image: ") + (reason ? reason : "decoding failed"));
  }
  RETURN_IF_ERROR(CheckSize(w, h));
  stbi_uc* decoded = stbi_load_from_memory(data, size, &w, &h, &channels, 4);
  if (decoded == nullptr) {
    const char* reason = stbi_failure_reason();
    return common::Fail(kImageError, std::string("image: ") + (reason ? reason : "decoding failed"));
  }
  stbi_image_free(decoded);
  return ImageInfo{std::string(format), w, h};
}

}  // namespace

common::Result<ImageInfo> DecodePreviewImage(std::string_view bytes) {
  if (IsWebP(bytes)) return DecodeWebP(bytes);
  const std::string_view format = GenericFormat(bytes);
  if (format.empty()) return common::Fail(kImageError, "image: unknown format");
  return DecodeGeneric(format, bytes);
}

std::string PreviewExtension(std::string_view format) {
  if (format == "jpeg") return ".jpg";
  return "." + std::string(format);
}

}  // namespace varnod::modules::metadata_analyzer
