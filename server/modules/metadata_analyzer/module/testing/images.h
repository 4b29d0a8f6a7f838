// Small pictures for the analyzer's tests: encoded in memory, in the forms jobs embed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "stb_image_write.h"

namespace varnod::modules::metadata_analyzer::testing {

inline void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A w x h picture; `noisy` fills it with a pattern that compresses badly.
inline std::vector<std::uint8_t> Pixels(int w, int h, bool noisy) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < pix.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    pix[i] = noisy ? static_cast<std::uint8_t>(seed >> 16) : static_cast<std::uint8_t>(i % 3 * 60);
  }
  return pix;
}

inline std::string Png(int w, int h, bool noisy = false) {
  std::string out;
  const auto pix = Pixels(w, h, noisy);
  stbi_write_png_to_func(AppendBytes, &out, w, h, 3, pix.data(), w * 3);
  return out;
}

inline std::string Jpeg(int w, int h) {
  std::string out;
  const auto pix = Pixels(w, h, false);
  stbi_write_jpg_to_func(AppendBytes, &out, w, h, 3, pix.data(), 90);
  return out;
}

// One PNG chunk: its length, type, data and checksum, or a declared length of its own.
inline std::string PngChunk(const std::string& type, const std::string& data, std::uint32_t length) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out += type + data;
  const std::string typed = type + data;
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                      static_cast<uInt>(typed.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(crc >> shift));
  return out;
}
inline std::string PngChunk(const std::string& type, const std::string& data) {
  return PngChunk(type, data, static_cast<std::uint32_t>(data.size()));
}

// The header chunk of a w x h picture.
inline std::string PngHeader(std::uint32_t w, std::uint32_t h, int depth, int color, int interlace) {
  std::string d;
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<char>(v >> shift));
  }
  d += {static_cast<char>(depth), static_cast<char>(color), 0, 0, static_cast<char>(interlace)};
  return PngChunk("IHDR", d);
}

inline std::string Deflate(const std::string& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

inline constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// A PNG of the given header whose picture data is `raw` (filtered scanlines) deflated.
inline std::string PngOf(const std::string& header, const std::string& raw) {
  return std::string(kPngSignature, 8) + header + PngChunk("IDAT", Deflate(raw)) + PngChunk("IEND", "");
}

inline std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The embedded form of the maker's slicer: the count tag, then ";" and up to 64 digits
// per line.
inline std::vector<std::string> EmbeddedImageLines(const std::string& bytes) {
  const std::string hex = Hex(bytes);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < hex.size(); at += 64) lines.push_back(";" + hex.substr(at, 64));
  lines.insert(lines.begin(), ";LINES_COUNT_IMAGE=" + std::to_string(lines.size()));
  return lines;
}

}  // namespace varnod::modules::metadata_analyzer::testing
