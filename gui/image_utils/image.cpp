/*
 * Turns encoded pictures into plain RGBA pixels and pixels back into PNG, using libwebp for WebP
 * and stb for the rest. Both decoders copy the library's buffer into an NRGBA and then release it
 * with that library's own free function, so callers deal with ordinary vectors. Failures come back
 * as kImageError results whose text starts with the stage that refused the data.
 */
#include "gui/image_utils/image.h"

#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "stb_image.h"
#include "stb_image_write.h"

namespace varnod::gui::image_utils {
namespace {

// The size test comes first, so memcmp does not read past short input. A prefix given as a plain
// literal ends at its first zero byte.
bool HasPrefix(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The generic decoder knows many formats; only the three the GUI's pictures come in are
// accepted, so that a stray file of another kind is refused the same way everywhere.
bool IsGenericFormat(std::span<const std::uint8_t> b) {
  return HasPrefix(b, "\x89PNG\r\n\x1a\n") || HasPrefix(b, "\xFF\xD8\xFF") ||
         HasPrefix(b, "GIF87a") || HasPrefix(b, "GIF89a");
}

// stb hands over the PNG through this callback; appending keeps the output right however many
// pieces it arrives in.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

common::Result<NRGBA> DecodeWebP(std::span<const std::uint8_t> bytes) {
  int w = 0;
  int h = 0;
  if (bytes.empty() || !WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) {
    return common::Fail(kImageError, "webp: invalid format");
  }
  std::uint8_t* decoded = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (decoded == nullptr) return common::Fail(kImageError, "webp: decoding failed");
  NRGBA out(w, h);
  std::memcpy(out.pix.data(), decoded, out.pix.size());
  WebPFree(decoded);
  return out;
}

common::Result<NRGBA> DecodeGeneric(std::span<const std::uint8_t> bytes) {
  // stb takes the length as an int, so larger input is refused before the cast below could change
  // it.
  if (!IsGenericFormat(bytes) || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return common::Fail(kImageError, "image: unknown format");
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  // The final 4 forces four channels whatever the file holds, which the w * h * 4 copy below
  // relies on; `channels` merely receives the file's own count.
  stbi_uc* decoded = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                           &channels, 4);
  if (decoded == nullptr) {
    const char* reason = stbi_failure_reason();
    return common::Fail(kImageError, std::string("image: ") + (reason ? reason : "decoding failed"));
  }
  NRGBA out(w, h);
  std::memcpy(out.pix.data(), decoded, out.pix.size());
  stbi_image_free(decoded);
  return out;
}

common::Result<std::vector<std::uint8_t>> EncodePNG(const NRGBA& image) {
  if (image.Empty()) return common::Fail(kImageError, "png: invalid format: image is empty");
  std::vector<std::uint8_t> out;
  if (!stbi_write_png_to_func(AppendBytes, &out, image.width, image.height, 4, image.pix.data(),
                              image.stride)) {
    return common::Fail(kImageError, "png: encoding failed");
  }
  return out;
}

}  // namespace varnod::gui::image_utils
