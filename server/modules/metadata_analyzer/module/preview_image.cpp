#include "server/modules/metadata_analyzer/module/preview_image.h"

#include <webp/decode.h>
#include <zlib.h>

#include <array>
#include <cstdint>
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

std::uint32_t Be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Samples per pixel of a PNG colour type, 0 for a type that does not exist.
int PngChannels(int color_type) {
  switch (color_type) {
    case 0: return 1;  // grey
    case 2: return 3;  // RGB
    case 3: return 1;  // palette index
    case 4: return 2;  // grey and alpha
    case 6: return 4;  // RGBA
    default: return 0;
  }
}

bool PngDepthFits(int color_type, int depth) {
  switch (color_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    default: return depth == 8 || depth == 16;
  }
}

// The bytes of the filtered scanlines a PNG header promises: a filter byte and the
// packed samples per row, for each of the seven passes when interlaced.
std::uint64_t PngDataSize(std::uint64_t w, std::uint64_t h, int channels, int depth, bool interlaced) {
  auto rows = [&](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
    if (pw == 0 || ph == 0) return 0;
    return ph * (1 + (pw * static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(depth) + 7) / 8);
  };
  if (!interlaced) return rows(w, h);
  struct Pass {
    std::uint64_t x0, y0, dx, dy;
  };
  static constexpr std::array<Pass, 7> kPasses{
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::uint64_t total = 0;
  for (const Pass& p : kPasses) {
    const std::uint64_t pw = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint64_t ph = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
    total += rows(pw, ph);
  }
  return total;
}

common::Error Unreadable(std::string_view why) { return common::Error(kImageError, "png: " + std::string(why)); }

// The picture decoder believes what a PNG declares: it reserves a data chunk's stated
// length before reading it and inflates the picture data for as long as it flows, so a
// few dozen bytes could make it ask for gigabytes, half the address space of the
// printer's 32-bit board. So before it sees a PNG, every chunk must lie inside the bytes
// at hand, the header must come first with dimensions within the preview limit, the
// picture must end with its end chunk, and its data must inflate to exactly the size
// the header gives. The check holds no more than one small buffer.
common::Status CheckPng(std::string_view b) {
  constexpr std::size_t kSignature = 8;
  constexpr std::size_t kFrame = 12;  // length, type and checksum around a chunk's data
  constexpr std::uint32_t kLargestChunk = 0x7FFFFFFF;
  std::size_t at = kSignature;
  bool header = false, end = false;
  std::uint64_t expected = 0;
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return common::Fail(Unreadable("cannot inflate"));
  struct Inflater {
    z_stream& z;
    ~Inflater() { ::inflateEnd(&z); }
  } inflater{z};
  std::uint64_t inflated = 0;
  bool stream_end = false;
  std::array<unsigned char, 16384> scratch{};
  while (!end) {
    if (b.size() - at < kFrame) return common::Fail(Unreadable("truncated picture"));
    const std::uint32_t length = Be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (length > kLargestChunk || length > b.size() - at - kFrame) {
      return common::Fail(common::Errorf(kImageError, "png: chunk of %d bytes runs past the end of the picture",
                                         static_cast<std::int64_t>(length)));
    }
    const std::string_view data = b.substr(at + 8, length);
    at += kFrame + length;
    if (!header) {
      if (type != "IHDR" || length != 13) return common::Fail(Unreadable("no header first"));
      const std::uint32_t w = Be32(data, 0), h = Be32(data, 4);
      const int depth = static_cast<unsigned char>(data[8]), color = static_cast<unsigned char>(data[9]);
      const int interlace = static_cast<unsigned char>(data[12]);
      if (w == 0 || h == 0) return common::Fail(kImageError, "image: empty picture");
      if (static_cast<std::uint64_t>(w) * h > static_cast<std::uint64_t>(kMaxPreviewPixels)) {
        return common::Fail(common::Errorf(kImageError, "image: %dx%d pixels is too large", static_cast<std::int64_t>(w),
                                           static_cast<std::int64_t>(h)));
      }
      if (PngChannels(color) == 0 || !PngDepthFits(color, depth) || interlace > 1) {
        return common::Fail(Unreadable("bad header"));
      }
      expected = PngDataSize(w, h, PngChannels(color), depth, interlace == 1);
      header = true;
      continue;
    }
    if (type == "IEND") {
      end = true;
    } else if (type == "IDAT" && !stream_end) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      // Until this chunk is used up and nothing is left pending in the inflater.
      for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return common::Fail(Unreadable("corrupt picture data"));
        }
        inflated += scratch.size() - z.avail_out;
        if (inflated > expected) return common::Fail(Unreadable("picture data inflates past its size"));
        if (rc == Z_STREAM_END) {
          stream_end = true;
          break;
        }
        if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
      }
    }
  }
  if (!stream_end || inflated != expected) return common::Fail(Unreadable("picture data is incomplete"));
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
  if (format == "png") RETURN_IF_ERROR(CheckPng(bytes));
  return DecodeGeneric(format, bytes);
}

std::string PreviewExtension(std::string_view format) {
  if (format == "jpeg") return ".jpg";
  return "." + std::string(format);
}

}  // namespace varnod::modules::metadata_analyzer
